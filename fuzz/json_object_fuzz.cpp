// The bounded JSON reader on arbitrary text, checked against the library's
// own unbounded reader: every text that one accepts as an object within the
// bounds reads the same here; every other text is refused with an exception,
// never a crash; what is accepted keeps the bounds and survives being
// written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fire/FireJson.h"

namespace {

struct Shape {
    std::size_t depth = 0;   // containers nested, the outermost counting 1
    std::size_t values = 0;  // every value, containers included
};

// Walks the tree without recursion: the unbounded reader's trees may be
// deeper than a stack allows.
Shape ShapeOf(const tessaro::Json& root) {
    Shape shape;
    std::vector<std::pair<const tessaro::Json*, std::size_t>> pending = {{&root, 1}};
    while (!pending.empty()) {
        const auto [value, level] = pending.back();
        pending.pop_back();
        ++shape.values;
        if (value->is_structured()) {
            shape.depth = std::max(shape.depth, level);
            for (const tessaro::Json& child : *value) {
                pending.emplace_back(&child, level + 1);
            }
        }
    }
    return shape;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const tessaro::Json reference = tessaro::Json::parse(text, nullptr, /*allow_exceptions=*/false);
    const Shape shape = ShapeOf(reference);
    const bool withinBounds = !reference.is_discarded() && reference.is_object() &&
                              shape.depth <= tessaro::kJsonMaxDepth &&
                              shape.values <= tessaro::JsonValueLimit(size);
    tessaro::Json read;
    try {
        read = tessaro::ParseJsonObject(text);
    } catch (const std::runtime_error&) {
        if (withinBounds) {
            std::abort();  // refused a text within the bounds
        }
        return 0;
    }
    if (reference.is_discarded() || read != reference) {
        std::abort();  // accepted a broken text, or read it differently
    }
    if (!withinBounds) {
        std::abort();  // accepted beyond the bounds
    }
    const std::string written = tessaro::JsonDump(read);
    if (shape.values <= tessaro::JsonValueLimit(written.size()) &&
        tessaro::ParseJsonObject(written) != read) {
        std::abort();
    }
    return 0;
}
