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

// The data of a data: URI (RFC 2397) whose media type begins with the given one, and that media
// type with its parameters.
bool DataUriBytes(std::string_view url, std::string_view mediaType, std::string& bytes, std::string& type)
{
    const size_t comma = url.find(',');
    if (comma == std::string_view::npos)
        return false;
    std::string_view header = url.substr(5, comma - 5);
    if (!kv::StartsText(mediaType, header))
        return false;
    const bool base64 = header.size() >= 7 && kv::AnsiSameText(header.substr(header.size() - 7), ";base64");
    if (base64)
        header.remove_suffix(7);
    type = std::string(header);
    std::string data = kv::PercentDecoded(url.substr(comma + 1));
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

// How many bytes a data: URI holds that came only in part: as the walk counted them, else at least
// what its length gives (Base64 gives three for four).
int64_t DataUriSize(const kv::TKvPageRef& ref)
{
    if (ref.dataSize >= 0)
        return ref.dataSize;
    const size_t comma = ref.url.find(',');
    const size_t data = comma == std::string::npos || comma >= ref.length ? 0 : ref.length - comma - 1;
    const bool base64 =
        comma != std::string::npos && comma >= 7 && kv::AnsiSameText(ref.url.substr(comma - 7, 7), ";base64");
    return base64 ? int64_t(data / 4 * 3) : int64_t(data);
}

// Where a part of a web archive saved from the disk stands once the archive is shown; its own
// place was the file: URL with the same path.
bool AtShownHost(std::string_view url)
{
    return kv::StartsText(TMhtArchive::kShownHost, url);
}

} // namespace

TKvPageFileFound TLetterFiles::Load(const kv::TKvPageRef& ref, kv::TKvPageFile& file, std::string& reason) const
{
    const TKvPageFileFound found = Find(ref, file, reason);
    // A stylesheet that deep is no template's: it stays out wherever it would come from.
    if (found == TKvPageFileFound::pfFound && ref.Stylesheet() && ref.importLevel > kv::kMaxStylesheetImportLevel) {
        file = {};
        reason = kv::Format(kv::Utf8ToCp1251(u8"@import глубже %d уровней"), kv::kMaxStylesheetImportLevel);
        return TKvPageFileFound::pfLeftOut;
    }
    return found;
}

TKvPageFileFound TLetterFiles::Find(const kv::TKvPageRef& ref, kv::TKvPageFile& file, std::string& reason) const
{
    const std::string& url = ref.url;
    if (ref.kind == kv::TKvPageRefKind::rkFont) {
        // A font of the letter's own files may show in the editor (an archive's does); none goes
        // with a letter, and the recipient reads it in a font of their own.
        if (kv::StartsText("file:", url) || (archive_ && (archive_->Find(url) || AtShownHost(url)))) {
            reason = kv::Utf8ToCp1251(u8"шрифты в письмо не входят");
            return TKvPageFileFound::pfLeftOut;
        }
        return TKvPageFileFound::pfElsewhere;
    }
    if (const TMhtArchive::TPart* part = archive_ ? archive_->Find(url) : nullptr) {
        if (ref.Stylesheet()) {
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
    if (archive_ && AtShownHost(url)) {
        // Never written as it stands: the address names the sender's own folder.
        reason = kv::Utf8ToCp1251(u8"нет в веб-архиве");
        return TKvPageFileFound::pfLeftOut;
    }
    std::string data;
    kv::TLocalFileName name;
    if (kv::TLocalFileName::FromFileUrl(url, name)) {
        // The same files the editor shows the letter with.
        const kv::TLocalRead read = ref.checkOnly ? kv::TLocalRead::lrCheck : kv::TLocalRead::lrWhole;
        kv::TLocalFile local =
            ref.Stylesheet() ? kv::LocalStylesheet(folder_, name, read) : kv::LocalPicture(folder_, name, read);
        if (!local) {
            reason = FaultText(local);
            return TKvPageFileFound::pfLeftOut;
        }
        file.mimeType = local.MimeType;
        data = std::move(local.Bytes);
    } else if (kv::StartsText("data:", url)) {
        if (ref.length > url.size()) {
            reason = SizeText(DataUriSize(ref));
            return TKvPageFileFound::pfLeftOut;
        }
        std::string type;
        if (!DataUriBytes(url, ref.Stylesheet() ? "text/css" : "image/", data, type))
            return TKvPageFileFound::pfElsewhere;
        // What a letter may carry is counted in the bytes the URI holds, not in its signs.
        if (int64_t(data.size()) > kv::kMaxLetterFileSize) {
            reason = SizeText(int64_t(data.size()));
            return TKvPageFileFound::pfLeftOut;
        }
        file.mimeType = ref.Stylesheet() ? type : kv::PictureTypeOf(data);
        if (file.mimeType.empty())
            return TKvPageFileFound::pfElsewhere;
    } else {
        return TKvPageFileFound::pfElsewhere;
    }
    file.bytes = std::make_shared<const std::string>(std::move(data));
    return TKvPageFileFound::pfFound;
}

bool TLetterFiles::Admits(const kv::TLocalFileName& file, bool stylesheet) const
{
    return stylesheet ? bool(kv::LocalStylesheet(folder_, file, kv::TLocalRead::lrCheck))
                      : bool(kv::LocalPicture(folder_, file, kv::TLocalRead::lrCheck));
}

std::string TLetterFiles::LeftOutLine(const kv::TKvLeftOutFile& file)
{
    std::string shown = file.url;
    if (AtShownHost(shown))
        shown = "file:///" + shown.substr(TMhtArchive::kShownHost.size());
    kv::TLocalFileName name;
    if (kv::TLocalFileName::FromFileUrl(shown, name))
        shown = name.Shown();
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
