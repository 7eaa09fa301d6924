// Runs /usr/bin/python3 on one of the check scripts beside this file (or on "-c" code) and takes
// its standard output: Python's email package is the reader of what the writer sends. Other
// programs run the same way.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace kvtest {

// Whether /usr/bin/python3 is there.
bool PythonAvailable();

// The path of a script in tests/support.
std::string SupportScriptPath(const std::string& name);

// Runs python3 with the arguments, standard input from /dev/null; returns the exit status (-1 when
// it could not run) and fills output with what it printed. A run that takes longer than
// timeoutMs is killed.
int RunPython(const std::vector<std::string>& args, std::string& output, int timeoutMs = 120000);

// The same for any program (an absolute path), with its standard input read from the file
// 'input' (/dev/null when empty): the other peers of the tests, such as Debian's mail readers.
int RunProgram(const std::string& program, const std::vector<std::string>& args, std::string& output,
               int timeoutMs = 120000, const std::string& input = {});
// Whether the program (an absolute path) is there to run.
bool ProgramAvailable(const std::string& program);

// A python3 run that goes on beside the caller (a server, a peer client): its standard input and
// output are pipes, its standard error stays the caller's. Closing its input is the sign to stop.
class PythonProcess {
public:
    // Raises std::runtime_error when it cannot start.
    explicit PythonProcess(const std::vector<std::string>& args);
    // Closes its input, waits (bounded) for it to end, and kills it when it lingers.
    ~PythonProcess();
    PythonProcess(const PythonProcess&) = delete;
    PythonProcess& operator=(const PythonProcess&) = delete;

    // The next line it printed, without its LF; false when it ended its output or printed no
    // whole line within timeoutMs.
    bool ReadLine(std::string& line, int timeoutMs);
    // The text and LF to its input; raises std::runtime_error when it is gone.
    void WriteLine(const std::string& text);

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string pending_;
};

// bytes -> lower-case hex; "-" for no bytes.
std::string HexOf(const std::string& bytes);
// "hex" -> bytes; "-" stands for an empty value.
std::string FromHexText(const std::string& hex);

} // namespace kvtest
