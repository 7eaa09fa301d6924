/*
 * Keeps a process-wide, lock-guarded list of live SASL mechanisms: each joins in
 * InitializeComponent and leaves in its destructor, and the base class matches its name against
 * the server's offered names.
 */
#include "smtp/KvSASL.h"

#include "KvSysUtils.h"

#include <algorithm>

TKvSASLInstanceList& SASLInstanceList()
{
    // A function-local static is built on the first call, and C++ makes that first build safe when
    // threads reach it together.
    static TKvSASLInstanceList list;
    return list;
}

void TKvSASLInstanceList::Add(TKvSASL* instance)
{
    std::lock_guard<std::mutex> guard(lock_);
    // The lookup before push_back keeps one entry per pointer, so a repeated Add does nothing.
    if (std::find(instances_.begin(), instances_.end(), instance) == instances_.end())
        instances_.push_back(instance);
}

void TKvSASLInstanceList::Remove(TKvSASL* instance)
{
    std::lock_guard<std::mutex> guard(lock_);
    instances_.erase(std::remove(instances_.begin(), instances_.end(), instance), instances_.end());
}

bool TKvSASLInstanceList::Contains(const TKvSASL* instance) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return std::find(instances_.begin(), instances_.end(), instance) != instances_.end();
}

int TKvSASLInstanceList::Count() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return int(instances_.size());
}

std::vector<TKvSASL*> TKvSASLInstanceList::Snapshot() const
{
    std::lock_guard<std::mutex> guard(lock_);
    // A copy is returned, so a caller can walk it after the lock is released.
    return instances_;
}

void TKvSASL::InitializeComponent()
{
    TKvBaseComponent::InitializeComponent();
    SASLInstanceList().Add(this);
}

TKvSASL::~TKvSASL()
{
    SASLInstanceList().Remove(this);
}

std::string TKvSASL::ContinueExchange(const std::string& challenge)
{
    (void)challenge;
    return std::string();
}

bool TKvSASL::IsOfferedIn(const TStringList* offered) const
{
    if (!offered)
        return false;
    const std::string name = MechanismName();
    // An empty name must not match an empty entry: a nameless mechanism is offered nowhere.
    if (name.empty())
        return false;
    // SameText ignores case, so an offered "login" matches a mechanism named "LOGIN".
    for (const std::string& entry : *offered)
        if (kv::SameText(entry, name))
            return true;
    return false;
}
