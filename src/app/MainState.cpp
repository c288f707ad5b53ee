/*
 * Holds the labels and flags behind one mutex and forwards each label change to a replaceable
 * observer by posting it to the main-thread dispatcher. The observer lives in a shared slot with
 * its own lock. A posted change therefore outlives the state, and clearing the observer silences
 * changes that are still queued.
 */
#include "app/MainState.h"

#include <utility>

namespace tessaro {

std::string_view LabelName(TStateLabel label) {
    switch (label) {
        case TStateLabel::Label6:
            return "Label6";
        case TStateLabel::Label8:
            return "Label8";
        case TStateLabel::Label9:
            return "Label9";
        case TStateLabel::Label10:
            return "Label10";
        case TStateLabel::CompanyName:
            return "CompanyName";
    }
    // A value outside the five enumerators gets an empty name.
    return "";
}

TMainState::TMainState(platform::TMainThreadDispatcher& dispatcher) : FDispatcher(dispatcher) {}

TMainState::~TMainState() {
    // Clearing the slot makes changes still in the dispatcher's queue run as no-ops, because they
    // check the observer when they run.
    SetObserver({});
}

void TMainState::SetObserver(TObserver observer) {
    // A posted change holds this same lock while it calls the observer. Replacing the observer
    // therefore waits for a running call to finish.
    platform::TMutexLock guard(FObserver->lock);
    FObserver->observer = std::move(observer);
}

std::string TMainState::Label(TStateLabel label) const {
    platform::TMutexLock guard(FLock);
    // FLabels has five entries, one per enumerator, indexed by the enum's value.
    return FLabels[static_cast<int>(label)];
}

void TMainState::SetLabel(TStateLabel label, std::string text) {
    platform::TMutexLock guard(FLock);
    SetLabelLocked(label, std::move(text));
}

// Posting under the state's lock keeps the posted changes in the order of
// the stored ones, so the view always ends on the stored text.
void TMainState::SetLabelLocked(TStateLabel label, std::string text) {
    FLabels[static_cast<int>(label)] = text;
    // The lambda copies the shared_ptr, so the slot stays alive for the queued change even if the
    // state is destroyed first.
    FDispatcher.Post([slot = FObserver, label, text = std::move(text)] {
        platform::TMutexLock guard(slot->lock);
        if (slot->observer) {
            slot->observer(label, text);
        }
    });
}

int TMainState::NextTick() {
    platform::TMutexLock guard(FLock);
    ++FI;
    SetLabelLocked(TStateLabel::Label10, std::to_string(FI));
    // Label10 shows the incremented value before the wrap. From 18000 the tick shows 18001, resets
    // FI to 0 and returns 0.
    if (FI > kTickWrap) {
        FI = 0;
    }
    return FI;
}

int TMainState::I() const {
    platform::TMutexLock guard(FLock);
    return FI;
}

void TMainState::SetI(int value) {
    platform::TMutexLock guard(FLock);
    FI = value;
}

bool TMainState::Logined() const {
    platform::TMutexLock guard(FLock);
    return FLogined;
}

void TMainState::SetLogined(bool value) {
    platform::TMutexLock guard(FLock);
    FLogined = value;
}

std::string TMainState::BaiduToken() const {
    platform::TMutexLock guard(FLock);
    return FBaiduToken;
}

void TMainState::SetBaiduToken(std::string value) {
    platform::TMutexLock guard(FLock);
    FBaiduToken = std::move(value);
}

TMainState::TAccountBoxes TMainState::AccountBoxes() const {
    platform::TMutexLock guard(FLock);
    return FAccountBoxes;
}

void TMainState::SetAccountBoxes(TAccountBoxes value) {
    platform::TMutexLock guard(FLock);
    FAccountBoxes = std::move(value);
}

bool TMainState::IsNoResponse() const {
    platform::TMutexLock guard(FLock);
    return FIsNoResponse;
}

void TMainState::SetIsNoResponse(bool value) {
    platform::TMutexLock guard(FLock);
    FIsNoResponse = value;
}

}  // namespace tessaro
