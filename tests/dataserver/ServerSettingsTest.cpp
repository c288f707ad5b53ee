/*
 * Checks how ParseServerArguments builds ServerSettings from command-line flags, a key=value
 * config file, a secret file and the FIRE_SECRET environment variable, and that every rejected
 * input throws std::runtime_error with a message naming the flag or file line at fault. The tests
 * write their config and secret files into the gtest temporary directory. One test sets
 * FIRE_SECRET for its own duration. The later block checks the network flags and their config-file
 * keys, which are the flag names without the leading dashes.
 */
#include "dataserver/ServerSettings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace tessaro::dataserver {
namespace {

using ::testing::HasSubstr;

TEST(ServerSettings, FlagsFileAndEnvironment) {
    const std::string dir = ::testing::TempDir();
    {
        std::ofstream(dir + "/server.conf") << "# demo\nport = 9100\n; comment\nlisten=0.0.0.0\n";
        std::ofstream(dir + "/secret") << "FILESECRET\n";
    }
    setenv("FIRE_SECRET", "ENVSECRET", 1);
    ServerSettings s = ParseServerArguments({});
    EXPECT_EQ(s.listenAddress, "127.0.0.1");
    EXPECT_EQ(s.port, 8090);
    EXPECT_EQ(s.secretKey, "ENVSECRET");

    // --secret-file wins over FIRE_SECRET, and the file's trailing newline is not part of the key.
    // --quiet switches request logging off.
    s = ParseServerArguments({"--config", dir + "/server.conf", "--secret-file", dir + "/secret",
                              "--database", "x.db", "--quiet", "--tran-timeout", "45"});
    EXPECT_EQ(s.port, 9100);
    EXPECT_EQ(s.listenAddress, "0.0.0.0");
    EXPECT_EQ(s.secretKey, "FILESECRET");
    EXPECT_EQ(s.databasePath, "x.db");
    EXPECT_EQ(s.tranTimeoutSeconds, 45);
    EXPECT_FALSE(s.logRequests);

    // Each --file-store names one virtual path; a later one of a name wins.
    s = ParseServerArguments({"--file-store", "a=/srv/a", "--file-store", " b = /srv/b ",
                              "--file-store", "a=/srv/a2", "--file-store-max-bytes", "4096"});
    // Blanks around the name and the path are trimmed (" b = /srv/b " gives b → /srv/b), and the
    // second "a" replaces the first.
    EXPECT_EQ(s.fileStores,
              (std::map<std::string, std::string>{{"a", "/srv/a2"}, {"b", "/srv/b"}}));
    EXPECT_EQ(s.fileStoreMaxBytes, 4096u);
    // Clears the variable so that later tests in the same process parse without it.
    unsetenv("FIRE_SECRET");
}

TEST(ServerSettings, BadInputNamesTheProblem) {
    const std::string dir = ::testing::TempDir();
    std::ofstream(dir + "/bad.conf") << "port=1\nnonsense\n";
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--port", "70000"}, "bad value for port"},
        {{"--port", "12x"}, "bad value for port"},
        {{"--port"}, "missing value"},
        {{"--tran-timeout", "0"}, "bad value for tran-timeout"},
        {{"--colour", "red"}, "unknown setting"},
        {{"stray"}, "unexpected argument"},
        {{"--config", dir + "/bad.conf"}, "bad.conf:2: expected key=value"},
        {{"--config", dir + "/none.conf"}, "cannot read"},
        {{"--file-store", "nofolder"}, "bad value for file-store"},
        {{"--file-store", "a/b=/tmp"}, "bad value for file-store"},
        {{"--file-store", "=/tmp"}, "bad value for file-store"},
        {{"--file-store-max-bytes", "0"}, "bad value for file-store-max-bytes"},
    };
    // Every case must throw. A parse that returns is recorded as a failure labelled with the
    // message it should have given.
    for (const auto& c : cases) {
        try {
            ParseServerArguments(c.args);
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

}  // namespace
}  // namespace tessaro::dataserver

namespace tessaro::dataserver {
namespace {

TEST(ServerSettings, NetworkFrontFlagsAndFileKeys) {
    const std::string dir = ::testing::TempDir();
    std::ofstream(dir + "/front.conf") << "tls-cert=/etc/s.crt\ntls-key=/etc/s.key\nworkers=12\n";
    // The defaults: at least 64 workers, more workers than the connections allowed per peer, a
    // backlog of at least 128, and no TLS.
    const ServerSettings defaults = ParseServerArguments({});
    EXPECT_GE(defaults.workers, 64u);
    EXPECT_GT(defaults.workers, defaults.maxConnectionsPerPeer);
    EXPECT_GE(defaults.listenBacklog, 128);
    EXPECT_TRUE(defaults.tlsCertFile.empty());

    // Flags and the config file combine: the TLS files and workers=12 come from the file, the rest
    // from flags.
    const ServerSettings s = ParseServerArguments(
        {"--config", dir + "/front.conf", "--backlog", "512", "--max-connections-per-peer", "3",
         "--header-timeout", "4", "--request-timeout", "90", "--max-sessions-per-user", "7"});
    EXPECT_EQ(s.tlsCertFile, "/etc/s.crt");
    EXPECT_EQ(s.tlsKeyFile, "/etc/s.key");
    EXPECT_EQ(s.workers, 12u);
    EXPECT_EQ(s.listenBacklog, 512);
    EXPECT_EQ(s.maxConnectionsPerPeer, 3u);
    EXPECT_EQ(s.headerTimeoutSeconds, 4);
    EXPECT_EQ(s.requestTimeoutSeconds, 90);
    EXPECT_EQ(s.maxSessionsPerUser, 7u);
    // Each of these counts and timeouts refuses zero.
    for (const char* flag : {"--workers", "--backlog", "--max-connections-per-peer",
                             "--header-timeout", "--request-timeout", "--max-sessions-per-user"}) {
        EXPECT_THROW(ParseServerArguments({flag, "0"}), std::runtime_error) << flag;
    }
}

}  // namespace
}  // namespace tessaro::dataserver
