// Settings of the reference data server, from a settings file and flags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tessaro::dataserver {

// max(64, 4 x the processor count): workers mostly wait on the network and
// the database, and one peer's connections must not fill them all.
std::size_t DefaultWorkerCount();

struct ServerSettings {
    std::string listenAddress = "127.0.0.1";
    int port = 8090;        // 0 picks a free port
    std::string secretKey;  // the connection secret shared with clients
    std::string databasePath = "tessaro-demo.db";
    int timeToleranceSeconds = 300;    // allowed skew of a request's "time"
    std::size_t maxSessions = 10000;   // least recently used sign-ins are dropped beyond this
    std::size_t compressAbove = 1024;  // replies longer than this many UTF-16 units are compressed
    std::size_t maxRequestBytes = std::size_t{256} << 20;  // raw and inflated
    std::size_t fileRowsAbove = 10000;  // larger open results are handed out as files
    int tranTimeoutSeconds = 300;       // an idle server transaction is rolled back after this
    int statementTimeoutSeconds = 30;   // a request's statements are interrupted after this
    std::size_t cacheBytes = std::size_t{64} << 20;  // bound of the server cache
    bool demoData = false;                           // fill empty application tables with demo rows
    bool logRequests = true;
    std::size_t workers = DefaultWorkerCount();  // requests served at once
    int listenBacklog = 256;                     // connections waiting to be accepted
    std::size_t maxConnectionsPerPeer = 32;      // one address's connections served at once
    int headerTimeoutSeconds = 10;               // a request's head must arrive within this
    int requestTimeoutSeconds = 60;              // the whole request, head and body
    std::size_t maxSessionsPerUser = 1000;       // sign-ins kept per user code
    std::string tlsCertFile;                     // HTTPS when set (with tlsKeyFile)
    std::string tlsKeyFile;
    std::string releasesFolder;      // the update service's releases; empty: no update service
    std::string updateSignKeyFile;   // Base64 Ed25519 secret key signing every file list
    std::string demoReleaseProgram;  // with demoData, published as the demo release at start
    // Cloud-disk tokens of the token endpoint expire this long after they
    // are handed out: longer than a day, so that the client's daily renewal
    // keeps one valid, and not for ever.
    int tokenLifetimeSeconds = 30 * 3600;
    std::string filesFolder;      // the file web server's files ("/files/..."); empty: none
    std::string cloudDiskFolder;  // the cloud disk's "/apps/vexlo/" folder; empty: none
    // The demo marks its clean-up order for removal (-1) this long after it
    // was received (8), so that the client's clean-up deletes its files.
    int demoRemoveAfterSeconds = 5;
    // The file store of the "fire/file/" paths: virtual path -> folder.
    std::map<std::string, std::string> fileStores;
    std::uint64_t fileStoreMaxBytes = std::uint64_t{1} << 30;  // bound of a stored file
};

// Reads "key=value" lines (blank lines and lines starting with '#' or ';'
// skipped) into `settings`; the keys are the long flag names without "--".
// Throws std::runtime_error naming the file and line of a bad entry.
void LoadSettingsFile(const std::string& path, ServerSettings& settings);

// Applies command-line flags; "--config FILE" loads a file first. The secret
// comes from --secret, --secret-file or the environment variable FIRE_SECRET.
// Throws std::runtime_error on an unknown flag or bad value.
ServerSettings ParseServerArguments(const std::vector<std::string>& args);

std::string ServerUsage();

}  // namespace tessaro::dataserver
