// An HTTP/1.1 relay between the program and the reference data server that
// breaks chosen replies on purpose: a reset or a clean close in the middle of
// the body, a 500 instead of the reply, a stall before the rest of the body.
// Rules pick requests by the start of their target and by occurrence; every
// other request is relayed unchanged. Each request goes upstream on a fresh
// connection and its reply is read whole before it is passed on (bodies of
// the test's orders are small), so a fault can cut it at any byte.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tessaro::e2e {

enum class Fault {
    Reset,            // half the body, then a TCP reset
    Truncate,         // half the body, then a clean close before Content-Length
    ServerError,      // 500 with an empty body, the request never goes upstream
    StallThenClose,   // half the body, `stall` of silence, then a close
    StallThenFinish,  // half the body, `stall` of silence, then the rest
    CallFirst,        // runs `before`, then relays the request as usual
};

struct FaultRule {
    std::string targetPrefix;  // matched against the request target (path and query)
    int occurrence = 1;        // the n-th request whose target starts so, from 1
    Fault fault = Fault::Reset;
    std::chrono::milliseconds stall{0};
    std::function<void()> before;  // for CallFirst; runs on the relay's thread
};

// A rule breaking the reply of the `occurrence`-th request to `targetPrefix`.
inline FaultRule BreakReply(std::string targetPrefix, int occurrence, Fault fault,
                            std::chrono::milliseconds stall = {}) {
    return FaultRule{std::move(targetPrefix), occurrence, fault, stall, {}};
}
// A rule running `before` ahead of relaying that request.
inline FaultRule CallBefore(std::string targetPrefix, int occurrence,
                            std::function<void()> before) {
    return FaultRule{std::move(targetPrefix), occurrence, Fault::CallFirst, {}, std::move(before)};
}

class FaultProxy {
  public:
    explicit FaultProxy(int upstreamPort);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    int Port() const { return FPort; }

    // Returns the rule's number for TimesFired and WaitUntilFired.
    int AddRule(FaultRule rule);
    int TimesFired(int rule) const;
    bool WaitUntilFired(int rule, std::chrono::milliseconds patience) const;

    // Reply bodies to targets starting with `prefix` are kept (the cloud-disk
    // token, which the test then looks for in every output).
    void RecordRepliesTo(const std::string& prefix);
    std::vector<std::string> RecordedReplies() const;

  private:
    struct Armed {
        FaultRule rule;
        int seen = 0;
        int fired = 0;
    };
    struct Reply;

    void AcceptLoop();
    void Serve(int client);
    bool ServeOne(int client, std::string& pending);
    std::optional<FaultRule> Match(const std::string& target);
    bool Relay(const std::string& head, const std::string& body, bool isHead, Reply& reply);
    bool SendFaulty(int client, const std::string& head, const std::string& body,
                    const FaultRule& rule);
    bool SleepUnlessClientLeaves(int client, std::chrono::milliseconds how_long);
    void Record(const std::string& target, const std::string& body);

    int FListener = -1;
    int FPort = 0;
    const int FUpstreamPort;
    std::atomic<bool> FStopping{false};
    mutable std::mutex FLock;
    mutable std::condition_variable FChanged;
    std::vector<Armed> FRules;
    std::vector<std::string> FRecordPrefixes;
    std::vector<std::string> FRecorded;
    std::set<int> FClients;
    std::vector<std::thread> FThreads;
    std::thread FAcceptor;
};

}  // namespace tessaro::e2e
