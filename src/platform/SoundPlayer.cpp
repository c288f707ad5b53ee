#include "platform/SoundPlayer.h"

#include <canberra.h>

#include <filesystem>

#include "platform/Mutex.h"

namespace tessaro::platform {
namespace {

// One context for the process, made on first use; its calls are serialised.
class SoundContext {
  public:
    SoundContext() {
        if (ca_context_create(&FContext) != CA_SUCCESS) {
            FContext = nullptr;
            return;
        }
        // Through the desktop's sound server (PulseAudio or PipeWire): the
        // ALSA fallback would print ALSA's complaints on standard error on a
        // machine without a sound card.
        ca_context_change_props(FContext, CA_PROP_APPLICATION_NAME, "Tessaro", nullptr);
        ca_context_set_driver(FContext, "pulse");
    }
    void Play(const std::string& fileName) EXCLUDES(FLock) {
        TMutexLock guard(FLock);
        if (FContext != nullptr) {
            ca_context_play(FContext, 0, CA_PROP_MEDIA_FILENAME, fileName.c_str(),
                            CA_PROP_EVENT_DESCRIPTION, "Order received", nullptr);
        }
    }

  private:
    TMutex FLock;
    ca_context* FContext GUARDED_BY(FLock) = nullptr;
};

}  // namespace

void PlayWaveAsync(const std::string& fileName) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(fileName, error)) {
        return;
    }
    // Lives as long as the process: a sound may still play while statics go.
    static auto* context = new SoundContext;
    context->Play(fileName);
}

}  // namespace tessaro::platform
