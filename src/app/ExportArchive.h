// The web archive of the export ("Эспорт"), written by the program for the editor's save-as: the
// page's markup and its pictures as a web archive, by the writer every letter goes through.
#pragma once

#include "KvSavedPage.h"

class TStream;

// The page first, in windows-1251 as its markup declares; each picture after it under the
// Content-ID that the markup names it by.
void WriteExportArchive(const kv::ui::TKvArchivePage& page, TStream& out);
