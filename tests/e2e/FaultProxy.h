// An HTTP/1.1 relay between the program and the reference data server that
// breaks chosen replies on purpose: a reset, a clean close or a stall at a
// chosen point of the body, a 500 instead of the reply, a length announced
// shorter than the body, a compressed body, a body without end, a damaged
// byte. Rules pick requests by the start of their target and by occurrence;
// every other request is relayed unchanged. Each request goes upstream on a
// fresh connection and a reply of announced length is passed on as it
// arrives (a part may be large), so a fault can cut it at any byte; the
// relay counts the body bytes it passed on for each target.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tessaro::e2e {

// Where a fault strikes is `percent` of the reply's body.
enum class Fault {
    Reset,            // the body up to `percent`, then a TCP reset
    Truncate,         // the body up to `percent`, then a clean close before its end
    ServerError,      // 500 with an empty body, the request never goes upstream
    StallThenClose,   // the body up to `percent`, `stall` of silence, then a close
    StallThenFinish,  // the body up to `percent`, `stall` of silence, then the rest
    CallFirst,        // runs `before`, then relays the request as usual
    ShortLength,      // only the body up to `percent`, announced as the whole
                      // (the upstream's Repr-Digest, of the whole file, kept)
    Gzip,             // the body gzip-compressed, with Content-Encoding: gzip and
                      // the Repr-Digest of the compressed bytes, which it matches
    Endless,          // a body without length nor end (until the client leaves)
                      // instead of the upstream's, without its Repr-Digest
    FlipByte,         // the byte at `percent` of the body inverted
    CallMidway,       // the body up to `percent`, then runs `before`, then the rest
};

struct FaultRule {
    std::string targetPrefix;  // matched against the request target (path and query)
    int occurrence = 1;        // the n-th request whose target starts so, from 1
    Fault fault = Fault::Reset;
    std::chrono::milliseconds stall{0};
    std::function<void()> before{};  // for CallFirst and CallMidway; on the relay's thread
    int percent = kMiddle;

    static constexpr int kMiddle = 50;
};

// A rule breaking the reply of the `occurrence`-th request to `targetPrefix`
// in the middle of its body.
inline FaultRule BreakReply(std::string targetPrefix, int occurrence, Fault fault,
                            std::chrono::milliseconds stall = {}) {
    return FaultRule{std::move(targetPrefix), occurrence, fault, stall, {}, FaultRule::kMiddle};
}
// A rule running `before` ahead of relaying that request.
inline FaultRule CallBefore(std::string targetPrefix, int occurrence,
                            std::function<void()> before) {
    return FaultRule{std::move(targetPrefix), occurrence,        Fault::CallFirst, {},
                     std::move(before),       FaultRule::kMiddle};
}

// A rule running `before` in the middle of that request's reply: the
// server is sending the reply from what it had when asked.
inline FaultRule CallMidway(std::string targetPrefix, int occurrence,
                            std::function<void()> before) {
    return FaultRule{std::move(targetPrefix), occurrence,        Fault::CallMidway, {},
                     std::move(before),       FaultRule::kMiddle};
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

    // Body bytes passed on to the client for targets starting with `prefix`,
    // every reply counted, faulty or not.
    std::uint64_t BodyBytesRelayed(const std::string& prefix) const;

  private:
    struct Armed {
        FaultRule rule;
        int seen = 0;
        int fired = 0;
    };
    class Exchange;

    void AcceptLoop();
    void Serve(int client);
    bool ServeOne(int client, std::string& pending);
    std::optional<FaultRule> Match(const std::string& target);
    bool Answer(Exchange& exchange, const std::optional<FaultRule>& rule);
    bool AnswerCut(Exchange& exchange, const FaultRule& rule);
    bool AnswerEndless(Exchange& exchange);
    bool AnswerGzip(Exchange& exchange);
    bool SleepUnlessClientLeaves(int client, std::chrono::milliseconds how_long);
    void Count(const std::string& target, std::size_t bytes);
    bool Recorded(const std::string& target) const;
    void Record(std::string body);

    int FListener = -1;
    int FPort = 0;
    const int FUpstreamPort;
    std::atomic<bool> FStopping{false};
    mutable std::mutex FLock;
    mutable std::condition_variable FChanged;
    std::vector<Armed> FRules;
    std::vector<std::string> FRecordPrefixes;
    std::vector<std::string> FRecorded;
    std::map<std::string, std::uint64_t> FRelayed;  // body bytes by target
    std::set<int> FClients;
    std::vector<std::thread> FThreads;
    std::thread FAcceptor;
};

}  // namespace tessaro::e2e
