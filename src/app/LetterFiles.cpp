#include "LetterFiles.h"

#include <unordered_set>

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

using kv::TKvPageFileFound;
using kv::TLocalFileFault;

namespace {

std::string SizeText(int64_t bytes)
{
    return kv::Utf8ToCp1251(u8"больше предела в 10 МБ: ") + std::to_string(bytes) + kv::Utf8ToCp1251(u8" байт");
}

std::string FaultText(const kv::TLocalFile& f)
{
    switch (f.Fault) {
    case TLocalFileFault::lfNone:
        break;
    case TLocalFileFault::lfNoFolder:
        return kv::Utf8ToCp1251(u8"у письма, написанного в редакторе, нет своей папки");
    case TLocalFileFault::lfOutside:
        return kv::Utf8ToCp1251(u8"вне папки письма");
    case TLocalFileFault::lfSystem:
        return kv::Utf8ToCp1251(u8"системный файл");
    case TLocalFileFault::lfMissing:
        return kv::Utf8ToCp1251(u8"файл не найден");
    case TLocalFileFault::lfNotRegular:
        return kv::Utf8ToCp1251(u8"не обычный файл");
    case TLocalFileFault::lfTooLarge:
        return SizeText(f.Size);
    case TLocalFileFault::lfUnreadable:
        return kv::Utf8ToCp1251(u8"файл не читается");
    case TLocalFileFault::lfNotPicture:
        return kv::Utf8ToCp1251(u8"не картинка");
    case TLocalFileFault::lfNotStylesheet:
        return kv::Utf8ToCp1251(u8"не таблица стилей .css");
    }
    return {};
}

// How many bytes a data: URI of that many characters holds at least: Base64 gives three for four.
int64_t DataUriSize(std::string_view head, size_t length)
{
    const size_t comma = head.find(',');
    const bool base64 =
        comma != std::string_view::npos && comma >= 7 && kv::AnsiSameText(head.substr(comma - 7, 7), ";base64");
    return base64 ? int64_t(length / 4 * 3) : int64_t(length);
}

} // namespace

TKvPageFileFound TLetterFiles::Load(const kv::TKvPageRef& ref, kv::TKvPageFile& file, std::string& reason) const
{
    const std::string& url = ref.url;
    if (const TMhtArchive::TPart* part = archive_ ? archive_->Find(url) : nullptr) {
        if (ref.stylesheet) {
            if (!kv::StartsText("text/css", part->contentType))
                return TKvPageFileFound::pfElsewhere;
            file.mimeType = part->contentType;
            file.bytes = part->bytes;
            // Its relative references lead from where the part stands, when that is a place.
            if (kv::StartsText("http:", part->location) || kv::StartsText("https:", part->location) ||
                kv::StartsText("file:", part->location))
                file.baseUrl = part->location;
            return TKvPageFileFound::pfFound;
        }
        file.mimeType = kv::PictureTypeOf(*part->bytes);
        if (file.mimeType.empty())
            return TKvPageFileFound::pfElsewhere;
        file.bytes = part->bytes;
        return TKvPageFileFound::pfFound;
    }
    std::string data;
    std::string path;
    if (kv::StartsText("file:", url)) {
        if (!LocalPathOf(url, path))
            return TKvPageFileFound::pfElsewhere;
        // The same files the editor shows the letter with.
        const kv::TLocalRead read = ref.checkOnly ? kv::TLocalRead::lrCheck : kv::TLocalRead::lrWhole;
        kv::TLocalFile local =
            ref.stylesheet ? kv::LocalStylesheet(folder_, path, read) : kv::LocalPicture(folder_, path, read);
        if (!local) {
            reason = FaultText(local);
            return TKvPageFileFound::pfLeftOut;
        }
        file.mimeType = local.MimeType;
        data = std::move(local.Bytes);
    } else if (!ref.stylesheet && kv::StartsText("data:", url)) {
        const int64_t size = DataUriSize(url, ref.length);
        if (ref.length > url.size() || size > kv::kMaxLetterFileSize) {
            reason = SizeText(size);
            return TKvPageFileFound::pfLeftOut;
        }
        if (!DataUriBytes(url, data))
            return TKvPageFileFound::pfElsewhere;
        if (int64_t(data.size()) > kv::kMaxLetterFileSize) {
            reason = SizeText(int64_t(data.size()));
            return TKvPageFileFound::pfLeftOut;
        }
        file.mimeType = kv::PictureTypeOf(data);
        if (file.mimeType.empty())
            return TKvPageFileFound::pfElsewhere;
    } else {
        return TKvPageFileFound::pfElsewhere;
    }
    file.bytes = std::make_shared<const std::string>(std::move(data));
    return TKvPageFileFound::pfFound;
}

bool TLetterFiles::Admits(const std::string& path, bool stylesheet) const
{
    return stylesheet ? bool(kv::LocalStylesheet(folder_, path, kv::TLocalRead::lrCheck))
                      : bool(kv::LocalPicture(folder_, path, kv::TLocalRead::lrCheck));
}

std::string TLetterFiles::LeftOutLine(const kv::TKvLeftOutFile& file)
{
    std::string shown = file.url;
    std::string path;
    if (kv::StartsText("file:", shown) && LocalPathOf(shown, path))
        shown = path;
    else if (kv::StartsText("data:", shown))
        shown = shown.substr(0, 40) + "...";
    return kv::Utf8ToCp1251(u8"> Файл не входит в письмо: ") + shown + " (" + file.reason + ")";
}

std::vector<std::string> TLetterFiles::LeftOutLines(const std::vector<kv::TKvLeftOutFile>& files)
{
    std::vector<std::string> lines;
    std::unordered_set<std::string> seen;
    for (const kv::TKvLeftOutFile& f : files) {
        std::string line = LeftOutLine(f);
        if (seen.insert(line).second)
            lines.push_back(std::move(line));
    }
    return lines;
}
