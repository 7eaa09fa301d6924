// What a letter may read from this machine's disk: its pictures and its stylesheets, nothing
// else. One rule for every reader of local files on a letter's behalf (the editor's requests,
// the letter a run sends, the exports), so what the editor shows is what goes out.
//
// Only regular files are read: a named pipe would block the window, a device such as /dev/zero
// would never end, and neither is opened at all. Paths are program text (see KvSystem.h).
#pragma once

#include <string>
#include <string_view>

namespace kv {

// The media type of a picture by its first bytes (PNG, JPEG, GIF, WebP, BMP, ICO/CUR, AVIF,
// SVG); "" for anything that is no picture.
std::string PictureTypeOf(std::string_view bytes);

// The media type of the picture in a local file, judged by its first bytes alone; "" when it is
// no picture. An SVG file counts only under a ".svg" name: the browser shows no other file as
// SVG, whatever its bytes.
std::string LocalPictureType(const std::string& path);
// The whole of such a file and its media type; false, and nothing read past the first bytes,
// when it is no picture.
bool ReadLocalPicture(const std::string& path, std::string& bytes, std::string& mimeType);

// A local stylesheet: a regular file under a ".css" name (the browser takes no other local file
// for one).
bool IsLocalStylesheet(const std::string& path);
bool ReadLocalStylesheet(const std::string& path, std::string& bytes);

} // namespace kv
