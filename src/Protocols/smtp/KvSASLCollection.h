// The SMTP client's list of SASL mechanisms: the reading of the server's AUTH capability (which
// mechanism names it offers) and the command/challenge/response exchange that tries the listed
// mechanisms in turn. The entries point at mechanism components; they do not own them.
#pragma once

#include "smtp/KvSASL.h"

#include <memory>
#include <string>
#include <vector>

class TKvTCPConnection;
class TKvEncoder;
class TKvDecoder;

KV_DECLARE_EXCEPTION(EKvSASLException, EKvException, "");
KV_DECLARE_EXCEPTION(EKvSASLMechNeeded, EKvSASLException, "Need SASL mechanisms to login with it!!");

// Reply codes compared as text ("235", "334").
using TKvSASLCodes = std::vector<std::string>;

class TKvSASLListEntry : public TCollectionItem {
public:
    KV_CLASS_NAME(TKvSASLListEntry)
    explicit TKvSASLListEntry(TCollection* collection = nullptr) : TCollectionItem(collection) {}

    // A plain reference: the entry does not own the mechanism and is not told when it is freed.
    // Setting it asks the collection's owning component (the SMTP client) to be told, so that
    // the owner's removal notice takes the entry out (RemoveByComponent) before it can dangle.
    TKvSASL* SASL() const { return sasl_; }
    void SetSASL(TKvSASL* sasl);

    // From another entry copies SASL; anything else raises the platform's assignment error.
    void Assign(const TPersistent* source) override;
    // The mechanism's name when one is set, else the class name.
    std::string GetDisplayName() const;

private:
    TKvSASL* sasl_ = nullptr;
};

class TKvSASLEntries : public TKvCollection<TKvSASLListEntry> {
public:
    KV_CLASS_NAME(TKvSASLEntries)
    // The owner is the SMTP component, which frees the collection.
    explicit TKvSASLEntries(TPersistent* owner = nullptr) : TKvCollection<TKvSASLListEntry>(owner) {}

    // The mechanism names offered in the capability lines that begin with the capability name and
    // a blank or "=" (case ignored), upper-cased, each once, in order of first appearance.
    // Absent lines give no list (nullptr).
    static std::unique_ptr<TStringList> ParseServerMechanisms(const TStringList* capabilities,
                                                              const std::string& capabilityName);

    // Tries the listed mechanisms that the server offers, last entry first, each once; true when
    // one succeeded. Refused replies only end an exchange; connection and Base64 failures pass.
    bool LoginWithMechanisms(const std::string& command, const TKvSASLCodes& successCodes,
                             const TKvSASLCodes& continueCodes, TKvTCPConnection& connection,
                             const TStringList* capabilities, const std::string& capabilityName) const;

    // Deletes every entry that refers to the component.
    void RemoveByComponent(const TComponent* component);

    // One AUTH exchange with one mechanism.
    static bool TryMechanism(const std::string& command, TKvSASL& mechanism, TKvEncoder& encoder, TKvDecoder& decoder,
                             const TKvSASLCodes& successCodes, const TKvSASLCodes& continueCodes,
                             TKvTCPConnection& connection);
    // True when the code equals none of the success and none of the continue codes (exact text).
    static bool IsNeitherCode(const std::string& code, const TKvSASLCodes& successCodes,
                              const TKvSASLCodes& continueCodes);
};
