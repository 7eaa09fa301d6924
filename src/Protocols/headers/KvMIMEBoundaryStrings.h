// The MIME boundary of the process: made once, on first use, and shared by every multipart message
// the process writes. Nested multipart levels lengthen it with RandomBoundaryChar.
#pragma once

#include "KvClasses.h"

#include <string>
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

// The process-wide generator; the engine's start-up creates it, a caller before start-up gets it made.
TKvMIMEBoundaryStrings& BoundaryGenerator();
// Creates the process-wide generator when there is none yet.
void CreateBoundaryGenerator();
