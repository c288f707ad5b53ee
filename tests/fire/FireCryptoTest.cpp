#include "fire/FireCrypto.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(StrToMD5, HashesUtf8BytesInEitherCase) {
    EXPECT_EQ(StrToMD5("", true), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(StrToMD5("abc", false), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(StrToMD5("中文", true), "A7BAC2239FCDCB3A067903D8077C4A07");
}

TEST(Zlib, RoundTripsWithZlibHeader) {
    const std::string data(100000, 'x');
    const std::string packed = ZCompress(data);
    ASSERT_GE(packed.size(), 6u);
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x78);  // RFC 1950 header, deflate
    EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x9C);  // default level
    EXPECT_EQ(ZDecompress(packed, data.size()), data);
    EXPECT_EQ(ZDecompress(ZCompress(""), 0), "");
}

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

TEST(Zlib, BombStopsAtTheBound) {
    const std::string bomb = ZCompress(std::string(64 << 20, '\0'));  // 64 MiB of zeros
    EXPECT_LT(bomb.size(), 128u << 10);
    EXPECT_THROW(ZDecompress(bomb, 1 << 20), ZlibError);
}

}  // namespace
}  // namespace tessaro
