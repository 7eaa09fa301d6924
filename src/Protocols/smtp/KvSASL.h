// The base of a pluggable SASL mechanism and the process-wide list of every live mechanism
// instance. No concrete mechanism ships with the program; the list is there for those added
// later, and it is the one place in the engine that takes a lock.
#pragma once

#include "KvComponent.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

class TKvSASL : public TKvBaseComponent {
public:
    KV_CLASS_NAME(TKvSASL)
    explicit TKvSASL(TComponent* owner = nullptr) : TKvBaseComponent(owner) {}
    // Leaves the instance list before anything of the mechanism is torn down.
    ~TKvSASL() override;

    // SASL limits mechanism names to 20 characters.
    static constexpr std::size_t MaxMechanismNameLength = 20;

    // The first response to the server's first challenge; every mechanism supplies it.
    virtual std::string StartExchange(const std::string& challenge) = 0;
    // The response to each further challenge; empty here.
    virtual std::string ContinueExchange(const std::string& challenge);
    // Ends the exchange after the last reply; nothing here.
    virtual void FinishExchange() {}
    // Whether the offered names hold MechanismName as a whole entry (case ignored); false for an
    // absent list. The base class has no name and so is never offered.
    virtual bool IsOfferedIn(const TStringList* offered) const;

    // The name of the mechanism's class, known without an instance; a mechanism hides this with
    // its own static and returns it from MechanismName.
    static std::string ClassMechanismName() { return std::string(); }
    virtual std::string MechanismName() const { return ClassMechanismName(); }

protected:
    // Joins the instance list once the mechanism is fully set up.
    void InitializeComponent() override;
};

// Every live TKvSASL, guarded by one lock. Each operation takes the lock for its own duration,
// so mechanisms may be made and freed on any thread.
class TKvSASLInstanceList {
public:
    // Adding an instance that is listed already does nothing.
    void Add(TKvSASL* instance);
    void Remove(TKvSASL* instance);
    bool Contains(const TKvSASL* instance) const;
    int Count() const;
    // A copy of the list as it is now, taken under the lock.
    std::vector<TKvSASL*> Snapshot() const;

private:
    mutable std::mutex lock_;
    std::vector<TKvSASL*> instances_;
};

// The process-wide list; made on first use, so a mechanism created during start-up finds it.
TKvSASLInstanceList& SASLInstanceList();
