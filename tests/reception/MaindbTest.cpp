/*
 * Tests TMaindb, which reads company settings from two INI files in the settings folder, connects
 * to the data server when it is built, and saves the company account and receive folder. The tests
 * also cover ReadDeploySettings, which parses a deploy file into addresses and limits. The fixture
 * gives each test fresh settings and home folders, and a server port that refuses at once.
 * Settings are read only when a TMaindb is constructed, so tests build a new one after each write:
 * a saved folder reaches TempPath only on the next construction.
 */
#include "reception/Maindbu.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/IniFile.h"
#include "platform/ProtectedText.h"
#include "reception/SilentListener.h"
#include "support/TestServer.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// A settings folder, a home folder and a key file of the test's own; the
// data server is a closed loopback port unless a test says otherwise.
class MaindbTest : public ::testing::Test {
  protected:
    // The root is named by process id and test name so runs and tests never share it. Removing it
    // first clears anything left by an earlier run.
    void SetUp() override {
        FRoot = fs::temp_directory_path() /
                ("maindb-test-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(FRoot);
        fs::create_directories(FRoot / "settings");
        fs::create_directories(FRoot / "home");
        FSetup.SettingsFolder = (FRoot / "settings").string() + "/";
        FSetup.ProgramFolder = "/opt/tessaro/";
        FSetup.HomeFolder = (FRoot / "home").string() + "/";
        // The key file lies in a folder that SetUp does not make.
        FSetup.ProtectionKeyPath = (FRoot / "config" / "key").string();
        FSetup.Deploy.ServerPort = 1;  // refused at once on loopback
        // Warnings are collected so each test can require none, or exactly one.
        FSetup.Warn = [this](const std::string& message) { FWarnings.push_back(message); };
    }
    void TearDown() override { fs::remove_all(FRoot); }

    // Replaces the whole file each time, so each case reads only its own lines.
    void WriteSettings(const char* name, const std::string& text) {
        std::ofstream(FSetup.SettingsFolder + name) << text;
    }
    std::string ReadSettings(const char* name) const {
        std::ifstream in(FSetup.SettingsFolder + name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path FRoot;
    TMaindbSetup FSetup;
    std::vector<std::string> FWarnings;
};

// With no settings files, the company takes the deploy defaults and the home folder.
TEST_F(MaindbTest, NoSettingsFilesGiveTheDefaults) {
    TMaindb maindb(FSetup);
    const TCompany company = maindb.CurCompany.Get();
    EXPECT_EQ(company.Url, FSetup.Deploy.FileWebUrl);
    EXPECT_FALSE(company.NatYN);
    EXPECT_EQ(company.WaveFile, "/opt/tessaro/tada.wav");
    EXPECT_EQ(company.ComBH, "10001");
    EXPECT_EQ(company.Key, "DEMOKEY");
    EXPECT_EQ(company.FilePath, FSetup.HomeFolder);
    EXPECT_EQ(company.TempPath, FSetup.HomeFolder + "Temp/");
    // The Temp folder is created, although no settings file is written.
    EXPECT_TRUE(fs::is_directory(company.TempPath));
    EXPECT_TRUE(company.IsJustUpdate);
    EXPECT_EQ(company.ComID, "");
    EXPECT_EQ(company.DWLX, 0);
    EXPECT_EQ(maindb.CompanyIniPath, FSetup.SettingsFolder + "ts.ini");
    EXPECT_FALSE(fs::exists(maindb.CompanyIniPath)) << "reading writes nothing";
    EXPECT_TRUE(FWarnings.empty());
}

// ts.ini spells its section and key in lower case ("[setup]", "companyno"), yet both are read, so
// these lookups ignore case.
TEST_F(MaindbTest, SettingsFilesAreRead) {
    WriteSettings("tessaro.ini",
                  "[Setup]\nWebUrl=http://files.example/\nAutoNat=1\nWave=/s/a.wav\n");
    WriteSettings("ts.ini", "[setup]\ncompanyno=20002\nCompanyKey=PLAINKEY\nFilepath=" +
                                (FRoot / "recv").string() + "/\nJustUpdate=0\n");
    TMaindb maindb(FSetup);
    const TCompany company = maindb.CurCompany.Get();
    EXPECT_EQ(company.Url, "http://files.example/");
    EXPECT_TRUE(company.NatYN);
    EXPECT_EQ(company.WaveFile, "/s/a.wav");
    EXPECT_EQ(company.ComBH, "20002");
    EXPECT_EQ(company.Key, "PLAINKEY");
    // TempPath is Filepath with "Temp/" appended.
    EXPECT_EQ(company.TempPath, (FRoot / "recv").string() + "/Temp/");
    EXPECT_FALSE(company.IsJustUpdate);
}

TEST_F(MaindbTest, OnlyJustUpdateOneMeansTrue) {
    struct Case {
        const char* line;
        bool expected;
    };
    // Spaces around the value are trimmed. Only exactly "1" is true, so "01", "true" and an empty
    // value are false. A missing line keeps the default of true.
    for (const Case& c :
         {Case{"JustUpdate=1", true}, Case{"JustUpdate= 1 ", true}, Case{"JustUpdate=0", false},
          Case{"JustUpdate=true", false}, Case{"JustUpdate=", false}, Case{"JustUpdate=01", false},
          Case{"", true}}) {
        WriteSettings("ts.ini", std::string("[Setup]\n") + c.line + "\n");
        TMaindb maindb(FSetup);
        EXPECT_EQ(maindb.CurCompany.Get().IsJustUpdate, c.expected) << c.line;
    }
}

TEST_F(MaindbTest, FolderWithoutTrailingSlashIsUsedAsStored) {
    const std::string folder = (FRoot / "deep" / "Recv").string();
    WriteSettings("ts.ini", "[Setup]\nFilepath=" + folder + "\n");
    TMaindb maindb(FSetup);
    const TCompany company = maindb.CurCompany.Get();
    EXPECT_EQ(company.FilePath, folder);
    // "Temp/" is appended with no slash between, so the Temp folder is a sibling of Recv whose
    // name begins with Recv.
    EXPECT_EQ(company.TempPath, folder + "Temp/");
    EXPECT_TRUE(fs::is_directory(folder + "Temp/")) << "created with its parents";
}

// Filepath lies under a regular file, so creating Temp fails, and the constructor carries on
// without it.
TEST_F(MaindbTest, TempFolderThatCannotBeMadeIsNoError) {
    std::ofstream(FRoot / "afile") << "x";
    WriteSettings("ts.ini", "[Setup]\nFilepath=" + (FRoot / "afile").string() + "/\n");
    TMaindb maindb(FSetup);
    EXPECT_FALSE(fs::exists(maindb.CurCompany.Get().TempPath));
}

TEST_F(MaindbTest, KeyIsReadProtectedOrPlainAndADamagedOneBecomesEmpty) {
    const platform::TTextProtector protector(FSetup.ProtectionKeyPath);
    const std::string protectedKey = protector.Protect("SECRETKEY123");
    std::string damaged = protectedKey;
    // The last character is changed so the protected text can no longer be read back.
    damaged.back() = damaged.back() == 'A' ? 'B' : 'A';
    struct Case {
        const char* what;
        std::string stored;
        std::string key;
        bool warned;
    };
    for (const Case& c : {Case{"plain", "PLAINKEY", "PLAINKEY", false},
                          Case{"protected", protectedKey, "SECRETKEY123", false},
                          Case{"empty", "", "", false}, Case{"damaged", damaged, "", true}}) {
        FWarnings.clear();
        WriteSettings("ts.ini", "[Setup]\nCompanyKey=" + c.stored + "\n");
        TMaindb maindb(FSetup);
        EXPECT_EQ(maindb.CurCompany.Get().Key, c.key) << c.what;
        // Only the damaged key warns. An empty key is not an error.
        ASSERT_EQ(FWarnings.size(), c.warned ? 1u : 0u) << c.what;
        if (c.warned) {
            EXPECT_NE(FWarnings[0].find("CompanyKey"), std::string::npos);
            EXPECT_EQ(FWarnings[0].find(c.stored), std::string::npos) << "value stays out";
        }
    }
}

TEST_F(MaindbTest, SavedAccountKeepsTheKeyProtected) {
    TMaindb maindb(FSetup);
    // The key is written in protected form, so its plain text never appears in the file.
    ASSERT_TRUE(maindb.SaveCompanyAccount("30003", "NEWKEY"));
    const std::string text = ReadSettings("ts.ini");
    EXPECT_NE(text.find("CompanyNo=30003"), std::string::npos);
    EXPECT_NE(text.find("CompanyKey=" + std::string(platform::kProtectedPrefix)),
              std::string::npos);
    EXPECT_EQ(text.find("NEWKEY"), std::string::npos);

    // A fresh TMaindb reads the account back and unprotects the key.
    TMaindb next(FSetup);
    EXPECT_EQ(next.CurCompany.Get().ComBH, "30003");
    EXPECT_EQ(next.CurCompany.Get().Key, "NEWKEY");
}

TEST_F(MaindbTest, SavedFolderTakesEffectForTempAtNextStart) {
    TMaindb maindb(FSetup);
    const std::string folder = (FRoot / "chosen").string() + "/";
    // FilePath is changed in memory before it is saved.
    maindb.CurCompany.Update([&](TCompany& company) { company.FilePath = folder; });
    ASSERT_TRUE(maindb.SaveFilePath());
    // TempPath stays at the old folder until the next construction.
    EXPECT_EQ(maindb.CurCompany.Get().TempPath, FSetup.HomeFolder + "Temp/");
    EXPECT_EQ(platform::TIniFile(maindb.CompanyIniPath).ReadString("Setup", "Filepath", ""),
              folder);
    TMaindb next(FSetup);
    EXPECT_EQ(next.CurCompany.Get().TempPath, folder + "Temp/");
}

TEST_F(MaindbTest, SettingsFolderIsMadeOnFirstWrite) {
    // A settings folder that SetUp does not create.
    FSetup.SettingsFolder = (FRoot / "xdg" / "tessaro").string() + "/";
    TMaindb maindb(FSetup);
    EXPECT_TRUE(maindb.SaveFilePath());
    EXPECT_TRUE(fs::exists(FSetup.SettingsFolder + "ts.ini"));
}

// A demo data server. Construction signs in exactly once and takes the database codes from it.
TEST_F(MaindbTest, ConnectsToTheDataServerAtCreation) {
    dataserver::ServerSettings settings;
    settings.demoData = true;
    testing::TestDataServer server(settings);
    FSetup.Deploy.ServerPort = server.Port();
    FSetup.Deploy.ConnectSecretkey = server.Secret();
    TMaindb maindb(FSetup);
    EXPECT_TRUE(maindb.FireConnection1.Active()) << maindb.FireConnection1.ErrMsg();
    EXPECT_EQ(server.Server().Database().SignInCount(), 1);
    EXPECT_EQ(maindb.FireConnection1.MainDatabaseCode(), "Tess2");
    EXPECT_EQ(maindb.FireQuery2.DataInfo().DatabaseCode, "02");
    // FireQuery1 is read only while holding its lock.
    const platform::TMutexLock guard(maindb.FireQuery1Lock);
    EXPECT_EQ(maindb.FireQuery1.Connection(), &maindb.FireConnection1);
    EXPECT_EQ(maindb.FireQuery1.DataInfo().DatabaseCode, "");
    EXPECT_EQ(maindb.FireQuery1.DataInfo().PageSize, -1);
    EXPECT_TRUE(maindb.FireQuery1.CachedUpdates());
}

TEST_F(MaindbTest, FailedFirstConnectionIsSilentAndLeavesTheConnectionInactive) {
    // A listener that accepts connections and never answers.
    const testing::SilentListener silent;
    dataserver::ServerSettings settings;
    testing::TestDataServer wrongSecret(settings);
    struct Case {
        const char* what;
        int port;
        std::string secret;
    };
    // Four failures: a refused port, no secret, a wrong secret, and a server that never answers.
    for (const Case& c :
         {Case{"refused", 1, "0123456789ABCDEF0123456789ABCDEF"},
          Case{"no secret", wrongSecret.Port(), ""},
          Case{"wrong secret", wrongSecret.Port(), "0123456789ABCDEF0123456789ABCDEF"},
          Case{"never answers", silent.Port(), "0123456789ABCDEF0123456789ABCDEF"}}) {
        FSetup.Deploy.ServerPort = c.port;
        FSetup.Deploy.ConnectSecretkey = c.secret;
        TMaindb maindb(FSetup);
        EXPECT_FALSE(maindb.FireConnection1.Active()) << c.what;
        EXPECT_FALSE(maindb.FireConnection1.ErrMsg().empty()) << c.what;
        // A failed first connection shows up only in ErrMsg, never as a warning.
        EXPECT_TRUE(FWarnings.empty()) << c.what;
    }
}

TEST(DeploySettingsTest, DefaultsFitTheDemoServer) {
    // A missing deploy file gives the built-in defaults.
    const TDeploySettings deploy = ReadDeploySettings("/no/such/deploy.ini");
    EXPECT_EQ(deploy.ServerHost, "127.0.0.1");
    EXPECT_EQ(deploy.ServerPort, 8090);
    EXPECT_FALSE(deploy.ServerHttps);
    EXPECT_EQ(deploy.ConnectSecretkey, "") << "no secret is built in";
    EXPECT_EQ(deploy.FileWebUrl, "http://127.0.0.1:8090/files/");
    EXPECT_EQ(deploy.TokenUrl, "http://127.0.0.1:8090");
    EXPECT_EQ(deploy.UpdateUrl, "http://127.0.0.1:8090/data/api?v=2");
    EXPECT_EQ(deploy.CompanyNo, "10001");
    EXPECT_EQ(deploy.CompanyKey, "DEMOKEY");
    EXPECT_EQ(deploy.MaxParallelOrders, 0) << "the dispatcher's own pace";
}

TEST(DeploySettingsTest, ParallelOrdersStayWithinTheirLimits) {
    const fs::path path =
        fs::temp_directory_path() / ("deploy-parallel-" + std::to_string(getpid()) + ".ini");
    const struct {
        const char* written;
        int read;
    } cases[] = {{"4", 4}, {"-3", 0}, {"1000", TDeploySettings::kMaxParallelOrdersLimit}, {"x", 0}};
    for (const auto& c : cases) {
        std::ofstream(path) << "[Deploy]\nMaxParallelOrders=" << c.written << "\n";
        EXPECT_EQ(ReadDeploySettings(path.string()).MaxParallelOrders, c.read) << c.written;
    }
    fs::remove(path);
}

TEST(DeploySettingsTest, FileOverridesAndDerivedAddressesFollowTheServer) {
    const fs::path path =
        fs::temp_directory_path() / ("deploy-" + std::to_string(getpid()) + ".ini");
    std::ofstream(path) << "[Deploy]\nServerHost=data.example\nServerPort=9443\nServerHttps=1\n"
                           "ConnectSecretkey=ABCDEF\nFileWebUrl=http://files.example\n"
                           "CompanyNo=\n";
    const TDeploySettings deploy = ReadDeploySettings(path.string());
    fs::remove(path);
    // The data server URL, TokenUrl and UpdateUrl are all derived from the host, port and https
    // flag.
    EXPECT_EQ(deploy.DataServerUrl(), "https://data.example:9443");
    EXPECT_EQ(deploy.ConnectSecretkey, "ABCDEF");
    EXPECT_EQ(deploy.FileWebUrl, "http://files.example/") << "part names follow a slash";
    EXPECT_EQ(deploy.TokenUrl, "https://data.example:9443");
    EXPECT_EQ(deploy.UpdateUrl, "https://data.example:9443/data/api?v=2");
    EXPECT_EQ(deploy.CompanyNo, "") << "an empty value is a value";
    // A missing CompanyKey keeps its default, unlike the empty CompanyNo above.
    EXPECT_EQ(deploy.CompanyKey, "DEMOKEY");
}

TEST(DeploySettingsTest, FileWebUrlEndsWithOneSlash) {
    const fs::path path =
        fs::temp_directory_path() / ("deploy-slash-" + std::to_string(getpid()) + ".ini");
    // A slash is appended only when one is missing.
    const struct {
        std::string written;
        std::string read;
    } cases[] = {
        {"http://files.example/orders", "http://files.example/orders/"},
        {"http://files.example/orders/", "http://files.example/orders/"},
        {"", ""},  // an empty value stays empty: there is no address to extend
    };
    for (const auto& c : cases) {
        std::ofstream(path) << "[Deploy]\nFileWebUrl=" << c.written << "\n";
        EXPECT_EQ(ReadDeploySettings(path.string()).FileWebUrl, c.read) << c.written;
    }
    fs::remove(path);
}

}  // namespace
}  // namespace tessaro
