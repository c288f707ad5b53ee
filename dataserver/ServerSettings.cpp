/*
 * Turns command-line flags and "key=value" settings files into one ServerSettings, starting from
 * the struct's defaults. ParseServerArguments reads the FIRE_SECRET environment variable first and
 * then walks the flags in order. Each flag that takes a value goes through Apply, which maps the
 * key to a field and checks numbers with ParseNumber. "--config" hands a file to LoadSettingsFile,
 * which sends every entry line through the same Apply, so whatever comes later, flag or line,
 * overwrites what came before. Every error is a std::runtime_error, and errors from a file are
 * prefixed with "path:line".
 */
#include "dataserver/ServerSettings.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "platform/AsciiText.h"

namespace tessaro::dataserver {
namespace {

// The whole text must be a base-10 number within [min, max]. A trailing character such as "8090x"
// leaves `end` on the 'x' and is refused, and an empty value is refused explicitly. strtol itself
// skips leading whitespace and accepts a sign. An out-of-range value such as port "70000" fails
// the bounds check.
long ParseNumber(const std::string& key, const std::string& value, long min, long max) {
    char* end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || number < min || number > max) {
        throw std::runtime_error("bad value for " + key + ": \"" + value + "\"");
    }
    return number;
}

// Only the first line of the file is the secret: later lines are ignored, and surrounding
// whitespace is removed by platform::Trim.
std::string ReadSecretFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read the secret file " + path);
    }
    std::string line;
    std::getline(in, line);
    return std::string(platform::Trim(line));
}

// "NAME=DIR": the virtual path NAME of the file store is the folder DIR.
void ApplyFileStore(ServerSettings& s, const std::string& key, const std::string& value) {
    // Splits at the first '=', so the folder may itself contain '='. For example, "docs =
    // /srv/docs" gives the name "docs" and the folder "/srv/docs". Without any '=', both parts
    // stay empty and the check below throws.
    const std::string_view text = value;
    const auto eq = text.find('=');
    const std::string name(eq == std::string::npos ? "" : platform::Trim(text.substr(0, eq)));
    const std::string folder(eq == std::string::npos ? "" : platform::Trim(text.substr(eq + 1)));
    if (name.empty() || folder.empty() || name.find('/') != std::string::npos) {
        throw std::runtime_error("bad value for " + key + ": \"" + value +
                                 "\" (expected NAME=DIR, NAME without \"/\")");
    }
    // The flag can be repeated: different names add entries, and the same name again replaces its
    // folder.
    s.fileStores[name] = folder;
}

// Dispatches one setting by its long flag name, and throws for an unknown key. Both "secret" and
// "secret-file" write secretKey, so the last one given wins. "config" is not a key here, so a
// settings file cannot load another file.
void Apply(ServerSettings& s, const std::string& key, const std::string& value) {
    if (key == "listen") {
        s.listenAddress = value;
    } else if (key == "port") {
        s.port = static_cast<int>(ParseNumber(key, value, 0, 65535));
    } else if (key == "secret") {
        s.secretKey = value;
    } else if (key == "secret-file") {
        s.secretKey = ReadSecretFile(value);
    } else if (key == "database") {
        s.databasePath = value;
    } else if (key == "time-tolerance") {
        s.timeToleranceSeconds = static_cast<int>(ParseNumber(key, value, 1, 86400));
    } else if (key == "max-sessions") {
        s.maxSessions = static_cast<std::size_t>(ParseNumber(key, value, 1, 100000000));
    } else if (key == "compress-above") {
        s.compressAbove = static_cast<std::size_t>(ParseNumber(key, value, 0, 1L << 30));
    } else if (key == "file-rows-above") {
        s.fileRowsAbove = static_cast<std::size_t>(ParseNumber(key, value, 0, 1L << 30));
    } else if (key == "tran-timeout") {
        s.tranTimeoutSeconds = static_cast<int>(ParseNumber(key, value, 1, 86400));
    } else if (key == "statement-timeout") {
        s.statementTimeoutSeconds = static_cast<int>(ParseNumber(key, value, 1, 86400));
    } else if (key == "cache-bytes") {
        s.cacheBytes = static_cast<std::size_t>(ParseNumber(key, value, 1, 1L << 40));
    } else if (key == "workers") {
        s.workers = static_cast<std::size_t>(ParseNumber(key, value, 1, 4096));
    } else if (key == "backlog") {
        s.listenBacklog = static_cast<int>(ParseNumber(key, value, 1, 65535));
    } else if (key == "max-connections-per-peer") {
        s.maxConnectionsPerPeer = static_cast<std::size_t>(ParseNumber(key, value, 1, 1000000));
    } else if (key == "header-timeout") {
        s.headerTimeoutSeconds = static_cast<int>(ParseNumber(key, value, 1, 3600));
    } else if (key == "request-timeout") {
        s.requestTimeoutSeconds = static_cast<int>(ParseNumber(key, value, 1, 86400));
    } else if (key == "max-sessions-per-user") {
        s.maxSessionsPerUser = static_cast<std::size_t>(ParseNumber(key, value, 1, 100000000));
    } else if (key == "tls-cert") {
        s.tlsCertFile = value;
    } else if (key == "tls-key") {
        s.tlsKeyFile = value;
    } else if (key == "releases") {
        s.releasesFolder = value;
    } else if (key == "update-sign-key") {
        s.updateSignKeyFile = value;
    } else if (key == "demo-release-program") {
        s.demoReleaseProgram = value;
    } else if (key == "token-lifetime") {
        s.tokenLifetimeSeconds = static_cast<int>(ParseNumber(key, value, 1, 365 * 86400));
    } else if (key == "files") {
        s.filesFolder = value;
    } else if (key == "cloud-disk") {
        s.cloudDiskFolder = value;
    } else if (key == "demo-remove-after") {
        s.demoRemoveAfterSeconds = static_cast<int>(ParseNumber(key, value, 1, 86400));
    } else if (key == "file-store") {
        ApplyFileStore(s, key, value);
    } else if (key == "file-store-max-bytes") {
        s.fileStoreMaxBytes = static_cast<std::uint64_t>(ParseNumber(key, value, 1, 1L << 50));
    } else if (key == "demo") {
        // Only "1" or "true" turns the demo on; any other value, even "yes", turns it off. On the
        // command line "--demo" takes no value and never reaches this branch.
        s.demoData = value == "1" || value == "true";
    } else if (key == "quiet") {
        // The value says whether to be quiet, so "quiet=0" or "quiet=false" keeps logging and
        // anything else stops it.
        s.logRequests = value == "0" || value == "false";
    } else {
        throw std::runtime_error("unknown setting \"" + key + "\"");
    }
}

}  // namespace

// For example, 8 hardware threads give 32, which is raised to 64, while 32 threads give 128. If
// hardware_concurrency reports 0, the result is 64.
std::size_t DefaultWorkerCount() {
    return std::max<std::size_t>(64, 4 * std::size_t{std::thread::hardware_concurrency()});
}

void LoadSettingsFile(const std::string& path, ServerSettings& settings) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read the settings file " + path);
    }
    std::string line;
    // `number` counts every line read, including blank and comment lines, so error messages name
    // the real line in the file.
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string text(platform::Trim(line));
        // Comments are recognised only at the start of a trimmed line. A '#' after a value stays
        // part of that value.
        if (text.empty() || text[0] == '#' || text[0] == ';') {
            continue;
        }
        // The split is at the first '=', and key and value are trimmed separately. So "port =
        // 8090" works, and a value may contain '='.
        const auto eq = text.find('=');
        if (eq == std::string::npos) {
            throw std::runtime_error(path + ":" + std::to_string(number) + ": expected key=value");
        }
        try {
            Apply(settings, std::string(platform::Trim(std::string_view(text).substr(0, eq))),
                  std::string(platform::Trim(std::string_view(text).substr(eq + 1))));
        } catch (const std::runtime_error& e) {
            // Re-thrown with the file and line prepended, for example "server.conf:12: bad value
            // for port: ...".
            throw std::runtime_error(path + ":" + std::to_string(number) + ": " + e.what());
        }
    }
}

ServerSettings ParseServerArguments(const std::vector<std::string>& args) {
    ServerSettings settings;
    // Read before any flag, so "--secret" or "--secret-file" replaces the environment value
    // wherever it appears.
    if (const char* secret = std::getenv("FIRE_SECRET"); secret != nullptr) {
        settings.secretKey = secret;
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Every argument must start with "--"; single-dash and bare words are refused.
        if (arg.rfind("--", 0) != 0) {
            throw std::runtime_error("unexpected argument \"" + arg + "\"");
        }
        const std::string key = arg.substr(2);
        // "--quiet" and "--demo" are the only flags without a value. They are handled here, before
        // the value is taken.
        if (key == "quiet") {
            settings.logRequests = false;
            continue;
        }
        if (key == "demo") {
            settings.demoData = true;
            continue;
        }
        if (i + 1 >= args.size()) {
            throw std::runtime_error("missing value for " + arg);
        }
        // The next argument is consumed as the value even if it starts with "--". For example,
        // "--listen --port" sets the listen address to "--port".
        const std::string& value = args[++i];
        if (key == "config") {
            // The file is applied at the flag's position: earlier flags can be overwritten by the
            // file, and later flags overwrite it.
            LoadSettingsFile(value, settings);
        } else {
            Apply(settings, key, value);
        }
    }
    return settings;
}

std::string ServerUsage() {
    return "usage: tessaro-dataserver [--config FILE] [--listen ADDRESS] [--port PORT]\n"
           "                          [--secret KEY | --secret-file FILE] [--database PATH]\n"
           "                          [--time-tolerance SECONDS] [--max-sessions N]\n"
           "                          [--compress-above UNITS] [--file-rows-above ROWS]\n"
           "                          [--tran-timeout SECONDS] [--statement-timeout SECONDS]\n"
           "                          [--cache-bytes BYTES]\n"
           "                          [--tls-cert FILE --tls-key FILE]\n"
           "                          [--workers N] [--backlog N] [--max-connections-per-peer N]\n"
           "                          [--header-timeout SECONDS] [--request-timeout SECONDS]\n"
           "                          [--max-sessions-per-user N]\n"
           "                          [--releases DIR] [--update-sign-key FILE]\n"
           "                          [--token-lifetime SECONDS]\n"
           "                          [--files DIR] [--cloud-disk DIR]\n"
           "                          [--file-store NAME=DIR]... [--file-store-max-bytes BYTES]\n"
           "                          [--demo [--demo-release-program FILE]\n"
           "                                  [--demo-remove-after SECONDS]] [--quiet]\n"
           "       tessaro-dataserver --new-update-key FILE\n"
           "       tessaro-dataserver [--database PATH] --add-order --company COMID --file PATH\n"
           "                          [--parts N] [--cloud | --month] [--files DIR]\n"
           "                          [--cloud-disk DIR] [--customer NAME]\n"
           "       tessaro-dataserver --releases DIR --publish APPID --from FOLDER --appver V\n"
           "                          [--exe NAME] [--title T] [--main PATH] [--pack NAME]...\n"
           "Prefer --secret-file or the environment variable FIRE_SECRET to --secret,\n"
           "which every user can read in the process list.\n"
           "--demo fills empty application tables with a few demo rows, adds the demo orders\n"
           "with their files (by default in folders beside the database) and, with --releases\n"
           "and --demo-release-program, publishes that program as the release 150507.\n"
           "--new-update-key writes a new update signing key and prints its public key.\n"
           "Defaults: --listen 127.0.0.1 --port 8090 --database tessaro-demo.db\n";
}

}  // namespace tessaro::dataserver
