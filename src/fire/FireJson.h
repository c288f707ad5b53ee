// JSON reading and writing rules shared by the remote data client and its
// peer: compact output with keys in the order first set; a missing key reads
// as empty text or 0; a JSON boolean read as text gives "true" or "false".
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaro {

using Json = nlohmann::ordered_json;

// Bounds of every JSON text read from outside the process. Writing a tree
// (and copying it) recurses once per level, so the depth is capped well below
// what a thread's stack holds. A value in the tree costs up to about 80
// bytes, 25 times its smallest text ("",), so the number of values grows
// with the text only at one per kJsonBytesPerValue bytes, above a fixed
// allowance for small texts: a tree then costs at most about five times its
// text, plus some 5 MB.
constexpr std::size_t kJsonMaxDepth = 512;
constexpr std::size_t kJsonBaseValues = 65536;
constexpr std::size_t kJsonBytesPerValue = 16;

// The most values (objects, arrays, members' and items' values and scalars
// alike) a JSON text of `textBytes` bytes may hold.
std::size_t JsonValueLimit(std::size_t textBytes);

// Compact text of a JSON value. Text that is not valid UTF-8 is written with
// replacement characters instead of failing.
std::string JsonDump(const Json& value);

// The JSON text of one string exactly as JsonDump writes it, without building
// a tree: for replies assembled around a large text.
std::string JsonQuote(std::string_view text);

// Parses a JSON object within the bounds above; throws std::runtime_error
// with a clear text (never the text itself, which may carry sign-in data)
// when the text is not JSON, not an object, nested deeper than kJsonMaxDepth
// or holding more than JsonValueLimit values. The refusal comes while
// reading, before a deep or large tree exists. A key given twice keeps its
// first place and its last value. `subject` names the text in the refusal
// ("the reply is not valid JSON (12 bytes)").
Json ParseJsonObject(std::string_view text, std::string_view subject = "the reply");

// Member `key` of `object` read as text: strings as they are, booleans as
// "true"/"false", numbers in their JSON form, objects and arrays as compact
// JSON, null or a missing key as empty text.
std::string JsonText(const Json& object, std::string_view key);

// Member `key` read as JsonText reads it, a text moved out of the tree
// instead of copied: for trees no longer needed, whose texts may be large.
std::string TakeJsonText(Json& object, std::string_view key);

// Member `key` read as an integer: numbers (fractions truncated), numeric text,
// 0 for anything else or a missing key.
long long JsonInt(const Json& object, std::string_view key);

// The result envelope of every "fire/" reply.
struct ResultEnvelope {
    bool ok = false;
    std::string out;        // "ResultOut"
    std::string errorText;  // set when !ok: "错误:" + "ResultMsg", or + the whole reply
};

// Applies the envelope rule to a parsed reply and its original text.
ResultEnvelope ReadResultEnvelope(const Json& reply, const std::string& replyText);

// The same for a reply tree that is no longer needed: "ResultOut" is taken
// with TakeJsonText, as it may be most of a large reply.
ResultEnvelope ReadResultEnvelope(Json&& reply, const std::string& replyText);

}  // namespace tessaro
