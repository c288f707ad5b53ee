// Locales a test builds for itself with localedef, so that tests of other
// character sets and case rules run whether or not the machine has those
// locales installed.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

// GCC says so with __SANITIZE_ADDRESS__, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define TESSARO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSARO_TEST_ASAN 1
#endif
#endif
#if defined(TESSARO_TEST_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace tessaro::testing {

// Builds the locale `name` below `folder` from localedef's locale source
// `source` (as "zh_CN") and character map `charmap` (as "GBK"); `folder` then
// serves as LOCPATH. False when this machine cannot build it.
inline bool MakeLocale(const std::filesystem::path& folder, const std::string& source,
                       const std::string& charmap, const std::string& name) {
    std::filesystem::create_directories(folder);
    const std::string command = "localedef -i " + source + " -f " + charmap + " '" +
                                (folder / name).string() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// glibc keeps its copy of LOCPATH for the rest of the process once a locale
// was loaded through it, which the leak checker would report.
class LeakCheckPause {
  public:
    LeakCheckPause() {
#if defined(TESSARO_TEST_ASAN)
        __lsan_disable();
#endif
    }
    ~LeakCheckPause() {
#if defined(TESSARO_TEST_ASAN)
        __lsan_enable();
#endif
    }
    LeakCheckPause(const LeakCheckPause&) = delete;
    LeakCheckPause& operator=(const LeakCheckPause&) = delete;
};

}  // namespace tessaro::testing
