// Plays a WAVE file in the background through libcanberra (the desktop's
// event-sound library): the call returns at once, and a missing file, a
// missing sound server or no sound device plays nothing.
#pragma once

#include <string>

namespace tessaro::platform {

void PlayWaveAsync(const std::string& fileName);

}  // namespace tessaro::platform
