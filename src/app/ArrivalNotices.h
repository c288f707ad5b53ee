// TArrivalNotices: orders arriving close together make one notice with
// their count and names, never a flood. Workers add arrivals from their
// threads; the main thread takes a group once it has closed: a few seconds
// after its last arrival, or at the latest some seconds after its first,
// so that a steady stream still shows now and then.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/Mutex.h"

namespace tessaro {

struct TArrivalNotice {
    std::size_t Count = 0;
    std::vector<std::string> Names;  // the first kNamesShown of them
};

class TArrivalNotices {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kQuiet{3};
    static constexpr std::chrono::seconds kLongest{10};
    static constexpr std::size_t kNamesShown = 5;

    void Add(std::string name, Clock::time_point now) EXCLUDES(FLock);
    // The group, once closed; it is then taken and the next one starts.
    std::optional<TArrivalNotice> Due(Clock::time_point now) EXCLUDES(FLock);

  private:
    platform::TMutex FLock;
    TArrivalNotice FGroup GUARDED_BY(FLock);
    Clock::time_point FFirst GUARDED_BY(FLock);
    Clock::time_point FLast GUARDED_BY(FLock);
};

// "收到 1 个新订单", "收到 3 个新订单".
std::string NoticeTitle(const TArrivalNotice& notice);
// The names, one per line, and "等 N 个文件" for those not shown.
std::string NoticeBody(const TArrivalNotice& notice);
// One line for a console: title and names.
std::string NoticeLine(const TArrivalNotice& notice);

}  // namespace tessaro
