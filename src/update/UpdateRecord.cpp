/*
 * Reads, writes and advances the updater's persistent record, a JSON object with the members
 * attempt, refused, failures and notBefore. ReadUpdateRecord turns a missing, oversized or
 * unparsable file into an empty record by way of ReadBounded and RecordOf. Failed and
 * UpdateRetryDelay compute the backoff, and MayFetch compares the stored time with the clock.
 */
#include "update/UpdateRecord.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "fire/FireCrypto.h"
#include "fire/FireJson.h"
#include "platform/DurableFile.h"
#include "update/UpdateFiles.h"

namespace tessaro::update {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A record names a few staged files; anything larger is not one of ours.
constexpr std::streamsize kMaxRecordBytes = 64 * 1024;
constexpr milliseconds kLongestWait = std::chrono::hours(24);

// Reads one byte more than the bound, so a result longer than kMaxRecordBytes marks a file that is
// too large. A missing file gives an empty string.
std::string ReadBounded(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text(static_cast<std::size_t>(kMaxRecordBytes) + 1, '\0');
    in.read(text.data(), kMaxRecordBytes + 1);
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

TUpdateRecord RecordOf(const Json& json) {
    TUpdateRecord record;
    if (const auto attempt = json.find("attempt"); attempt != json.end() && attempt->is_object()) {
        record.attempt.release = JsonText(*attempt, "release");
        if (const auto files = attempt->find("files");
            files != attempt->end() && files->is_object()) {
            for (const auto& [target, md5] : files->items()) {
                // A digest that is not a string is kept as empty text, so the target still stays
                // in the attempt.
                record.attempt.files[target] = md5.is_string() ? md5.get<std::string>() : "";
            }
        }
    }
    record.refused = JsonText(json, "refused");
    // Clamped to 0..64, the same cap that Failed keeps.
    record.failures = static_cast<int>(std::clamp<long long>(JsonInt(json, "failures"), 0, 64));
    record.notBeforeMs = JsonInt(json, "notBefore");
    return record;
}

}  // namespace

void TUpdateRecord::Failed(TUpdateClock::time_point now, milliseconds interval) {
    failures = std::min(failures + 1, 64);
    const auto since = std::chrono::duration_cast<milliseconds>(now.time_since_epoch());
    // Example: with an interval of 15 min, the third failure waits 60 min, so notBefore is now
    // plus 3,600,000 ms.
    notBeforeMs = (since + UpdateRetryDelay(failures, interval)).count();
}

void TUpdateRecord::Succeeded() {
    failures = 0;
    notBeforeMs = 0;
}

TUpdateClock::time_point TUpdateRecord::NotBefore() const {
    return TUpdateClock::time_point(
        std::chrono::duration_cast<TUpdateClock::duration>(milliseconds(notBeforeMs)));
}

bool TUpdateRecord::MayFetch(TUpdateClock::time_point now) const {
    const TUpdateClock::time_point notBefore = NotBefore();
    // A notBefore of 0, as in an empty record or after Succeeded, is the epoch, so fetching is
    // allowed.
    return now >= notBefore || notBefore - now > kLongestWait;
}

TUpdateRecord ReadUpdateRecord(const std::string& path) {
    const std::string text = ReadBounded(path);
    if (text.empty() || text.size() > static_cast<std::size_t>(kMaxRecordBytes)) {
        return {};
    }
    try {
        return RecordOf(ParseJsonObject(text, "the update record"));
    } catch (const std::exception&) {
        return {};
    }
}

void WriteUpdateRecord(const std::string& path, const TUpdateRecord& record) {
    Json json;
    // The attempt is written only when it names a release; an empty one is left out and reads back
    // as empty.
    if (!record.attempt.release.empty()) {
        Json files = Json::object();
        for (const auto& [target, md5] : record.attempt.files) {
            files[target] = md5;
        }
        json["attempt"] = Json{{"release", record.attempt.release}, {"files", files}};
    }
    json["refused"] = record.refused;
    json["failures"] = record.failures;
    json["notBefore"] = record.notBeforeMs;
    std::error_code error;
    // The error code is discarded, so an existing folder, or a failure to create one, does not
    // throw at this step.
    fs::create_directories(fs::path(path).parent_path(), error);
    platform::WriteFileDurably(path, JsonDump(json) + "\n", 0600);
}

milliseconds UpdateRetryDelay(int failures, milliseconds interval) {
    milliseconds delay = interval;
    // Doubles once for each failure after the first and stops once a day is reached. With interval
    // 1 h and 6 failures, the fifth doubling gives 32 h, which is cut to 24 h; 0 or 1 failures
    // give the interval itself.
    for (int k = 1; k < failures && delay < kLongestWait; ++k) {
        delay *= 2;
    }
    return std::min(delay, kLongestWait);
}

std::string ReleaseDigest(std::string_view appId, const std::vector<TUpdateListEntry>& entries) {
    // The download address is left empty, so the same list served under another host name keeps
    // the same identity.
    return StrToMD5(UpdateListCanonicalBytes(appId, "", entries), true);
}

bool AttemptInPlace(const TUpdateAttempt& attempt) {
    return std::all_of(attempt.files.begin(), attempt.files.end(),
                       [](const auto& file) { return FileMD5Text(file.first) == file.second; });
}

}  // namespace tessaro::update
