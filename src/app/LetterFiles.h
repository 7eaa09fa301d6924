// The files a letter carries with it, so that its recipient sees what the editor shows: the
// pictures of the letter's own sources (a local file of its folder, the imported web archive, a
// data: URI) and its stylesheets (a local file of its folder, a part of that archive). Pictures
// and stylesheets on the web stay where they are.
//
// Nothing else on this machine goes into a letter: a local file is read by the rule of
// KvLocalFiles.h (the letter's own folder, its real path, its size), and the editor shows a local
// file only by the same rule (Admits), so what it shows is what goes out. What the rule keeps out
// is named, with the reason, for the report.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "KvLocalFiles.h"
#include "KvPageFile.h"
#include "MhtArchive.h"

class TLetterFiles {
public:
    // The web archive the letter came from; none for any other letter.
    void SetArchive(std::shared_ptr<const TMhtArchive> archive) { archive_ = std::move(archive); }
    const std::shared_ptr<const TMhtArchive>& Archive() const { return archive_; }
    // The folder of the document the letter came from; none for a letter written in place.
    void SetFolder(kv::TLetterFolder folder) { folder_ = std::move(folder); }
    const kv::TLetterFolder& Folder() const { return folder_; }

    // The bytes behind a reference of the letter, by its absolute URL, and their media type
    // (TKvPageFileLoader):
    //  - a stylesheet: a text/css part of the archive, a file: URL of a local stylesheet, or a
    //    data: URI of one; none imported deeper than kv::kMaxStylesheetImportLevel;
    //  - a picture: a part of the archive, a file: URL of a local picture, or a data: URI,
    //    whichever holds a picture (kv::PictureTypeOf gives the type);
    //  - a font: never; one of the letter's own files (local, the archive's) is left out.
    // A local file or a data: URI the rule keeps out is left out, with the reason in Russian, and
    // so is a part that an archive saved from the disk names but does not hold; everything else
    // stays a reference.
    kv::TKvPageFileFound Load(const kv::TKvPageRef& ref, kv::TKvPageFile& file, std::string& reason) const;
    // Whether the editor may show the local file.
    bool Admits(const kv::TLocalFileName& file, bool stylesheet) const;

    // The report line that names a reference left out.
    static std::string LeftOutLine(const kv::TKvLeftOutFile& file);
    // The lines for what a letter leaves out, one a file: references that differ only in what
    // follows the path name it once.
    static std::vector<std::string> LeftOutLines(const std::vector<kv::TKvLeftOutFile>& files);

private:
    kv::TKvPageFileFound Find(const kv::TKvPageRef& ref, kv::TKvPageFile& file, std::string& reason) const;

    std::shared_ptr<const TMhtArchive> archive_;
    kv::TLetterFolder folder_;
};
