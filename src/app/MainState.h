// TMainState: the run state that the main window shows and that the polling
// ticks change from their own threads (the labels Label6, Label8, Label9,
// Label10 and CompanyName, the tick counter i, Logined, BaiduToken and
// IsNoResponse). Every field is guarded here; every label change is handed
// to the observer on the main thread through the dispatcher, in the order
// the changes were made, so no widget is touched from a worker.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/MainThreadDispatcher.h"
#include "platform/Mutex.h"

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

    std::string Label(TStateLabel label) const EXCLUDES(FLock);
    void SetLabel(TStateLabel label, std::string text) EXCLUDES(FLock);

    // One step of the tick counter: adds 1, shows the sum in Label10, and
    // starts over at 0 above kTickWrap. Returns the counter as the rest of
    // the tick sees it. Concurrent ticks each get their own step.
    int NextTick() EXCLUDES(FLock);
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
        platform::TMutex lock;
        TObserver observer GUARDED_BY(lock);
    };
    void SetLabelLocked(TStateLabel label, std::string text) REQUIRES(FLock);

    platform::TMainThreadDispatcher& FDispatcher;
    // Shared with the posted changes, which may run after this object is gone.
    std::shared_ptr<TObserverSlot> FObserver = std::make_shared<TObserverSlot>();
    mutable platform::TMutex FLock;
    std::string FLabels[5] GUARDED_BY(FLock);
    int FI GUARDED_BY(FLock) = 0;
    bool FLogined GUARDED_BY(FLock) = false;
    std::string FBaiduToken GUARDED_BY(FLock);
    bool FIsNoResponse GUARDED_BY(FLock) = false;
    TAccountBoxes FAccountBoxes GUARDED_BY(FLock);
};

}  // namespace tessaro
