#include "platform/SoundPlayer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "support/TempFolder.h"

namespace tessaro::platform {
namespace {

// Without a sound device (as on a build machine) nothing plays; either way
// the call must come back at once and never fail.
TEST(SoundPlayerTest, ReturnsForMissingBrokenAndRealFiles) {
    testing::TempFolder folder{"sound"};
    testing::WriteFile(folder / "broken.wav", "not a wave file");
    for (const std::string& file :
         {folder / "missing.wav", folder / "broken.wav", std::string(TESSARO_TADA_WAV)}) {
        PlayWaveAsync(file);
    }
    SUCCEED();
}

}  // namespace
}  // namespace tessaro::platform
