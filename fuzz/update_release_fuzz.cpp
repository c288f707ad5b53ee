// Release descriptions of the update service on arbitrary text: every text
// is either refused with an exception or gives a release whose every file
// name stays below its files folder and whose listed values hold no comma
// (the client joins them with ",") and no control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "dataserver/UpdateRelease.h"

namespace {

bool Clean(std::string_view text) {
    for (const char c : text) {
        if (c == ',' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tessaro::dataserver::Release release;
    try {
        release = tessaro::dataserver::ParseRelease(text);
    } catch (const std::runtime_error&) {
        return 0;
    }
    for (const auto& file : release.files) {
        if (!tessaro::dataserver::IsSafeFileName(file.name) || !Clean(file.UrlName()) ||
            !Clean(file.local)) {
            std::abort();
        }
    }
    return 0;
}
