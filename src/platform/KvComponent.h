// Component base: an owner tree (an owner frees what it owns, last-inserted first), free
// notifications, two-phase construction so that the most-derived InitializeComponent runs, and
// the status and work events of the engine's components.
#pragma once

#include "KvClasses.h"
#include "KvSysUtils.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

enum TOperation { opInsert, opRemove };

class TComponent : public TPersistent {
public:
    KV_CLASS_NAME(TComponent)
    explicit TComponent(TComponent* owner = nullptr) : owner_(owner) {}
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return owner_; }
    const std::string& Name() const { return name_; }
    void SetName(std::string name) { name_ = std::move(name); }
    long long Tag = 0;

    int ComponentCount() const { return int(components_.size()); }
    TComponent* Components(int index) const;
    // Takes ownership of a component; it is freed with this one.
    void InsertComponent(std::unique_ptr<TComponent> component);
    // Gives ownership back to the caller; nullptr when this component does not own it.
    std::unique_ptr<TComponent> RemoveComponent(TComponent* component);
    // Frees an owned component now.
    void FreeComponent(TComponent* component);

    // Asks to be told (Notification with opRemove) when 'other' is destroyed, and vice versa.
    void FreeNotification(TComponent* other);
    void RemoveFreeNotification(TComponent* other);
    virtual void Notification(TComponent* component, TOperation operation);

    // Second phase of construction; runs InitializeComponent once.
    void Initialize();

protected:
    virtual void InitializeComponent() {}

private:
    TComponent* owner_;
    std::string name_;
    std::vector<std::unique_ptr<TComponent>> components_;
    std::vector<TComponent*> freeNotifies_;
    bool initialized_ = false;
};

// Creates a component that belongs to no owner; the caller holds it.
template <class T, class... A> std::unique_ptr<T> NewComponent(A&&... args)
{
    auto p = std::make_unique<T>(nullptr, std::forward<A>(args)...);
    p->Initialize();
    return p;
}

// Creates a component owned by 'owner' (freed with it); the pointer returned does not own.
template <class T, class... A> T* NewOwnedComponent(TComponent& owner, A&&... args)
{
    auto p = std::make_unique<T>(&owner, std::forward<A>(args)...);
    T* raw = p.get();
    owner.InsertComponent(std::move(p));
    raw->Initialize();
    return raw;
}

// Base of the engine's components; construction through NewComponent/NewOwnedComponent runs
// InitializeComponent of the most-derived class.
class TKvBaseComponent : public TComponent {
public:
    KV_CLASS_NAME(TKvBaseComponent)
    using TComponent::TComponent;
};

enum TKvStatus {
    hsResolving,
    hsConnecting,
    hsConnected,
    hsDisconnecting,
    hsDisconnected,
    hsStatusText,
    // Transfer states of the network layer that no part of the program raises.
    hsTransferStarted,
    hsTransferReady,
    hsTransferAborted,
};

enum TWorkMode { wmRead, wmWrite };

using TKvStatusEvent = std::function<void(TObject* ASender, TKvStatus AStatus, const std::string& AStatusText)>;
using TWorkBeginEvent = std::function<void(TObject* ASender, TWorkMode AWorkMode, int64_t AWorkCountMax)>;
using TWorkEvent = std::function<void(TObject* ASender, TWorkMode AWorkMode, int64_t AWorkCount)>;
using TWorkEndEvent = std::function<void(TObject* ASender, TWorkMode AWorkMode)>;

// The status format of each TKvStatus value ("Resolving hostname %s.", "Connected.", "%s", ...).
const std::string& StatusText(TKvStatus status);

class TKvComponent : public TKvBaseComponent {
public:
    KV_CLASS_NAME(TKvComponent)
    using TKvBaseComponent::TKvBaseComponent;

    TKvStatusEvent OnStatus;
    TWorkBeginEvent OnWorkBegin;
    TWorkEvent OnWork;
    TWorkEndEvent OnWorkEnd;

    // Fires OnStatus (when assigned) with this component as sender and the status text formatted
    // from StatusText(status) with the arguments.
    void NotifyStatus(TKvStatus status, const std::vector<kv::FormatArg>& args = {});
    void NotifyStatusText(const std::string& text) { NotifyStatus(hsStatusText, {text}); }

    // Work brackets. Only the outermost bracket of a mode fires OnWorkBegin/OnWorkEnd; between them
    // NotifyWork adds to the mode's cumulative count and fires OnWork with it. With a work relay
    // set, every notification goes to the relay instead, which fires its own events.
    void NotifyWorkBegin(TWorkMode mode, int64_t workCountMax = 0);
    void NotifyWork(TWorkMode mode, int64_t count);
    void NotifyWorkEnd(TWorkMode mode);
    bool InWork(TWorkMode mode) const { return work_[mode].level > 0; }

    TKvComponent* WorkRelay() const { return workRelay_; }
    void SetWorkRelay(TKvComponent* relay) { workRelay_ = relay; }

private:
    struct WorkState {
        int level = 0;
        int64_t count = 0;
    };
    WorkState work_[2];
    TKvComponent* workRelay_ = nullptr;
};

// Opens a work bracket and closes it when the scope ends, also on failure.
class KvWorkBracket {
public:
    KvWorkBracket(TKvComponent& c, TWorkMode mode, int64_t max = 0) : c_(c), mode_(mode)
    {
        c_.NotifyWorkBegin(mode, max);
    }
    ~KvWorkBracket() { c_.NotifyWorkEnd(mode_); }
    KvWorkBracket(const KvWorkBracket&) = delete;
    KvWorkBracket& operator=(const KvWorkBracket&) = delete;

private:
    TKvComponent& c_;
    TWorkMode mode_;
};
