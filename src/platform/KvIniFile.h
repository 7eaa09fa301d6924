// A settings file in the Windows profile format: "[section]" header lines followed by
// "name=value" lines, 8-bit text kept byte for byte. It behaves as the profile functions do:
// section and key names compare without regard to case, a missing or unreadable file reads as
// defaults, and every write goes to the file at once. The file is always replaced whole, through a
// temporary file beside it, synced, renamed into place and the directory synced, so a reader never
// sees it half-written and a crash leaves the old or the new file; a temporary copy is removed
// when a save fails, and copies left by a killed instance go at the next save. BeginUpdate/EndUpdate
// let a caller that writes many values replace it once. A symbolic link in the file's place is
// read through but never written through: a save puts a regular file of mode 0600 in its place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "KvExceptions.h"

class TStringList;

// "Unable to write to %s"
KV_DECLARE_EXCEPTION(EKvIniFileException, EKvException, "");

namespace kv {

class TIniFile {
public:
    explicit TIniFile(std::string fileName);
    // An update still open writes what it holds; a failure there is not reported.
    ~TIniFile();
    TIniFile(const TIniFile&) = delete;
    TIniFile& operator=(const TIniFile&) = delete;

    const std::string& FileName() const { return fileName_; }

    // Blanks around names and values are not part of them, as the profile functions read them.
    std::string ReadString(std::string_view section, std::string_view ident, std::string_view def) const;
    // Decimal or "0x" hexadecimal; anything else gives def.
    int ReadInteger(std::string_view section, std::string_view ident, int def) const;
    // Non-zero integer is true.
    bool ReadBool(std::string_view section, std::string_view ident, bool def) const;
    bool SectionExists(std::string_view section) const;
    bool ValueExists(std::string_view section, std::string_view ident) const;
    // The key names of a section, in file order.
    void ReadSection(std::string_view section, TStringList& idents) const;

    // Raise EKvIniFileException when the file cannot be replaced; a name or value that would
    // break the line structure (CR, LF, a name with "=" or opening with "[" or ";") is refused
    // the same way, so no value can plant lines of its own.
    void WriteString(std::string_view section, std::string_view ident, std::string_view value);
    void WriteInteger(std::string_view section, std::string_view ident, int value);
    void WriteBool(std::string_view section, std::string_view ident, bool value);
    void EraseSection(std::string_view section);
    // Removes every line of the key.
    void DeleteKey(std::string_view section, std::string_view ident);

    // Nested; the outermost EndUpdate writes the file when anything changed.
    void BeginUpdate() { ++updateDepth_; }
    void EndUpdate();

private:
    static constexpr size_t kNone = size_t(-1);
    static constexpr uint32_t kNoLine = UINT32_MAX;
    struct Line {
        std::string text;     // as it stands in the file, without the line end
        uint32_t identAt = 0; // the trimmed key name within text; no key when identLength is 0
        uint32_t identLength = 0;
        uint32_t next = kNoLine; // the section's next line of the same key
        uint32_t last = kNoLine; // of the first line of a key: the key's last line
        bool deleted = false;    // left out of the file; dropped at the next compaction
        std::string_view Ident() const { return std::string_view(text).substr(identAt, identLength); }
    };
    // Reads and writes find their key through an index by key name (folded as the comparison
    // folds): open addressing over the first line of every key, so that a file of a million keys
    // loads, reads and saves in time proportional to its size, without an allocation per key.
    struct Section {
        std::string name;
        std::vector<Line> lines;
        std::vector<uint32_t> keySlots; // a line, kNoLine (empty) or kGone (a key deleted)
        size_t usedSlots = 0;
        size_t deleted = 0;
        // Where a new key goes: after the last line that is neither blank nor deleted; kNone
        // when that is to be found again.
        size_t insertAt = 0;

        void Reserve(size_t lineCount);
        void Append(Line line);
        // The first line of the key, or kNoLine.
        uint32_t Find(std::string_view ident) const;
        // A line whose key is not in the index yet becomes that key's first line.
        void AddKey(uint32_t line);
        // Marks every line of the key deleted; false when there is none.
        bool DeleteKey(std::string_view ident);
        size_t InsertPosition();
        // Drops the deleted lines and builds the index afresh.
        void Compact();

    private:
        static constexpr uint32_t kGone = UINT32_MAX - 1;
        // The key's slot, or the empty slot where the search for it ends.
        size_t SlotOf(std::string_view ident) const;
        // That slot, with room made first for one more key.
        size_t PlaceFor(std::string_view ident);
        void Rehash(size_t slotCount);
    };
    static std::string Folded(std::string_view name);

    void Load();
    const Section* FindSection(std::string_view name) const;
    Section* FindSection(std::string_view name);
    Section& AddSection(std::string name);
    void Changed();
    void Flush();
    [[noreturn]] void RaiseWriteError() const;

    std::string fileName_;
    std::vector<std::string> preamble_; // lines before the first section, kept as they are
    std::vector<Section> sections_;
    std::unordered_map<std::string, size_t> sectionIndex_; // folded name: the first such section
    int updateDepth_ = 0;
    bool dirty_ = false;
};

} // namespace kv
