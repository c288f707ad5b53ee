// The header fields of a file answer on arbitrary text, from both sides: the
// server's reading of Range and If-Range never answers bytes outside the file,
// and the client's reading of Repr-Digest never crashes and only ever gives a
// digest of the length its algorithm has.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dataserver/ByteRanges.h"
#include "reception/ContentDigest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The first byte picks the file's size, so empty and tiny files come up.
    const std::uint64_t fileSize = size > 0 ? (data[0] % 4 == 0 ? 0 : data[0] * 1000003ULL) : 0;
    using tessaro::dataserver::RangeAnswer;
    const RangeAnswer range = tessaro::dataserver::AnswerRange(text, fileSize);
    if (range.kind == RangeAnswer::Part && (range.first > range.last || range.last >= fileSize)) {
        std::abort();
    }
    tessaro::dataserver::Validators validators;
    validators.etag = "\"abc\"";
    validators.lastModified = "Sun, 06 Nov 1994 08:49:37 GMT";
    validators.lastModifiedStrong = (size & 1) != 0;
    tessaro::dataserver::IfRangeHolds(text, validators);
    if (const auto digest = tessaro::ParseReprDigest(text)) {
        const std::size_t expected = digest->algorithm == "sha-256" ? 32 : 64;
        if (digest->bytes.size() != expected) {
            std::abort();
        }
    }
    return 0;
}
