// The parameter-text parser on arbitrary text: names never hold the pair
// separators, and AddParams adds exactly the pairs the walk takes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fire/FireMyDataInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    int pairs = 0;
    int special = 0;
    tessaro::ForEachParamPair(text, [&](const std::string& name, const std::string&) {
        if (name.empty() || name.find(';') != std::string::npos ||
            name.find(',') != std::string::npos) {
            std::abort();
        }
        ++pairs;
        special += name == "cache" || name == "notice";
    });
    tessaro::TFireMyDataInfo info;
    info.AddParams(text);
    bool blank = true;
    for (const char c : text) {
        blank = blank && (c == ' ' || (c >= '\t' && c <= '\r'));
    }
    if (!blank && info.Params().Count() != pairs - special) {
        std::abort();
    }
    return 0;
}
