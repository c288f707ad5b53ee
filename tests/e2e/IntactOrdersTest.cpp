// Orders arrive intact when a file server's answer is not the file: a body
// shorter than the file under the file's digest, a compressed body, a body
// without end, a damaged byte; when a large part is cut off near its end,
// by the connection or by the program's own end; and when the file changes
// on the server between two attempts. Each scenario ends with
// ReceptionRun's outside view.
#include <atomic>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "e2e/ReceptionRun.h"

namespace tessaro::e2e {
namespace {

namespace fs = std::filesystem;

// The large order's one part; a cut near its end must not cost it again.
constexpr std::size_t kLargePart = 64 * kMiB;
constexpr int kLargeCutPercent = 90;
constexpr double kMostFetchedOfTheLargePart = 1.1;

struct BrokenPart {
    const char* name;
    Fault fault;
    int percent;
    int part;       // of the 3 MiB order, 1 MiB each
    int maxPartMB;  // the deployment's bound for a part without a length; 0: its default
};

void PrintTo(const BrokenPart& broken, std::ostream* out) {
    *out << broken.name;
}

// Every broken answer hits one part of the 3 MiB order on the file web
// server; the part must be asked for again with nothing of that answer kept,
// and land whole.
class BrokenPartTest : public ReceptionRun, public ::testing::WithParamInterface<BrokenPart> {};

TEST_P(BrokenPartTest, IsFetchedAgainFromNothingAndLandsWhole) {
    const BrokenPart& broken = GetParam();
    const std::string target = FilePart(FBigOrder, ".jpg", broken.part);
    const std::string partial = FBigOrder + ".jpg." + std::to_string(broken.part);
    if (broken.maxPartMB > 0) {
        AddDeploySetting("MaxPartMB=" + std::to_string(broken.maxPartMB));
    }
    const int fault = FProxy->AddRule(
        FaultRule{.targetPrefix = target, .fault = broken.fault, .percent = broken.percent});
    // Shared with the relay's thread, which may outlive a failed test's body.
    const auto keptBroken = std::make_shared<std::atomic<bool>>(false);
    const int again =
        FProxy->AddRule(CallBefore(target, 2,
                                   [keptBroken, download = InTemp(partial + ".download"),
                                    resume = InTemp(partial + ".resume")] {
                                       *keptBroken = fs::exists(download) || fs::exists(resume);
                                   }));
    ReceiveEverything();
    EXPECT_EQ(FProxy->TimesFired(fault), 1);
    EXPECT_EQ(FProxy->TimesFired(again), 1) << "the part was asked for again";
    EXPECT_FALSE(*keptBroken) << "bytes of the broken answer were kept for the next attempt";
    RecordProperty("body_bytes_relayed", std::to_string(FProxy->BodyBytesRelayed(target)));
    EXPECT_LE(LargestSizeSeen(FWatcher->Events(), "Temp/" + partial + ".download"),
              static_cast<std::int64_t>(kMiB))
        << "the temporary folder held more of the part than the part (or the bound)";
    ExpectEveryOrderReceivedOnceAndIntact();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BrokenPartTest,
    ::testing::Values(
        // Half the file, announced as the whole, under the whole file's digest.
        BrokenPart{"ShortLengthUnderTheFilesDigest", Fault::ShortLength, 50, 2, 0},
        BrokenPart{"GzipEncoded", Fault::Gzip, 0, 1, 0},
        BrokenPart{"EndlessWithoutLength", Fault::Endless, 0, 2, 1},
        BrokenPart{"OneByteFlipped", Fault::FlipByte, 50, 3, 0}),
    [](const ::testing::TestParamInfo<BrokenPart>& paramInfo) { return paramInfo.param.name; });

enum class Interruption { ConnectionCut, ProgramKilled };

std::string NameOf(Interruption interruption) {
    return interruption == Interruption::ConnectionCut ? "ConnectionCut" : "ProgramKilled";
}

void PrintTo(Interruption interruption, std::ostream* out) {
    *out << NameOf(interruption);
}

class LargePartResumeTest : public ReceptionRun,
                            public ::testing::WithParamInterface<Interruption> {
  protected:
    std::string AddLargeOrder() { return AddOrder("large.bin", NumberedBytes(kLargePart, 3), {}); }

    // The program is killed once the bytes before the stall are in the
    // part's partial file, and started again.
    void KillWhenTheCutIsOnDisk(const std::string& grid) {
        StartProgram();
        ASSERT_TRUE(
            WaitUntilTempHolds(grid + ".bin.download", kLargePart * kLargeCutPercent / 100));
        KillProgram();
        EXPECT_EQ(OrderStatus(grid), "7");
        ExpectTemporaryFolderHoldsOnlyPendingParts();
    }
};

TEST_P(LargePartResumeTest, ContinuesWhereTheCutLeftIt) {
    const std::string grid = AddLargeOrder();
    const std::string target = "/files/" + grid + ".bin";
    const bool killed = GetParam() == Interruption::ProgramKilled;
    FProxy->AddRule(FaultRule{.targetPrefix = target,
                              .fault = killed ? Fault::StallThenClose : Fault::Truncate,
                              .stall = kPatience,
                              .percent = kLargeCutPercent});
    if (killed) {
        KillWhenTheCutIsOnDisk(grid);
    }
    ReceiveEverything();
    const std::uint64_t relayed = FProxy->BodyBytesRelayed(target);
    RecordProperty("body_bytes_relayed", std::to_string(relayed));
    EXPECT_GE(relayed, kLargePart);
    EXPECT_LE(relayed, static_cast<std::uint64_t>(kLargePart * kMostFetchedOfTheLargePart))
        << "the part was fetched again from its start";
    ExpectEveryOrderReceivedOnceAndIntact();
}

INSTANTIATE_TEST_SUITE_P(Cuts, LargePartResumeTest,
                         ::testing::Values(Interruption::ConnectionCut,
                                           Interruption::ProgramKilled),
                         [](const ::testing::TestParamInfo<Interruption>& paramInfo) {
                             return NameOf(paramInfo.param);
                         });

class ChangedFileTest : public ReceptionRun {};

// The part is cut, then its file replaced on the server (other bytes, same
// size) before the next attempt: the kept half belongs to the old file, so
// the new one is fetched from its first byte, once, and lands whole.
TEST_F(ChangedFileTest, IsFetchedAnewFromItsFirstByte) {
    const std::string target = FilePart(FBigOrder, ".jpg", 2);
    FProxy->AddRule(BreakReply(target, 1, Fault::Truncate));
    // Shared with the relay's thread, which may outlive a failed test's body.
    const auto relayedBeforeChange = std::make_shared<std::atomic<std::uint64_t>>(0);
    const int changed =
        FProxy->AddRule(CallBefore(target, 2,
                                   [relayedBeforeChange, relay = FProxy.get(), target,
                                    served = FilesFolder() + "/" + FBigOrder + ".jpg.2"] {
                                       WriteBytes(served, NumberedBytes(kMiB, 4));
                                       *relayedBeforeChange = relay->BodyBytesRelayed(target);
                                   }));
    ReceiveEverything();
    ASSERT_EQ(FProxy->TimesFired(changed), 1);
    EXPECT_EQ(*relayedBeforeChange, kMiB / 2);
    EXPECT_EQ(FProxy->BodyBytesRelayed(target) - *relayedBeforeChange, kMiB)
        << "the new file once, from its first byte";
    ExpectEveryOrderReceivedOnceAndIntact();
}

}  // namespace
}  // namespace tessaro::e2e
