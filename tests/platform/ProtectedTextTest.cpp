/*
 * Checks TTextProtector, which turns text into a stored form and back using a key file it creates
 * at the path it is given. Each test gets its own folder under the temporary directory, named from
 * the process id and the test name, and the folder is removed before and after the test. The tests
 * cover the round trip, the key file's mode and size, values that were never protected being
 * returned unchanged, and refusal of damaged or foreign values without echoing the text in the
 * error.
 */
#include "platform/ProtectedText.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace tessaro::platform {
namespace {

class ProtectedTextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep parallel runs and separate tests from sharing a key
        // file.
        FFolder = std::filesystem::temp_directory_path() /
                  ("protect-test-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything an earlier run with the same name left, so no old key is picked up.
        std::filesystem::remove_all(FFolder);
        // The key sits two folders below the root, so a working protector has to create the
        // missing "tessaro" folder itself.
        FKeyPath = (FFolder / "tessaro" / "key").string();
    }
    void TearDown() override { std::filesystem::remove_all(FFolder); }

    std::filesystem::path FFolder;
    std::string FKeyPath;
};

TEST_F(ProtectedTextTest, RoundTripCreatesPrivateKeyFile) {
    const TTextProtector protector(FKeyPath);
    const std::string stored = protector.Protect("ABCDEF0123456789中文");
    EXPECT_TRUE(IsProtectedText(stored));
    // The stored form must not contain the plain text verbatim.
    EXPECT_EQ(stored.find("ABCDEF"), std::string::npos);
    const auto back = protector.Unprotect(stored);
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_EQ(back.text, "ABCDEF0123456789中文");

    struct stat info {};
    ASSERT_EQ(stat(FKeyPath.c_str(), &info), 0);
    // Only the owner may read or write the key, and the key is 32 bytes long.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 32);
    // A second protection of the same text differs (fresh nonce), same key.
    EXPECT_NE(protector.Protect("ABCDEF0123456789中文"), stored);
    // A new protector on the same path reads the existing key, so a stored value stays readable
    // after a restart.
    EXPECT_EQ(TTextProtector(FKeyPath).Unprotect(stored).text, "ABCDEF0123456789中文");
}

TEST_F(ProtectedTextTest, EmptyTextRoundTrips) {
    const TTextProtector protector(FKeyPath);
    const auto back = protector.Unprotect(protector.Protect(""));
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.text, "");
}

TEST_F(ProtectedTextTest, PlainValuesAreReadAsTheyAre) {
    const TTextProtector protector(FKeyPath);
    // None of these values is in protected form, so Unprotect returns each unchanged with ok set.
    for (const std::string plain : {"", "DEMOKEY", "tsaes", "TSAES1:abc"}) {
        const auto back = protector.Unprotect(plain);
        EXPECT_TRUE(back.ok) << plain;
        EXPECT_EQ(back.text, plain);
    }
    EXPECT_FALSE(std::filesystem::exists(FKeyPath)) << "reading never creates a key";
}

TEST_F(ProtectedTextTest, DamagedOrForeignValuesAreRefused) {
    const TTextProtector protector(FKeyPath);
    const std::string good = protector.Protect("DEMOKEY");
    std::string flipped = good;
    // Changes the third-to-last character to a letter it is not: an 'A' becomes 'B', and anything
    // else, such as 'x', becomes 'A'.
    flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
    // A key at a different path stands for another user, so its output must not open under this
    // key.
    const TTextProtector otherUser((FFolder / "other" / "key").string());
    const std::string foreign = otherUser.Protect("DEMOKEY");

    struct Case {
        const char* what;
        std::string stored;
    };
    for (const Case& c :
         {Case{"flipped bit", flipped}, Case{"truncated", good.substr(0, 20)},
          Case{"not base64", std::string(kProtectedPrefix) + "!!!!"},
          Case{"prefix only", std::string(kProtectedPrefix)}, Case{"other key", foreign}}) {
        const auto back = protector.Unprotect(c.stored);
        EXPECT_FALSE(back.ok) << c.what;
        EXPECT_EQ(back.text, "") << c.what;
        // The error text must never contain the protected plain text.
        EXPECT_EQ(back.error.find("DEMOKEY"), std::string::npos) << c.what;
    }
}

TEST_F(ProtectedTextTest, MissingKeyFileIsAnError) {
    const std::string stored = TTextProtector(FKeyPath).Protect("DEMOKEY");
    std::filesystem::remove(FKeyPath);
    // With its key gone the stored value cannot be read, and the failed read must not create a new
    // key file.
    const auto back = TTextProtector(FKeyPath).Unprotect(stored);
    EXPECT_FALSE(back.ok);
    EXPECT_FALSE(std::filesystem::exists(FKeyPath));
}

}  // namespace
}  // namespace tessaro::platform
