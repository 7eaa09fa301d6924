// An attachment whose data is bytes in memory, shared with whoever else holds them: a picture
// that goes with every letter of a run is read once and carried by each letter's part, and a part
// of a received web archive is kept without a temporary file.
#pragma once

#include <memory>
#include <string>

#include "message/KvAttachment.h"

class TKvMessageParts;

class TMemoryAttachment : public TKvAttachment {
public:
    KV_CLASS_NAME(TMemoryAttachment)
    TMemoryAttachment(TCollection* collection, std::shared_ptr<const std::string> bytes);

    // Appends a new part over the bytes (none: an empty part that the reader fills); returns it,
    // not owning.
    static TMemoryAttachment* Create(TKvMessageParts& parts, std::shared_ptr<const std::string> bytes = nullptr);

    const std::shared_ptr<const std::string>& Bytes() const { return bytes_; }

    // A stream that reads the bytes from position 0; it refuses writes.
    TStream* OpenSourceStream() override;
    void CloseSourceStream() override;
    // The reader's data goes into memory; committing makes it the part's bytes.
    TStream* CreateTempStream() override;
    void CommitTempStream() override;

private:
    std::shared_ptr<const std::string> bytes_;
    std::unique_ptr<TStream> stream_;
};
