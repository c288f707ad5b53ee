// Many clients asking for a large file the server has never digested: each
// gets the same, correct digest, and the file is digested and its record
// written once, not once per client.
#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/DurableFile.h"
#include "platform/HttpClient.h"
#include "support/Sha256.h"
#include "support/TempFolder.h"
#include "support/TestServer.h"

namespace tessaro::dataserver {
namespace {

using tessaro::testing::ReprDigestOf;
using tessaro::testing::TempFolder;
using tessaro::testing::TestDataServer;
using tessaro::testing::WriteFile;

// Counts the durable renames onto a digest record and makes them as usual.
class RecordWrites final : public platform::DurableSyscalls {
  public:
    explicit RecordWrites(std::string recordName) : FRecordName(std::move(recordName)) {}

    int Rename(const std::string& from, const std::string& to) override {
        if (to.size() >= FRecordName.size() &&
            to.compare(to.size() - FRecordName.size(), FRecordName.size(), FRecordName) == 0) {
            std::lock_guard guard(FLock);
            ++FRenames;
        }
        return DurableSyscalls::Rename(from, to);
    }

    int Renames() {
        std::lock_guard guard(FLock);
        return FRenames;
    }

  private:
    const std::string FRecordName;
    std::mutex FLock;
    int FRenames = 0;
};

TEST(FileDigestConcurrency, ClientsAskingAtOnceShareOneDigestOfTheFile) {
    TempFolder temp("tessaro-digest-concurrency");
    // Large enough that reading it takes a while: the clients' requests
    // arrive while the first one is still digesting.
    std::string file(48 << 20, '\0');
    for (std::size_t i = 0; i < file.size(); i += 4096) {
        file[i] = static_cast<char>(i / 4096);
    }
    WriteFile(temp / "files/big.bin", file);
    dataserver::ServerSettings settings;
    settings.filesFolder = temp / "files";
    TestDataServer server(settings);
    RecordWrites writes(".big.bin.repr-digest");
    const platform::ScopedDurableSyscalls recording(writes);

    constexpr int kClients = 16;
    std::latch start(kClients);
    std::vector<std::string> digests(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            platform::HttpRequest request;
            request.method = "HEAD";
            request.url = server.BaseUrl() + "/files/big.bin";
            start.arrive_and_wait();
            digests[i] = platform::HttpSend(request).Header("Repr-Digest");
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    const std::string expected = ReprDigestOf(file);
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(digests[i], expected) << "client " << i;
    }
    EXPECT_EQ(writes.Renames(), 1);
}

}  // namespace
}  // namespace tessaro::dataserver
