// What the data server does with an incoming SQL text: transport decoding
// and translation either succeed or fail with an error, never crash.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "dataserver/SqlTranslate.h"
#include "fire/FireCrypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        tessaro::dataserver::TranslateSql(text);
    } catch (const std::runtime_error&) {
    }
    try {
        const std::string sql = tessaro::DecodeSQL(text);
        if (tessaro::DecodeSQL(tessaro::EncodeSQL(sql)) != sql) {
            __builtin_trap();
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
