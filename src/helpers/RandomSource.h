// Unpredictable random values from the operating system's cryptographic
// source, for identifiers and for the characters of permission strings.
#pragma once

#include <cstddef>
#include <string>

namespace tessaro::random {

// `count` random bytes. Throws std::system_error if the source fails.
std::string Bytes(std::size_t count);

// A number in [0, bound) with every value equally likely; bound > 0.
std::size_t Below(std::size_t bound);

}  // namespace tessaro::random
