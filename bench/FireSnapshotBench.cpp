// Table snapshots of 100,000 rows x 10 mixed columns: save and load, beside
// the same rows written and parsed as JSON text with nlohmann (arrays of
// values: the most compact JSON form), then the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "BenchSmoke.h"
#include "fire/FireMemTable.h"

namespace {

using namespace tessaro;
using Json = nlohmann::json;

const int kRows = bench::Scaled(100000, 500);

// Builds ten fields of mixed types; each AppendRecord lists its values in FieldDefs order.
TFireMemTable MixedTable() {
    TFireMemTable table;
    table.FieldDefs() = {{"id", TFieldType::ftInteger},        {"ddh", TFieldType::ftString, 20},
                         {"kh", TFieldType::ftWideString, 50}, {"price", TFieldType::ftCurrency},
                         {"qty", TFieldType::ftInteger},       {"paid", TFieldType::ftBoolean},
                         {"created", TFieldType::ftDateTime},  {"note", TFieldType::ftMemo},
                         {"rate", TFieldType::ftFloat},        {"sig", TFieldType::ftBlob}};
    table.Open();
    for (int i = 0; i < kRows; ++i) {
        // In each row, note is NULL when i % 5 == 0 (rows 0, 5, 10, …). sig holds 16 bytes, each
        // equal to i cast to char, so the blob repeats every 256 rows.
        table.AppendRecord(
            {i, "DD" + std::to_string(20240000 + i), "客户 " + std::to_string(i % 977), i * 0.25,
             i % 100, i % 2 == 0, TFireDateTime{1709210096789 + std::int64_t{i} * 60000},
             i % 5 == 0 ? TFireValue{} : TFireValue("备注 note " + std::to_string(i)),
             1.0 / (i + 1), TFireBytes{std::string(16, static_cast<char>(i))}});
    }
    table.CommitUpdates();
    return table;
}

// The static is built on the first call and then shared by every benchmark, so all of them read
// the same rows.
TFireMemTable& Table() {
    static TFireMemTable table = MixedTable();
    return table;
}

// JSON has no byte type: bytes travel as hexadecimal text.
std::string HexOf(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // The cast to unsigned char keeps bytes of 0x80 and above from becoming negative indexes.
        // The high nibble comes first, so byte 0xA7 becomes "a7".
        hex += digits[static_cast<unsigned char>(c) >> 4];
        hex += digits[static_cast<unsigned char>(c) & 15];
    }
    return hex;
}

// Reverses HexOf. Because the length is hex.size() / 2, an odd trailing digit is dropped: "a7b"
// gives one byte.
std::string BytesOf(const std::string& hex) {
    std::string bytes(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    return bytes;
}

// An empty value becomes JSON null, bytes become a hex string and a date-time becomes its
// millisecond number; any other alternative goes to nlohmann as it is.
Json ValueToJson(const TFireValue& value) {
    return std::visit(
        [](const auto& v) -> Json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, TFireBytes>) {
                return HexOf(v.data);
            } else if constexpr (std::is_same_v<T, TFireDateTime>) {
                return v.msSinceEpoch;
            } else {
                return v;
            }
        },
        value.Get());
}

// The field type tells how to read a JSON value back.
TFireValue ValueFromJson(const Json& json, TFieldType type) {
    if (json.is_null()) {
        return {};
    }
    switch (type) {
        case TFieldType::ftInteger:
            return json.get<std::int64_t>();
        case TFieldType::ftBoolean:
            return json.get<bool>();
        case TFieldType::ftCurrency:
        case TFieldType::ftFloat:
            return json.get<double>();
        case TFieldType::ftDateTime:
            return TFireDateTime{json.get<std::int64_t>()};
        case TFieldType::ftBlob:
            return TFireBytes{BytesOf(json.get<std::string>())};
        default:
            return json.get<std::string>();
    }
}

// Writes an array of rows, each row an array of values in field order with no field names. Reading
// it back therefore needs the same FieldDefs in the same order. The loop moves the table's cursor.
std::string SaveAsJson(TFireMemTable& table) {
    Json rows = Json::array();
    for (table.First(); !table.Eof(); table.Next()) {
        Json row = Json::array();
        for (int field = 0; field < table.FieldCount(); ++field) {
            row.push_back(ValueToJson(table.Value(field)));
        }
        rows.push_back(std::move(row));
    }
    return rows.dump();
}

// Values are matched to fields by position only, and each row's types come from the target table's
// FieldDefs.
void LoadFromJson(TFireMemTable& table, const std::string& text) {
    const Json rows = Json::parse(text);
    table.Open();
    const std::vector<TFireFieldDef>& defs = table.FieldDefs();
    for (const Json& row : rows) {
        std::vector<TFireValue> values;
        values.reserve(defs.size());
        for (std::size_t field = 0; field < defs.size(); ++field) {
            values.push_back(ValueFromJson(row[field], defs[field].DataType));
        }
        table.AppendRecord(std::move(values));
    }
}

// bytes is the size of the output from the last iteration.
void CountRows(benchmark::State& state, std::size_t bytes) {
    state.SetItemsProcessed(state.iterations() * kRows);
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_SnapshotSave(benchmark::State& state) {
    // The string is declared outside the loop so its size is still there for CountRows.
    std::string snapshot;
    for (auto _ : state) {
        snapshot = Table().SaveToSnapshot();
        benchmark::DoNotOptimize(snapshot.data());
    }
    CountRows(state, snapshot.size());
}

void BM_SnapshotLoad(benchmark::State& state) {
    // The snapshot is made once, before timing starts, so only the loading is timed.
    const std::string snapshot = Table().SaveToSnapshot();
    TFireMemTable table;
    for (auto _ : state) {
        table.LoadFromSnapshot(snapshot);
    }
    // The row count is checked once, after the loop, on the table the last load filled.
    if (table.RecordCount() != kRows) {
        state.SkipWithError("wrong row count");
    }
    CountRows(state, snapshot.size());
}

void BM_JsonSave(benchmark::State& state) {
    std::string text;
    for (auto _ : state) {
        text = SaveAsJson(Table());
        benchmark::DoNotOptimize(text.data());
    }
    CountRows(state, text.size());
}

void BM_JsonLoad(benchmark::State& state) {
    const std::string text = SaveAsJson(Table());
    TFireMemTable table;
    // LoadFromJson reads the field types from the target table, so it needs the source table's
    // definitions.
    table.FieldDefs() = Table().FieldDefs();
    for (auto _ : state) {
        LoadFromJson(table, text);
    }
    if (table.RecordCount() != kRows) {
        state.SkipWithError("wrong row count");
    }
    CountRows(state, text.size());
}

// No UseRealTime here, so the reporter can take both CPU and wall-clock times.
BENCHMARK(BM_SnapshotSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonLoad)->Unit(benchmark::kMillisecond);

// Prints the usual table and keeps each benchmark's times for the ratios. The
// ratio is taken from CPU time, which other work on a shared machine disturbs
// less than wall-clock time; both are printed.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Errored runs and aggregate rows (mean, median) are skipped, so repetitions do not
            // overwrite the per-iteration times. The key is the bare function name.
            if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
                FTimes[run.run_name.function_name] = {run.GetAdjustedCPUTime(),
                                                      run.GetAdjustedRealTime()};
            }
        }
    }

    // Prints nothing unless both names were recorded and the snapshot times are positive, which
    // keeps the divisions away from zero. For example, JSON at 120 ms against a snapshot at 30 ms
    // prints 4.0x faster.
    void PrintRatio(const char* what, const char* snapshot, const char* json) const {
        const auto s = FTimes.find(snapshot);
        const auto j = FTimes.find(json);
        if (s == FTimes.end() || j == FTimes.end() || s->second.cpu <= 0 || s->second.real <= 0) {
            return;
        }
        std::printf(
            "%s %d rows: snapshot %.1f ms, JSON %.1f ms (CPU): snapshot %.1fx faster "
            "(wall clock %.1f ms vs %.1f ms: %.1fx)\n",
            what, kRows, s->second.cpu, j->second.cpu, j->second.cpu / s->second.cpu,
            s->second.real, j->second.real, j->second.real / s->second.real);
    }

  private:
    struct Times {
        double cpu;
        double real;
    };
    std::map<std::string, Times> FTimes;
};

}  // namespace

int main(int argc, char** argv) {
    bench::BenchArguments args(argc, argv);
    benchmark::Initialize(&args.Count(), args.Values());
    // Any argument the library did not recognize ends the program with 1 before any benchmark
    // runs.
    if (benchmark::ReportUnrecognizedArguments(args.Count(), args.Values())) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // These names must match the registered function names, or that line is not printed.
    reporter.PrintRatio("save", "BM_SnapshotSave", "BM_JsonSave");
    reporter.PrintRatio("load", "BM_SnapshotLoad", "BM_JsonLoad");
    benchmark::Shutdown();
    return 0;
}
