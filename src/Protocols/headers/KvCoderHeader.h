// Header values as they go on the wire: RFC 2047 encoded words for header texts and display names,
// address headers, the Shift_JIS <-> ISO-2022-JP conversion, and the decoder of encoded words.
// Text is 8-bit, one byte per character; the decoder converts the words it reads from their
// charsets into the program's code page.
#pragma once

#include "headers/KvEMailAddress.h"

#include <bitset>
#include <string>
#include <string_view>

// How header text is prepared before it is encoded: bit7 and bit8 leave it as it is, iso2022jp
// converts it from Shift_JIS to ISO-2022-JP first.
enum TTransfer { bit7, bit8, iso2022jp };

// The header-encoding letter: 'B' (or any letter but the three below) gives Base64 words, 'Q' or
// 'q' gives Q words, '8' leaves header texts as they are.
inline constexpr char KvHeaderEncodingBase64 = 'B';
inline constexpr char KvHeaderEncodingQ = 'Q';
inline constexpr char KvHeaderEncodingNone = '8';

// A set of byte values (indexed by the unsigned byte).
using TKvByteSet = std::bitset<256>;

// Encodes the words of the text that hold a control character, a byte of 127 or above, or one of
// extraChars; neighbouring such words, with the whitespace between them, become one run of encoded
// words. Every encoded word is at most 75 characters long; a run that needs more continues after
// CR LF and one space (both RFC 2047 section 2). Text with nothing to encode, and any text with
// the letter '8', comes back as it is (converted first when the transfer is iso2022jp), except
// that a CR or LF left unencoded that is not part of a fold (CR LF and a blank or TAB) becomes a
// blank, so the text can never split its header line. Raises nothing.
// startColumn, when given, is the length of the header's name and ": " in front of the text: a
// run of words that starts on that first line then gets a first word short enough to end by
// column 78.
std::string EncodeHeaderText(std::string_view text, std::string_view extraChars, char headerEncoding,
                             TTransfer transfer, std::string_view charSet, int startColumn = 0);

// One run as encoded words: prefix ("=?charset?letter?") and "?=" around each word, words joined by
// CR LF and a space. In Q form (RFC 2047 section 4.2) the bytes of qSet are written as "=XX" (the
// space as "_"); in Base64 form (section 4.1) only the last word carries padding.
// firstWordLength caps the length of the first word (never below one piece).
std::string EncodeWordRun(std::string_view run, std::string_view prefix, char headerEncoding, const TKvByteSet& qSet,
                          int firstWordLength = 75);

// The header text of one address: the bare address without a name, else the display text (encoded
// when the name holds bytes below 32 or of 127 and above, else quoted) followed by " <address>".
// With useAddressAsName set, an item without a name gets its address as name (the item is changed).
std::string EncodeAddressForHeader(TKvEMailAddressItem& item, char headerEncoding, TTransfer transfer,
                                   bool useAddressAsName, std::string_view charSet);
// The texts of all items in list order joined with ", "; "" for an empty list.
std::string EncodeAddressListForHeader(TKvEMailAddressList& list, char headerEncoding, TTransfer transfer,
                                       bool useAddressAsName, std::string_view charSet);

// Shift_JIS (code page 932) to ISO-2022-JP (RFC 1468); half-width katakana become full-width, bytes
// that cannot be mapped are dropped. ASCII-only text comes back unchanged. Raises nothing.
std::string EncodeToISO2022JP(std::string_view text);
// ISO-2022-JP to Shift_JIS. Raises EKvRangeError for a JIS pair outside the JIS X 0208 arithmetic.
std::string DecodeFromISO2022JP(std::string_view text);

// Decodes the encoded words (RFC 2047) in every charset the system can convert, into the program's
// code page: a character it lacks becomes the replacement. Whitespace between two adjacent decoded
// words is dropped; NUL bytes are removed from the result. A word that does not decode (a letter
// other than B and Q, a bad "=XX" in a Q word, a charset the system does not know) stays as it
// stands. Raises nothing.
std::string DecodeHeaderText(std::string_view text, char replacement = '?');
