#include "KvClasses.h"

#include "KvStreams.h"
#include "KvSysUtils.h"

#include <algorithm>

// ---- TPersistent ---------------------------------------------------------------------------

void TPersistent::Assign(const TPersistent* source)
{
    if (source)
        source->AssignTo(this);
    else
        AssignError(nullptr);
}

void TPersistent::AssignTo(TPersistent* dest) const
{
    dest->AssignError(this);
}

void TPersistent::AssignError(const TPersistent* source) const
{
    kv::RaiseAssignError(source ? source->ClassName() : std::string(), ClassName());
}

// ---- TStringList ---------------------------------------------------------------------------

void TStringList::CheckIndex(int index) const
{
    if (index < 0 || index >= Count())
        kv::RaiseListIndexError(index);
}

const std::string& TStringList::Get(int index) const
{
    CheckIndex(index);
    return lines_[size_t(index)];
}

void TStringList::Put(int index, std::string value)
{
    CheckIndex(index);
    lines_[size_t(index)] = std::move(value);
}

int TStringList::Add(std::string line)
{
    lines_.push_back(std::move(line));
    return Count() - 1;
}

void TStringList::Insert(int index, std::string line)
{
    if (index < 0 || index > Count())
        kv::RaiseListIndexError(index);
    lines_.insert(lines_.begin() + index, std::move(line));
}

void TStringList::Delete(int index)
{
    CheckIndex(index);
    lines_.erase(lines_.begin() + index);
}

void TStringList::Exchange(int a, int b)
{
    CheckIndex(a);
    CheckIndex(b);
    std::swap(lines_[size_t(a)], lines_[size_t(b)]);
}

void TStringList::Move(int from, int to)
{
    if (from == to)
        return;
    CheckIndex(from);
    CheckIndex(to);
    std::string s = std::move(lines_[size_t(from)]);
    lines_.erase(lines_.begin() + from);
    lines_.insert(lines_.begin() + to, std::move(s));
}

void TStringList::AddStrings(const TStringList& other)
{
    // Copy first: adding a list to itself must not read what it is appending.
    std::vector<std::string> copy = other.lines_;
    lines_.insert(lines_.end(), copy.begin(), copy.end());
}

void TStringList::Assign(const TPersistent* source)
{
    if (auto* list = dynamic_cast<const TStringList*>(source)) {
        lines_ = list->lines_;
        nameValueSeparator_ = list->nameValueSeparator_;
        return;
    }
    TPersistent::Assign(source);
}

int TStringList::IndexOf(std::string_view line) const
{
    for (int i = 0; i < Count(); ++i)
        if (kv::AnsiSameText(lines_[size_t(i)], line))
            return i;
    return -1;
}

void TStringList::Sort()
{
    std::stable_sort(lines_.begin(), lines_.end(),
                     [](const std::string& a, const std::string& b) { return kv::AnsiCompareText(a, b) < 0; });
}

std::string TStringList::Text() const
{
    size_t n = 0;
    for (const auto& l : lines_)
        n += l.size() + 2;
    std::string r;
    r.reserve(n);
    for (const auto& l : lines_) {
        r += l;
        r += "\r\n";
    }
    return r;
}

void TStringList::SetText(std::string_view text)
{
    lines_.clear();
    size_t i = 0, start = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            lines_.emplace_back(text.substr(start, i - start));
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            start = ++i;
        } else {
            ++i;
        }
    }
    if (start < text.size())
        lines_.emplace_back(text.substr(start));
}

std::string TStringList::DelimitedText(char delimiter, char quote) const
{
    if (Count() == 1 && lines_[0].empty())
        return std::string(2, quote);
    std::string r;
    for (int i = 0; i < Count(); ++i) {
        const std::string& s = lines_[size_t(i)];
        bool needQuote = false;
        for (char c : s)
            if (static_cast<unsigned char>(c) <= 32 || c == delimiter || c == quote)
                needQuote = true;
        if (i)
            r += delimiter;
        if (needQuote) {
            r += quote;
            for (char c : s) {
                if (c == quote)
                    r += quote;
                r += c;
            }
            r += quote;
        } else {
            r += s;
        }
    }
    return r;
}

std::string TStringList::CommaText() const
{
    return DelimitedText(',');
}

void TStringList::SetCommaText(std::string_view text)
{
    lines_.clear();
    size_t i = 0;
    auto skipBlanks = [&] {
        while (i < text.size() && static_cast<unsigned char>(text[i]) <= 32)
            ++i;
    };
    skipBlanks();
    while (i < text.size()) {
        std::string item;
        if (text[i] == '"') {
            ++i;
            while (i < text.size()) {
                if (text[i] == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        item += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                item += text[i++];
            }
        } else {
            while (i < text.size() && static_cast<unsigned char>(text[i]) > 32 && text[i] != ',')
                item += text[i++];
        }
        lines_.push_back(std::move(item));
        skipBlanks();
        if (i < text.size() && text[i] == ',') {
            ++i;
            skipBlanks();
            if (i >= text.size())
                lines_.emplace_back();
        }
    }
}

std::string TStringList::Names(int index) const
{
    const std::string& s = Get(index);
    size_t p = s.find(nameValueSeparator_);
    return p == std::string::npos ? std::string() : s.substr(0, p);
}

std::string TStringList::ValueFromIndex(int index) const
{
    const std::string& s = Get(index);
    size_t p = s.find(nameValueSeparator_);
    return p == std::string::npos ? std::string() : s.substr(p + 1);
}

int TStringList::IndexOfName(std::string_view name) const
{
    for (int i = 0; i < Count(); ++i) {
        const std::string& s = lines_[size_t(i)];
        size_t p = s.find(nameValueSeparator_);
        if (p != std::string::npos && kv::AnsiSameText(std::string_view(s).substr(0, p), name))
            return i;
    }
    return -1;
}

std::string TStringList::Values(std::string_view name) const
{
    int i = IndexOfName(name);
    return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStringList::SetValue(std::string_view name, std::string_view value)
{
    int i = IndexOfName(name);
    if (value.empty()) {
        if (i >= 0)
            Delete(i);
        return;
    }
    std::string line = std::string(name) + nameValueSeparator_ + std::string(value);
    if (i < 0)
        Add(std::move(line));
    else
        Put(i, std::move(line));
}

void TStringList::LoadFromStream(TStream& stream)
{
    std::string data(size_t(stream.Size() - stream.Position()), '\0');
    if (!data.empty())
        stream.ReadBuffer(data.data(), int64_t(data.size()));
    SetText(data);
}

void TStringList::SaveToStream(TStream& stream) const
{
    std::string t = Text();
    stream.WriteBuffer(t.data(), int64_t(t.size()));
}

void TStringList::LoadFromFile(const std::string& fileName)
{
    TFileStream f(fileName, fmOpenRead);
    LoadFromStream(f);
}

void TStringList::SaveToFile(const std::string& fileName) const
{
    TFileStream f(fileName, fmCreate);
    SaveToStream(f);
    f.Flush();
}

void TStringList::LoadFromTextFile(const std::string& fileName)
{
    TMemoryStream bytes;
    bytes.LoadFromFile(fileName);
    SetText(kv::TextFileToAnsi(bytes.Data()));
}

void TStringList::SaveToTextFile(const std::string& fileName) const
{
    const std::string bytes = kv::AnsiToTextFile(Text());
    TFileStream f(fileName, fmCreate);
    f.WriteBuffer(bytes.data(), int64_t(bytes.size()));
    f.Flush();
}

// ---- Collections ---------------------------------------------------------------------------

int TCollectionItem::Index() const
{
    return collection_ ? collection_->IndexOf(this) : -1;
}

TCollection::~TCollection() = default;

TCollectionItem* TCollection::Add()
{
    return Insert(Count());
}

TCollectionItem* TCollection::Insert(int index)
{
    if (index < 0 || index > Count())
        kv::RaiseListIndexError(index);
    std::unique_ptr<TCollectionItem> item = factory_(this);
    item->collection_ = this;
    item->indexHint_ = index;
    TCollectionItem* raw = item.get();
    items_.insert(items_.begin() + index, std::move(item));
    return raw;
}

TCollectionItem* TCollection::AddItem(std::unique_ptr<TCollectionItem> item)
{
    kv::Assert(item != nullptr, "TCollection::AddItem without an item");
    item->collection_ = this;
    item->indexHint_ = int(items_.size());
    TCollectionItem* raw = item.get();
    items_.push_back(std::move(item));
    return raw;
}

TCollectionItem* TCollection::GetItem(int index) const
{
    if (index < 0 || index >= Count())
        kv::RaiseListIndexError(index);
    return items_[size_t(index)].get();
}

void TCollection::Delete(int index)
{
    if (index < 0 || index >= Count())
        kv::RaiseListIndexError(index);
    items_.erase(items_.begin() + index);
}

void TCollection::Clear()
{
    items_.clear();
}

int TCollection::IndexOf(const TCollectionItem* item) const
{
    if (item && item->collection_ == this && item->indexHint_ >= 0 && size_t(item->indexHint_) < items_.size() &&
        items_[size_t(item->indexHint_)].get() == item)
        return item->indexHint_;
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i].get() == item) {
            item->indexHint_ = int(i);
            return int(i);
        }
    return -1;
}

void TCollection::Assign(const TPersistent* source)
{
    if (auto* other = dynamic_cast<const TCollection*>(source)) {
        if (other == this)
            return;
        Clear();
        for (const auto& item : other->items_)
            Add()->Assign(item.get());
        return;
    }
    TPersistent::Assign(source);
}
