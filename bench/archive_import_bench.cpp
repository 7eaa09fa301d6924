// The work an import of a web archive does before the browser sees it, at 10^4 and 4 * 10^4
// parts: the archive read into its parts, the shown form of a page saved from the disk (every
// part at a file: location, which the page names) written, and that form read again, as the
// editor holds it. Printed at the end: the time per part at both sizes and their ratio, the cost
// at 4 * 10^4 parts over four times the cost at 10^4; linear work gives about 1.
#include <benchmark/benchmark.h>

#include <string>

#include "KvBenchScaling.h"
#include "MhtArchive.h"
#include "ShownArchive.h"

namespace {

constexpr int kSmall = 10'000;
constexpr int kLarge = 40'000;

// A picture of one pixel, in Base64.
constexpr const char* kPixel =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGNgYGAAAAAEAAH2FzhVAAAAAElFTkSuQmCC";

// A page saved from the disk as a browser saves it: the page, one stylesheet and the pictures,
// each at its file: location, the page and the stylesheet naming the pictures by those.
std::string SavedFromTheDisk(int pictures)
{
    const std::string folder = "file:///home/user/Documents/newsletter_files/";
    std::string page =
        "<html><head><link rel=\"stylesheet\" href=\"" + folder + "style.css\"></head><body><p>A newsletter</p>\r\n";
    std::string css = "body { margin: 0 }\r\n";
    std::string parts;
    for (int i = 0; i < pictures; ++i) {
        const std::string location = folder + "picture" + std::to_string(i) + ".png";
        if (i % 10 == 0)
            css += ".p" + std::to_string(i) + " { background: url(\"" + location + "\") }\r\n";
        else
            page += "<img src=\"" + location + "\">\r\n";
        parts +=
            "--b\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\nContent-Location: " + location +
            "\r\n\r\n" + kPixel + "\r\n";
    }
    page += "</body></html>\r\n";
    return "MIME-Version: 1.0\r\nContent-Type: multipart/related; type=\"text/html\"; boundary=\"b\"\r\n\r\n"
           "--b\r\nContent-Type: text/html\r\nContent-Location: file:///home/user/Documents/newsletter.html\r\n\r\n" +
           page + "--b\r\nContent-Type: text/css\r\nContent-Location: " + folder + "style.css\r\n\r\n" + css + parts +
           "--b--\r\n";
}

void ArchiveImport(benchmark::State& state)
{
    const std::string archive = SavedFromTheDisk(int(state.range(0)));
    for (auto _ : state) {
        const auto read = TMhtArchive::FromBytes(archive);
        const std::string shown = ShownArchive(*read);
        const auto held = TMhtArchive::FromBytes(shown);
        benchmark::DoNotOptimize(held->Parts().size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(ArchiveImport)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond)->Repetitions(3);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    kvbench::ScalingReporter reporter(kSmall, kLarge, "part", 1.5);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
