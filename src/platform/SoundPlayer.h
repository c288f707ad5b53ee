// Plays a WAVE file in the background through libcanberra (the desktop's
// event-sound library) on the desktop's sound server: the call returns at
// once, and a missing file, no sound server or no sound device plays
// nothing, silently.
#pragma once

#include <string>

namespace tessaro::platform {

void PlayWaveAsync(const std::string& fileName);

}  // namespace tessaro::platform
