// Memory of the signatures a server has accepted, so that a captured request
// cannot be sent again. Each accepted one is kept until its signed time falls
// out of the tolerance window, after which the time check refuses it anyway.
//
// A client signs with its clock to the second and nothing unique to the
// call, so identical requests one client sends within a second (two threads
// posting the same status query, a loop fetching numbers with an empty body)
// carry the same signature and cannot be told from a replay. Such twins reach
// the server together: a repeat within `twinSeconds` of the first use is
// accepted (up to a number of uses the caller may bound); any later repeat is
// a replay and refused.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <unordered_map>

#include "platform/Mutex.h"

namespace tessaro::dataserver {

struct ReplayPolicy {
    long long toleranceSeconds = 300;             // how long a signed time stays acceptable
    long long twinSeconds = 10;                   // repeats this soon after the first use are twins
    std::size_t capacity = std::size_t{1} << 18;  // signatures remembered at most
};

enum class ReplayVerdict { First, Twin, Replay };

class ReplayGuard {
  public:
    explicit ReplayGuard(ReplayPolicy policy) : FPolicy(policy) {}

    static constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);

    // Records a use of `key` (a signature) signed at `signedAt` and seen at
    // `now` (both in seconds of one clock); a twin is accepted while the key
    // has been used fewer than `maxUses` times.
    ReplayVerdict Use(const std::string& key, long long signedAt, long long now,
                      std::size_t maxUses = kUnlimited) EXCLUDES(FLock);
    std::size_t Size() const EXCLUDES(FLock);

  private:
    struct Seen {
        long long firstSeen = 0;
        std::size_t uses = 1;
    };

    void Forget(long long now) REQUIRES(FLock);
    void Remember(const std::string& key, long long signedAt, long long now) REQUIRES(FLock);

    ReplayPolicy FPolicy;
    mutable platform::TMutex FLock;
    std::unordered_map<std::string, Seen> FSeen GUARDED_BY(FLock);
    std::multimap<long long, std::string> FByExpiry GUARDED_BY(FLock);
};

}  // namespace tessaro::dataserver
