// JSON reading and writing rules shared by the remote data client and its
// peer: compact output with keys in the order first set; a missing key reads
// as empty text or 0; a JSON boolean read as text gives "true" or "false".
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tessaro {

using Json = nlohmann::ordered_json;

// Compact text of a JSON value. Text that is not valid UTF-8 is written with
// replacement characters instead of failing.
std::string JsonDump(const Json& value);

// Parses a JSON object; throws std::runtime_error with a clear text when the
// text is not JSON or not an object.
Json ParseJsonObject(std::string_view text);

// Member `key` of `object` read as text: strings as they are, booleans as
// "true"/"false", numbers in their JSON form, objects and arrays as compact
// JSON, null or a missing key as empty text.
std::string JsonText(const Json& object, std::string_view key);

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

}  // namespace tessaro
