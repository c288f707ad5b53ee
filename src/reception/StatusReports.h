// The engine's order status reports (module "10032" through the data
// module's query). A report the server never got (it was down, or the
// session ended with its restart) is kept and sent again before the next
// list, so a received order never stays in 7 and a failed one returns to
// the list; a report the server refused is logged and dropped, since sending
// it again would be refused again. Each kept report is sent on its own: one
// that fails again holds back none of the others.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "platform/Mutex.h"
#include "reception/Maindbu.h"

namespace tessaro {

class TStatusReports {
  public:
    using TLog = std::function<void(const std::string& line)>;

    // `log` takes progress lines, `logError` failures.
    TStatusReports(TMaindb& maindb, TLog log, TLog logError);

    // Sends a report; true when the server took it. Only the latest
    // undelivered report of an order is kept.
    bool Report(const std::string& GRID, const std::string& ywzt) EXCLUDES(FLock);
    // Sends the kept reports again; true when there were any.
    bool SendPending() EXCLUDES(FLock);

  private:
    TFireQuery::TApiOutcome Send(const std::string& GRID, const std::string& ywzt);
    // Keeps or forgets the report after an attempt; forgets only the report
    // that was sent, not a newer one of the same order.
    void Settle(const std::string& GRID, const std::string& ywzt, TFireQuery::TApiOutcome outcome)
        EXCLUDES(FLock);

    TMaindb& FMaindb;
    const TLog FLog;
    const TLog FLogError;
    platform::TMutex FLock;
    // GRID -> latest report not delivered
    std::map<std::string, std::string> FPending GUARDED_BY(FLock);
};

}  // namespace tessaro
