// The xxencode part encoder and its registry entry "XXE".
#pragma once

#include "message/KvMessageCoderUUE.h"

class TKvMessageEncoderXXE : public TKvMessageEncoderUUEBase {
public:
    KV_CLASS_NAME(TKvMessageEncoderXXE)
    using TKvMessageEncoderUUEBase::TKvMessageEncoderUUEBase;

protected:
    void InitializeComponent() override;
};

class TKvMessageEncoderInfoXXE : public TKvMessageEncoderInfo {
public:
    KV_CLASS_NAME(TKvMessageEncoderInfoXXE)
    TKvMessageEncoderInfoXXE();
};
