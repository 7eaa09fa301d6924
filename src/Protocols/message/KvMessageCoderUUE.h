// Part encoders that write a whole attachment in the uuencode form: a "begin" line with the
// permission and file name, lines of 45 bytes, the zero-count line and "end".
#pragma once

#include "coders/KvCoder00E.h"
#include "message/KvMessageCoder.h"

#include <functional>
#include <memory>

// Makes the line encoder a part encoder writes its data lines with.
using TKvEncoder00EClass = std::function<std::unique_ptr<TKvEncoder00E>()>;

template <class T> TKvEncoder00EClass Encoder00EClassOf()
{
    return [] { return std::unique_ptr<TKvEncoder00E>(NewComponent<T>()); };
}

class TKvMessageEncoderUUEBase : public TKvMessageEncoder {
public:
    KV_CLASS_NAME(TKvMessageEncoderUUEBase)
    using TKvMessageEncoder::TKvMessageEncoder;

    const TKvEncoder00EClass& LineEncoderClass() const { return lineEncoderClass_; }
    void SetLineEncoderClass(TKvEncoder00EClass lineEncoderClass) { lineEncoderClass_ = std::move(lineEncoderClass); }

    // Always encodes the whole source, from position 0. Raises EKvAssertionFailed without a line
    // encoder class.
    void EncodePart(TStream& source, TStream& destination) override;

private:
    TKvEncoder00EClass lineEncoderClass_;
};

class TKvMessageEncoderUUE : public TKvMessageEncoderUUEBase {
public:
    KV_CLASS_NAME(TKvMessageEncoderUUE)
    using TKvMessageEncoderUUEBase::TKvMessageEncoderUUEBase;

protected:
    void InitializeComponent() override;
};

// The registry entry "UUE".
class TKvMessageEncoderInfoUUE : public TKvMessageEncoderInfo {
public:
    KV_CLASS_NAME(TKvMessageEncoderInfoUUE)
    TKvMessageEncoderInfoUUE();
};
