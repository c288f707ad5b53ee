// The byte ranges of a file answer (RFC 9110, sections 13.1.5 and 14): which
// part of a representation a GET's Range and If-Range fields ask for, and
// the IMF-fixdate of its Last-Modified.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace tessaro::dataserver {

struct RangeAnswer {
    enum Kind {
        Whole,          // 200 with every byte: no range, or one to ignore
        Part,           // 206 with the bytes first to last
        Unsatisfiable,  // 416: the range lies wholly beyond the end
    };
    Kind kind = Whole;
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive

    bool operator==(const RangeAnswer&) const = default;
};

// What a Range field `value` asks of a representation of `size` bytes. One
// range of unit "bytes" is answered; a value that breaks the grammar, names
// another unit or holds more than one range is ignored (Whole): a single
// request for many ranges of one large file could otherwise cost far more
// than the file itself.
RangeAnswer AnswerRange(std::string_view value, std::uint64_t size);

// The representation's current validators, for If-Range.
struct Validators {
    std::string etag;          // strong, with its quotes
    std::string lastModified;  // IMF-fixdate
    // A modification time is only a strong validator once its second has
    // passed: the file could still change again within that second.
    bool lastModifiedStrong = false;
};

// Whether the If-Range field `condition` lets the Range apply: an entity tag
// must equal the current strong one exactly (a weak tag never does), a date
// must equal Last-Modified exactly while that is strong. Anything else fails,
// and the whole representation is sent.
bool IfRangeHolds(std::string_view condition, const Validators& current);

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string ImfFixdate(std::time_t time);

}  // namespace tessaro::dataserver
