// The watch the reception scenarios judge final names by: it must see a file
// written in place, or their check of the received tree would pass vacuously.
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/ReceptionWorld.h"
#include "support/TempFolder.h"

namespace tessaro::e2e {
namespace {

namespace fs = std::filesystem;

TEST(TreeWatcherTest, FlagsFinalNamesWrittenInPlaceButNotRenamesNorTemporaryFiles) {
    tessaro::testing::TempFolder root("tessaro-watch");
    fs::create_directories(root / "Temp");
    fs::create_directories(root / "20261214/客户");  // the day folders exist before, as in a run
    std::vector<TreeEvent> events;
    {
        TreeWatcher watcher(root.Path());
        std::ofstream(root / "Temp/A.jpg.1.download") << "bytes";
        std::ofstream(root / "20261214/客户/A,客户_x.jpg.tessaro-part") << "bytes";
        fs::rename(root / "Temp/A.jpg.1.download", root / "20261214/客户/A,客户_x.jpg");
        std::ofstream(root / "20261214/客户/B,客户_y.jpg") << "partial";
        // The watch reads on its own thread; give it the events before it stops.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        events = watcher.Events();
    }
    const auto wrong = FinalNamesNotRenamedIntoPlace(events, "Temp");
    ASSERT_FALSE(wrong.empty());
    for (const std::string& path : wrong) {
        EXPECT_TRUE(path.starts_with("20261214/客户/B,客户_y.jpg")) << path;
    }
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const TreeEvent& event) {
        return event.path == "20261214/客户/A,客户_x.jpg" && (event.mask & IN_MOVED_TO) != 0;
    }));
}

}  // namespace
}  // namespace tessaro::e2e
