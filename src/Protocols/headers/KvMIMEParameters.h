// Parameters of structured header values (Content-Type, Content-Disposition): reading received
// ones, plain and quoted values and the extended forms of RFC 2231 (name*=charset'language'%XX...,
// section 4; numbered continuations name*0=, name*1*=, ..., sections 3 and 4.1) that other mail
// programs use for names that are not plain ASCII or too long for one line; and writing the name
// parameters of this engine's own attachments.
#pragma once

#include "headers/KvCoderHeader.h"

#include <string>
#include <string_view>
#include <vector>

// One parameter as found in a header value.
struct TKvMIMEParameter {
    // The parameter occurs in one of its forms.
    bool found = false;
    // The value came in an extended form (percent-encoded, with a charset); such a value is never
    // made of encoded words, a plain one may be.
    bool extended = false;
    // The plain value stood between double quotes.
    bool quoted = false;
    // The value in the program's code page: a quoted value without its quotes (\" and \\ stand for
    // " and \), an extended value decoded and converted from its charset with a replacement for
    // what the code page lacks (a charset the system does not know: its bytes as they stand).
    std::string value;
};

// The parameter of that name (without regard to case) in a parameter list, the text after a
// header value's type ("charset=x; name*0*=utf-8''%D0%90; name*1=.txt"). An extended value
// (name*=) wins over numbered continuations (name*0=, name*0*=, name*1=, ...; the numbers from
// 0 on without a gap), which win over the plain form; of each form the first counts. A character
// that the code page lacks becomes the replacement. Raises nothing.
TKvMIMEParameter FindMIMEParameter(std::string_view parameterList, std::string_view name, char replacement = '?');

// The text after the first ";" of a header value ("" when there is none).
std::string_view MIMEParameterList(std::string_view headerValue);

// The "boundary" parameter of a received Content-Type value, in any of its forms (boundary*= as
// well); a value that no parameter reading finds ("multipart/mixed boundary=x") is searched as
// plain text. "" when there is none.
std::string ReceivedBoundaryOfContentType(std::string_view contentType);

// The boundary parameter of a content-type value: after the first "BOUNDARY" (any case) and its
// "=", the quoted text, or the unquoted text up to ";" or a blank; "" when there is none.
std::string BoundaryOfContentType(std::string_view contentType);

// The header lines of a "name" or "filename" parameter, each indented by eight blanks. A plain
// name goes between double quotes as it is. Any other name (8-bit letters, a double quote, a
// control character) would either arrive unreadable or break the header, so "name" (extended
// false) carries it as Base64 encoded words in the header charset and "filename" (extended true)
// as an RFC 2231 value, continued over several lines when long.
std::vector<std::string> NameParameterLines(std::string_view parameter, std::string_view name, bool extended,
                                            TTransfer transfer, const std::string& charSet);
