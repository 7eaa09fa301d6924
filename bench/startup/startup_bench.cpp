// Time from start to the window that stays, for the program and for a bare Qt WebEngine view on
// about:blank, measured alike in one run on one display (Xvfb, no window manager: the server
// exposes a window the moment it maps it).
//
//   startup_bench [--runs N] [--large N] <korvata> <bare_webview>
//
// Each start runs one program in its own process group with fresh configuration and runtime
// folders and ends the group afterwards. The program is started three times per round: as at its
// first start (no settings file), as at every later one, with a settings file of a typical size in
// its configuration folder (sender, server, a login with its stored password, 300 recipients),
// and with the same settings and a recipient list of --large entries (10^6 unless told; 0 leaves
// that start out), which the settings window reads before the window shows. The files are written
// through the program's own settings codec and secret store. The starts of a round rotate, after
// one unmeasured warm-up start each; medians and their ratios are printed, and the median of each
// round's own ratio, which a drifting load beside the benchmark moves less.
//
// The clock stops at the map of the window that stays: after the first map the display is
// watched until no top-level window has been mapped, unmapped or destroyed for a second, and the
// time is that of the last map of a window still mapped then. A window that is mapped and taken
// away again (a window the toolkit recreates) does not count; how many maps a start took is
// printed too.
#include <X11/Xlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <csignal>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KvBenchSettings.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// How long the display must stay quiet after a map before the window counts as the one that stays.
constexpr auto kQuiet = std::chrono::milliseconds(1000);
// A start that shows nothing within this is a failure of the run (a list of a million recipients
// on a busy machine takes seconds).
constexpr auto kShowLimit = std::chrono::seconds(120);

std::string TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string name = std::string(base && *base == '/' ? base : "/tmp") + "/korvata-bench-XXXXXX";
    if (!::mkdtemp(name.data())) {
        std::perror("startup_bench: mkdtemp");
        std::exit(2);
    }
    return name;
}

void EndGroup(pid_t pid)
{
    ::kill(-pid, SIGTERM);
    for (int i = 0; i < 40; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            break;
        ::usleep(50000);
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

struct Start {
    double seconds = -1; // to the map of the window that stays; negative when none came in time
    int maps = 0;        // maps of top-level windows until the display was quiet
};

// A configuration folder as a start finds it: none, or a copy of a prepared one.
struct Config {
    std::string prepared; // empty: a first start
};

void CopyConfig(const std::string& from, const std::string& to)
{
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

Start TimeToWindow(Display* dpy, const char* program, const Config& from)
{
    const Window root = DefaultRootWindow(dpy);
    XSelectInput(dpy, root, SubstructureNotifyMask);
    XSync(dpy, True);

    const std::string config = TempDir();
    const std::string runtime = TempDir();
    if (!from.prepared.empty())
        CopyConfig(from.prepared, config);
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        if (::geteuid() == 0)
            ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
        ::execl(program, program, static_cast<char*>(nullptr));
        std::perror(program);
        ::_exit(127);
    }
    Start result;
    std::map<Window, Clock::time_point> mapped; // top-level windows mapped now, with their map time
    Clock::time_point lastChange{};
    bool seen = false;
    const int fd = ConnectionNumber(dpy);
    for (;;) {
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            const auto now = Clock::now();
            if (ev.type == MapNotify && ev.xmap.event == root && !ev.xmap.override_redirect) {
                mapped[ev.xmap.window] = now;
                ++result.maps;
                seen = true;
                lastChange = now;
            } else if (ev.type == UnmapNotify && ev.xunmap.event == root && mapped.erase(ev.xunmap.window)) {
                lastChange = now;
            } else if (ev.type == DestroyNotify && ev.xdestroywindow.event == root &&
                       mapped.erase(ev.xdestroywindow.window)) {
                lastChange = now;
            }
        }
        const auto now = Clock::now();
        if (seen && now - lastChange >= kQuiet)
            break;
        if (!seen && now - start >= kShowLimit)
            break;
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 50);
    }
    if (!mapped.empty()) {
        Clock::time_point last{};
        for (const auto& [window, at] : mapped)
            last = std::max(last, at);
        result.seconds = std::chrono::duration<double>(last - start).count();
    }
    EndGroup(pid);
    XSelectInput(dpy, root, NoEventMask);
    XSync(dpy, True);
    std::error_code ec;
    for (const std::string& dir : {config, runtime}) {
        fs::remove_all(dir, ec);
        if (ec)
            std::fprintf(stderr, "startup_bench: could not remove %s\n", dir.c_str());
    }
    return result;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Mean(const std::vector<double>& v)
{
    double s = 0;
    for (double x : v)
        s += x;
    return s / double(v.size());
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 10;
    int large = 1'000'000;
    std::vector<const char*> programs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--large") == 0 && i + 1 < argc)
            large = std::max(0, std::atoi(argv[++i]));
        else
            programs.push_back(argv[i]);
    }
    if (programs.size() != 2) {
        std::fprintf(stderr, "usage: startup_bench [--runs N] [--large N] <korvata> <bare_webview>\n");
        return 2;
    }
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "startup_bench: no X display (run it under xvfb-run)\n");
        return 2;
    }
    // The settings of the later starts, written once and copied for each.
    const std::string typical = TempDir();
    kvbench::WriteSettings(typical, 300);
    const std::string largeList = TempDir();
    if (large > 0)
        kvbench::WriteSettings(largeList, large);
    const std::string largeName = "korvata, " + std::to_string(large) + " recipients";
    struct Case {
        std::string name;
        const char* program;
        Config config;
        std::vector<double> times;
        int mostMaps = 0;
    };
    // The bare view first: the program's starts are given against it.
    std::vector<Case> cases = {
        {"bare view", programs[1], {}, {}, 0},
        {"korvata, first start", programs[0], {}, {}, 0},
        {"korvata, with settings", programs[0], {typical}, {}, 0},
    };
    if (large > 0)
        cases.push_back({largeName, programs[0], {largeList}, {}, 0});
    const size_t n = cases.size();
    for (const Case& c : cases)
        TimeToWindow(dpy, c.program, c.config); // warm-up: libraries into the page cache
    for (int r = 0; r < runs; ++r) {
        for (size_t k = 0; k < n; ++k) {
            // Rotate which goes first, so drift of the machine hits every case alike.
            Case& c = cases[(size_t(r) + k) % n];
            const Start s = TimeToWindow(dpy, c.program, c.config);
            if (s.seconds < 0) {
                std::fprintf(stderr, "startup_bench: %s showed no window that stayed within %lld s\n", c.name.c_str(),
                             static_cast<long long>(kShowLimit.count()));
                return 1;
            }
            c.times.push_back(s.seconds);
            c.mostMaps = std::max(c.mostMaps, s.maps);
        }
    }
    for (const Case& c : cases) {
        std::printf("%-32s median %.3f s  mean %.3f s  min %.3f s  maps per start <= %d  (%d runs)\n", c.name.c_str(),
                    Median(c.times), Mean(c.times), *std::min_element(c.times.begin(), c.times.end()), c.mostMaps,
                    runs);
    }
    // The starts of a round follow each other closely, so a machine whose load drifts (other work
    // beside the benchmark) moves a round's ratio less than the medians.
    const double bare = Median(cases[0].times);
    for (size_t k = 1; k < n; ++k) {
        std::vector<double> perRound;
        for (int r = 0; r < runs; ++r)
            perRound.push_back(cases[k].times[size_t(r)] / cases[0].times[size_t(r)]);
        std::printf("ratio %s / bare view: %.2f (medians), %.2f (median of the rounds)\n", cases[k].name.c_str(),
                    Median(cases[k].times) / bare, Median(perRound));
    }
    XCloseDisplay(dpy);
    std::error_code ec;
    for (const std::string& dir : {typical, largeList})
        fs::remove_all(dir, ec);
    return 0;
}
