// The MIME writer on the program's letter: a quoted-printable text part and one file attachment
// in Base64, written into a memory stream. The rate counts the attachment's bytes.
#include "KvIOHandler.h"
#include "client/KvMessageClient.h"
#include "message/KvAttachmentFile.h"
#include "message/KvMessage.h"
#include "message/KvText.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

namespace {

std::string WriteAttachmentFile(size_t size)
{
    char path[] = "/tmp/kv-mime-bench-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        return {};
    ::close(fd);
    std::mt19937 rng(7);
    std::string data(size, '\0');
    for (auto& c : data)
        c = char(rng() & 255);
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

void MimeWriteAttachment(benchmark::State& state)
{
    const size_t size = size_t(state.range(0));
    const std::string path = WriteAttachmentFile(size);
    if (path.empty()) {
        state.SkipWithError("no temporary file");
        return;
    }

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

    TMemoryStream out;
    out.Reserve(size * 14 / 10 + 65536);
    auto client = NewComponent<TKvMessageClient>();
    auto handler = NewComponent<TKvIOHandlerStream>(nullptr, &out);
    handler->FreeStreams = false;
    client->SetIOHandler(handler.get());
    int64_t progress = 0;
    client->OnWork = [&](TObject*, TWorkMode, int64_t count) { progress = count; };

    for (auto _ : state) {
        out.Clear();
        client->WriteMessage(*message);
        benchmark::DoNotOptimize(out.Memory());
    }
    benchmark::DoNotOptimize(progress);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    std::remove(path.c_str());
}

} // namespace

BENCHMARK(MimeWriteAttachment)->Arg(10 << 20)->Unit(benchmark::kMillisecond);
