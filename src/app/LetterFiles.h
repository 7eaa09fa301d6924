// The files a letter carries with it, so that its recipient sees what the editor shows: the
// pictures of the letter's own sources (a local file, the imported web archive, a data: URI) and
// its stylesheets (a local file, a part of that archive). Pictures and stylesheets on the web
// stay where they are.
//
// Nothing else on this machine goes into a letter: a local file is read by the rule the editor
// shows it by (KvLocalFiles.h), never when it is a special file.
#pragma once

#include <memory>
#include <string>

#include "MhtArchive.h"

class TLetterFiles {
public:
    // The web archive the letter came from; none for any other letter.
    void SetArchive(std::shared_ptr<const TMhtArchive> archive) { archive_ = std::move(archive); }
    const std::shared_ptr<const TMhtArchive>& Archive() const { return archive_; }

    // The bytes behind a reference of the letter, by its absolute URL, and their media type:
    //  - a stylesheet: a text/css part of the archive, or a file: URL of a local stylesheet;
    //  - a picture: a part of the archive, a file: URL of a local picture, or a data: URI,
    //    whichever holds a picture (kv::PictureTypeOf gives the type).
    // False for everything else, which stays a reference.
    bool Load(const std::string& url, bool stylesheet, std::string& mimeType,
              std::shared_ptr<const std::string>& bytes) const;

private:
    std::shared_ptr<const TMhtArchive> archive_;
};
