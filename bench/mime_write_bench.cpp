// The MIME writer on the program's letter: a quoted-printable text part and one file attachment
// in Base64, written into a memory stream.
//
// MimeWriteAttachment: a 10 MiB attachment; the rate counts the attachment's bytes.
//
// MimeWriteLetter: the letter most runs send, with an attachment of 70 KB, filled, written and
// emptied again as a run does for each of its recipients. Each iteration also does the work no
// writer can spare, in memory kept from one iteration to the next: the file read with plain
// system calls and its bytes Base64-encoded by the coder. x_encode is the letter's time over that
// (interleaved per iteration, so load on the machine hits both sides), and faults/letter the
// minor page faults of one letter: a writer that takes fresh memory for every letter (and makes
// the heap give it back to the system and take it again) shows there, and in x_encode.
//   mime_write_bench --benchmark_filter=Letter --benchmark_repetitions=9
#include "KvIOHandler.h"
#include "KvStreams.h"
#include "client/KvMessageClient.h"
#include "coders/KvCoderMIME.h"
#include "message/KvAttachmentFile.h"
#include "message/KvMessage.h"
#include "message/KvText.h"

#include "KvBenchSink.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

namespace {

std::unique_ptr<TKvMessage> NewProgramLetter(const std::string& path)
{
    auto message = NewComponent<TKvMessage>();
    message->SetContentType("multipart/mixed");
    message->SetCharSet("windows-1251");
    message->SetSubject("Report");
    message->From().SetAddress("sender@example.com");
    message->Recipients().Add()->SetAddress("rcpt@example.com");
    TKvText* text = TKvText::Create(message->MessageParts());
    text->SetContentType("text/html");
    text->SetCharSet("windows-1251");
    text->Body().Add("<p>The monthly report is attached.</p>");
    TKvAttachmentFile::Create(message->MessageParts(), path);
    return message;
}

// A client that writes into a memory stream of its own, with a work handler as the program has.
struct MemoryWriter {
    explicit MemoryWriter(size_t attachmentSize)
    {
        out.Reserve(attachmentSize * 14 / 10 + 65536);
        client = NewComponent<TKvMessageClient>();
        handler = NewComponent<TKvIOHandlerStream>(nullptr, &out);
        handler->FreeStreams = false;
        client->SetIOHandler(handler.get());
        client->OnWork = [this](TObject*, TWorkMode, int64_t count) { progress = count; };
    }
    void Write(TKvMessage& message)
    {
        out.Clear();
        client->WriteMessage(message);
        benchmark::DoNotOptimize(out.Memory());
        benchmark::DoNotOptimize(progress);
    }

    TMemoryStream out;
    std::unique_ptr<TKvMessageClient> client;
    std::unique_ptr<TKvIOHandlerStream> handler;
    int64_t progress = 0;
};

void MimeWriteAttachment(benchmark::State& state)
{
    const size_t size = size_t(state.range(0));
    const kvbench::RandomFile file(size);
    if (file.Path().empty()) {
        state.SkipWithError("no temporary file");
        return;
    }
    auto message = NewProgramLetter(file.Path());
    MemoryWriter writer(size);
    for (auto _ : state)
        writer.Write(*message);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(MimeWriteAttachment)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

// The file's bytes into 'bytes' (sized to the file already), with plain system calls.
bool ReadWholeFile(const std::string& path, std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    size_t done = 0;
    for (ssize_t n; done < bytes.size() && (n = ::read(fd, bytes.data() + done, bytes.size() - done)) > 0;)
        done += size_t(n);
    ::close(fd);
    return done == bytes.size();
}

void MimeWriteLetter(benchmark::State& state)
{
    const size_t size = size_t(state.range(0));
    const kvbench::RandomFile file(size);
    if (file.Path().empty()) {
        state.SkipWithError("no temporary file");
        return;
    }
    auto message = kvbench::NewLetterMessage();
    MemoryWriter writer(size);
    // The unavoidable work, in memory that is kept from one iteration to the next.
    std::string bytes(size, '\0');
    std::string encoded;
    encoded.reserve(size * 14 / 10 + 65536);
    const auto coder = NewComponent<TKvEncoderMIME>();
    coder->SetLineLength(76);

    kvbench::LetterAgainstReference timer;
    for (auto _ : state) {
        // As the run does for every recipient: the letter filled, written, emptied again.
        timer.Letter(state, [&] {
            kvbench::FillLetter(*message, file.Path());
            writer.Write(*message);
            message->ResetMessage();
        });

        encoded.clear();
        const bool encodedAll = timer.Reference([&] {
            if (!ReadWholeFile(file.Path(), bytes))
                return false;
            coder->Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), encoded);
            coder->Finish(encoded);
            return true;
        });
        if (!encodedAll) {
            state.SkipWithError("the file cannot be read");
            break;
        }
        benchmark::DoNotOptimize(encoded.data());
    }
    timer.Report(state, "letter", "encode", "us", 1e6);
}
BENCHMARK(MimeWriteLetter)->Arg(70000)->Unit(benchmark::kMicrosecond)->UseManualTime();

} // namespace
