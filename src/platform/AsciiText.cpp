/*
 * Builds lowered or uppered copies of a whole text by applying the byte-wise ASCII case mapping to
 * each byte.
 */
#include "platform/AsciiText.h"

namespace tessaro::platform {

std::string LowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        c = LowerAscii(c);
    }
    return lower;
}

std::string UpperAscii(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        c = UpperAscii(c);
    }
    return upper;
}

}  // namespace tessaro::platform
