#include "LetterFiles.h"

#include "KvLocalFiles.h"
#include "KvSysUtils.h"
#include "KvSystem.h"
#include "coders/KvCoderMIME.h"

namespace {

bool IsXmlSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The data of a data: URI (RFC 2397) whose media type is a picture's.
bool DataUriBytes(std::string_view url, std::string& bytes)
{
    const size_t comma = url.find(',');
    if (comma == std::string_view::npos)
        return false;
    const std::string_view header = url.substr(5, comma - 5);
    if (!kv::StartsText("image/", header))
        return false;
    const bool base64 = header.size() >= 7 && kv::AnsiSameText(header.substr(header.size() - 7), ";base64");
    std::string data = PercentDecoded(url.substr(comma + 1));
    if (!base64) {
        bytes = std::move(data);
        return true;
    }
    std::string text;
    for (char c : data)
        if (!IsXmlSpace(c))
            text += c;
    bytes = NewComponent<TKvDecoderMIME>()->DecodeText(text);
    return true;
}

// A file: URL's path as program text; false for another host or a name the program cannot hold.
bool LocalPathOf(std::string_view url, std::string& path)
{
    std::string_view rest = url.substr(5);
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const size_t slash = rest.find('/');
        if (slash == std::string_view::npos)
            return false;
        const std::string_view host = rest.substr(0, slash);
        if (!host.empty() && !kv::AnsiSameText(host, "localhost"))
            return false;
        rest.remove_prefix(slash);
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    return !rest.empty() && rest.front() == '/' && kv::sys::TryFromSystemPath(PercentDecoded(rest), path);
}

} // namespace

bool TLetterFiles::Load(const std::string& url, bool stylesheet, std::string& mimeType,
                        std::shared_ptr<const std::string>& bytes) const
{
    if (const TMhtArchive::TPart* part = archive_ ? archive_->Find(url) : nullptr) {
        if (stylesheet) {
            if (!kv::StartsText("text/css", part->contentType))
                return false;
            mimeType = part->contentType;
            bytes = part->bytes;
            return true;
        }
        mimeType = kv::PictureTypeOf(*part->bytes);
        if (mimeType.empty())
            return false;
        bytes = part->bytes;
        return true;
    }
    std::string data;
    std::string path;
    if (kv::StartsText("file:", url) && LocalPathOf(url, path)) {
        // The same files the editor shows the letter with.
        if (stylesheet) {
            if (!kv::ReadLocalStylesheet(path, data))
                return false;
            mimeType = "text/css";
        } else if (!kv::ReadLocalPicture(path, data, mimeType)) {
            return false;
        }
    } else if (!stylesheet && kv::StartsText("data:", url) && DataUriBytes(url, data)) {
        mimeType = kv::PictureTypeOf(data);
        if (mimeType.empty())
            return false;
    } else {
        return false;
    }
    bytes = std::make_shared<const std::string>(std::move(data));
    return true;
}
