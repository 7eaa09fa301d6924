// How the report words the failure of one letter, and which failures end a run or still allow
// the session's QUIT.
#pragma once

#include <exception>
#include <string>

#include "RunLetter.h"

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
// The reason with the password masked ("***") where it stands as a token of its own, in every form
// a server may repeat it (TKvSMTP::PasswordForms); where it is only a piece of a longer word, the
// word stays (kv::MaskSecretTokens).
std::string MaskPassword(const std::string& reason, const TRunPassword& password);

} // namespace kv::run
