// Reception end to end under faults of the transport and the peers: broken
// replies, refusals, stalls, a server restarted or killed, the program
// killed, a full disk. Each scenario ends with ReceptionRun's outside view.
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/ReceptionRun.h"

namespace tessaro::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Around the program's wait for a part's next byte (3 s at the test's tick).
constexpr milliseconds kShorterThanPartWait{1000};
constexpr milliseconds kLongerThanPartWait{5000};

class ReceptionFaultsTest : public ReceptionRun {};

TEST_F(ReceptionFaultsTest, ResetAndTruncatedBodiesAreFetchedAgain) {
    const struct {
        std::string target;
        int occurrence;
        Fault fault;
    } faults[] = {
        {FilePart(FBigOrder, ".jpg", 1), 1, Fault::Reset},
        {FilePart(FBigOrder, ".jpg", 2), 1, Fault::Truncate},
        {"/files/DEMO-0001.pdf", 1, Fault::Reset},
        {FilePart("DEMO-0003", ".jpg", 2), 1, Fault::Truncate},
        {FilePart("DEMO-0003", ".jpg", 2), 2, Fault::Reset},  // twice in a row, within the tries
        {"/rest/2.0/pcs/file", 1, Fault::Truncate},
        {"/rest/2.0/pcs/file", 4, Fault::Reset},
    };
    std::vector<int> rules;
    for (const auto& f : faults) {
        rules.push_back(FProxy->AddRule(BreakReply(f.target, f.occurrence, f.fault)));
    }
    ReceiveEverything();
    for (std::size_t i = 0; i < rules.size(); ++i) {
        EXPECT_EQ(FProxy->TimesFired(rules[i]), 1) << faults[i].target;
    }
    ExpectEveryOrderReceivedOnceAndIntact();
}

TEST_F(ReceptionFaultsTest, ServerErrorsLeaveTheOrderForALaterCycle) {
    const struct {
        std::string target;
        int occurrence;
    } faults[] = {
        {"/files/DEMO-0001.pdf", 1},
        {FilePart(FBigOrder, ".jpg", 3), 1},
        {FilePart("DEMO-0002", ".zip", 1), 1},
        {FilePart("DEMO-0002", ".zip", 1), 2},
        {"/rest/2.0/pcs/file", 2},
        {"/data/api", 6},  // a status report or the update service
    };
    std::vector<int> rules;
    for (const auto& f : faults) {
        rules.push_back(FProxy->AddRule(BreakReply(f.target, f.occurrence, Fault::ServerError)));
    }
    ReceiveEverything();
    for (std::size_t i = 0; i < rules.size(); ++i) {
        EXPECT_EQ(FProxy->TimesFired(rules[i]), 1) << faults[i].target;
    }
    ExpectEveryOrderReceivedOnceAndIntact();
}

// The cloud-disk token endpoint fails once at start: the cloud-disk orders
// still arrive, with a token fetched again.
TEST_F(ReceptionFaultsTest, TokenEndpointErrorAtStart) {
    const int refused = FProxy->AddRule(BreakReply("/xz/baidu.ashx", 1, Fault::ServerError));
    ReceiveEverything();
    EXPECT_EQ(FProxy->TimesFired(refused), 1);
    ExpectEveryOrderReceivedOnceAndIntact();
}

// A pause shorter than the wait for a part's next byte is waited out; a
// longer one ends that transfer and the part is fetched again.
TEST_F(ReceptionFaultsTest, StallsShorterAndLongerThanThePartWait) {
    const std::string shortStalled = FilePart(FBigOrder, ".jpg", 1);
    const std::string longStalled = FilePart("DEMO-0002", ".zip", 1);
    FProxy->AddRule(BreakReply(shortStalled, 1, Fault::StallThenFinish, kShorterThanPartWait));
    FProxy->AddRule(BreakReply(longStalled, 1, Fault::StallThenClose, kLongerThanPartWait));
    const int shortFetchedAgain = FProxy->AddRule(CallBefore(shortStalled, 2, [] {}));
    const int longFetchedAgain = FProxy->AddRule(CallBefore(longStalled, 2, [] {}));
    ReceiveEverything();
    EXPECT_EQ(FProxy->TimesFired(shortFetchedAgain), 0) << "the short stall was waited out";
    EXPECT_EQ(FProxy->TimesFired(longFetchedAgain), 1) << "the long stall ended the transfer";
    ExpectEveryOrderReceivedOnceAndIntact();
}

// The data server ends cleanly and starts again while an order's parts are
// on their way (its 7 reported, its 8 not yet).
TEST_F(ReceptionFaultsTest, ServerRestartInTheMiddleOfACycle) {
    const int restart = FProxy->AddRule(CallBefore(
        FilePart(FBigOrder, ".jpg", 2), 1, [this] { RestartServer(SIGTERM, milliseconds(0)); }));
    ReceiveEverything();
    EXPECT_EQ(FProxy->TimesFired(restart), 1);
    ExpectEveryOrderReceivedOnceAndIntact();
}

// The data server crashes while a part is held mid-body and stays away for
// a while: sign-in checks, lists and reports fail meanwhile.
TEST_F(ReceptionFaultsTest, DataServerKilledAndRestarted) {
    const int held = FProxy->AddRule(
        BreakReply(FilePart(FBigOrder, ".jpg", 1), 1, Fault::StallThenClose, milliseconds(2000)));
    StartProgram();
    ASSERT_TRUE(FProxy->WaitUntilFired(held, kPatience));
    ASSERT_TRUE(WaitUntilTempHolds(FBigOrder + ".jpg.1.download", kMiB / 2))
        << "the first half is in, the rest held";
    RestartServer(SIGKILL, milliseconds(3000));
    ReceiveEverything();
    ExpectEveryOrderReceivedOnceAndIntact();
}

// The program is killed while a part arrives: its order stays in 7 and
// only that order's pieces may lie in the temporary folder; the next start
// receives everything.
TEST_F(ReceptionFaultsTest, ProgramKilledWhileAPartDownloadsThenStartedAgain) {
    const int held = FProxy->AddRule(
        BreakReply(FilePart(FBigOrder, ".jpg", 2), 1, Fault::StallThenClose, seconds(60)));
    StartProgram();
    ASSERT_TRUE(FProxy->WaitUntilFired(held, kPatience));
    ASSERT_TRUE(WaitUntilTempHolds(FBigOrder + ".jpg.2.download", kMiB / 2))
        << "the first half lands in its .download";
    KillProgram();
    EXPECT_EQ(OrderStatus(FBigOrder), "7");
    ExpectTemporaryFolderHoldsOnlyPendingParts();
    ReceiveEverything();
    ExpectEveryOrderReceivedOnceAndIntact();
}

// No mounting here: a file size limit on the program stands for a full
// disk. A part that cannot be written is an error of that part (its order
// goes back to 3), never the end of the program; with room again the next
// start receives everything.
TEST_F(ReceptionFaultsTest, FullFileSystemEndsTheOrderNotTheProgram) {
    StartProgram(kMiB / 2);  // the large order's parts are 1 MiB each
    ASSERT_TRUE(WaitFor([&] {
        return Records().TimesStored(FBigOrder, 3) > 0 || FProgram->Ended().has_value();
    })) << ReadWholeFile(Root("out/tessaro.out"));
    ASSERT_FALSE(FProgram->Ended())
        << "tessaro ended with " << *FProgram->Ended() << " on a write beyond the file size limit";
    ExpectTemporaryFolderHoldsOnlyPendingParts();
    StopProgram();
    ReceiveEverything();
    ExpectEveryOrderReceivedOnceAndIntact();
}

}  // namespace
}  // namespace tessaro::e2e
