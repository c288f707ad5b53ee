// The watch the reception scenarios judge final names by: it must see a file
// written in place, or their check of the received tree would pass vacuously,
// and it must tell a durable write's temporary name from a final one.
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "e2e/ReceptionWorld.h"
#include "support/TempFolder.h"

namespace tessaro::e2e {
namespace {

namespace fs = std::filesystem;

TEST(TreeWatcherTest, TellsDurableWriteTemporariesFromFinalNames) {
    const struct {
        const char* path;
        bool temporary;
    } cases[] = {
        {"20261214/客户/.A,客户_x.jpg.k3Xz9Q", true},
        {".A.jpg.000000", true},
        {"20261214/客户/A,客户_x.jpg", false},
        {"20261214/客户/A,客户_x.jpg.tessaro-part", false},  // no longer a temporary name
        {"20261214/客户/.A,客户_x.jpg", false},              // hidden, no random part
        {"20261214/客户/.A,客户_x.jpg.k3Xz9", false},        // one character short
        {"20261214/客户/.A,客户_x.jpg.k3X-9Q", false},
        {"20261214/客户/..k3Xz9Q", false},  // nothing between the dots
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsDurableWriteTemporary(c.path), c.temporary) << c.path;
    }
}

// Waits for the watch to have read an event of `path` with one of `mask`'s
// bits; the watch reads on a thread of its own.
bool SeenEvent(const TreeWatcher& watcher, const std::string& path, std::uint32_t mask) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::vector<TreeEvent> events = watcher.Events();
        if (std::any_of(events.begin(), events.end(), [&](const TreeEvent& event) {
                return event.path == path && (event.mask & mask) != 0;
            })) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(TreeWatcherTest, FlagsFinalNamesWrittenInPlaceButNotRenamesNorTemporaryFiles) {
    tessaro::testing::TempFolder root("tessaro-watch");
    fs::create_directories(root / "Temp");
    fs::create_directories(root / "20261214/客户");  // the day folders exist before, as in a run
    const std::string folder = "20261214/客户/";
    TreeWatcher watcher(root.Path());
    std::ofstream(root / "Temp/A.jpg.1.download") << "bytes";
    std::ofstream(root / (folder + ".A,客户_x.jpg.k3Xz9Q")) << "bytes";
    fs::rename(root / (folder + ".A,客户_x.jpg.k3Xz9Q"), root / (folder + "A,客户_x.jpg"));
    std::ofstream(root / (folder + "B,客户_y.jpg")) << "partial";
    std::ofstream(root / (folder + "C,客户_z.jpg.tessaro-part")) << "bytes";
    fs::rename(root / (folder + "C,客户_z.jpg.tessaro-part"), root / "Temp/C.jpg");
    fs::remove(root / (folder + "A,客户_x.jpg"));  // a withdrawn order's file goes
    ASSERT_TRUE(SeenEvent(watcher, folder + "A,客户_x.jpg", IN_DELETE));

    const std::vector<TreeEvent> events = watcher.Events();
    std::set<std::string> flagged;
    for (const std::string& wrong : FinalNamesNotRenamedIntoPlace(events, "Temp")) {
        flagged.insert(wrong.substr(0, wrong.find(" (")));
    }
    EXPECT_EQ(flagged, (std::set<std::string>{folder + "B,客户_y.jpg",
                                              folder + "C,客户_z.jpg.tessaro-part"}));
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const TreeEvent& event) {
        return event.path == folder + "A,客户_x.jpg" && (event.mask & IN_MOVED_TO) != 0;
    }));
    EXPECT_EQ(LargestSizeSeen(events, folder + "B,客户_y.jpg"), 7) << "the size when written";
}

}  // namespace
}  // namespace tessaro::e2e
