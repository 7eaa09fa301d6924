// The encoders' contract (KvCoder.h), one table for all five coders: how many bytes EncodeStream
// consumes for a byte count, where each form's text breaks its lines, that the streaming form
// gives one text for any chunk size, and that the matching decoder gives the data back.
#include "KvCoderTestSupport.h"
#include "coders/KvCoderBinHex4.h"
#include "coders/KvCoderMIME.h"
#include "coders/KvCoderQuotedPrintable.h"
#include "coders/KvCoderUUE.h"
#include "coders/KvCoderXXE.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace {

enum class TForm { Groups, QuotedPrintable, LengthPrefixed, BinHex };

struct ContractRow {
    const char* name;
    TForm form;
    std::function<std::unique_ptr<TKvEncoder>()> encoder;
    std::function<std::unique_ptr<TKvDecoder>()> decoder;
    // The longest line of the streaming form's text, CR LF not counted; 0: no line breaks.
    size_t streamLine;
};

template <class T> std::unique_ptr<TKvEncoder> Encoder()
{
    return std::unique_ptr<TKvEncoder>(NewComponent<T>());
}

template <class T> std::unique_ptr<TKvDecoder> Decoder()
{
    return std::unique_ptr<TKvDecoder>(NewComponent<T>());
}

std::vector<ContractRow> Rows()
{
    return {
        {"Base64", TForm::Groups, Encoder<TKvEncoderMIME>, Decoder<TKvDecoderMIME>, 0},
        {"Base64 in lines of 76", TForm::Groups,
         [] {
             auto e = NewComponent<TKvEncoderMIME>();
             e->SetLineLength(76);
             return std::unique_ptr<TKvEncoder>(std::move(e));
         },
         [] {
             auto d = NewComponent<TKvDecoderMIME>();
             d->IgnoreLineBreaks = true;
             return std::unique_ptr<TKvDecoder>(std::move(d));
         },
         76},
        {"quoted-printable", TForm::QuotedPrintable, Encoder<TKvEncoderQuotedPrintable>,
         Decoder<TKvDecoderQuotedPrintable>, 76},
        {"uuencode", TForm::LengthPrefixed, Encoder<TKvEncoderUUE>, Decoder<TKvDecoderUUE>, 61},
        {"xxencode", TForm::LengthPrefixed, Encoder<TKvEncoderXXE>, Decoder<TKvDecoderXXE>, 61},
        {"BinHex", TForm::BinHex, Encoder<TKvEncoderBinHex4>, Decoder<TKvDecoderBinHex4>, 64},
    };
}

// The bytes EncodeStream consumes from `available` for a byte count; none when the form refuses.
std::optional<int64_t> Consumed(TForm form, int64_t available, int32_t byteCount)
{
    if (form == TForm::QuotedPrintable)
        return available;
    const int64_t n = std::max<int64_t>(0, std::min<int64_t>(byteCount, available));
    if (form == TForm::LengthPrefixed && n > 63)
        return std::nullopt;
    return n;
}

// Every line ends with CR LF (no CR or LF stands alone) and has at most maxLine characters.
::testing::AssertionResult InLinesOf(const std::string& text, size_t maxLine)
{
    if (!text.empty() && (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0))
        return ::testing::AssertionFailure() << "the text does not end with CR LF";
    size_t from = 0;
    for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
        if (end == from || text[end - 1] != '\r')
            return ::testing::AssertionFailure() << "an LF without CR at " << end;
        const std::string_view line(text.data() + from, end - 1 - from);
        if (line.find('\r') != std::string_view::npos)
            return ::testing::AssertionFailure() << "a CR without LF in line at " << from;
        if (line.size() > maxLine)
            return ::testing::AssertionFailure() << "a line of " << line.size() << " characters at " << from;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult WithoutLineBreaks(const std::string& text)
{
    if (text.find_first_of("\r\n") != std::string::npos)
        return ::testing::AssertionFailure() << "a line break at " << text.find_first_of("\r\n");
    return ::testing::AssertionSuccess();
}

// The text EncodeStream gives breaks lines only where the form says so.
::testing::AssertionResult OneShotLayout(TForm form, const std::string& text)
{
    switch (form) {
    case TForm::Groups:
    case TForm::LengthPrefixed:
        return WithoutLineBreaks(text);
    case TForm::QuotedPrintable:
        return InLinesOf(text, 76);
    case TForm::BinHex:
        return InLinesOf(text, 64);
    }
    return ::testing::AssertionFailure();
}

std::string Streamed(TKvEncoder& encoder, const std::string& data, size_t chunk)
{
    std::string out;
    for (size_t at = 0; at < data.size(); at += chunk)
        encoder.Encode(std::string_view(data).substr(at, chunk), out);
    encoder.Finish(out);
    return out;
}

// What the decoder gives back for the data: the bytes themselves, except that quoted-printable
// text makes every line break CR LF and ends its last line.
std::string ComesBack(TForm form, const std::string& data)
{
    if (form != TForm::QuotedPrintable)
        return data;
    std::string back;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\r' || data[i] == '\n') {
            back += "\r\n";
            if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n')
                ++i;
        } else {
            back += data[i];
        }
    }
    if (!data.empty() && data.back() != '\r' && data.back() != '\n')
        back += "\r\n";
    return back;
}

const size_t kSizes[] = {0, 1, 2, 3, 4, 45, 57, 63, 64, 100, 1000, 5000};

} // namespace

TEST(CoderContract, EncodeStreamConsumesWhatTheFormSaysAndBreaksLinesOnlyWhereItSays)
{
    const int32_t counts[] = {0, 1, 3, 45, 57, 63, 64, 1000, 2147483647};
    for (const ContractRow& row : Rows()) {
        for (size_t size : {size_t(0), size_t(6), size_t(63), size_t(200)}) {
            const std::string data = kvtest::RandomBytes(size, 7);
            for (int32_t count : counts) {
                // From the middle of a memory stream and from a stream that hands out a few bytes
                // a read, as a socket does.
                for (bool memory : {true, false}) {
                    SCOPED_TRACE(std::string(row.name) + " size " + std::to_string(size) + " count " +
                                 std::to_string(count) + (memory ? " memory" : " chunked"));
                    const int64_t start = std::min<int64_t>(int64_t(size), 2);
                    std::unique_ptr<TStream> source;
                    if (memory)
                        source = std::make_unique<TStringStream>(data);
                    else
                        source = std::make_unique<kvtest::TChunkedStream>(data, 5);
                    source->SetPosition(start);
                    auto encoder = row.encoder();
                    const std::optional<int64_t> consumed = Consumed(row.form, int64_t(size) - start, count);
                    if (!consumed) {
                        EXPECT_THROW(encoder->EncodeStream(*source, count), EKvCoderRangeError);
                        EXPECT_EQ(source->Position(), start) << "nothing is consumed";
                        continue;
                    }
                    const std::string text = encoder->EncodeStream(*source, count);
                    EXPECT_EQ(source->Position(), start + *consumed);
                    EXPECT_TRUE(OneShotLayout(row.form, text));
                    // The text is that of EncodeText of the bytes consumed.
                    EXPECT_EQ(text, row.encoder()->EncodeText(data.substr(size_t(start), size_t(*consumed))));
                }
            }
        }
    }
}

TEST(CoderContract, EncodeTextOfTheWholeText)
{
    // The quoted-printable coder's own case: a count of 3 on 6 bytes still takes all 6.
    TStringStream six("abcdef");
    EXPECT_EQ(NewComponent<TKvEncoderQuotedPrintable>()->EncodeStream(six, 3), "abcdef\r\n");
    EXPECT_EQ(six.Position(), 6);

    for (const ContractRow& row : Rows())
        for (size_t size : kSizes) {
            SCOPED_TRACE(std::string(row.name) + " size " + std::to_string(size));
            const std::string data = kvtest::RandomBytes(size, 11);
            auto encoder = row.encoder();
            if (row.form == TForm::LengthPrefixed && size > 63) {
                EXPECT_THROW(encoder->EncodeText(data), EKvCoderRangeError);
                continue;
            }
            const std::string text = encoder->EncodeText(data);
            EXPECT_TRUE(OneShotLayout(row.form, text));
            if (row.form == TForm::Groups) {
                EXPECT_EQ(text.size(), (size + 2) / 3 * 4);
            } else if (row.form == TForm::LengthPrefixed) {
                EXPECT_EQ(text.size(), 1 + (size + 2) / 3 * 4);
            } else {
                EXPECT_EQ(text.empty(), size == 0);
            }
        }
}

TEST(CoderContract, TheStreamingFormGivesOneTextForEveryChunkSizeAndDecodesBack)
{
    for (const ContractRow& row : Rows())
        for (size_t size : kSizes) {
            SCOPED_TRACE(std::string(row.name) + " size " + std::to_string(size));
            // Text with line breaks of every kind and blanks before them, for quoted-printable; any
            // bytes for the others.
            std::string data = kvtest::RandomBytes(size, 13);
            if (row.form == TForm::QuotedPrintable)
                for (size_t i = 0; i < data.size(); ++i)
                    data[i] = "ab. \t=\r\n\xE9z"[static_cast<unsigned char>(data[i]) % 10];
            auto encoder = row.encoder();
            const std::string whole = Streamed(*encoder, data, std::max<size_t>(size, 1));

            // What the form streams: the one-shot text, or for the length-prefixed form its data
            // lines of 45 bytes, each with CR LF.
            std::string expected;
            if (row.form == TForm::LengthPrefixed) {
                TStringStream source(data);
                auto lines = row.encoder();
                while (source.Position() < source.Size())
                    expected += lines->EncodeStream(source, 45) + "\r\n";
            } else {
                expected = row.encoder()->EncodeText(data);
                if (row.streamLine > 0 && row.form == TForm::Groups) {
                    std::string joined = whole;
                    std::erase(joined, '\r');
                    std::erase(joined, '\n');
                    EXPECT_EQ(joined, expected);
                    expected = whole;
                }
            }
            EXPECT_EQ(whole, expected);
            if (row.streamLine == 0)
                EXPECT_TRUE(WithoutLineBreaks(whole));
            else
                EXPECT_TRUE(InLinesOf(whole, row.streamLine));

            for (size_t chunk : {size_t(1), size_t(16), size_t(1024), size_t(4096)})
                EXPECT_EQ(Streamed(*encoder, data, chunk), whole) << "chunks of " << chunk;

            auto decoder = row.decoder();
            TMemoryStream back;
            decoder->StartDecoding(back);
            for (size_t at = 0; at < whole.size(); at += 16)
                decoder->Decode(std::string_view(whole).substr(at, 16));
            decoder->FinishDecoding();
            EXPECT_EQ(back.Data(), ComesBack(row.form, data));
        }
}
