// Time from start to the first expose of the window, for the program and for a bare Qt WebEngine
// view on about:blank, measured alike in one run on one display (Xvfb, no window manager: the
// server exposes a window the moment it maps it).
//
//   startup_bench [--runs N] <korvata> <bare_webview>
//
// Each run starts one program in its own process group with an empty configuration directory,
// waits for the first top-level window it maps, and ends the group. The two programs alternate,
// after one unmeasured warm-up start each; the medians and their ratio are printed.
#include <X11/Xlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

std::string TempDir()
{
    char name[] = "/tmp/korvata-bench-XXXXXX";
    return ::mkdtemp(name) ? std::string(name) : std::string("/tmp");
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

// Seconds from fork to the first map of a top-level window; negative when none came in time.
double TimeToFirstExpose(Display* dpy, const char* program)
{
    const Window root = DefaultRootWindow(dpy);
    XSelectInput(dpy, root, SubstructureNotifyMask);
    XSync(dpy, True);

    const std::string config = TempDir();
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", config.c_str(), 1);
        if (::geteuid() == 0)
            ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
        ::execl(program, program, static_cast<char*>(nullptr));
        std::perror(program);
        ::_exit(127);
    }
    double seconds = -1;
    const int fd = ConnectionNumber(dpy);
    while (Clock::now() - start < std::chrono::seconds(30)) {
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type == MapNotify && ev.xmap.event == root && !ev.xmap.override_redirect && seconds < 0)
                seconds = std::chrono::duration<double>(Clock::now() - start).count();
        }
        if (seconds >= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 100);
    }
    EndGroup(pid);
    XSelectInput(dpy, root, NoEventMask);
    XSync(dpy, True);
    std::string cleanup = "rm -rf '" + config + "'";
    if (std::system(cleanup.c_str()) != 0)
        std::fprintf(stderr, "startup_bench: could not remove %s\n", config.c_str());
    return seconds;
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
    std::vector<const char*> programs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else
            programs.push_back(argv[i]);
    }
    if (programs.size() != 2) {
        std::fprintf(stderr, "usage: startup_bench [--runs N] <korvata> <bare_webview>\n");
        return 2;
    }
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "startup_bench: no X display (run it under xvfb-run)\n");
        return 2;
    }
    const char* names[2] = {"korvata", "bare view"};
    std::vector<double> times[2];
    for (const char* p : programs)
        TimeToFirstExpose(dpy, p); // warm-up: libraries into the page cache
    for (int r = 0; r < runs; ++r) {
        for (int k = 0; k < 2; ++k) {
            // Alternate which goes first, so drift of the machine hits both alike.
            const int which = (r % 2) ? 1 - k : k;
            const double t = TimeToFirstExpose(dpy, programs[size_t(which)]);
            if (t < 0) {
                std::fprintf(stderr, "startup_bench: %s showed no window within 30 s\n", programs[size_t(which)]);
                return 1;
            }
            times[which].push_back(t);
        }
    }
    for (int k = 0; k < 2; ++k) {
        std::printf("%-10s median %.3f s  mean %.3f s  min %.3f s  (%d runs)\n", names[k], Median(times[k]),
                    Mean(times[k]), *std::min_element(times[k].begin(), times[k].end()), runs);
    }
    std::printf("ratio korvata / bare view (medians): %.2f\n", Median(times[0]) / Median(times[1]));
    XCloseDisplay(dpy);
    return 0;
}
