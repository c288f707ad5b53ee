/*
 * Keeps one random secret in the CloudTokenKey table and derives every cloud-disk token from it by
 * HMAC-SHA-256 over an expiry time. Load creates the table and reads the key, generating it only
 * when the database holds none. TokenAt rounds the time down to the start of its period, so all
 * requesters within one period get the same text. Valid reads the expiry back out of a token and
 * recomputes the whole text. AddTokenRoutes loads the key once for its route, while
 * CloudTokenValid reads it from the database again on each call.
 */
#include "dataserver/CloudTokens.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "dataserver/FileDigests.h"
#include "dataserver/SqliteTable.h"

namespace tessaro::dataserver {
namespace {

// The CHECK on ID keeps the table to the single row 1.
constexpr char kKeySchema[] =
    "CREATE TABLE IF NOT EXISTS CloudTokenKey (ID INTEGER PRIMARY KEY CHECK (ID = 1), "
    "Secret BLOB NOT NULL)";
constexpr std::size_t kSecretBytes = 32;

std::int64_t Seconds(std::chrono::system_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

std::optional<std::string> ReadSecret(sqlite3* db) {
    const Statement read = Prepare(db, "SELECT Secret FROM CloudTokenKey WHERE ID = 1");
    if (sqlite3_step(read.get()) != SQLITE_ROW) {
        return std::nullopt;
    }
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(read.get(), 0));
    return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(read.get(), 0)));
}

std::string MakeSecret(sqlite3* db) {
    unsigned char secret[kSecretBytes];
    // RAND_bytes returns 1 on success; on failure no key is stored and the exception leaves Load,
    // so nothing that needs the key is built.
    if (RAND_bytes(secret, sizeof secret) != 1) {
        throw std::runtime_error("no random bytes for the cloud-disk token key");
    }
    // A database written when every token handed out was a row of its own:
    // those rows are of no use to derived tokens, and a flood may have left
    // many.
    ExecSql(db, "DROP TABLE IF EXISTS CloudTokens");
    const Statement insert =
        Prepare(db, "INSERT OR IGNORE INTO CloudTokenKey (ID, Secret) VALUES (1, ?)");
    // SQLITE_TRANSIENT makes SQLite take its own copy, since `secret` is a local array.
    sqlite3_bind_blob(insert.get(), 1, secret, sizeof secret, SQLITE_TRANSIENT);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) {
        throw std::runtime_error(sqlite3_errmsg(db));
    }
    return *ReadSecret(db);
}

void ServeToken(const CloudTokenKey& key, const httplib::Request& request,
                httplib::Response& response) {
    // Only "o=token" is served; any other or missing operation gets a 400.
    if (request.get_param_value("o") != "token") {
        response.status = 400;
        response.set_content("unknown operation", "text/plain; charset=utf-8");
        return;
    }
    response.set_content(key.TokenAt(std::chrono::system_clock::now()),
                         "text/plain; charset=utf-8");
}

}  // namespace

CloudTokenKey::CloudTokenKey(std::string secret, std::int64_t lifetimeSeconds)
    : FSecret(std::move(secret)), FLifetimeSeconds(lifetimeSeconds) {}

CloudTokenKey CloudTokenKey::Load(DataServer& server) {
    std::string secret;
    server.Database().Run([&](sqlite3* db) {
        ExecSql(db, kKeySchema);
        const auto kept = ReadSecret(db);
        secret = kept ? *kept : MakeSecret(db);
    });
    return CloudTokenKey(std::move(secret), server.Settings().tokenLifetimeSeconds);
}

std::string CloudTokenKey::TokenAt(std::chrono::system_clock::time_point at) const {
    const std::int64_t now = Seconds(at);
    // The period is the lifetime divided by ten, never below one second. With a lifetime of 3600
    // it is 360: at second 1000 the period began at 720, so the token expires at 4320. The token
    // handed out at 1079, the last second of that period, still lives 3241 seconds.
    const std::int64_t period =
        std::max<std::int64_t>(1, FLifetimeSeconds / kTokenPeriodsPerLifetime);
    return TokenExpiringAt(now - now % period + FLifetimeSeconds);
}

bool CloudTokenKey::Valid(std::string_view token, std::chrono::system_clock::time_point now) const {
    // The expiry follows the last dot; the "21." prefix and the hex digits are not parsed but
    // checked by recomputing the text below.
    const std::size_t dot = token.rfind('.');
    if (dot == std::string_view::npos) {
        return false;
    }
    const std::string_view digits = token.substr(dot + 1);
    std::int64_t expiresAt = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), expiresAt);
    // from_chars must consume every character after the dot, and the expiry must lie after now, so
    // a token is refused from the second of its expiry on.
    if (error != std::errc() || end != digits.data() + digits.size() || expiresAt <= Seconds(now)) {
        return false;
    }
    // Only the key's holder can make the text for an expiry: compared whole,
    // in constant time, the expiry written exactly as it was handed out.
    const std::string expected = TokenExpiringAt(expiresAt);
    // The size test must come first, since CRYPTO_memcmp compares a fixed length. It also refuses
    // a re-spelt expiry: "04320" parses as 4320, but the recomputed text ends in "4320" and is one
    // byte shorter.
    return expected.size() == token.size() &&
           CRYPTO_memcmp(expected.data(), token.data(), token.size()) == 0;
}

// "21." + 64 hex digits + "." + the expiry, shaped like the cloud disk's own
// tokens; the digits are the HMAC-SHA-256 of the expiry under the key.
std::string CloudTokenKey::TokenExpiringAt(std::int64_t expiresAt) const {
    const std::string expiry = std::to_string(expiresAt);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // HMAC returns null on failure and otherwise writes the MAC's length into `length`.
    if (HMAC(EVP_sha256(), FSecret.data(), static_cast<int>(FSecret.size()),
             reinterpret_cast<const unsigned char*>(expiry.data()), expiry.size(), mac,
             &length) == nullptr) {
        throw std::runtime_error("the cloud-disk token could not be derived");
    }
    return "21." + HexDigits(std::string_view(reinterpret_cast<const char*>(mac), length)) + "." +
           expiry;
}

void AddTokenRoutes(DataServer& server) {
    // The key is read once here and shared with the handler, so a token request derives its answer
    // without touching the database.
    auto key = std::make_shared<const CloudTokenKey>(CloudTokenKey::Load(server));
    server.AddFileRoute("/xz/baidu.ashx",
                        [key](const httplib::Request& request, httplib::Response& response) {
                            ServeToken(*key, request, response);
                        });
}

bool CloudTokenValid(DataServer& server, const std::string& token,
                     std::chrono::system_clock::time_point now) {
    // Each call reads the key again through Load, which also runs the schema and creates a key
    // when none exists.
    return CloudTokenKey::Load(server).Valid(token, now);
}

}  // namespace tessaro::dataserver
