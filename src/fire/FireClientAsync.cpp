// TFireConnection: asynchronous requests (signed posts whose completion runs
// on the main thread, and dataset fetches that do not block their caller).
#include <exception>
#include <memory>
#include <utility>

#include "fire/FireClientConnect.h"
#include "fire/FireClientShared.h"
#include "fire/FireDataSet.h"

namespace tessaro {
namespace {

void Notify(const TFireConnection::TAsynCallback& callback, bool success, const std::string& text) {
    if (callback) {
        callback(success, text);
    }
}

}  // namespace

// What one fetch needs until its completion; released with its client.
struct TFireConnection::TAsynOpenWork {
    TAsynCallback callback;
    std::vector<TFireQuery*> queries;
    std::vector<bool> mergeFlags;
};

platform::TMainThreadDispatcher* TFireConnection::Dispatcher() const {
    platform::TMutexLock guard(FLock);
    return FDispatcher;
}

void TFireConnection::SetDispatcher(platform::TMainThreadDispatcher* dispatcher) {
    platform::TMutexLock guard(FLock);
    FDispatcher = dispatcher;
}

bool TFireConnection::PostAsyn(const std::string& QAPIUrl, const std::string& QPostData,
                               TFireNetHttpClient::TCallProc CallProc) {
    return StartAsyn(QAPIUrl, QPostData, std::move(CallProc)) != nullptr;
}

// The connection's fields are read once, here; the reply is not asked to be
// compressed and is bounded as every reply is.
TFireHttpHandlePtr TFireConnection::StartAsyn(const std::string& QAPIUrl,
                                              const std::string& QPostData,
                                              TFireNetHttpClient::TCallProc CallProc) {
    platform::TMainThreadDispatcher* dispatcher = Dispatcher();
    if (dispatcher == nullptr) {
        return nullptr;
    }
    const std::shared_ptr<TFireNetHttpClient> client =
        TFireNetHttpClient::Create(*dispatcher, FAsyncHttp);
    platform::HttpRequest& request = client->Request();
    SetProxy(request);
    request.caFile = CaFile();
    request.connectTimeoutMs = kConnectTimeoutMs;
    request.responseTimeoutMs = kResponseTimeoutMs;
    request.maxResponseBytes = MaxReplySize();
    request.headers = {{"Accept-Charset", "utf-8"}};
    const SignState state = ReadSignState();
    auto completion = [this, token = state.token, QAPIUrl, CallProc = std::move(CallProc)](
                          platform::HttpResponse* AResponse, const std::string& AText) {
        if (AResponse != nullptr && AText == "true") {
            ForgetRefusedSignIn(token, QAPIUrl, AResponse->body);
        }
        if (CallProc) {
            CallProc(AResponse, AText);
        }
    };
    // The callers' queries and callbacks belong with the connection: once
    // it is gone, a late completion reaches none of them.
    return client->PostAsyn(SignWith(state, QAPIUrl, QPostData), QPostData,
                            [lifeline = FLifeline, completion = std::move(completion)](
                                platform::HttpResponse* AResponse, const std::string& AText) {
                                lifeline->Run([&] { completion(AResponse, AText); });
                            });
}

TFireHttpHandlePtr TFireConnection::OpenDataAsyn(TFireQuery* Sender, TAsynCallback QCallBack) {
    return OpenDatasAsyn({Sender}, std::move(QCallBack));
}

// Unlike OpenDatas, an empty database code is sent empty.
TFireHttpHandlePtr TFireConnection::OpenDatasAsyn(const std::vector<TFireQuery*>& QObjectList,
                                                  TAsynCallback QCallBack) {
    if (QObjectList.empty()) {
        Notify(QCallBack, false, "没有需要打开的数据集");
        return nullptr;
    }
    Json shared = Json::object();
    for (TFireQuery* query : QObjectList) {
        if (query != nullptr) {  // refused by DoOpenDatasAsyn before anything is sent
            query->DataInfo().ToQueryJson(shared);
        }
    }
    const std::string body = QObjectList.size() == 1 && QObjectList.front() != nullptr
                                 ? QObjectList.front()->DataInfo().ToQueryJson()
                                 : JsonDump(shared);
    return DoOpenDatasAsyn(QObjectList, std::move(QCallBack), body);
}

TFireHttpHandlePtr TFireConnection::DoOpenDatasAsyn(const std::vector<TFireQuery*>& QObjectList,
                                                    TAsynCallback QCallBack,
                                                    const std::string& QPostData) {
    if (!Active()) {
        Notify(QCallBack, false, FName + "未与服务器连接");
        return nullptr;
    }
    for (const TFireQuery* query : QObjectList) {
        if (query == nullptr) {
            Notify(QCallBack, false, FName + "非FireDataSet不可使用");
            return nullptr;
        }
    }
    if (Dispatcher() == nullptr) {
        Notify(QCallBack, false, TFireQuery::kAsynUnavailable);
        return nullptr;
    }
    auto work = std::make_shared<TAsynOpenWork>();
    work->callback = std::move(QCallBack);
    work->queries = QObjectList;
    for (TFireQuery* query : QObjectList) {
        work->mergeFlags.push_back(query->HasInternalCalcField());
        if (query->Active()) {
            query->Close();
        }
    }
    return StartAsyn(Url() + "/" + fireclient::kOpenDatasPath, QPostData,
                     [this, work](platform::HttpResponse* AResponse, const std::string& AText) {
                         CompleteOpenDatasAsyn(*work, AResponse, AText);
                     });
}

// A failed request reports to nobody. A reply that cannot be read is reported
// to the callback rather than thrown into the main thread's event loop.
void TFireConnection::CompleteOpenDatasAsyn(TAsynOpenWork& work, platform::HttpResponse* AResponse,
                                            const std::string& AText) {
    if (AText != "true" || AResponse == nullptr) {
        return;
    }
    bool loaded = false;
    std::string error;
    try {
        loaded = LoadDatasResult(work.queries, work.mergeFlags, error, DecodeReply(*AResponse));
    } catch (const std::exception& e) {
        loaded = false;
        error = e.what();
    }
    Notify(work.callback, loaded, error);
}

}  // namespace tessaro
