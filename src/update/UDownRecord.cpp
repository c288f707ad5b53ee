// TUDown's memory across its checks and the program's restarts (see
// UpdateRecord.h): the attempt of the last replacement and its judgement,
// the release rolled back from, the wait after failed updates, and the
// retry of a check that was skipped or failed.
#include <string>
#include <system_error>

#include "platform/TextFormat.h"
#include "update/UDownu.h"
#include "update/UpdateFiles.h"

namespace tessaro {

bool TUDown::ClaimDueRetry() {
    platform::TMutexLock guard(FStateLock);
    if (!FRetryAt || FHost.Clock() < *FRetryAt) {
        return false;
    }
    FRetryAt.reset();
    return true;
}

void TUDown::RetryAt(std::chrono::system_clock::time_point when) {
    platform::TMutexLock guard(FStateLock);
    FRetryAt = when;
}

// The files of the last replacement are in place: the new program started
// cleanly. Otherwise the script put the old ones back, and the release it
// rolled back from is not fetched again.
void TUDown::JudgeAttempt() {
    bool rolledBack = false;
    ChangeRecord([&](update::TUpdateRecord& record) {
        if (record.attempt.release.empty()) {
            return;
        }
        if (update::AttemptInPlace(record.attempt)) {
            record.Succeeded();
        } else {
            rolledBack = true;
            record.refused = record.attempt.release;
            record.Failed(FHost.Clock(), FHost.RetryInterval);
        }
        record.attempt = {};
    });
    if (rolledBack) {
        LogLine("软件升级失败: 新版本未能启动，已恢复原版本，此版本不再下载");
    }
}

bool TUDown::MayFetch() {
    const update::TUpdateRecord record = update::ReadUpdateRecord(FHost.RecordFile);
    if (record.MayFetch(FHost.Clock())) {
        return true;
    }
    LogLine("软件升级已连续失败" + std::to_string(record.failures) + "次，推迟到" +
            platform::LocalTimeText(record.NotBefore(), "%Y-%m-%d %H:%M:%S") + "再试");
    RetryAt(record.NotBefore());
    return false;
}

void TUDown::WalkFailed() {
    update::TUpdateRecord failed;
    ChangeRecord([&](update::TUpdateRecord& record) {
        record.Failed(FHost.Clock(), FHost.RetryInterval);
        failed = record;
    });
    LogLine("软件升级未完成，" + platform::LocalTimeText(failed.NotBefore(), "%Y-%m-%d %H:%M:%S") +
            "再试");
    RetryAt(failed.NotBefore());
}

// Read, changed and written back whole: another process of this user may
// have written the file since the last check.
void TUDown::ChangeRecord(const std::function<void(update::TUpdateRecord&)>& change) {
    platform::TMutexLock guard(FRecordLock);
    const update::TUpdateRecord before = update::ReadUpdateRecord(FHost.RecordFile);
    update::TUpdateRecord record = before;
    change(record);
    if (record == before) {
        return;
    }
    try {
        update::WriteUpdateRecord(FHost.RecordFile, record);
    } catch (const std::system_error& error) {
        LogLine("软件升级记录无法写入: " + FHost.RecordFile + ": " + error.code().message());
    }
}

update::TUpdateAttempt TUDown::StagedAttempt() const {
    platform::TMutexLock guard(FStateLock);
    update::TUpdateAttempt attempt;
    attempt.release = FScriptRelease;
    for (const update::TScriptBlock& block : FBatLines) {
        attempt.files[block.target] = update::FileMD5Text(block.downloadPath);
    }
    return attempt;
}

}  // namespace tessaro
