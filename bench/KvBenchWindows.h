// What a benchmark of the program's windows runs in: the offscreen platform unless it may use the
// display DISPLAY names, the browser without its sandbox, and folders of its own for the runtime
// files and the settings (and any the benchmark asks for), removed with the object. Made before
// the application object.
#pragma once

#include <QCoreApplication>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace kvbench {

class WindowBenchEnvironment {
public:
    explicit WindowBenchEnvironment(bool onDisplay)
    {
        if (!onDisplay || !std::getenv("DISPLAY"))
            setenv("QT_QPA_PLATFORM", "offscreen", 0);
        setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
        if (!std::getenv("XDG_RUNTIME_DIR"))
            setenv("XDG_RUNTIME_DIR", NewFolder("run").c_str(), 1);
        configHome_ = NewFolder("config");
        setenv("XDG_CONFIG_HOME", configHome_.c_str(), 1);
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    }
    ~WindowBenchEnvironment()
    {
        std::error_code ec;
        for (const std::string& dir : folders_)
            std::filesystem::remove_all(dir, ec);
    }
    WindowBenchEnvironment(const WindowBenchEnvironment&) = delete;
    WindowBenchEnvironment& operator=(const WindowBenchEnvironment&) = delete;

    // Where the program keeps its settings (XDG_CONFIG_HOME).
    const std::string& ConfigHome() const { return configHome_; }
    // A new folder, removed with the object; "" when none could be made.
    std::string NewFolder(const std::string& what)
    {
        std::string name = "/tmp/korvata-bench-" + what + "-XXXXXX";
        if (!::mkdtemp(name.data()))
            return {};
        folders_.push_back(name);
        return name;
    }

private:
    std::vector<std::string> folders_;
    std::string configHome_;
};

} // namespace kvbench
