// Random and mutated inputs for every decoder a reply passes through: each
// either decodes or fails with its own error type, never crashes or hangs
// (the sanitizer builds check the memory side).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "fire/FireCrypto.h"
#include "fire/FireJson.h"
#include "fire/FireStreamString.h"

namespace tessaro {
namespace {

// Applies one to four edits. Each edit overwrites one byte, deletes one to eight bytes, or inserts
// a random byte at a random position. Edits stop early once the string is empty, which avoids a
// modulo by zero.
std::string Mutate(std::string input, std::mt19937& rng) {
    std::uniform_int_distribution<int> byte(0, 255);
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits && !input.empty(); ++i) {
        const std::size_t at = rng() % input.size();
        switch (rng() % 3) {
            case 0:
                input[at] = static_cast<char>(byte(rng));
                break;
            case 1:
                input.erase(at, 1 + rng() % 8);
                break;
            default:
                input.insert(at, 1, static_cast<char>(byte(rng)));
                break;
        }
    }
    return input;
}

// Returns between 0 and 63 random bytes, so empty input is covered too.
std::string RandomBytes(std::mt19937& rng) {
    std::string bytes(rng() % 64, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(rng() & 0xFF);
    }
    return bytes;
}

// Each decoder catches only the error types it is meant to throw. Any other exception escapes and
// fails the test.
void Decode(const std::string& input) {
    try {
        Utf16LEToUtf8(ZDecompress(input, 1 << 20));
    } catch (const ZlibError&) {
    } catch (const TextDecodeError&) {
    }
    try {
        Utf16LEToUtf8(input);
    } catch (const TextDecodeError&) {
    }
    try {
        Utf8ToUtf16LE(input);
    } catch (const TextDecodeError&) {
    }
    (void)Utf16Length(input);
    (void)IsValidUtf8(input);
    try {
        const Json reply = ParseJsonObject(input);
        (void)ReadResultEnvelope(reply, input);
        (void)JsonText(reply, "ResultOut");
        (void)JsonInt(reply, "ResultOut");
    } catch (const std::runtime_error&) {
    }
}

TEST(DecodeFuzz, RandomAndMutatedRepliesNeverCrash) {
    // The fixed seed makes every run feed the same inputs, so a failure can be reproduced.
    std::mt19937 rng(20261214);
    const std::string envelope =
        R"({"ResultBool":true,"ResultOut":"{\"Token\":\"中\",\"PrivateKey\":\"K\"}","ResultMsg":""})";
    // The seeds cover a plain envelope, its compressed UTF-16LE form, text with a four-byte UTF-8
    // character, and a compressed run of one letter.
    const std::string seeds[] = {envelope, ZCompress(Utf8ToUtf16LE(envelope)),
                                 Utf8ToUtf16LE("中文\xF0\x9F\x98\x80"),
                                 ZCompress(std::string(5000, 'a'))};
    for (int round = 0; round < 20000; ++round) {
        Decode(RandomBytes(rng));
        for (const std::string& seed : seeds) {
            Decode(Mutate(seed, rng));
        }
    }
}

}  // namespace
}  // namespace tessaro
