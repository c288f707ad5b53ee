#include "platform/AsyncHttp.h"

#include <curl/curl.h>

#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "platform/HttpTransfer.h"
#include "platform/Mutex.h"

namespace tessaro::platform {
namespace {

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// One queued or running request with everything its transfer points into.
struct Job {
    HttpRequest request;
    HttpDone done;
    CurlHandle easy{nullptr, &curl_easy_cleanup};
    std::unique_ptr<detail::EasyTransfer> transfer;
};

CURLM* NewMulti() {
    detail::InitCurlOnce();
    return curl_multi_init();
}

// Hands the outcome over; a failing hand-over must not end the worker.
void Deliver(Job& job, std::optional<HttpResponse> response, std::string error) {
    try {
        job.done(std::move(response), std::move(error));
    } catch (const std::exception&) {
        // HttpDone must not throw; nothing here could report it.
    }
}

}  // namespace

// The worker thread and its multi handle.
class TAsyncHttp::Worker {
  public:
    Worker() : FMulti(NewMulti()) {
        if (FMulti != nullptr) {
            curl_multi_setopt(FMulti, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnectionsPerHost);
        }
    }

    ~Worker() {
        std::thread worker;
        {
            TMutexLock guard(FLock);
            FStopping = true;
            worker = std::move(FThread);
        }
        if (FMulti == nullptr) {
            return;
        }
        // Cuts the worker's wait short, whatever the peers do.
        curl_multi_wakeup(FMulti);
        if (worker.joinable()) {
            worker.join();
        }
        curl_multi_cleanup(FMulti);
    }

    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void Add(std::unique_ptr<Job> job) EXCLUDES(FLock) {
        if (FMulti == nullptr) {
            Deliver(*job, std::nullopt, "could not create an HTTP client");
            return;
        }
        {
            TMutexLock guard(FLock);
            if (!FStopping) {
                if (!FThread.joinable()) {
                    FThread = std::thread(&Worker::Run, this);
                }
                FIncoming.push_back(std::move(job));
            }
        }
        if (job) {
            Deliver(*job, std::nullopt, kHttpCancelledText);
            return;
        }
        curl_multi_wakeup(FMulti);
    }

  private:
    // The worker sleeps in curl_multi_poll until a socket is ready, one of
    // libcurl's timers is due, or Add or the end wakes it.
    void Run() {
        while (!Stopping()) {
            TakeIncoming();
            int running = 0;
            curl_multi_perform(FMulti, &running);
            FinishEnded();
            curl_multi_poll(FMulti, nullptr, 0, 1000, nullptr);
        }
        CancelAll();
    }

    bool Stopping() EXCLUDES(FLock) {
        TMutexLock guard(FLock);
        return FStopping;
    }

    void TakeIncoming() EXCLUDES(FLock) {
        std::deque<std::unique_ptr<Job>> incoming;
        {
            TMutexLock guard(FLock);
            incoming.swap(FIncoming);
        }
        for (std::unique_ptr<Job>& job : incoming) {
            Begin(std::move(job));
        }
    }

    void Begin(std::unique_ptr<Job> job) {
        job->easy.reset(curl_easy_init());
        if (!job->easy) {
            Deliver(*job, std::nullopt, "could not create an HTTP client");
            return;
        }
        try {
            job->transfer = std::make_unique<detail::EasyTransfer>(job->easy.get(), job->request);
        } catch (const std::exception& e) {
            Deliver(*job, std::nullopt, e.what());
            return;
        }
        curl_easy_setopt(job->easy.get(), CURLOPT_PRIVATE, job.get());
        if (curl_multi_add_handle(FMulti, job->easy.get()) != CURLM_OK) {
            Deliver(*job, std::nullopt, "could not start the HTTP request");
            return;
        }
        Job* key = job.get();
        FRunning.emplace(key, std::move(job));
    }

    void FinishEnded() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(FMulti, &left)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            const CURLcode result = message->data.result;
            CURL* easy = message->easy_handle;
            curl_multi_remove_handle(FMulti, easy);
            Job* key = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIVATE, &key);
            const auto found = FRunning.find(key);
            if (found == FRunning.end()) {
                continue;
            }
            std::unique_ptr<Job> job = std::move(found->second);
            FRunning.erase(found);
            Complete(*job, result);
        }
    }

    static void Complete(Job& job, CURLcode result) {
        std::optional<HttpResponse> response;
        std::string error;
        try {
            response = job.transfer->Finish(result);
        } catch (const std::exception& e) {
            error = e.what();
        }
        Release(job);
        Deliver(job, std::move(response), std::move(error));
    }

    // The handle goes before the hand-over: the receiver may be waiting for
    // the request's resources to be released.
    static void Release(Job& job) {
        job.transfer.reset();
        job.easy.reset();
    }

    // The end: every request still running or queued hears of it, and no
    // new one is queued (Add sees FStopping).
    void CancelAll() EXCLUDES(FLock) {
        for (auto& [key, job] : FRunning) {
            curl_multi_remove_handle(FMulti, job->easy.get());
            Release(*job);
            Deliver(*job, std::nullopt, kHttpCancelledText);
        }
        FRunning.clear();
        std::deque<std::unique_ptr<Job>> incoming;
        {
            TMutexLock guard(FLock);
            incoming.swap(FIncoming);
        }
        for (std::unique_ptr<Job>& job : incoming) {
            Deliver(*job, std::nullopt, kHttpCancelledText);
        }
    }

    CURLM* const FMulti;
    TMutex FLock;
    std::deque<std::unique_ptr<Job>> FIncoming GUARDED_BY(FLock);
    bool FStopping GUARDED_BY(FLock) = false;
    std::thread FThread GUARDED_BY(FLock);
    // Only the worker thread touches the running jobs.
    std::map<Job*, std::unique_ptr<Job>> FRunning;
};

TAsyncHttp::TAsyncHttp() : FWorker(std::make_unique<Worker>()) {}

TAsyncHttp::~TAsyncHttp() = default;

void TAsyncHttp::Start(HttpRequest request, HttpDone done) {
    auto job = std::make_unique<Job>();
    job->request = std::move(request);
    job->done = std::move(done);
    FWorker->Add(std::move(job));
}

}  // namespace tessaro::platform
