// Building blocks of hostile JSON texts for the tests of the bounded readers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaro::testing {

// `part` written `times` times.
inline std::string Repeated(std::string_view part, std::size_t times) {
    std::string text;
    text.reserve(part.size() * times);
    for (std::size_t i = 0; i < times; ++i) {
        text += part;
    }
    return text;
}

// The text nested `levels` arrays deep.
inline std::string DeepArrays(std::size_t levels) {
    return Repeated("[", levels) + Repeated("]", levels);
}

}  // namespace tessaro::testing
