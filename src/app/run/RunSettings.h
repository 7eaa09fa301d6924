// Where a mailing run reads what may change while it runs: the recipient list, the settings of
// each letter and the files to attach. The program reads them from its windows, a test from
// plain values. Each call reads afresh.
#pragma once

#include <string>

#include "KvClasses.h"
#include "RunLetter.h"

class TRunSettings {
public:
    virtual ~TRunSettings() = default;

    // False once the settings are gone (their window was destroyed): the run visits no further
    // recipient.
    virtual bool Available() const = 0;
    virtual int RecipientCount() const = 0;
    // Both raise the list's index error for an entry past the end (entries removed meanwhile).
    virtual bool RecipientChecked(int index) const = 0;
    virtual std::string Recipient(int index) const = 0;
    virtual int CheckedRecipientCount() const = 0;
    // Raises the conversion error for a port or time-out text that is no number, the port first.
    virtual TLetterSettings LetterSettings() const = 0;
    // The paths of the files to attach, in their order.
    virtual TStringList Attachments() const = 0;
};
