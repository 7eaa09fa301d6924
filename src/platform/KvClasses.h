// Object roots, the string list and owning collections with the platform's semantics.
#pragma once

#include "KvExceptions.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TStream;

class TObject {
public:
    virtual ~TObject() = default;
    virtual std::string ClassName() const { return "TObject"; }
};

#define KV_CLASS_NAME(Name)                                                                                            \
    std::string ClassName() const override                                                                             \
    {                                                                                                                  \
        return #Name;                                                                                                  \
    }

// Assignable objects. Assign(source) lets the source assign itself to this object; when neither
// side knows the other, the platform's assignment error "Cannot assign a %s to a %s" is raised.
class TPersistent : public TObject {
public:
    KV_CLASS_NAME(TPersistent)
    virtual void Assign(const TPersistent* source);

protected:
    virtual void AssignTo(TPersistent* dest) const;
    [[noreturn]] void AssignError(const TPersistent* source) const;
};

// Unsorted string list, duplicates allowed. Indexes count from 0; a bad index raises
// "List index out of bounds (%d)".
class TStringList : public TPersistent {
public:
    KV_CLASS_NAME(TStringList)
    TStringList() = default;
    TStringList(std::initializer_list<std::string> lines) : lines_(lines) {}

    int Count() const { return int(lines_.size()); }
    bool Empty() const { return lines_.empty(); }
    const std::string& operator[](int index) const { return Get(index); }
    const std::string& Get(int index) const;
    void Put(int index, std::string value);
    int Add(std::string line);
    void Insert(int index, std::string line);
    void Delete(int index);
    void Clear() { lines_.clear(); }
    void Exchange(int a, int b);
    void Move(int from, int to);
    void AddStrings(const TStringList& other);
    void Assign(const TPersistent* source) override;
    void Assign(const TStringList& other) { lines_ = other.lines_; }
    // Case-insensitive (locale-aware), as the platform's list; -1 when absent.
    int IndexOf(std::string_view line) const;
    void Sort(); // locale-aware case-insensitive order

    // Whole text: every line followed by CR LF. Setting splits at CR, LF or CR LF; a final line
    // break gives no empty last line.
    std::string Text() const;
    void SetText(std::string_view text);

    // Comma text: items that hold a blank, a comma, a double quote or a control character are put
    // in double quotes (inner quotes doubled). Reading splits at commas and, outside quotes, at
    // characters of code 32 or below.
    std::string CommaText() const;
    void SetCommaText(std::string_view text);
    std::string DelimitedText(char delimiter, char quote = '"') const;

    // name=value lines (separator settable).
    char NameValueSeparator() const { return nameValueSeparator_; }
    void SetNameValueSeparator(char c) { nameValueSeparator_ = c; }
    std::string Names(int index) const;
    std::string ValueFromIndex(int index) const;
    int IndexOfName(std::string_view name) const;
    std::string Values(std::string_view name) const;
    void SetValue(std::string_view name, std::string_view value); // empty value deletes the line

    // The file's bytes as they are: files of the program's own making.
    void LoadFromFile(const std::string& fileName);
    void SaveToFile(const std::string& fileName) const;
    // Text files the user brings or takes away: read in UTF-8 or in the program's code page,
    // whichever the file is (kv::TextFileToAnsi), written in UTF-8. Lines end with CR LF.
    void LoadFromTextFile(const std::string& fileName);
    void SaveToTextFile(const std::string& fileName) const;
    void LoadFromStream(TStream& stream);
    void SaveToStream(TStream& stream) const;

    const std::vector<std::string>& Lines() const { return lines_; }
    auto begin() const { return lines_.begin(); }
    auto end() const { return lines_.end(); }
    bool operator==(const TStringList& o) const { return lines_ == o.lines_; }

private:
    void CheckIndex(int index) const;
    std::vector<std::string> lines_;
    char nameValueSeparator_ = '=';
};

class TCollection;

// An item of an owning collection; the collection creates, holds and frees it.
class TCollectionItem : public TPersistent {
public:
    KV_CLASS_NAME(TCollectionItem)
    explicit TCollectionItem(TCollection* collection = nullptr) : collection_(collection) {}
    TCollection* Collection() const { return collection_; }
    int Index() const;

private:
    friend class TCollection;
    TCollection* collection_;
    // Where the item stood when last seen: right unless items were inserted or deleted before it
    // since, so appending many items and asking each for its index stays linear.
    mutable int indexHint_ = -1;
};

// Ordered, owning collection. Items are made by the item factory the collection was created with
// (the platform's "item class"). An owned collection also names its owner.
class TCollection : public TPersistent {
public:
    KV_CLASS_NAME(TCollection)
    using ItemFactory = std::function<std::unique_ptr<TCollectionItem>(TCollection*)>;
    explicit TCollection(ItemFactory factory, TPersistent* owner = nullptr)
        : factory_(std::move(factory)), owner_(owner)
    {
    }
    ~TCollection() override;

    TPersistent* Owner() const { return owner_; }
    int Count() const { return int(items_.size()); }
    TCollectionItem* Add();
    TCollectionItem* Insert(int index);
    // Takes an item made outside the item factory (a part of a derived class) and appends it; the
    // item then belongs to this collection. Returns the item, not owning.
    TCollectionItem* AddItem(std::unique_ptr<TCollectionItem> item);
    TCollectionItem* GetItem(int index) const;
    void Delete(int index);
    void Clear();
    // Assign from another collection: clears this one, then adds one item per source item and
    // assigns it from the source item.
    void Assign(const TPersistent* source) override;
    int IndexOf(const TCollectionItem* item) const;

private:
    ItemFactory factory_;
    TPersistent* owner_;
    std::vector<std::unique_ptr<TCollectionItem>> items_;
};

// Typed view of a collection whose items are all of class T.
template <class T> class TKvCollection : public TCollection {
public:
    explicit TKvCollection(TPersistent* owner = nullptr)
        : TCollection([](TCollection* c) { return std::unique_ptr<TCollectionItem>(new T(c)); }, owner)
    {
    }
    T* Add() { return static_cast<T*>(TCollection::Add()); }
    T* Insert(int index) { return static_cast<T*>(TCollection::Insert(index)); }
    T* GetItem(int index) const { return static_cast<T*>(TCollection::GetItem(index)); }
    T* operator[](int index) const { return GetItem(index); }
};
