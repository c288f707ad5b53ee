// TMainState: the run state that the main window shows and that the polling
// ticks change from their own threads (the labels Label6, Label8, Label9,
// Label10 and CompanyName, the tick counter i, Logined, BaiduToken and
// IsNoResponse). Every field is guarded here; every label change is handed
// to the observer on the main thread through the dispatcher, in the order
// the changes were made, so no widget is touched from a worker.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/MainThreadDispatcher.h"

namespace tessaro {

enum class TStateLabel { Label6, Label8, Label9, Label10, CompanyName };

std::string_view LabelName(TStateLabel label);

class TMainState {
  public:
    using TObserver = std::function<void(TStateLabel label, const std::string& text)>;

    // The counter starts over at 0 when it passes this value.
    static constexpr int kTickWrap = 18000;

    explicit TMainState(platform::TMainThreadDispatcher& dispatcher);
    // Changes posted but not yet run reach no observer after this.
    ~TMainState();
    TMainState(const TMainState&) = delete;
    TMainState& operator=(const TMainState&) = delete;

    // Called on the main thread with every later label change.
    void SetObserver(TObserver observer);

    std::string Label(TStateLabel label) const;
    void SetLabel(TStateLabel label, std::string text);

    // One step of the tick counter: adds 1, shows the sum in Label10, and
    // starts over at 0 above kTickWrap. Returns the counter as the rest of
    // the tick sees it. Concurrent ticks each get their own step.
    int NextTick();
    int I() const;
    void SetI(int value);

    bool Logined() const;
    void SetLogined(bool value);
    std::string BaiduToken() const;
    void SetBaiduToken(std::string value);
    bool IsNoResponse() const;
    void SetIsNoResponse(bool value);

    // The texts of the account boxes (customer number and KEY) as the
    // verification reads them: the window keeps them current as the user
    // types; without a window they are the stored account.
    struct TAccountBoxes {
        std::string Dwbh;
        std::string Key;
    };
    TAccountBoxes AccountBoxes() const;
    void SetAccountBoxes(TAccountBoxes value);

  private:
    struct TObserverSlot {
        std::mutex lock;
        TObserver observer;
    };
    void SetLabelLocked(TStateLabel label, std::string text);

    platform::TMainThreadDispatcher& FDispatcher;
    // Shared with the posted changes, which may run after this object is gone.
    std::shared_ptr<TObserverSlot> FObserver = std::make_shared<TObserverSlot>();
    mutable std::mutex FLock;  // guards the fields below
    std::string FLabels[5];
    int FI = 0;
    bool FLogined = false;
    std::string FBaiduToken;
    bool FIsNoResponse = false;
    TAccountBoxes FAccountBoxes;
};

}  // namespace tessaro
