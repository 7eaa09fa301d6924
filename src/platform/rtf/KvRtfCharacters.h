// Character formatting of rich text: the words that set a group's character properties, and the
// attributes of the text they give. Internal to the RTF reader.
#pragma once

#include "KvRichEdit.h"
#include "KvRtfColours.h"
#include "KvRtfControlWords.h"
#include "KvRtfFonts.h"
#include "KvRtfState.h"

namespace kv::rtf::parse {

// A character formatting word (Family::Character) applied to a group's properties.
void CharacterWord(CharProps& c, const TControl& w);
// The attributes of text with these properties, its font and colours named by the tables.
TTextAttributes TextAttributes(const CharProps& p, const TFontTable& fonts, const TColourTable& colours);

} // namespace kv::rtf::parse
