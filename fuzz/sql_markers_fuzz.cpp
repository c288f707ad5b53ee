// The SQL parameter-marker parser on arbitrary text: every name it reports is
// a non-empty run of name characters that stands right after a colon.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fire/FireParams.h"

namespace {

bool IsNameByte(unsigned char c) {
    return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view sql(reinterpret_cast<const char*>(data), size);
    std::size_t searchFrom = 0;
    for (const std::string& name : tessaro::ParseSQLParamNames(sql)) {
        if (name.empty()) {
            std::abort();
        }
        for (const char c : name) {
            if (!IsNameByte(static_cast<unsigned char>(c))) {
                std::abort();
            }
        }
        // Markers come in order of appearance.
        const std::size_t at = sql.find(":" + name, searchFrom);
        if (at == std::string_view::npos) {
            std::abort();
        }
        searchFrom = at + 1 + name.size();
    }
    return 0;
}
