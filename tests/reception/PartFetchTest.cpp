// One part fetched from a scripted file server that misbehaves on purpose:
// answers that can never be the part, and parts cut off and continued.
#include "reception/PartFetch.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>

#include "fire/FireCrypto.h"
#include "platform/HttpClient.h"
#include "support/TempFolder.h"
#include "support/TestServer.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempFolder;

std::string ReprDigest(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    return "sha-256=:" +
           Base64Encode(std::string_view(reinterpret_cast<char*>(digest), size), false) + ":";
}

// Fills the string with a fixed pattern from the seed, so the same size and seed always give the
// same bytes. That lets the tests compare the stored part with `file`; the seed 'q' gives the
// changed file different content.
std::string Bytes(std::size_t size, char seed) {
    std::string bytes(size, '\0');
    for (std::size_t k = 0; k < size; ++k) {
        bytes[k] = static_cast<char>(seed + k * 7 + k / 251);
    }
    return bytes;
}

// Sends `length` bytes of `body` from `offset`, then stops (a cut answer
// when that is less than announced).
void SendSlice(httplib::Response& response, std::string body, std::size_t announced,
               std::size_t sent) {
    // The Content-Length is `announced`, but the provider stops at `sent`. With `sent` below
    // `announced` the client gets a short body: for example 2831155 of 3145728 bytes from
    // CutAt(0.9).
    response.set_content_provider(
        announced, "application/octet-stream",
        [body = std::move(body), sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            // Returning false ends the provider, so the answer stops short of its announced
            // length.
            if (offset >= sent) {
                return false;
            }
            // Writes at most 64 KiB per call and reports whether the sink took the bytes.
            return sink.write(body.data() + offset, std::min<std::size_t>(sent - offset, 64 << 10));
        });
}

// The file web server: one file, its validator and digest, and what the
// next answer does.
class PartFetchTest : public ::testing::Test {
  public:
    using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;

    // Records the Range and If-Range of every request, then plays the next scripted answer in
    // order. Once the script is empty it falls back to Whole, so a retry after a scripted failure
    // gets the honest file.
    void Serve(const httplib::Request& request, httplib::Response& response) {
        // Ranges are this server's own business here, not the library's.
        const_cast<httplib::Request&>(request).ranges.clear();
        std::lock_guard guard(lock);
        asked.push_back({request.get_header_value("Range"), request.get_header_value("If-Range")});
        // Copies the answer before erasing it, because the erase destroys the front element.
        Answer answer = answers.empty() ? Whole() : answers.front();
        if (!answers.empty()) {
            answers.erase(answers.begin());
        }
        answer(request, response);
    }

    // Both headers come from the current `file` and `etag`, so changing them mid-test changes what
    // the following answers announce.
    void Headers(httplib::Response& response) {
        response.set_header("ETag", etag);
        response.set_header("Repr-Digest", ReprDigest(file));
    }

    // The whole file, as an honest server sends it.
    Answer Whole() {
        return [this](const httplib::Request&, httplib::Response& response) {
            Headers(response);
            // `served` totals the body bytes of every answer, so a test can bound how much was
            // sent again.
            served += file.size();
            response.set_content(file, "application/octet-stream");
        };
    }
    // The first `share` of the file, then the connection closes.
    Answer CutAt(double share) {
        return [this, share](const httplib::Request&, httplib::Response& response) {
            Headers(response);
            // Truncates, e.g. 3145728 * 0.9 = 2831155.2 becomes 2831155 bytes.
            const auto sent = static_cast<std::size_t>(file.size() * share);
            served += sent;
            SendSlice(response, file, file.size(), sent);
        };
    }
    // The rest of the file from the asked offset, as RFC 9110 says, when the
    // validator still holds; else the whole file.
    Answer Ranged() {
        return [this](const httplib::Request& request, httplib::Response& response) {
            const std::string range = request.get_header_value("Range");
            // A Range without the "bytes=" prefix, or an If-Range other than the current ETag,
            // gets the whole current file with status 200, as after a change on the server.
            if (range.rfind("bytes=", 0) != 0 || request.get_header_value("If-Range") != etag) {
                Whole()(request, response);
                return;
            }
            // std::stoul stops at the '-', so "bytes=2831155-" gives 2831155. Any end of the range
            // is ignored, and the answer always runs to the end of the file.
            const std::size_t from = std::stoul(range.substr(6));
            Headers(response);
            response.status = 206;
            // For example "bytes 2831155-3145727/3145728".
            response.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                     std::to_string(file.size() - 1) + "/" +
                                                     std::to_string(file.size()));
            served += file.size() - from;
            response.set_content(file.substr(from), "application/octet-stream");
        };
    }

    // In these tests a success returns nullopt and a refusing status returns TPartRefused; other
    // failures throw.
    std::optional<TPartRefused> Fetch() {
        return FetchPart(files.BaseUrl() + "/part.1", PartPath(), root.Path(), setup);
    }
    std::string PartPath() { return root / "part.1"; }
    // The `.download` and `.resume` files sit beside the part. The tests expect neither after a
    // success or after an answer that cannot be continued.
    bool Leftovers() {
        return fs::exists(PartPath() + ".download") || fs::exists(PartPath() + ".resume");
    }
    std::vector<std::pair<std::string, std::string>> Asked() {
        std::lock_guard guard(lock);
        return asked;
    }
    // Replaces the whole script; each request uses up one answer.
    void Answers(std::vector<Answer> next) {
        std::lock_guard guard(lock);
        answers = std::move(next);
    }

    TempFolder root{"partfetch"};
    std::mutex lock;
    // 3 << 20 is 3145728 bytes (3 MiB).
    std::string file = Bytes(3 << 20, 'a');
    std::string etag = "\"v1\"";
    std::vector<Answer> answers;
    std::vector<std::pair<std::string, std::string>> asked;  // Range, If-Range
    // Atomic because the answers add to it and the test body reads it.
    std::atomic<std::size_t> served{0};
    TPartFetchSetup setup;
    // Declared last, so it is built after and destroyed before the members its handler uses.
    testing::ScriptedServer files{
        [this](const httplib::Request& request, httplib::Response& response) {
            Serve(request, response);
        }};
};

struct NeverThePart {
    const char* what;
    std::function<void(PartFetchTest&, const httplib::Request&, httplib::Response&)> answer;
};

TEST_F(PartFetchTest, AnswersThatCanNeverBeThePartLeaveNothingAndTheNextAttemptLandsIt) {
    // 1 << 20 is 1 MiB, a third of the file. With this bound set, the endless body without a
    // length is expected to throw rather than run on.
    setup.Bounds.maxUnannouncedBytes = 1 << 20;
    const std::vector<NeverThePart> cases = {
        {"a length announced short, with the digest of the whole file",
         [](PartFetchTest& t, const httplib::Request&, httplib::Response& response) {
             t.Headers(response);
             // The sent half matches its own length, so the transfer completes; only the
             // whole-file digest disagrees with it.
             response.set_content(t.file.substr(0, t.file.size() / 2), "application/octet-stream");
         }},
        {"an encoding never asked for",
         [](PartFetchTest& t, const httplib::Request&, httplib::Response& response) {
             t.Headers(response);
             response.set_header("Content-Encoding", "gzip");
             response.set_content(ZCompress(t.file), "application/octet-stream");
         }},
        {"a byte changed on the way",
         [](PartFetchTest& t, const httplib::Request&, httplib::Response& response) {
             t.Headers(response);
             std::string bytes = t.file;
             // Flips one bit at offset 1048576 (3145728 / 3), keeping the length but breaking the
             // digest.
             bytes[bytes.size() / 3] ^= 0x20;
             response.set_content(bytes, "application/octet-stream");
         }},
        {"an endless body without a length",
         [](PartFetchTest&, const httplib::Request&, httplib::Response& response) {
             // Sends no ETag, no digest and no length, and every call writes another 64 KiB, so
             // the body never ends on its own.
             response.set_chunked_content_provider(
                 "application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
                     const std::string block(64 << 10, 'x');
                     return sink.write(block.data(), block.size());
                 });
         }},
    };
    for (const NeverThePart& c : cases) {
        SCOPED_TRACE(c.what);
        // The script holds one bad answer, so the second Fetch falls back to Whole. The reference
        // to `c` stays valid for the whole iteration.
        Answers({[this, &c](const httplib::Request& request, httplib::Response& response) {
            c.answer(*this, request, response);
        }});
        EXPECT_THROW(Fetch(), TPartError);
        EXPECT_FALSE(fs::exists(PartPath()));
        EXPECT_FALSE(Leftovers());
        EXPECT_EQ(Fetch(), std::nullopt);
        EXPECT_EQ(ReadFile(PartPath()), file);
        // An empty Range on the last request shows the retry started from zero.
        EXPECT_EQ(Asked().back().first, "") << "nothing of the bad answer was continued";
        // Removes the part so the next case starts without one.
        fs::remove(PartPath());
    }
}

TEST_F(PartFetchTest, ACutPartContinuesWhereItStoppedAndArrivesWhole) {
    Answers({CutAt(0.9), Ranged()});
    // The cut answer throws and leaves nothing at the final path. The second Fetch must still ask
    // for a continuation from where the data stopped.
    EXPECT_THROW(Fetch(), platform::HttpError);
    EXPECT_FALSE(fs::exists(PartPath()));
    EXPECT_EQ(Fetch(), std::nullopt);
    EXPECT_EQ(ReadFile(PartPath()), file);
    EXPECT_FALSE(Leftovers());
    const auto requests = Asked();
    ASSERT_EQ(requests.size(), 2U);
    // 3145728 * 9 / 10 = 2831155, exactly the bytes CutAt(0.9) sent.
    EXPECT_EQ(requests[1].first, "bytes=" + std::to_string(file.size() * 9 / 10) + "-");
    EXPECT_EQ(requests[1].second, etag);
    // 2831155 + 314573 = 3145728 bytes served, under the 3460300 allowed, so nothing was fetched
    // twice.
    EXPECT_LE(served, file.size() * 11 / 10);
}

TEST_F(PartFetchTest, AChangedFileOrAnAnswerThatDoesNotContinueStartsThePartAgain) {
    const std::string first = file;
    // CutAt(0.5) sends 1572864 bytes under "v1". By the next request the ETag is "v2", so Ranged
    // sees a mismatched If-Range and sends the whole new file.
    Answers({CutAt(0.5), Ranged()});
    EXPECT_THROW(Fetch(), platform::HttpError);
    {
        SCOPED_TRACE("the file changed: the server ignores the range and sends the new file");
        // Takes the lock because Serve reads `file` and `etag` through the answers while holding
        // it.
        std::lock_guard guard(lock);
        file = Bytes(2 << 20, 'q');
        etag = "\"v2\"";
    }
    EXPECT_EQ(Fetch(), std::nullopt);
    EXPECT_EQ(ReadFile(PartPath()), file);

    SCOPED_TRACE("a range answer starting elsewhere than asked");
    fs::remove(PartPath());
    // CutAt(0.5) now sends 1048576 of the 2 MiB file. The 206 then claims to start at 0 instead of
    // the asked offset, which the test expects to fail with TPartError and no leftovers.
    Answers({CutAt(0.5), [this](const httplib::Request&, httplib::Response& response) {
                 Headers(response);
                 response.status = 206;
                 response.set_header("Content-Range", "bytes 0-99/" + std::to_string(file.size()));
                 response.set_content(file.substr(0, 100), "application/octet-stream");
             }});
    EXPECT_THROW(Fetch(), platform::HttpError);
    EXPECT_THROW(Fetch(), TPartError);
    EXPECT_FALSE(Leftovers());
    EXPECT_EQ(Fetch(), std::nullopt);
    EXPECT_EQ(ReadFile(PartPath()), file);
    EXPECT_NE(ReadFile(PartPath()), first);
}

TEST_F(PartFetchTest, WithoutAValidatorACutPartCannotBeContinued) {
    // This answer never calls Headers, so no ETag is sent, and the test expects no resume state to
    // be kept.
    etag.clear();
    Answers({[this](const httplib::Request&, httplib::Response& response) {
        SendSlice(response, file, file.size(), file.size() / 2);
    }});
    EXPECT_THROW(Fetch(), platform::HttpError);
    EXPECT_FALSE(Leftovers());
}

TEST_F(PartFetchTest, ARefusingAnswerIsNotThePart) {
    // A 404 with an empty body comes back as a TPartRefused value, not an exception, and nothing
    // is stored.
    Answers({[](const httplib::Request&, httplib::Response& response) { response.status = 404; }});
    const std::optional<TPartRefused> refused = Fetch();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 404);
    EXPECT_FALSE(fs::exists(PartPath()));
    EXPECT_FALSE(Leftovers());
}

}  // namespace
}  // namespace tessaro
