/*
 * Collects arrivals into one pending group under a lock and hands it out once it has closed. The
 * formatting functions then turn a taken group into a title, a multi-line body or a single console
 * line. Add and Due may run on different threads.
 */
#include "app/ArrivalNotices.h"

#include <utility>

namespace tessaro {

void TArrivalNotices::Add(std::string name, Clock::time_point now) {
    platform::TMutexLock guard(FLock);
    // The first arrival of a new group starts its clock. After Due resets the group, the old
    // FFirst and FLast are stale until this overwrites them.
    if (FGroup.Count == 0) {
        FFirst = now;
    }
    FLast = now;
    ++FGroup.Count;
    // Count keeps growing past five names, so the formatters can tell how many went unnamed.
    if (FGroup.Names.size() < kNamesShown) {
        FGroup.Names.push_back(std::move(name));
    }
}

std::optional<TArrivalNotice> TArrivalNotices::Due(Clock::time_point now) {
    platform::TMutexLock guard(FLock);
    // A group closes when 3 s pass without an arrival, or 10 s after its first one. With arrivals
    // at 0, 2, 4, 6 and 8 s, a check at 10 s finds now-FLast = 2 s but now-FFirst = 10 s, so the
    // group is due.
    if (FGroup.Count == 0 || (now - FLast < kQuiet && now - FFirst < kLongest)) {
        return std::nullopt;
    }
    return std::exchange(FGroup, TArrivalNotice{});
}

std::string NoticeTitle(const TArrivalNotice& notice) {
    return "收到 " + std::to_string(notice.Count) + " 个新订单";
}

std::string NoticeBody(const TArrivalNotice& notice) {
    std::string body;
    for (const std::string& name : notice.Names) {
        body += (body.empty() ? "" : "\n") + name;
    }
    // The extra line gives the total Count, not the number left out. Seven arrivals show five
    // names, then 7.
    if (notice.Count > notice.Names.size()) {
        body += "\n等 " + std::to_string(notice.Count) + " 个文件";
    }
    return body;
}

std::string NoticeLine(const TArrivalNotice& notice) {
    std::string line = NoticeTitle(notice) + "：";
    for (std::size_t k = 0; k < notice.Names.size(); ++k) {
        line += (k == 0 ? "" : "，") + notice.Names[k];
    }
    if (notice.Count > notice.Names.size()) {
        line += " 等";
    }
    return line;
}

}  // namespace tessaro
