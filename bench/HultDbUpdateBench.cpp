// Hult::DBUpdate of 100,000 JSON rows into a table with a key, beside the
// same rows written by a plain prepared INSERT in one transaction (the
// baseline, raw SQLite calls). DBUpdate runs an update and, when it touches
// no row, an insert per row: into an empty table every row takes both, into
// the filled table only the update. Aim: within 2x of the baseline.
#include <sqlite3.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "BenchSmoke.h"
#include "helpers/Hultu.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Seconds = std::chrono::duration<double>;
using namespace tessaro;

const int kRows = bench::Scaled(100000, 1000);
const int kRounds = bench::Scaled(3, 1);

ordered_json MakeRows() {
    ordered_json rows = ordered_json::array();
    for (int i = 1; i <= kRows; ++i) {
        rows.push_back({{"id", i},
                        {"name", "客户" + std::to_string(i)},
                        {"qty", i % 97},
                        {"price", i * 0.25},
                        {"paid", i % 2 == 0 ? "true" : "false"}});
    }
    return rows;
}

void Check(int rc, sqlite3* db, int expected = SQLITE_OK) {
    if (rc != expected) {
        throw std::runtime_error(sqlite3_errmsg(db));
    }
}

void EmptyTable(TLocalConnection& conn) {
    conn.Run("DROP TABLE IF EXISTS t");
    conn.Run(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, qty INTEGER, price REAL, paid "
        "BOOLEAN)");
}

// The baseline: one prepared INSERT, every value bound, one transaction.
void PlainInsert(sqlite3* db, const ordered_json& rows) {
    Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* insert = nullptr;
    Check(sqlite3_prepare_v2(db, "INSERT INTO t (id, name, qty, price, paid) VALUES (?,?,?,?,?)",
                             -1, &insert, nullptr),
          db);
    for (const ordered_json& row : rows) {
        const std::string& name = row["name"].get_ref<const std::string&>();
        sqlite3_bind_int64(insert, 1, row["id"].get<std::int64_t>());
        sqlite3_bind_text(insert, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
        sqlite3_bind_int64(insert, 3, row["qty"].get<std::int64_t>());
        sqlite3_bind_double(insert, 4, row["price"].get<double>());
        sqlite3_bind_int(insert, 5, row["paid"] == "true" ? 1 : 0);
        Check(sqlite3_step(insert), db, SQLITE_DONE);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
}

// Best time of `rounds` runs of `work`, each after `prepare` (not timed).
double BestOf(const std::function<void()>& prepare, const std::function<void()>& work) {
    double best = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        prepare();
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, Seconds(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main() {
    const fs::path folder =
        fs::temp_directory_path() / ("tessaro-hultdb-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path file = folder / "bench.db";
    std::ofstream(file).close();  // an empty file is an empty database

    const ordered_json rows = MakeRows();
    TLocalConnection conn;
    conn.Open(file.string());
    std::size_t reports = 0;
    const Hult::TJsonCallback progress = [&](const ordered_json&) { ++reports; };

    const auto empty = [&] { EmptyTable(conn); };
    const auto filled = [&] {
        EmptyTable(conn);
        PlainInsert(conn.Handle(), rows);
    };
    const double plain = BestOf(empty, [&] { PlainInsert(conn.Handle(), rows); });
    const double inserted = BestOf(empty, [&] { Hult::DBUpdate(rows, "t", "id", conn, progress); });
    const double updated = BestOf(filled, [&] { Hult::DBUpdate(rows, "t", "id", conn, progress); });
    const int written = Hult::RecordCount(conn, "SELECT count(*) FROM t");
    conn.Close();
    fs::remove_all(folder);

    std::printf("rows: %d (progress reports: %zu, rows in the table: %d)\n", kRows, reports,
                written);
    std::printf("plain prepared INSERT, one transaction: %.3f s\n", plain);
    std::printf("DBUpdate into the empty table (update, then insert): %.3f s  ratio %.2f\n",
                inserted, inserted / plain);
    std::printf("DBUpdate into the filled table (update only):        %.3f s  ratio %.2f\n",
                updated, updated / plain);
    std::printf("aim: ratio within 2.00\n");
    return written == kRows ? 0 : 1;
}
