// How the report words the failure of one letter, and which failures end a run or still allow
// the session's QUIT.
#pragma once

#include <exception>
#include <string>

namespace kv::run {

// The reason line's text for an error of one letter (without the line's "> Причина: " prefix), in
// the user's words where the program has them, else the error's own text. The time-out is the
// reply time-out the session ran with, in milliseconds.
std::string FailureText(std::exception_ptr failure, int timeout);
// Whether the session may still be ended with QUIT after this error: only when the server is
// known to be listening at a command (it refused one).
bool FarewellAfter(std::exception_ptr failure);
// The report line that ends the run after this failure, when every further recipient would meet
// it as well; empty otherwise. loginRefused: the session's login was refused by the server.
std::string RunStopText(std::exception_ptr failure, bool loginRefused);

} // namespace kv::run
