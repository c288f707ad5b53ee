/*
 * Keeps every started thread until it is joined, and each thread sets its own shared flag when its
 * work returns. Start and JoinAll take members out under FLock but join them only after releasing
 * it, so no thread is waited on while the lock is held.
 */
#include "platform/ThreadGroup.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace tessaro::platform {

TThreadGroup::~TThreadGroup() {
    JoinAll();
}

void TThreadGroup::Start(std::function<void()> work) {
    JoinEnded();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    TMutexLock guard(FLock);
    // Room first: a started thread must never be dropped unjoined.
    FMembers.reserve(FMembers.size() + 1);
    std::thread thread([ended, work = std::move(work)] {
        work();
        *ended = true;
    });
    FMembers.push_back({std::move(thread), std::move(ended)});
}

void TThreadGroup::JoinEnded() {
    std::vector<TMember> ended;
    {
        TMutexLock guard(FLock);
        // Running members stay at the front in their order, and the ended ones are moved out and
        // joined below.
        const auto running = std::stable_partition(FMembers.begin(), FMembers.end(),
                                                   [](const TMember& m) { return !*m.ended; });
        std::move(running, FMembers.end(), std::back_inserter(ended));
        FMembers.erase(running, FMembers.end());
    }
    for (TMember& member : ended) {
        member.thread.join();
    }
}

void TThreadGroup::JoinAll() {
    std::vector<TMember> members;
    {
        TMutexLock guard(FLock);
        members.swap(FMembers);
    }
    for (TMember& member : members) {
        // A thread joining itself would never return, so the calling thread is detached instead.
        if (member.thread.get_id() == std::this_thread::get_id()) {
            member.thread.detach();
        } else {
            member.thread.join();
        }
    }
}

}  // namespace tessaro::platform
