// TDownFile, the download window: the engine that receives the company's
// orders. It lists the orders waiting (status 3 or 6), hands them out one
// every five seconds on the main thread (Timer1), or as fast as workers come
// free up to a set number of them at once, and downloads each on a
// worker of its own: the file or its numbered parts from the file web
// server or the cloud disk, joined, moved under a readable name into the
// dated folder tree, each step reported to the server as a status code.
// The window has no widgets of its own in the core: Label9 is state, Timer1
// is a flag that the program's timer follows.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "fire/FireDataSet.h"
#include "platform/HttpClient.h"
#include "platform/Mutex.h"
#include "reception/DownProgress.h"
#include "reception/Maindbu.h"
#include "reception/PartFetch.h"
#include "reception/StatusReports.h"
#include "runtime/SpeedLimit.h"

namespace tessaro {

// What a worker needs of one order; copied into the worker.
struct TDownParam {
    std::string GRID;
    std::string Newpath;    // target folder, with a trailing "/"
    std::string TempPath;   // temporary folder, with a trailing "/"
    std::string NewFile;    // target file name
    std::string NetName;    // GRID + FExt as stored: the name asked of the server
    std::string LocalName;  // NetName made safe: its name in the temporary folder
    std::string Token;      // the cloud-disk token for FPath 1 and 2
    int FCount = 0;
    int FPath = 0;
    std::string NetPath;  // OprRQ as yyyyMM: the cloud disk's month folder
};

// The engine's ties to the program; tests give their own.
struct TDownFileSetup {
    std::string FileWebUrl;    // base address of the file web server, ending with "/"
    std::string CloudDiskUrl;  // base address of the cloud-disk service
    std::string SoundFile;     // "Tada.wav" in the program's folder
    std::function<void(const std::string& text)> SetLabel6;
    std::function<void()> SetIsNoResponse;
    std::function<std::string()> BaiduToken;
    std::function<void(const std::string& line)> Log;
    // Plays a WAVE file without waiting; nothing when it is missing.
    std::function<void(const std::string& file)> PlaySound;
    // Timer1 was switched on or off: the program's 5-second timer on the
    // main thread follows it and calls Timer1Timer.
    std::function<void(bool enabled)> Timer1Changed;
    // Orders received at once; 0: one order per Timer1 tick (the deployment's
    // MaxParallelOrders).
    int MaxParallelOrders = 0;
    // With MaxParallelOrders: asks for a call of Timer1Timer on the main
    // thread as soon as it can, because a list with rows arrived or a worker
    // ended and the next order need not wait for the timer. Called from any
    // thread.
    std::function<void()> DispatchSoon;
    // True while reception is paused: the dispatcher hands out nothing.
    std::function<bool()> Paused;
    // An order's file has reached its final place (status 8 reported).
    std::function<void(const std::string& GRID, const std::string& file)> OrderReceived;
    // Where the workers report their progress, and the budget they share;
    // both optional, and both must outlive the engine.
    TDownProgress* Progress = nullptr;
    TSpeedLimit* SpeedLimit = nullptr;
    long ConnectTimeoutMs = 10000;
    // Longest wait for the next byte of a part.
    long ResponseTimeoutMs = 60000;
    // A part is refused when it would leave less than this free on the
    // temporary folder's file system, so that a server announcing (or
    // sending) more than fits cannot fill the disk.
    std::uint64_t MinFreeBytes = 64 << 20;
    // The most a part whose length the server does not announce may bring
    // ("MaxPartMB" of the deployment).
    std::uint64_t MaxPartBytes = std::uint64_t{4096} << 20;
};

class TDownFile {
  public:
    static constexpr int kTimer1IntervalMs = 5000;

    TDownFile(TMaindb& maindb, TDownFileSetup setup);
    // Stops the workers (StopWorkers).
    ~TDownFile();
    TDownFile(const TDownFile&) = delete;
    TDownFile& operator=(const TDownFile&) = delete;

    // Stops the workers: their transfers end at the next block of data and
    // they return without further reports (their orders stay in 7 and
    // return to 3 at the next verification); waits for them. The owner calls
    // it before anything the setup's callbacks reach is gone: a worker that
    // is finishing an order still logs and reports through them.
    void StopWorkers() EXCLUDES(FLock);
    // Opens the list and starts the dispatcher, unless it is dispatching.
    void DownFileTest() EXCLUDES(FListLock);
    // The dispatcher (main thread): one order per call, or with
    // MaxParallelOrders as many as there is room for.
    void Timer1Timer() EXCLUDES(FListLock);
    // The worker of one order.
    void DownFileByURL(const TDownParam& p);
    // Reports a status and expires the matching server cache; a report the
    // server did not get is sent again before the next list.
    void DownFileZt(const std::string& GRID, const std::string& ywzt);
    // Puts the company's orders in 7, and those in 1 with a file (taken, but
    // the program ended before their worker began), back to 3.
    void DownFileRestartAll();

    // Every \ " * / : < > ? | becomes "-".
    static std::string CleanFileName(std::string name);
    // A name from the server as one path component: "/" and NUL become "-",
    // an empty name, "." and ".." become "_".
    static std::string SafePathPart(std::string name);

    bool Timer1Enabled() const { return FTimer1Enabled; }
    std::string Label9() const EXCLUDES(FLock);
    void SetLabel9(std::string text) EXCLUDES(FLock);
    // Workers running now.
    std::size_t WorkersRunning() const EXCLUDES(FLock);
    // When the list was last opened and the last error of a worker, each
    // with its local time; empty before the first.
    std::string LastListTime() const EXCLUDES(FLock);
    std::string LastError() const EXCLUDES(FLock);

    // The list of orders to receive.
    TFireQuery FireQuery1 GUARDED_BY(FListLock){"FireQuery1"};

  private:
    void SetTimer1(bool enabled);
    void DispatchCurrentRow() REQUIRES(FListLock) EXCLUDES(FLock);
    void DispatchNextRow() REQUIRES(FListLock) EXCLUDES(FLock);
    bool RoomForAnotherWorker() const EXCLUDES(FLock);
    void AskForDispatch() const;
    TDownParam ParamOfCurrentRow(const std::string& grid) const REQUIRES(FListLock);
    std::string NewFileOfCurrentRow(const std::string& grid) const REQUIRES(FListLock);
    void StartWorker(const TDownParam& p) EXCLUDES(FLock);
    bool DownloadParts(const TDownParam& p, int& failures);
    bool FetchOnePart(const TDownParam& p, int part, const std::string& netName,
                      const std::string& localName);
    TPartFetchSetup PartFetchSetup(const std::string& grid, int part) const;
    bool IsPaused() const;
    std::string PartAddress(const TDownParam& p, const std::string& name) const;
    void Finish(const TDownParam& p, int failures);
    bool Land(const TDownParam& p, int failures);
    void LogLine(const std::string& line) const;
    void LogError(const std::string& line) EXCLUDES(FLock);
    std::string ComID() const;

    TMaindb& FMaindb;
    const TDownFileSetup FSetup;
    std::atomic<bool> FTimer1Enabled{false};
    std::atomic<bool> FStopping{false};
    // Held while the list is reloaded or read by the dispatcher: a tick that
    // finds a reload under way returns, and the dispatcher never reads a
    // list being replaced.
    platform::TMutex FListLock;
    mutable platform::TMutex FLock;
    platform::TCondVar FWorkersDone;                   // a worker left FRunning
    std::set<std::string> FRunning GUARDED_BY(FLock);  // GRIDs of the running workers
    std::string FLabel9 GUARDED_BY(FLock) = "等待新订单...";
    std::string FLastListTime GUARDED_BY(FLock);
    std::string FLastError GUARDED_BY(FLock);
    TStatusReports FReports;
};

}  // namespace tessaro
