// Base64 in the RFC 2045 form the system uses: CR LF after every 76 output
// characters.
#pragma once

#include <string>
#include <string_view>

namespace tessaro::base64 {

std::string Encode(std::string_view bytes);

// Accepts line breaks anywhere and the "=" padding at the end (or none).
// Throws ConvertError on any other character, on text after the padding and
// on a length no Base64 text can have.
std::string Decode(std::string_view text);

}  // namespace tessaro::base64
