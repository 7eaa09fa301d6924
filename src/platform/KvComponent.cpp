#include "KvComponent.h"

#include <algorithm>

TComponent::~TComponent()
{
    // Tell everyone who asked that this component is going away, then free what it owns
    // (last-inserted first).
    std::vector<TComponent*> notifies;
    notifies.swap(freeNotifies_);
    for (TComponent* other : notifies) {
        auto& theirs = other->freeNotifies_;
        theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
        other->Notification(this, opRemove);
    }
    while (!components_.empty()) {
        std::unique_ptr<TComponent> last = std::move(components_.back());
        components_.pop_back();
        last.reset();
    }
}

TComponent* TComponent::Components(int index) const
{
    if (index < 0 || index >= ComponentCount())
        kv::RaiseListIndexError(index);
    return components_[size_t(index)].get();
}

void TComponent::InsertComponent(std::unique_ptr<TComponent> component)
{
    if (!component)
        return;
    component->owner_ = this;
    components_.push_back(std::move(component));
}

std::unique_ptr<TComponent> TComponent::RemoveComponent(TComponent* component)
{
    for (auto it = components_.begin(); it != components_.end(); ++it) {
        if (it->get() == component) {
            std::unique_ptr<TComponent> p = std::move(*it);
            components_.erase(it);
            p->owner_ = nullptr;
            return p;
        }
    }
    return nullptr;
}

void TComponent::FreeComponent(TComponent* component)
{
    RemoveComponent(component).reset();
}

void TComponent::FreeNotification(TComponent* other)
{
    if (!other || other == this)
        return;
    if (std::find(freeNotifies_.begin(), freeNotifies_.end(), other) == freeNotifies_.end())
        freeNotifies_.push_back(other);
    if (std::find(other->freeNotifies_.begin(), other->freeNotifies_.end(), this) == other->freeNotifies_.end())
        other->freeNotifies_.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* other)
{
    if (!other)
        return;
    freeNotifies_.erase(std::remove(freeNotifies_.begin(), freeNotifies_.end(), other), freeNotifies_.end());
    auto& theirs = other->freeNotifies_;
    theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
}

void TComponent::Notification(TComponent*, TOperation) {}

void TComponent::Initialize()
{
    if (initialized_)
        return;
    initialized_ = true;
    InitializeComponent();
}

const std::string& StatusText(TKvStatus status)
{
    static const std::string texts[] = {
        "Resolving hostname %s.", "Connecting to %s.",  "Connected.",        "Disconnecting.", "Disconnected.", "%s",
        "Transfer started.",      "Transfer complete.", "Transfer aborted.",
    };
    return texts[status];
}

void TKvComponent::NotifyStatus(TKvStatus status, const std::vector<kv::FormatArg>& args)
{
    if (!OnStatus)
        return;
    std::string text = kv::FormatV(StatusText(status), args);
    OnStatus(this, status, text);
}

void TKvComponent::NotifyWorkBegin(TWorkMode mode, int64_t workCountMax)
{
    if (workRelay_) {
        workRelay_->NotifyWorkBegin(mode, workCountMax);
        return;
    }
    if (work_[mode].level++ == 0) {
        work_[mode].count = 0;
        if (OnWorkBegin) {
            // A bracket whose begin fails is never closed (its destructor does not run), so a
            // handler that throws must leave the level where it was.
            try {
                OnWorkBegin(this, mode, workCountMax);
            } catch (...) {
                --work_[mode].level;
                throw;
            }
        }
    }
}

void TKvComponent::NotifyWork(TWorkMode mode, int64_t count)
{
    if (workRelay_) {
        workRelay_->NotifyWork(mode, count);
        return;
    }
    if (work_[mode].level == 0)
        return;
    work_[mode].count += count;
    if (OnWork)
        OnWork(this, mode, work_[mode].count);
}

void TKvComponent::NotifyWorkEnd(TWorkMode mode)
{
    if (workRelay_) {
        workRelay_->NotifyWorkEnd(mode);
        return;
    }
    if (work_[mode].level == 0)
        return;
    if (--work_[mode].level == 0 && OnWorkEnd)
        OnWorkEnd(this, mode);
}
