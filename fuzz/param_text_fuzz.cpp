// The parameter-text parser on arbitrary text: names never hold the pair
// separators, and AddParams adds exactly the pairs the walk takes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fire/FireMyDataInfo.h"
#include "platform/AsciiText.h"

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
    // A text of blanks only (control bytes and spaces) adds nothing.
    if (!tessaro::platform::IsBlank(text) && info.Params().Count() != pairs - special) {
        std::abort();
    }
    return 0;
}
