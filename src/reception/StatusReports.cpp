/*
 * Sends each order's status through the shared data query under its lock and keeps at most one
 * undelivered report per GRID in FPending. Report first drops any older kept report, then sends,
 * then lets Settle record the outcome. SendPending works on a copy, so FLock is never held while a
 * call is being made.
 */
#include "reception/StatusReports.h"

namespace tessaro {

using TApiOutcome = TFireQuery::TApiOutcome;

TStatusReports::TStatusReports(TMaindb& maindb, TLog log, TLog logError)
    : FMaindb(maindb), FLog(std::move(log)), FLogError(std::move(logError)) {}

TApiOutcome TStatusReports::Send(const std::string& GRID, const std::string& ywzt) {
    platform::TMutexLock guard(FMaindb.FireQuery1Lock);
    // The parameters go as "grid,<GRID>;ywzt,<ywzt>".
    return FMaindb.FireQuery1.CallDataAPI("10032", "grid," + GRID + ";ywzt," + ywzt);
}

void TStatusReports::Settle(const std::string& GRID, const std::string& ywzt, TApiOutcome outcome) {
    platform::TMutexLock guard(FLock);
    const auto found = FPending.find(GRID);
    if (outcome == TApiOutcome::Undelivered) {
        // emplace leaves an existing entry alone, so if a newer report of the same order was kept
        // while this one was being sent, the older failure does not overwrite it.
        if (found == FPending.end()) {
            FPending.emplace(GRID, ywzt);
        }
    } else if (found != FPending.end() && found->second == ywzt) {
        FPending.erase(found);
    }
}

bool TStatusReports::Report(const std::string& GRID, const std::string& ywzt) {
    {
        // The newest report of an order replaces an older one still kept.
        platform::TMutexLock guard(FLock);
        FPending.erase(GRID);
    }
    const TApiOutcome outcome = Send(GRID, ywzt);
    Settle(GRID, ywzt, outcome);
    if (outcome == TApiOutcome::Undelivered) {
        FLogError("订单状态未能报告，稍后重发：" + GRID + "," + ywzt);
    } else if (outcome == TApiOutcome::Refused) {
        FLogError("服务器拒绝了订单状态：" + GRID + "," + ywzt);
    }
    return outcome == TApiOutcome::Done;
}

bool TStatusReports::SendPending() {
    std::map<std::string, std::string> pending;
    {
        platform::TMutexLock guard(FLock);
        pending = FPending;
    }
    for (const auto& [grid, ywzt] : pending) {
        const TApiOutcome outcome = Send(grid, ywzt);
        Settle(grid, ywzt, outcome);
        if (outcome == TApiOutcome::Done) {
            FLog("订单状态已补报：" + grid + "," + ywzt);
        } else if (outcome == TApiOutcome::Refused) {
            FLogError("服务器拒绝了订单状态，不再重发：" + grid + "," + ywzt);
        }
    }
    // True means there were kept reports to send, not that any of them got through.
    return !pending.empty();
}

}  // namespace tessaro
