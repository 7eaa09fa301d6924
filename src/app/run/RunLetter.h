// The values a mailing run takes: the letter, taken once per run, and the settings of one
// letter, read afresh for every recipient.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

// A picture that goes with every letter of a run: read once, named by its Content-ID.
struct TRunLetterPicture {
    std::string contentId; // without the angle brackets
    std::string mimeType;
    std::string fileName;
    std::shared_ptr<const std::string> bytes;
};

// The letter as one run sends it: its text and, for an HTML letter, the pictures it shows from
// its own files, which its text names by cid: (its archive's stylesheets are inlined).
struct TRunLetter {
    std::string text;
    std::vector<TRunLetterPicture> pictures;
    // What the report tells before the first recipient, one line each: what the letter leaves
    // out (references it could not carry).
    std::vector<std::string> notes;
};

// The password of the log-in, a type of its own: it goes only where a password is asked for, and
// never by a slip of order into a host name, a user name or a report line.
class TRunPassword {
public:
    TRunPassword() = default;
    explicit TRunPassword(std::string text) : text_(std::move(text)) {}
    const std::string& Text() const { return text_; }
    bool Empty() const { return text_.empty(); }

private:
    std::string text_;
};

// What one letter takes from the settings, read afresh for every recipient (the settings may
// change while the run lets window messages through). Read and written by name only.
struct TLetterSettings {
    std::string subject;
    std::string fromAddress;
    std::string fromName;
    bool html = false;
    bool authenticate = false;
    std::string userName;
    TRunPassword password;
    std::string server;
    int port = 0;
    int timeout = 0;
};
