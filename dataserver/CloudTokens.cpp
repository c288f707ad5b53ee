#include "dataserver/CloudTokens.h"

#include <httplib.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "dataserver/ServerDatabase.h"
#include "dataserver/SqliteTable.h"

namespace tessaro::dataserver {
namespace {

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS CloudTokens (Token TEXT PRIMARY KEY, ExpiresAt INTEGER NOT NULL)";

std::int64_t Seconds(std::chrono::system_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

// "21." + 64 hex digits + "." + the expiry, shaped like the cloud disk's own
// tokens; only the random part matters.
std::string NewToken(std::int64_t expiresAt) {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        throw std::runtime_error("no random bytes for a token");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token = "21.";
    for (const unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 0x0F];
    }
    return token + "." + std::to_string(expiresAt);
}

std::string IssueToken(DataServer& server) {
    const std::int64_t now = Seconds(std::chrono::system_clock::now());
    const std::int64_t expiresAt = now + server.Settings().tokenLifetimeSeconds;
    const std::string token = NewToken(expiresAt);
    server.RunDatabase("", [&](sqlite3* db) {
        ExecSql(db, kSchema);
        Statement prune = Prepare(db, "DELETE FROM CloudTokens WHERE ExpiresAt <= ?");
        sqlite3_bind_int64(prune.get(), 1, now);
        sqlite3_step(prune.get());
        Statement insert = Prepare(db, "INSERT INTO CloudTokens (Token, ExpiresAt) VALUES (?, ?)");
        sqlite3_bind_text(insert.get(), 1, token.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert.get(), 2, expiresAt);
        if (sqlite3_step(insert.get()) != SQLITE_DONE) {
            throw std::runtime_error(sqlite3_errmsg(db));
        }
    });
    return token;
}

void ServeToken(DataServer& server, const httplib::Request& request, httplib::Response& response) {
    if (request.get_param_value("o") != "token") {
        response.status = 400;
        response.set_content("unknown operation", "text/plain; charset=utf-8");
        return;
    }
    try {
        response.set_content(IssueToken(server), "text/plain; charset=utf-8");
    } catch (const std::exception& error) {
        response.status = 500;
        response.set_content(std::string("no token: ") + error.what(), "text/plain; charset=utf-8");
    }
}

}  // namespace

void AddTokenRoutes(DataServer& server) {
    server.AddFileRoute("/xz/baidu.ashx",
                        [&server](const httplib::Request& request, httplib::Response& response) {
                            ServeToken(server, request, response);
                        });
}

bool CloudTokenValid(DataServer& server, const std::string& token,
                     std::chrono::system_clock::time_point now) {
    bool valid = false;
    server.RunDatabase("", [&](sqlite3* db) {
        ExecSql(db, kSchema);
        Statement find = Prepare(db, "SELECT 1 FROM CloudTokens WHERE Token = ? AND ExpiresAt > ?");
        sqlite3_bind_text(find.get(), 1, token.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(find.get(), 2, Seconds(now));
        valid = sqlite3_step(find.get()) == SQLITE_ROW;
    });
    return valid;
}

}  // namespace tessaro::dataserver
