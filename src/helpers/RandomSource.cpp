/*
 * Fills buffers from the kernel's getrandom call and turns them into unbiased numbers: Below takes
 * eight bytes at a time through Bytes and redraws any value that would skew the modulo.
 */
#include "helpers/RandomSource.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

namespace tessaro::random {

std::string Bytes(std::size_t count) {
    std::string out(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        // getrandom may return fewer bytes than asked, so each pass fills on from where the last
        // one stopped; EINTR retries the same call.
        const ssize_t got = getrandom(out.data() + filled, count - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
    return out;
}

std::size_t Below(std::size_t bound) {
    // Draws above the largest multiple of `bound` are rejected so that the
    // modulo does not favour small values.
    constexpr std::uint64_t kRange = std::numeric_limits<std::uint64_t>::max();
    // For bound 10, kRange ends in 5, so limit ends in 0 and draws from limit upward are redrawn.
    const std::uint64_t limit = kRange - kRange % bound;
    std::uint64_t draw = 0;
    do {
        const std::string bytes = Bytes(sizeof draw);
        std::memcpy(&draw, bytes.data(), sizeof draw);
    } while (draw >= limit);
    return static_cast<std::size_t>(draw % bound);
}

}  // namespace tessaro::random
