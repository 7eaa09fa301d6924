// The MIME boundary of the process: made once, on first use, and shared by every multipart message
// the process writes. A multipart nested in a letter takes a boundary of its own made from it
// (NestedBoundary).
#pragma once

#include "KvClasses.h"

#include <string>
#include <string_view>
#include <utility>

class TKvMIMEBoundaryStrings : public TObject {
public:
    KV_CLASS_NAME(TKvMIMEBoundaryStrings)

    // The boundary; made by MakeBoundary on the first call, the same text afterwards.
    const std::string& SharedBoundary();
    // 34 characters: letters and digits with one "=_" pair somewhere in them (a boundary may
    // have up to 70 of these, RFC 2046 section 5.1.1). Reseeds the process-wide random generator
    // from the high-resolution clock first.
    void MakeBoundary();
    const std::string& BoundaryText() const { return boundaryText_; }
    // Puts a known boundary in place, so that tests can compare whole messages; an empty text
    // lets the next SharedBoundary make a new one.
    void SetBoundaryText(std::string text) { boundaryText_ = std::move(text); }

private:
    std::string boundaryText_;
};

// One random character of "0".."9", "A".."Z", "a".."z", drawn from the process-wide generator;
// "0" and "z" come half as often as the others.
char RandomBoundaryChar();
// The character that a random number r in [0, 1) stands for under RandomBoundaryChar's rule.
char BoundaryCharFromRandom(double r);

// The boundary of the ordinal-th multipart (1, 2, ...) nested in a letter whose top-level boundary
// is 'top': the ordinal in decimal put in front of the top boundary's "=_" pair
// ("Kq3Vb7Tz=_9mRw..." gives "Kq3Vb7Tz1=_9mRw...", "Kq3Vb7Tz2=_9mRw...", ...). A reader takes a
// line for a delimiter when it begins with "--" and the boundary (RFC 2046 section 5.1.1), so no
// boundary of a letter may begin with another: here none does, since they all part at the digits,
// and a run of digits ends at the "=" that the top boundary has in their place. The "=_" pair
// stays, so no quoted-printable or Base64 line can look like one of these either. A top boundary
// without the pair (one a caller put in place) takes the ordinal in front of its first character
// that is no digit; one of digits only, or none, gets "=_" + ordinal + "_" in front.
std::string NestedBoundary(std::string_view top, int ordinal);

// The process-wide generator; the engine's start-up creates it, a caller before start-up gets it made.
TKvMIMEBoundaryStrings& BoundaryGenerator();
// Creates the process-wide generator when there is none yet.
void CreateBoundaryGenerator();
