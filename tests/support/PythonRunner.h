// Runs /usr/bin/python3 on one of the check scripts beside this file (or on "-c" code) and takes
// its standard output: Python's email package is the reader of what the writer sends.
#pragma once

#include <string>
#include <vector>

namespace kvtest {

// Whether /usr/bin/python3 is there.
bool PythonAvailable();

// The path of a script in tests/support.
std::string SupportScriptPath(const std::string& name);

// Runs python3 with the arguments, standard input from /dev/null; returns the exit status (-1 when
// it could not run) and fills output with what it printed. A run that takes longer than
// timeoutMs is killed.
int RunPython(const std::vector<std::string>& args, std::string& output, int timeoutMs = 120000);

// A letter as a server stores it from the SMTP data the client sent (what the check scripts
// read): the final "." line gone, the stuffed dots taken out.
std::string StoredByServer(const std::string& wire);

// bytes -> lower-case hex; "-" for no bytes.
std::string HexOf(const std::string& bytes);
// "hex" -> bytes; "-" stands for an empty value.
std::string FromHexText(const std::string& hex);

} // namespace kvtest
