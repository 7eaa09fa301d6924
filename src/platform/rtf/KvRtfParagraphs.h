// Paragraph formatting of rich text: the words that set a group's paragraph properties, and the
// attributes of the paragraph they give. Internal to the RTF reader.
#pragma once

#include "KvRichEdit.h"
#include "KvRtfColours.h"
#include "KvRtfControlWords.h"
#include "KvRtfLists.h"
#include "KvRtfState.h"
#include "KvRtfTables.h"

namespace kv::rtf::parse {

// A paragraph formatting word (Family::Paragraph) applied to a group's properties.
void ParagraphWord(ParaProps& p, const TControl& w);
// The attributes of a paragraph with these properties: its colours, its cell in the table row
// being read and its numbering as the tables give them.
TParaAttributes ParagraphAttributes(const ParaProps& p, const TColourTable& colours, const TTableReader& tables,
                                    const TListTables& lists);

} // namespace kv::rtf::parse
