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
    return "";
}

TMainState::TMainState(platform::TMainThreadDispatcher& dispatcher) : FDispatcher(dispatcher) {}

TMainState::~TMainState() {
    SetObserver({});
}

void TMainState::SetObserver(TObserver observer) {
    std::lock_guard guard(FObserver->lock);
    FObserver->observer = std::move(observer);
}

std::string TMainState::Label(TStateLabel label) const {
    std::lock_guard guard(FLock);
    return FLabels[static_cast<int>(label)];
}

void TMainState::SetLabel(TStateLabel label, std::string text) {
    std::lock_guard guard(FLock);
    SetLabelLocked(label, std::move(text));
}

// Posting under the state's lock keeps the posted changes in the order of
// the stored ones, so the view always ends on the stored text.
void TMainState::SetLabelLocked(TStateLabel label, std::string text) {
    FLabels[static_cast<int>(label)] = text;
    FDispatcher.Post([slot = FObserver, label, text = std::move(text)] {
        std::lock_guard guard(slot->lock);
        if (slot->observer) {
            slot->observer(label, text);
        }
    });
}

int TMainState::NextTick() {
    std::lock_guard guard(FLock);
    ++FI;
    SetLabelLocked(TStateLabel::Label10, std::to_string(FI));
    if (FI > kTickWrap) {
        FI = 0;
    }
    return FI;
}

int TMainState::I() const {
    std::lock_guard guard(FLock);
    return FI;
}

void TMainState::SetI(int value) {
    std::lock_guard guard(FLock);
    FI = value;
}

bool TMainState::Logined() const {
    std::lock_guard guard(FLock);
    return FLogined;
}

void TMainState::SetLogined(bool value) {
    std::lock_guard guard(FLock);
    FLogined = value;
}

std::string TMainState::BaiduToken() const {
    std::lock_guard guard(FLock);
    return FBaiduToken;
}

void TMainState::SetBaiduToken(std::string value) {
    std::lock_guard guard(FLock);
    FBaiduToken = std::move(value);
}

TMainState::TAccountBoxes TMainState::AccountBoxes() const {
    std::lock_guard guard(FLock);
    return FAccountBoxes;
}

void TMainState::SetAccountBoxes(TAccountBoxes value) {
    std::lock_guard guard(FLock);
    FAccountBoxes = std::move(value);
}

bool TMainState::IsNoResponse() const {
    std::lock_guard guard(FLock);
    return FIsNoResponse;
}

void TMainState::SetIsNoResponse(bool value) {
    std::lock_guard guard(FLock);
    FIsNoResponse = value;
}

}  // namespace tessaro
