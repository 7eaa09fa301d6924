// A letter as a person sees it, measured the same way wherever it is shown: in the program's
// editor, as its recipient's webmail shows it (the letter read back with Python's email package,
// its related parts found by Content-ID, rendered by headless Chromium), and as a saved page
// reopened in Chromium. The measure is tests/support/LetterView.js.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

class TForm1;
class QString;

namespace kvtest {

struct LetterView {
    std::string mode;                          // "CSS1Compat" or "BackCompat" (quirks)
    std::string text;                          // as shown, UTF-8, blanks folded
    std::vector<std::string> pictures;         // "WxH" of every picture as it loaded, "0x0" if not
    std::map<std::string, std::string> probes; // computed style of every element with an id
    std::string error;                         // why there is no view
    bool operator==(const LetterView& other) const
    {
        return mode == other.mode && text == other.text && pictures == other.pictures && probes == other.probes;
    }
};
std::ostream& operator<<(std::ostream& out, const LetterView& view);

// Whether headless Chromium and Python are there; why not, when not.
bool ChromiumAvailable(std::string& why);

// Imports the file through "Импорт" and waits until its pictures have loaded too.
void ImportLetter(TForm1& form, const std::string& path);
LetterView EditorView(TForm1& form);

struct RecipientLetter {
    LetterView view;
    // [content type, Content-ID, disposition, charset] of every part, as the email package reads
    std::vector<std::vector<std::string>> structure;
    std::string html;                 // the HTML part, UTF-8
    std::vector<std::string> missing; // Content-IDs the HTML names that no part has
    std::string error;
};
RecipientLetter RecipientView(const std::string& storedLetter, const std::string& screenshot = {});

// Saved pages (web archives or HTML files) opened in Chromium from their files, in one browser.
std::vector<LetterView> SavedPageViews(const std::vector<std::string>& files);

} // namespace kvtest
