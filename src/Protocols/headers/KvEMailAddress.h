// E-mail addresses with an optional display name, and owning lists of them. The item turns its two
// fields into the text form written in address headers and parses such a text back; the list joins
// its items with ", " and parses whole address lists, groups included.
#pragma once

#include "KvClasses.h"
#include "KvComponent.h"
#include "KvExceptions.h"

#include <string>
#include <string_view>

// Raised by the parser for an "@" that follows the closing angle bracket.
KV_DECLARE_EXCEPTION(EKvEmailParseError, EKvException, "");

// Characters a local part may hold without quoting: the atext set of RFC 5322 section 3.2.3
// without "^".
inline constexpr std::string_view AtomChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                              "!#$%&'*+-/=?_`{}|~";
// Characters a display name may hold without quoting.
inline constexpr std::string_view AtomCharsWithSpace = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                       "!#$%&'*+-/=?_`{}|~ ";
// Characters that get a backslash in front of them inside a quoted string.
inline constexpr std::string_view QuotedSpecials = "\\\"";

// Positions count from 1; 0 means "none".
// The smallest position in text of any of the characters.
int PosOfAny(std::string_view chars, std::string_view text);
// The first position whose character is not in the set; 0 when every character is in it or the text
// is empty; 1 when the set is empty (and the text is not).
int PosNotIn(std::string_view set, std::string_view text);
// The text without the characters of the set at both ends.
std::string TrimCharSet(std::string_view set, std::string_view text);

class TKvEMailAddressItem : public TCollectionItem {
public:
    KV_CLASS_NAME(TKvEMailAddressItem)
    // Without a collection the item stands alone (the message's sender and receipt items).
    explicit TKvEMailAddressItem(TCollection* collection = nullptr) : TCollectionItem(collection) {}

    // Copies Address and Name from an item of the very same class; anything else goes to the
    // platform's assignment (which raises "Cannot assign a %s to a %s" when nobody knows how).
    void Assign(const TPersistent* source) override;

    // The address itself, without quotes and angle brackets.
    const std::string& Address() const { return address_; }
    void SetAddress(std::string address) { address_ = std::move(address); }
    // The display name, without quotes and escapes.
    const std::string& Name() const { return name_; }
    void SetName(std::string name) { name_ = std::move(name); }

    // The text form: the name (quoted when needed) and the address, in angle brackets when a name
    // is present or the local part had to be quoted.
    std::string Text() const;
    // Parses a text into Address and Name. Raises EKvEmailParseError "@ Outside address" for an "@"
    // after the closing ">", and EKvRangeError for a backslash that ends the text inside a quoted
    // string; in both cases the fields keep what was collected.
    void SetText(std::string_view text);

    // The address as it stands in the text form (quoted local part, angle brackets).
    std::string AddressPart() const;

    // The parts of Address around its last "@"; writing splits at the first one.
    std::string User() const;
    void SetUser(std::string_view user);
    std::string Domain() const;
    void SetDomain(std::string_view domain);

private:
    std::string address_;
    std::string name_;
};

class TKvEMailAddressList : public TKvCollection<TKvEMailAddressItem> {
public:
    KV_CLASS_NAME(TKvEMailAddressList)
    // The owner is the component that holds the list (the message, or the SMTP client); may be null.
    explicit TKvEMailAddressList(TComponent* owner = nullptr) : TKvCollection<TKvEMailAddressItem>(owner) {}

    // The text forms of all items joined with ", ".
    std::string JoinedText() const;
    // Clears the list, then adds one item per address of the text. Commas and semicolons inside
    // quotes or comments do not separate; a group's display name is dropped. A parse error of one
    // address leaves its item in the list and ends the parse.
    void ParseAddressList(std::string_view text);
};
