// What the updater remembers across its checks and the program's restarts,
// so that a release that does not start is tried once and not fetched,
// started and rolled back again and again:
//   - the attempt: the release whose staged files a replacement script was
//     started for, with the digest of each staged copy. The next check
//     judges it: the files in place, so the new program started cleanly; the
//     old ones there, so the script rolled back (or never got to replace).
//   - the refused release: the one last rolled back from, never fetched
//     again; a different release is;
//   - the failed updates in a row, and the time before which no file is
//     fetched: the wait doubles with each failure.
// It is a small JSON file in the program's state folder, written only
// through the durable write.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "update/UpdateListSign.h"

namespace tessaro::update {

using TUpdateClock = std::chrono::system_clock;

struct TUpdateAttempt {
    std::string release;                       // ReleaseDigest of its file list; empty: no attempt
    std::map<std::string, std::string> files;  // staged target -> MD5 of its new copy
    bool operator==(const TUpdateAttempt&) const = default;
};

struct TUpdateRecord {
    TUpdateAttempt attempt;
    std::string refused;           // ReleaseDigest of the release rolled back from
    int failures = 0;              // failed updates in a row
    std::int64_t notBeforeMs = 0;  // milliseconds since the epoch; no fetch before
    bool operator==(const TUpdateRecord&) const = default;

    // One more failure: no file is fetched for UpdateRetryDelay from `now`.
    void Failed(TUpdateClock::time_point now, std::chrono::milliseconds interval);
    // An update went through or nothing needed one: the count starts over.
    void Succeeded();
    TUpdateClock::time_point NotBefore() const;
    // False while the wait lasts. A wait longer than the longest there is
    // (a clock set back, a damaged record) does not count.
    bool MayFetch(TUpdateClock::time_point now) const;
};

// The record in `path`: an empty one when there is none, or when it cannot be
// read or makes no sense (a damaged record forgets; it never blocks updates
// for good). The file is read up to a small bound.
TUpdateRecord ReadUpdateRecord(const std::string& path);
// Writes the record durably, making its folder when missing. Throws
// std::system_error.
void WriteUpdateRecord(const std::string& path, const TUpdateRecord& record);

// The wait after `failures` failed updates in a row: `interval` for the
// first, doubled for each further one, never more than a day.
std::chrono::milliseconds UpdateRetryDelay(int failures, std::chrono::milliseconds interval);

// The identity of a release: the MD5 (upper-case hex) of its file list's
// canonical bytes (UpdateListSign.h) without the download address, which
// follows the host name the service was asked under.
std::string ReleaseDigest(std::string_view appId, const std::vector<TUpdateListEntry>& entries);

// True when every staged target of the attempt holds its new copy.
bool AttemptInPlace(const TUpdateAttempt& attempt);

}  // namespace tessaro::update
