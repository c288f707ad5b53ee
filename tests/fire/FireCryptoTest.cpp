/*
 * Checks the hashing, zlib and Base64 helpers by their exact outputs, by their failures and by the
 * bounds they enforce. StrToMD5 is checked against known hex digests, and its flag picks upper or
 * lower case. The zlib helpers must round-trip and must refuse bad or oversized streams with a
 * ZlibError whose text names the cause. The streaming forms, ZDecompressTo and Base64Decoder, must
 * give exactly what the one-shot calls give.
 */
#include "fire/FireCrypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaro {
namespace {

// The third case hashes the UTF-8 bytes of non-ASCII text, so the input is not re-encoded before
// hashing.
TEST(StrToMD5, HashesUtf8BytesInEitherCase) {
    EXPECT_EQ(StrToMD5("", true), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(StrToMD5("abc", false), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(StrToMD5("中文", true), "A7BAC2239FCDCB3A067903D8077C4A07");
}

// One hundred thousand equal bytes compress well, so the output stays short but still holds a
// header and a checksum. The limit passed to ZDecompress is the exact decompressed size, which
// shows that a limit equal to the output is accepted.
TEST(Zlib, RoundTripsWithZlibHeader) {
    const std::string data(100000, 'x');
    const std::string packed = ZCompress(data);
    ASSERT_GE(packed.size(), 6u);
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x78);  // RFC 1950 header, deflate
    EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x9C);  // default level
    EXPECT_EQ(ZDecompress(packed, data.size()), data);
    // An empty input still yields a full stream, and that stream inflates to nothing under a limit
    // of zero.
    EXPECT_EQ(ZDecompress(ZCompress(""), 0), "");
}

// Each case checks only for a substring of the error text, so the wording around it may change.
TEST(Zlib, RejectsBadStreamsWithClearText) {
    const std::string packed = ZCompress(std::string(5000, 'y'));
    const struct {
        const char* what;
        std::string input;
        std::size_t limit;
        const char* expected;
    } cases[] = {
        {"truncated", packed.substr(0, packed.size() / 2), 10000, "truncated"},
        {"no trailer", packed.substr(0, packed.size() - 2), 10000, "truncated"},
        {"garbage", "not a zlib stream", 10000, "corrupt"},
        {"raw gzip", std::string("\x1f\x8b\x08\x00", 4), 10000, "corrupt"},
        {"over the bound", packed, 4999, "more than 4999"},
        {"trailing data", packed + "x", 10000, "other data"},
        {"empty", "", 10000, "truncated"},
    };
    // A decompress that returns instead of throwing is reported as its own failure, so no case can
    // pass silently.
    for (const auto& c : cases) {
        try {
            ZDecompress(c.input, c.limit);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const ZlibError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

// Joining every piece handed to the callback must rebuild the data exactly, and no single piece
// may exceed 64 KiB.
TEST(Zlib, InflatedInPiecesAsWhole) {
    const std::string data = std::string(200000, 'x') + "tail";
    const std::string packed = ZCompress(data);
    std::string joined;
    std::size_t largest = 0;
    ZDecompressTo(packed, data.size(), [&](std::string_view piece) {
        joined.append(piece);
        largest = std::max(largest, piece.size());
    });
    EXPECT_EQ(joined, data);
    EXPECT_LE(largest, std::size_t{64} << 10);
    // A limit one byte below the real size must throw even in streaming mode, because the pieces
    // are counted as they arrive.
    EXPECT_THROW(ZDecompressTo(packed, data.size() - 1, [](std::string_view) {}), ZlibError);
}

// The cases fix the limit as one MiB plus 512 bytes per compressed byte, capped at the given cap.
// For example, 1000 compressed bytes give kMiB + 512000, while kMiB compressed bytes would give
// 513 MiB and are capped at 256 MiB. SIZE_MAX/2 must saturate at the cap instead of overflowing. A
// cap of 1000 stays below the one-MiB base, so the result is 1000.
TEST(Zlib, TheInflateBoundGrowsWithWhatWasSentUpToTheCap) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const struct {
        std::size_t compressed, cap, limit;
    } cases[] = {
        {0, 256 * kMiB, kMiB},          {1000, 256 * kMiB, kMiB + 512000},
        {kMiB, 256 * kMiB, 256 * kMiB}, {SIZE_MAX / 2, 256 * kMiB, 256 * kMiB},
        {SIZE_MAX, SIZE_MAX, SIZE_MAX}, {10, 1000, 1000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InflateLimit(c.compressed, c.cap), c.limit) << c.compressed << " " << c.cap;
    }
}

// The texts cover valid, padded, unpadded, whitespace-broken, illegal-character, misplaced-padding
// and over-padded input. A refusal is turned into text, so the streamed result must also match the
// exact error message.
TEST(Base64, PiecesCutAnywhereDecodeAsTheWholeText) {
    const std::string texts[] = {
        Base64Encode("any carnal pleasure, with line breaks " + std::string(60, 'x'), true),
        "QUJD",
        "QUI=",
        "QQ==",
        "QUI",
        "",
        " Q U\r\nJ D ",
        "QUJ@",
        "QQ=A",
        "Q",
        "QUJD=",
        "QUI==",
        "QQ===",
    };
    for (const std::string& text : texts) {
        std::string whole;
        try {
            whole = Base64Decode(text);
        } catch (const std::runtime_error& e) {
            whole = std::string("refused: ") + e.what();
        }
        // Every pair of cut points, including empty first, middle or last pieces, splits the text
        // into three Add calls followed by Finish.
        for (std::size_t a = 0; a <= text.size(); ++a) {
            for (std::size_t b = a; b <= text.size(); ++b) {
                std::string pieces;
                try {
                    Base64Decoder decoder;
                    decoder.Add(std::string_view(text).substr(0, a), pieces);
                    decoder.Add(std::string_view(text).substr(a, b - a), pieces);
                    decoder.Add(std::string_view(text).substr(b), pieces);
                    decoder.Finish(pieces);
                } catch (const std::runtime_error& e) {
                    pieces = std::string("refused: ") + e.what();
                }
                EXPECT_EQ(pieces, whole) << text << " cut at " << a << " and " << b;
            }
        }
    }
}

// Sixty-four MiB of zeros pack into under 128 KiB. Inflating that stream under a one-MiB bound
// must stop with ZlibError instead of producing the whole output.
TEST(Zlib, BombStopsAtTheBound) {
    const std::string bomb = ZCompress(std::string(64 << 20, '\0'));  // 64 MiB of zeros
    EXPECT_LT(bomb.size(), 128u << 10);
    EXPECT_THROW(ZDecompress(bomb, 1 << 20), ZlibError);
}

}  // namespace
}  // namespace tessaro
