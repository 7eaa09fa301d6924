#include "message/KvAttachment.h"

#include "KvSysUtils.h"

#include <memory>

std::string AttachmentFileNameOf(std::string_view path)
{
    // Names that came from another system may carry its separators, so all three end a directory:
    // no local or foreign path may reach a header.
    const size_t cut = path.find_last_of("/\\:");
    std::string name(cut == std::string_view::npos ? path : path.substr(cut + 1));
    for (char& c : name)
        if (c == '\r' || c == '\n')
            c = ' ';
    return name;
}

void TKvAttachment::SetFileName(std::string_view name)
{
    fileName_ = AttachmentFileNameOf(name);
}

bool TKvAttachment::IsSameKind(const TPersistent* source) const
{
    return dynamic_cast<const TKvAttachment*>(source) != nullptr;
}

void TKvAttachment::Assign(const TPersistent* source)
{
    if (source && IsSameKind(source)) {
        const auto& other = static_cast<const TKvAttachment&>(*source);
        AssignHeaders(other);
        fileName_ = other.fileName_;
        return;
    }
    TKvMessagePart::Assign(source);
}

std::string TKvAttachment::HeaderContentType() const
{
    const std::string value = TKvMessagePart::HeaderContentType();
    return value.substr(0, value.find(';'));
}

std::string TKvAttachment::Disposition() const
{
    const std::string value = Headers().HeaderValue("Content-Disposition");
    return value.substr(0, value.find(';'));
}

std::string TKvAttachment::HeaderFileName() const
{
    return HeaderParameterValue(TKvMessagePart::HeaderContentType(), "NAME=");
}

void TKvAttachment::SetDisposition(std::string_view value)
{
    Headers().SetHeader("Content-Disposition", value);
}

void TKvAttachment::CopyToStream(TStream& destination)
{
    TStream* source = OpenSourceStream();
    struct Closer {
        TKvAttachment& part;
        ~Closer() { part.CloseSourceStream(); }
    } closer{*this};
    source->SetPosition(0);
    destination.CopyFrom(*source, 0);
}

void TKvAttachment::CopyToFile(const std::string& path)
{
    TFileStream file(path, fmCreate);
    CopyToStream(file);
    file.Flush();
}
