// What the updater remembers across restarts: its file, the wait after
// failed updates, a release's identity and the judgement of an attempt.
#include "update/UpdateRecord.h"

#include <gtest/gtest.h>

#include "fire/FireCrypto.h"
#include "support/TempFolder.h"

namespace tessaro::update {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::TempFolder;
using testing::WriteFile;

// The table traces interval * 2^(failures-1), capped at one day: 11 failures on one minute give
// 1024 minutes, 12 would give 2048 minutes and so are cut to 24 hours, and 64 failures, far past
// the cap, still expect exactly a day. Five failures on three seconds give 3 * 16 = 48 seconds,
// and an interval of 30 hours is already cut to a day on the first failure.
TEST(UpdateRecordTest, TheWaitDoublesFromTheIntervalUpToADay) {
    struct Case {
        int failures;
        milliseconds interval;
        milliseconds wait;
    };
    for (const Case& c : {Case{1, minutes(1), minutes(1)}, Case{2, minutes(1), minutes(2)},
                          Case{3, minutes(1), minutes(4)}, Case{11, minutes(1), minutes(1024)},
                          Case{12, minutes(1), hours(24)}, Case{64, minutes(1), hours(24)},
                          Case{1, seconds(3), seconds(3)}, Case{5, seconds(3), seconds(48)},
                          Case{1, hours(30), hours(24)}}) {
        EXPECT_EQ(UpdateRetryDelay(c.failures, c.interval), c.wait)
            << c.failures << " failures, interval " << c.interval.count() << " ms";
    }
}

TEST(UpdateRecordTest, NoFetchUntilTheWaitIsOver) {
    const TUpdateClock::time_point now = TUpdateClock::now();
    TUpdateRecord record;
    EXPECT_TRUE(record.MayFetch(now));
    // Both failures fall at the same instant with a one-minute interval, so the wait is two
    // minutes from then: fetching is refused at one minute and allowed at exactly two, which makes
    // the end of the wait inclusive.
    record.Failed(now, minutes(1));
    record.Failed(now, minutes(1));
    EXPECT_EQ(record.failures, 2);
    EXPECT_FALSE(record.MayFetch(now + minutes(1)));
    EXPECT_TRUE(record.MayFetch(now + minutes(2)));
    // A wait beyond the longest there is: the clock was set back, say.
    EXPECT_TRUE(record.MayFetch(now - hours(25)));
    // Success clears the failure count, so fetching is allowed again at once.
    record.Succeeded();
    EXPECT_EQ(record.failures, 0);
    EXPECT_TRUE(record.MayFetch(now));
}

TEST(UpdateRecordTest, WrittenDurablyAndReadBackADamagedRecordForgets) {
    const TempFolder folder("update-record");
    const std::string path = folder / "state/tessaro/update.json";
    EXPECT_EQ(ReadUpdateRecord(path), TUpdateRecord{}) << "none yet";

    TUpdateRecord record;
    // An attempt pairs a release identity with a map from target path to expected digest; the path
    // with a blank checks that such keys survive the round trip.
    record.attempt = {"ABC", {{"/opt/t/tessaro", "0123"}, {"/opt/t/lib x.so", "4567"}}};
    record.refused = "DEF";
    record.Failed(TUpdateClock::now(), minutes(1));
    WriteUpdateRecord(path, record);
    EXPECT_EQ(ReadUpdateRecord(path), record);

    // These are three damaged forms: cut-off JSON, JSON that is not an object, and an object after
    // 70000 blanks. Each reads back as the default record. The last one parses as JSON, so it is
    // refused for its length alone.
    for (const std::string& damaged :
         {std::string("{\"refused\":"), std::string("[1,2]"), std::string(70000, ' ') + "{}"}) {
        WriteFile(path, damaged);
        EXPECT_EQ(ReadUpdateRecord(path), TUpdateRecord{}) << damaged.substr(0, 20);
    }
    // The JSON is well formed but its types are wrong: a number stands where a digest text
    // belongs, and the failure count is negative. The read still keeps the rest of the record.
    WriteFile(path, R"({"attempt":{"release":"R","files":{"f":7}},"failures":-3})");
    const TUpdateRecord odd = ReadUpdateRecord(path);
    EXPECT_EQ(odd.attempt.files.at("f"), "") << "a digest that is no text matches no file";
    EXPECT_EQ(odd.failures, 0);
}

TEST(UpdateRecordTest, AReleaseIsItsListWhereverItIsServedFrom) {
    const std::vector<TUpdateListEntry> list = {{"0123", "tessaro", "tessaro"},
                                                {"1", "a.zipx", "a"}};
    // The digest is 32 characters of MD5 over the canonical bytes of the version and the list,
    // with the middle argument left empty. Changing one entry's digest or the version gives a
    // different digest.
    const std::string digest = ReleaseDigest("150507", list);
    EXPECT_EQ(digest.size(), 32U);
    EXPECT_EQ(digest, StrToMD5(UpdateListCanonicalBytes("150507", "", list), true));
    std::vector<TUpdateListEntry> changed = list;
    changed[0].urlmd5 = "4567";
    EXPECT_NE(ReleaseDigest("150507", changed), digest);
    EXPECT_NE(ReleaseDigest("150508", list), digest);
}

TEST(UpdateRecordTest, AnAttemptIsInPlaceWhenEveryStagedTargetHoldsItsNewCopy) {
    const TempFolder folder("update-attempt");
    WriteFile(folder / "tessaro", "new program");
    WriteFile(folder / "lib.so", "old library");
    // AttemptInPlace holds only when every listed path exists and its content digest equals the
    // recorded one. One file still holding old content makes it false.
    const TUpdateAttempt program{"R", {{folder / "tessaro", StrToMD5("new program", true)}}};
    EXPECT_TRUE(AttemptInPlace(program));
    TUpdateAttempt both = program;
    both.files[folder / "lib.so"] = StrToMD5("new library", true);
    EXPECT_FALSE(AttemptInPlace(both));
    // The expected digest is the MD5 of empty text, yet the missing file still fails, so a file
    // that is absent is not treated as an empty one.
    const TUpdateAttempt missing{"R", {{folder / "gone", StrToMD5("", true)}}};
    EXPECT_FALSE(AttemptInPlace(missing));
}

}  // namespace
}  // namespace tessaro::update
