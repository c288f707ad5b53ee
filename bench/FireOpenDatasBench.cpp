// OpenDatas of 100,000 rows x 10 mixed columns from the reference data
// server on loopback, beside the server's own SQLite query over the same
// rows (the floor: what any server must spend before anything travels).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "BenchSmoke.h"
#include "dataserver/DataServer.h"
#include "dataserver/ServerDatabase.h"
#include "dataserver/SessionStore.h"
#include "fire/FireClientConnect.h"
#include "fire/FireDataSet.h"

namespace {

using namespace tessaro;

// The same count sets how many rows FillBenchTable inserts, what RecordCount must equal after each
// OpenDatas, and the per-iteration item count both benchmarks report.
const int kRows = bench::Scaled(100000, 2000);
constexpr const char* kSelect = "select * from Bench";

// Both globals are created in main before RunSpecifiedBenchmarks, and the benchmarks use them
// without checking them first.
std::unique_ptr<dataserver::DataServer> gServer;
std::unique_ptr<TFireConnection> gConnection;

// The ten columns match the ten column reads in BM_SqliteQuery and the "select *" the client
// opens.
void FillBenchTable(sqlite3* db) {
    dataserver::ExecSql(db,
                        "CREATE TABLE Bench (ID INTEGER PRIMARY KEY, Code TEXT, Name TEXT, Qty "
                        "INTEGER, Price REAL, Paid BOOLEAN, Added DATETIME, Note TEXT, Ratio "
                        "REAL, Ref INTEGER)");
    // One transaction around every insert, so the rows are committed together rather than one
    // commit per statement.
    dataserver::ExecTransactionControl(db, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    // The statement is prepared once; each row rebinds all ten parameters and then resets it.
    sqlite3_prepare_v2(db, "INSERT INTO Bench VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", -1, &insert,
                       nullptr);
    for (int i = 0; i < kRows; ++i) {
        const std::string code = "C" + std::to_string(i);
        const std::string name = "订单名称 " + std::to_string(i);
        sqlite3_bind_int(insert, 1, i);
        sqlite3_bind_text(insert, 2, code.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 4, i % 100);
        sqlite3_bind_double(insert, 5, i * 0.25);
        sqlite3_bind_int(insert, 6, i % 2);
        sqlite3_bind_text(insert, 7, "2026-12-14 05:06:07", -1, SQLITE_STATIC);
        // Every third row (i = 0, 3, 6, …) gets a NULL Note, so that column mixes NULL and text.
        if (i % 3 == 0) {
            sqlite3_bind_null(insert, 8);
        } else {
            sqlite3_bind_text(insert, 8, "note", -1, SQLITE_STATIC);
        }
        // The i + 1 keeps i = 0 from dividing by zero: i = 0 gives 1.0 and i = 3 gives 0.25.
        sqlite3_bind_double(insert, 9, 1.0 / (i + 1));
        // 1000000000000 is past the 32-bit range, so Ref needs bind_int64; row 5 stores
        // 1000000000005.
        sqlite3_bind_int64(insert, 10, 1000000000000LL + i);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    dataserver::ExecTransactionControl(db, "COMMIT");
}

// Each iteration builds a new query, so no result from an earlier round is reused.
void BM_OpenDatas(benchmark::State& state) {
    for (auto _ : state) {
        TFireQuery query("Bench");
        query.DataInfo().SetSQLText(kSelect);
        // A failed open, or a row count other than kRows, ends the benchmark with the connection's
        // current error message.
        if (!gConnection->OpenDatas({&query}) || query.RecordCount() != kRows) {
            state.SkipWithError(gConnection->ErrMsg().c_str());
            break;
        }
    }
    // Items are rows, so the rate is reported in rows per second.
    state.SetItemsProcessed(state.iterations() * kRows);
}

// Reads every column of every row, as the server must before encoding.
void BM_SqliteQuery(benchmark::State& state) {
    for (auto _ : state) {
        // On a read-only connection of the pool, where the server's opens run.
        long long cells = 0;
        // cells is captured by reference and counts every column read across all rows.
        gServer->Database().Read([&cells](sqlite3* db) {
            sqlite3_stmt* select = nullptr;
            sqlite3_prepare_v2(db, kSelect, -1, &select, nullptr);
            while (sqlite3_step(select) == SQLITE_ROW) {
                // sqlite3_column_text makes SQLite turn the integer and real columns into text, so
                // every cell is really read.
                for (int i = 0; i < 10; ++i) {
                    benchmark::DoNotOptimize(sqlite3_column_text(select, i));
                    ++cells;
                }
            }
            sqlite3_finalize(select);
        });
        benchmark::DoNotOptimize(cells);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

// Wall-clock time is used, so waiting on the loopback reply counts toward OpenDatas.
BENCHMARK(BM_SqliteQuery)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenDatas)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // UseRealTime adds "/real_time" to the name, so cutting at '/' turns
            // "BM_OpenDatas/real_time" into "BM_OpenDatas"; a name without '/' is kept whole. A
            // later run with the same prefix replaces the earlier one.
            FTimes[run.benchmark_name().substr(0, run.benchmark_name().find('/'))] =
                run.GetAdjustedRealTime();
        }
    }
    // Prints nothing unless both times were recorded. For example, 300 ms over 50 ms prints 6.0x.
    void PrintRatio() const {
        const auto ours = FTimes.find("BM_OpenDatas");
        const auto floor = FTimes.find("BM_SqliteQuery");
        if (ours != FTimes.end() && floor != FTimes.end()) {
            std::printf("\nOpenDatas of %d rows takes %.1fx the server's own SQLite query\n", kRows,
                        ours->second / floor->second);
        }
    }

  private:
    std::map<std::string, double> FTimes;
};

}  // namespace

int main(int argc, char** argv) {
    dataserver::ServerSettings settings;
    // The connection takes the port from gServer->Port() after Start, not from these settings.
    settings.port = 0;
    settings.databasePath = ":memory:";
    settings.logRequests = false;
    // The server and the connection are given the same key.
    settings.secretKey = dataserver::RandomHex32();
    gServer = std::make_unique<dataserver::DataServer>(settings);
    // The table is filled before Start, so it is complete before any client request.
    gServer->Database().Run([](sqlite3* db) { FillBenchTable(db); });
    gServer->Start();
    gConnection = std::make_unique<TFireConnection>("FireConnection1");
    gConnection->SetServerPort(gServer->Port());
    gConnection->SetConnectSecretkey(settings.secretKey);
    // If the connection fails, the program exits with 1 before any benchmark runs.
    if (!gConnection->DoConnect()) {
        std::fprintf(stderr, "connect failed: %s\n", gConnection->ErrMsg().c_str());
        return 1;
    }
    bench::BenchArguments args(argc, argv);
    benchmark::Initialize(&args.Count(), args.Values());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio();
    // The server is stopped only after the ratio is printed.
    gServer->Stop();
    return 0;
}
