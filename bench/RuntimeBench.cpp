// The rolling log and the thread timer under load.
//
// 1. Lines per second that TOneLog::WriteLog accepts from 1 and 4 writer
//    threads, and bytes per second that reach the file (from the first line
//    until the last byte is written), beside spdlog's asynchronous file
//    logger writing the same lines with the same line layout in this run.
// 2. The CPU time that an idle TFireTimerEx takes while ticking once a
//    second with an empty handler (TESSARO_BENCH_TIMER_SECONDS, default 60).
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSmoke.h"
#include "runtime/FireTimer.h"
#include "runtime/HultLog.h"

namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;
using tessaro::TOneLog;

// The total is shared by the writer threads through Write's stride, so the 1-thread and 4-thread
// runs log the same number of lines.
const int kTotalLines = tessaro::bench::Scaled(400000, 2000);

// Both rates divide by different spans: lines by the time until every write call returned, bytes
// by the time from before the logger was built until it was gone.
struct Rates {
    double linesPerSecond = 0;  // accepted by the logger's calls
    double bytesPerSecond = 0;  // on disk, first line to last byte
};

// Gives 1024 lines whose length varies by up to 39 padding bytes and which begin with multibyte
// UTF-8 text. For example, i = 3 gives "order 100111 part 3 of 7, status 8, xxx".
std::vector<std::string> Messages() {
    std::vector<std::string> messages;
    for (int i = 0; i < 1024; ++i) {
        messages.push_back("下载完成 order " + std::to_string(100000 + i * 37) + " part " +
                           std::to_string(i % 7) + " of 7, status 8, " +
                           std::string(static_cast<std::size_t>(i % 40), 'x'));
    }
    return messages;
}

// Adds up every regular file below the folder, so all the files the logger split its output into
// are counted.
std::uintmax_t FolderBytes(const fs::path& folder) {
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            bytes += entry.file_size();
        }
    }
    return bytes;
}

// Runs `write(message)` from `threads` threads, kTotalLines in all; returns
// the seconds until every call has returned.
double Write(int threads, const std::vector<std::string>& messages,
             const std::function<void(const std::string&)>& write) {
    // The clock starts before the threads are created, so thread start-up is part of the measured
    // time.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            // Thread t takes indices t, t+threads, t+2·threads and so on, so each index is written
            // exactly once. With 4 threads and 400000 lines, each thread writes 100000.
            for (int i = t; i < kTotalLines; i += threads) {
                // The modulo cycles through the 1024 messages.
                write(messages[static_cast<std::size_t>(i) % messages.size()]);
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

// The clock starts before the log is constructed, so opening its files counts toward the byte
// rate.
Rates MeasureOneLog(int threads, const fs::path& folder, const std::vector<std::string>& messages) {
    const auto start = std::chrono::steady_clock::now();
    Rates rates;
    {
        TOneLog log(folder.string());
        // Star is called before any WriteLog.
        log.Star();
        const double accepted =
            Write(threads, messages, [&](const std::string& message) { log.WriteLog(message); });
        rates.linesPerSecond = kTotalLines / accepted;
        // FlushAll runs after the accepted rate has been taken, so flushing only affects the byte
        // rate.
        log.FlushAll();
    }
    const double written = Seconds(std::chrono::steady_clock::now() - start).count();
    rates.bytesPerSecond = static_cast<double>(FolderBytes(folder)) / written;
    return rates;
}

Rates MeasureSpdlog(int threads, const fs::path& folder, const std::vector<std::string>& messages) {
    const auto start = std::chrono::steady_clock::now();
    Rates rates;
    {
        // The pool has a queue of 8192 messages and one worker thread. With the block policy,
        // writers wait when the queue is full instead of dropping lines, so both loggers put the
        // same lines on disk.
        auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
        auto sink =
            std::make_shared<spdlog::sinks::basic_file_sink_mt>((folder / "spdlog.txt").string());
        auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool,
                                                             spdlog::async_overflow_policy::block);
        // Local time and "\r\n" line endings match the layout TOneLog uses, so both files hold
        // comparable bytes.
        logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "%Y-%m-%d %H:%M:%S %e->%v", spdlog::pattern_time_type::local, "\r\n"));
        const double accepted =
            Write(threads, messages, [&](const std::string& message) { logger->info(message); });
        rates.linesPerSecond = kTotalLines / accepted;
        // The flush is queued before the logger and pool are released, so the last lines reach the
        // file before the clock stops.
        logger->flush();
        logger.reset();
        pool.reset();  // joins the worker once the queue is written
    }
    const double written = Seconds(std::chrono::steady_clock::now() - start).count();
    rates.bytesPerSecond = static_cast<double>(FolderBytes(folder)) / written;
    return rates;
}

// Sums user and system time for the whole process, which includes every thread, the timer's as
// well.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // For example, 2 s and 500000 µs give 2.5.
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void MeasureIdleTimer() {
    const char* setting = std::getenv("TESSARO_BENCH_TIMER_SECONDS");
    // atoi returns 0 for text that is not a number, which gives a zero-second sleep.
    const int seconds = setting != nullptr ? std::atoi(setting) : tessaro::bench::Scaled(60, 1);
    const double cpuBefore = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    {
        tessaro::TFireTimerEx timer;
        timer.SetOnTimer([](tessaro::TFireTimer&) {});
        timer.SetEnabled(true);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }
    const double wall = Seconds(std::chrono::steady_clock::now() - start).count();
    const double cpu = CpuSeconds() - cpuBefore;
    std::printf("\nIdle TFireTimerEx, 1 tick/s, empty handler, %.0f s wall:\n", wall);
    // For example, 6 ms of CPU over 60 s of wall time prints 0.0100%.
    std::printf("  CPU %.1f ms = %.4f%% of one core (CPU time / wall time)\n", cpu * 1000,
                100 * cpu / wall);
}

}  // namespace

int main() {
    // The process id in the name keeps concurrent runs from sharing a folder.
    const fs::path root =
        fs::temp_directory_path() / ("tessaro-runtime-bench-" + std::to_string(::getpid()));
    const std::vector<std::string> messages = Messages();
    std::printf("%d lines per run (%zu distinct messages, about %zu bytes each)\n", kTotalLines,
                messages.size(), messages[512].size());
    std::printf("%-8s %-9s %16s %16s\n", "threads", "logger", "lines/s accepted", "MB/s to file");
    for (const int threads : {1, 4}) {
        const fs::path oneLogFolder = root / ("onelog-" + std::to_string(threads));
        const fs::path spdlogFolder = root / ("spdlog-" + std::to_string(threads));
        fs::create_directories(spdlogFolder);
        // For each thread count, spdlog runs first and TOneLog second, each in its own folder.
        const Rates spd = MeasureSpdlog(threads, spdlogFolder, messages);
        const Rates one = MeasureOneLog(threads, oneLogFolder, messages);
        std::printf("%-8d %-9s %16.0f %16.1f\n", threads, "spdlog", spd.linesPerSecond,
                    spd.bytesPerSecond / 1e6);
        std::printf("%-8d %-9s %16.0f %16.1f\n", threads, "TOneLog", one.linesPerSecond,
                    one.bytesPerSecond / 1e6);
        // A ratio above 1 means TOneLog was faster.
        std::printf("%-8d %-9s %16.2fx %15.2fx\n", threads, "ratio",
                    one.linesPerSecond / spd.linesPerSecond,
                    one.bytesPerSecond / spd.bytesPerSecond);
    }
    fs::remove_all(root);
    MeasureIdleTimer();
    return 0;
}
