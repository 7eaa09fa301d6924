#include "headers/KvCoderHeader.h"

#include "KvExceptions.h"
#include "KvSysUtils.h"
#include "KvSystem.h"
#include "coders/KvCoderMIME.h"
#include "headers/KvHeaderList.h"

#include <array>
#include <cstdint>
#include <vector>

namespace {

// The longest encoded word, delimiters included (RFC 2047 section 2).
constexpr int kMaxEncodedWordLength = 75;
// The column the header list folds at.
constexpr int kFoldColumn = 78;
constexpr std::string_view kSuffix = "?=";
constexpr std::string_view kWordBreak = "\r\n ";
constexpr std::string_view kWhitespace = " \t\n\r";

bool IsWhitespace(char c)
{
    return kWhitespace.find(c) != std::string_view::npos;
}

void AddChars(TKvByteSet& set, std::string_view chars)
{
    for (char c : chars)
        set.set(static_cast<uint8_t>(c));
}

bool NeedsEncoding(std::string_view word, const TKvByteSet& forcing)
{
    for (char c : word)
        if (forcing.test(static_cast<uint8_t>(c)))
            return true;
    return false;
}

// ---- ISO-2022-JP ----------------------------------------------------------------------------------
constexpr char kEsc = '\x1B';
constexpr std::string_view kToJIS = "\x1B$B";
constexpr std::string_view kToASCII = "\x1B(B";

// The JIS X 0208 code of the full-width form of each half-width katakana 0xA1..0xDF.
constexpr std::array<uint16_t, 63> kHalfWidthKana = {
    0x2123, 0x2156, 0x2157, 0x2122, 0x2126, 0x2572, 0x2521, 0x2523, 0x2525, 0x2527, 0x2529, 0x2563, 0x2565,
    0x2567, 0x2543, 0x213C, 0x2522, 0x2524, 0x2526, 0x2528, 0x252A, 0x252B, 0x252D, 0x252F, 0x2531, 0x2533,
    0x2535, 0x2537, 0x2539, 0x253B, 0x253D, 0x253F, 0x2541, 0x2544, 0x2546, 0x2548, 0x254A, 0x254B, 0x254C,
    0x254D, 0x254E, 0x254F, 0x2552, 0x2555, 0x2558, 0x255B, 0x255E, 0x255F, 0x2560, 0x2561, 0x2562, 0x2564,
    0x2566, 0x2568, 0x2569, 0x256A, 0x256B, 0x256C, 0x256D, 0x256F, 0x2573, 0x212B, 0x212C};
constexpr uint8_t kVoicedMark = 0xDE;
constexpr uint8_t kSemiVoicedMark = 0xDF;
constexpr uint16_t kKatakanaVu = 0x2574;

class TJISWriter {
public:
    explicit TJISWriter(std::string& out) : out_(out) {}
    void Ascii(char c)
    {
        if (jis_) {
            out_ += kToASCII;
            jis_ = false;
        }
        out_ += c;
    }
    void Pair(uint8_t j1, uint8_t j2)
    {
        if (!jis_) {
            out_ += kToJIS;
            jis_ = true;
        }
        out_ += static_cast<char>(j1);
        out_ += static_cast<char>(j2);
    }
    void Finish()
    {
        if (jis_)
            out_ += kToASCII;
        jis_ = false;
    }

private:
    std::string& out_;
    bool jis_ = false;
};

// ---- Decoding of one encoded word -----------------------------------------------------------------

// False when an "=" is followed by characters that are no hexadecimal digits.
bool DecodeQText(std::string_view encoded, std::string& out)
{
    out.clear();
    out.reserve(encoded.size());
    for (size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '_') {
            out += ' ';
        } else if (c == '=' && i + 2 < encoded.size()) {
            const int hi = kv::HexDigitValue(encoded[i + 1]), lo = kv::HexDigitValue(encoded[i + 2]);
            if (hi < 0 || lo < 0)
                return false;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return true;
}

// The bytes an encoded word stands for; false for a word that stays as it stands (a letter other
// than B and Q, a bad "=XX").
bool DecodeWordBytes(char letter, std::string_view encoded, std::string& bytes)
{
    try {
        if (letter == 'Q' || letter == 'q')
            return DecodeQText(encoded, bytes);
        if (letter == 'B' || letter == 'b') {
            // Noise in the word is ignored as in a Base64 body (RFC 2045 section 6.8). Some
            // mailers leave the padding off; the last group is completed rather than lost, but a
            // single character left over stands for no byte.
            auto decoder = NewComponent<TKvDecoderMIME>();
            decoder->IgnoreNoise = true;
            TMemoryStream out;
            decoder->StartDecoding(out);
            decoder->Decode(encoded);
            decoder->FinishDecoding();
            bytes = out.Data();
            return true;
        }
    } catch (const EKvException&) {
        // A word the decoder cannot read is left as the sender wrote it.
    }
    // RFC 2047 section 4 knows the two encodings above only.
    return false;
}

struct TEncodedWord {
    size_t start, end; // the word's place in the text, "=?" to "?=" included
    std::string_view charset;
    std::string bytes;
};

bool OnlyWhitespace(std::string_view text)
{
    return text.find_first_not_of(kWhitespace) == std::string_view::npos;
}

} // namespace

std::string EncodeWordRun(std::string_view run, std::string_view prefix, char headerEncoding, const TKvByteSet& qSet,
                          int firstWordLength)
{
    const int restart = int(prefix.size() + kSuffix.size());
    std::string out(prefix);
    int count = restart;
    // The first word may have to be shorter, to fit the rest of the line it starts on; it holds
    // at least one piece all the same.
    int limit = std::min(kMaxEncodedWordLength, std::max(firstWordLength, restart + 4));
    bool empty = true;
    auto breakIfFull = [&](int pieceLength) {
        if (count + pieceLength > limit && !empty) {
            out += kSuffix;
            out += kWordBreak;
            out += prefix;
            count = restart;
            limit = kMaxEncodedWordLength;
        }
        empty = false;
    };

    if (headerEncoding == 'Q' || headerEncoding == 'q') {
        static constexpr char digits[] = "0123456789ABCDEF";
        for (char c : run) {
            const auto b = static_cast<uint8_t>(c);
            if (c == ' ') {
                breakIfFull(1);
                out += '_';
                count += 1;
            } else if (qSet.test(b)) {
                breakIfFull(3);
                out += '=';
                out += digits[b >> 4];
                out += digits[b & 15];
                count += 3;
            } else {
                breakIfFull(1);
                out += c;
                count += 1;
            }
        }
    } else {
        for (size_t i = 0; i < run.size(); i += 3) {
            breakIfFull(4);
            const size_t n = std::min<size_t>(3, run.size() - i);
            uint32_t group = uint32_t(uint8_t(run[i])) << 16;
            if (n > 1)
                group |= uint32_t(uint8_t(run[i + 1])) << 8;
            if (n > 2)
                group |= uint32_t(uint8_t(run[i + 2]));
            out += KvBase64CodeTable[(group >> 18) & 63];
            out += KvBase64CodeTable[(group >> 12) & 63];
            out += n > 1 ? KvBase64CodeTable[(group >> 6) & 63] : '=';
            out += n > 2 ? KvBase64CodeTable[group & 63] : '=';
            count += 4;
        }
    }
    out += kSuffix;
    return out;
}

std::string EncodeHeaderText(std::string_view text, std::string_view extraChars, char headerEncoding,
                             TTransfer transfer, std::string_view charSet, int startColumn)
{
    const std::string s = transfer == iso2022jp ? EncodeToISO2022JP(text) : std::string(text);
    if (headerEncoding == KvHeaderEncodingNone) {
        std::string plain;
        plain.reserve(s.size());
        AppendHeaderSafe(plain, s, 0, s.size());
        return plain;
    }

    TKvByteSet forcing;
    AddChars(forcing, CharSpan(0, 31));
    AddChars(forcing, CharSpan(127, 255));
    AddChars(forcing, extraChars);
    // An "=" only forces encoding where the text already reads as an encoded word, so that a reader
    // does not decode what the user typed.
    if (DecodeHeaderText(text) != text)
        forcing.set('=');
    // The comma is encoded too: the header list folds at commas, and a break inside a Q word would
    // split it in two halves that no reader puts together again.
    TKvByteSet qSet = forcing;
    AddChars(qSet, "?=_ ,");

    std::string prefix = "=?";
    prefix += charSet;
    prefix += '?';
    prefix += headerEncoding;
    prefix += '?';

    std::string result;
    result.reserve(s.size() + s.size() / 2 + 16);
    size_t runStart = std::string::npos, runEnd = 0;
    auto flushRun = [&] {
        if (runStart == std::string::npos)
            return;
        // A run that begins on the first line, right where the header's name leaves off or after
        // plain words, gets a first word that ends by the fold column: a fold in front of it would
        // have to come right after the name, where the blank of the fold becomes part of the text.
        int first = kMaxEncodedWordLength;
        if (startColumn > 0 && result.find('\n') == std::string::npos)
            first = kFoldColumn - startColumn - int(result.size());
        result +=
            EncodeWordRun(std::string_view(s).substr(runStart, runEnd - runStart), prefix, headerEncoding, qSet, first);
        runStart = std::string::npos;
    };

    size_t pos = 0;
    while (pos < s.size()) {
        const size_t wsStart = pos;
        while (pos < s.size() && IsWhitespace(s[pos]))
            ++pos;
        const size_t wordStart = pos;
        while (pos < s.size() && !IsWhitespace(s[pos]))
            ++pos;
        const std::string_view word = std::string_view(s).substr(wordStart, pos - wordStart);
        if (word.empty()) {
            // Whitespace at the end of the text.
            flushRun();
            AppendHeaderSafe(result, s, wsStart, pos);
        } else if (NeedsEncoding(word, forcing)) {
            if (runStart == std::string::npos) {
                AppendHeaderSafe(result, s, wsStart, wordStart);
                runStart = wordStart;
            }
            runEnd = pos;
        } else {
            flushRun();
            AppendHeaderSafe(result, s, wsStart, pos);
        }
    }
    flushRun();
    return result;
}

std::string EncodeAddressForHeader(TKvEMailAddressItem& item, char headerEncoding, TTransfer transfer,
                                   bool useAddressAsName, std::string_view charSet)
{
    if (useAddressAsName && item.Name().empty())
        item.SetName(item.Address());
    const std::string& name = item.Name();
    if (name.empty())
        return item.Address();

    bool plain = true;
    for (char c : name) {
        const auto b = static_cast<uint8_t>(c);
        if (b < 32 || b >= 127) {
            plain = false;
            break;
        }
    }
    std::string display;
    if (!plain) {
        display = EncodeHeaderText(name, "()[]<>:;.,@\\\"", headerEncoding, transfer, charSet);
    } else {
        display.reserve(name.size() + 4);
        display += '"';
        for (char c : name) {
            if (c == '\\' || c == '"')
                display += '\\';
            display += c;
        }
        display += '"';
    }
    return kv::Format("%s <%s>", display, item.Address());
}

std::string EncodeAddressListForHeader(TKvEMailAddressList& list, char headerEncoding, TTransfer transfer,
                                       bool useAddressAsName, std::string_view charSet)
{
    std::string result;
    for (int i = 0; i < list.Count(); ++i) {
        if (i > 0)
            result += ", ";
        result += EncodeAddressForHeader(*list[i], headerEncoding, transfer, useAddressAsName, charSet);
    }
    return result;
}

std::string EncodeToISO2022JP(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 8);
    TJISWriter writer(out);
    const size_t n = text.size();
    auto byteAt = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = byteAt(i);
        if (b < 0x80) {
            writer.Ascii(char(b));
        } else if ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEF)) {
            if (i + 1 >= n)
                break;
            const uint8_t t = byteAt(++i);
            int j1 = (b <= 0x9F ? b - 0x71 : b - 0xB1) * 2 + 1;
            int j2;
            if (t >= 0x40 && t <= 0x7E) {
                j2 = t - 0x1F;
            } else if (t >= 0x80 && t <= 0x9E) {
                j2 = t - 0x20;
            } else if (t >= 0x9F && t <= 0xFC) {
                ++j1;
                j2 = t - 0x7E;
            } else {
                continue;
            }
            writer.Pair(uint8_t(j1), uint8_t(j2));
        } else if (b >= 0xF0 && b <= 0xFC) {
            ++i;
        } else if (b >= 0xA1 && b <= 0xDF) {
            uint16_t code = kHalfWidthKana[b - 0xA1];
            if (i + 1 < n) {
                const uint8_t mark = byteAt(i + 1);
                const bool kaToTo = b >= 0xB6 && b <= 0xC4;
                const bool haToHo = b >= 0xCA && b <= 0xCE;
                if (mark == kVoicedMark && (b == 0xB3 || kaToTo || haToHo)) {
                    code = b == 0xB3 ? kKatakanaVu : uint16_t(code + 1);
                    ++i;
                } else if (mark == kSemiVoicedMark && haToHo) {
                    code = uint16_t(code + 2);
                    ++i;
                }
            }
            writer.Pair(uint8_t(code >> 8), uint8_t(code & 0xFF));
        }
        // 0x80, 0xA0 and 0xFD..0xFF have no place in ISO-2022-JP and are dropped.
    }
    writer.Finish();
    return out;
}

std::string DecodeFromISO2022JP(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool jis = false;
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        if (text[i] == kEsc) {
            if (i + 2 < n) {
                const std::string_view seq = text.substr(i + 1, 2);
                if (seq == "$B")
                    jis = true;
                else if (seq == "(B")
                    jis = false;
                i += 3;
            } else {
                ++i;
            }
            continue;
        }
        if (!jis) {
            out += text[i++];
            continue;
        }
        if (i + 1 >= n)
            break;
        const int j1 = static_cast<uint8_t>(text[i]), j2 = static_cast<uint8_t>(text[i + 1]);
        i += 2;
        if (j1 < 0x21 || j1 > 0x7E || j2 < 0x21 || j2 > 0x7E)
            throw EKvRangeError();
        const int s1 = ((j1 - 1) >> 1) + (j1 <= 0x5E ? 0x71 : 0xB1);
        int s2;
        if (j1 & 1)
            s2 = j2 + (j2 >= 0x60 ? 0x20 : 0x1F);
        else
            s2 = j2 + 0x7E;
        out += static_cast<char>(s1);
        out += static_cast<char>(s2);
    }
    return out;
}

std::string DecodeHeaderText(std::string_view text, char replacement)
{
    std::vector<TEncodedWord> words;
    for (size_t p = text.find("=?"); p != std::string_view::npos; p = text.find("=?", p)) {
        const size_t q1 = text.find('?', p + 2);
        const size_t q2 = q1 == std::string_view::npos ? q1 : text.find('?', q1 + 1);
        const size_t q3 = q2 == std::string_view::npos ? q2 : text.find("?=", q2 + 1);
        TEncodedWord word{p, q3 + 2, {}, {}};
        if (q3 == std::string_view::npos || q1 == p + 2 || q2 != q1 + 2 ||
            text.substr(p, q3 - p).find_first_of(kWhitespace) != std::string_view::npos ||
            !DecodeWordBytes(text[q1 + 1], text.substr(q2 + 1, q3 - q2 - 1), word.bytes)) {
            ++p;
            continue;
        }
        word.charset = text.substr(p + 2, q1 - p - 2);
        words.push_back(std::move(word));
        p = q3 + 2;
    }

    std::string out;
    out.reserve(text.size());
    size_t copied = 0;      // the text before this is in out
    bool afterWord = false; // out ends with a decoded word
    for (size_t i = 0; i < words.size();) {
        // Adjacent words of one charset are converted together: senders split a character's bytes
        // between two words, which each alone would not convert.
        std::string bytes = std::move(words[i].bytes);
        size_t last = i;
        while (last + 1 < words.size() && kv::SameText(words[last + 1].charset, words[i].charset) &&
               OnlyWhitespace(text.substr(words[last].end, words[last + 1].start - words[last].end))) {
            ++last;
            bytes += words[last].bytes;
        }
        std::string decoded;
        if (kv::sys::CharsetToAnsi(words[i].charset, bytes, decoded, replacement)) {
            // RFC 2047 section 6.2: whitespace between two encoded words is no part of the text.
            const std::string_view gap = text.substr(copied, words[i].start - copied);
            if (!(afterWord && OnlyWhitespace(gap)))
                out += gap;
            out += decoded;
            copied = words[last].end;
            afterWord = true;
        } else {
            // A charset the system does not know: the words stay as they stand.
            out.append(text.substr(copied, words[last].end - copied));
            copied = words[last].end;
            afterWord = false;
        }
        i = last + 1;
    }
    out.append(text.substr(copied));
    std::erase(out, '\0');
    return out;
}
