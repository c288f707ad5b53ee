#include "reception/PartFetch.h"

#include <charconv>
#include <memory>
#include <optional>

#include "platform/AsciiText.h"
#include "platform/HttpClient.h"
#include "reception/ContentDigest.h"

namespace tessaro {
namespace {

using platform::HeaderValue;
using platform::HttpHeaders;

// A validator longer than this is not kept: no file server needs one.
constexpr std::size_t kMaxValidatorBytes = 1024;

// What If-Range can carry (RFC 9110): a strong entity tag, else the date.
std::string ValidatorOf(const HttpHeaders& headers) {
    std::string validator = HeaderValue(headers, "ETag");
    if (validator.empty() || validator.rfind("W/", 0) == 0) {
        validator = HeaderValue(headers, "Last-Modified");
    }
    return validator.size() <= kMaxValidatorBytes ? validator : std::string();
}

bool ParseNumber(std::string_view text, std::uint64_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "bytes first-last/total" of a 206 answer.
struct TContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t total = 0;
};

std::optional<TContentRange> ParseContentRange(std::string_view text) {
    constexpr std::string_view kUnit = "bytes ";
    const std::size_t dash = text.find('-');
    const std::size_t slash = text.find('/');
    TContentRange range;
    if (text.substr(0, kUnit.size()) != kUnit || dash == std::string_view::npos ||
        slash == std::string_view::npos || slash < dash ||
        !ParseNumber(text.substr(kUnit.size(), dash - kUnit.size()), range.first) ||
        !ParseNumber(text.substr(dash + 1, slash - dash - 1), range.last) ||
        !ParseNumber(text.substr(slash + 1), range.total) || range.last < range.first ||
        range.last >= range.total) {
        return std::nullopt;
    }
    return range;
}

// One attempt at one part.
class TPartFetch {
  public:
    TPartFetch(const std::string& partPath, const std::string& folder, const TPartFetchSetup& setup)
        : FSetup(setup), FWriter(partPath, folder, setup.Bounds), FOffset(FWriter.Resumable()) {}

    std::optional<TPartRefused> Run(const std::string& url) {
        platform::HttpResponse response;
        try {
            response = platform::HttpSend(Request(url));
        } catch (const platform::HttpAborted&) {
            if (FRefused == 0) {
                throw TPartError(FWriter.Failure().empty() ? "the transfer was aborted"
                                                           : FWriter.Failure());
            }
            response.status = FRefused;
        }
        if (!FBegun && !Begin(response.status, response.headers, ContentLength(response)) &&
            FRefused == 0) {
            throw TPartError(FWriter.Failure());
        }
        if (FRefused != 0) {
            return TPartRefused{FRefused};
        }
        Finish();
        return std::nullopt;
    }

  private:
    platform::HttpRequest Request(const std::string& url) {
        platform::HttpRequest request;
        request.method = "GET";
        request.url = url;
        request.connectTimeoutMs = FSetup.ConnectTimeoutMs;
        request.responseTimeoutMs = FSetup.ResponseTimeoutMs;
        request.abortWhen =
            FSetup.Stopping;  // the program's end does not wait for a stalled server
        if (FOffset > 0) {
            request.headers = {{"Range", "bytes=" + std::to_string(FOffset) + "-"},
                               {"If-Range", FWriter.Saved().validator}};
        }
        if (const std::uint64_t limit =
                FSetup.SpeedLimit ? FSetup.SpeedLimit->BytesPerSecond() : 0) {
            // A quarter second's worth per piece: the limited transfer pauses
            // briefly and often, never long enough for the server to give up.
            request.bodyPieceBytes = static_cast<std::size_t>(limit / 4);
        }
        request.onBody = [this](const platform::HttpBodyPiece& piece) { return Take(piece); };
        return request;
    }

    static std::int64_t ContentLength(const platform::HttpResponse& response) {
        std::uint64_t length = 0;
        return ParseNumber(response.Header("Content-Length"), length)
                   ? static_cast<std::int64_t>(length)
                   : -1;
    }

    bool Take(const platform::HttpBodyPiece& piece) {
        if (!FBegun && !Begin(piece.status, *piece.headers, piece.contentLength)) {
            return false;  // an error page is not read: its status decides
        }
        if (FSetup.SpeedLimit != nullptr &&
            !FSetup.SpeedLimit->Take(piece.bytes.size(), FSetup.Stopping)) {
            return false;
        }
        if (FSetup.Received) {
            FSetup.Received(piece.bytes.size());
        }
        if (FDigest) {
            FDigest->Add(piece.bytes);
        }
        if (!FWriter.Write(piece.bytes)) {
            FWriter.Discard();  // past its bound or the disk's room: nothing is kept
            return false;
        }
        return true;
    }

    // Decides from the answer's head whether its body is (the rest of) the
    // part and where it goes. False when it is not.
    bool Begin(int status, const HttpHeaders& headers, std::int64_t length) {
        FBegun = true;
        if (status == 416 && FOffset > 0) {
            Reject("the bytes kept of the part are longer than the file now");
        }
        if (status != 200 && status != 206) {
            FRefused = status;
            return false;
        }
        const std::string encoding = HeaderValue(headers, "Content-Encoding");
        if (!encoding.empty() && !platform::EqualIgnoringAsciiCase(encoding, "identity")) {
            Reject("the part came with Content-Encoding " + encoding.substr(0, 40));
        }
        TResumeState state{ValidatorOf(headers), HeaderValue(headers, "Repr-Digest"), 0};
        std::uint64_t start = 0;
        FTotal = length;
        if (status == 206) {
            ContinueSaved(headers, state, length);
            start = FOffset;
        }
        if (const std::optional<TExpectedDigest> expected = ParseReprDigest(state.digest)) {
            FExpected = expected->bytes;
            FDigest = std::make_unique<TRunningDigest>(expected->algorithm);
            if (start > 0 && !FDigest->AddFile(FWriter.PartialPath(), start)) {
                Reject("the bytes kept of the part cannot be read");
            }
        }
        if (!FWriter.Start(start, std::move(state), length)) {
            FWriter.Discard();
            return false;
        }
        if (FSetup.Started) {
            FSetup.Started(FTotal > 0 ? static_cast<std::uint64_t>(FTotal) : 0, start);
        }
        return true;
    }

    // A 206 answer continues the kept bytes only when it starts right after
    // them, runs to the end of the file, and comes from the same file (what
    // it does not say again is taken from the first answer).
    void ContinueSaved(const HttpHeaders& headers, TResumeState& state, std::int64_t length) {
        const std::optional<TContentRange> range =
            ParseContentRange(HeaderValue(headers, "Content-Range"));
        if (FOffset == 0 || !range || range->first != FOffset || range->last + 1 != range->total ||
            (length >= 0 && static_cast<std::uint64_t>(length) != range->total - range->first)) {
            Reject("the server answered a range that does not continue the part");
        }
        const TResumeState& saved = FWriter.Saved();
        if ((!state.validator.empty() && state.validator != saved.validator) ||
            (!state.digest.empty() && state.digest != saved.digest)) {
            Reject("the file changed on the server since the part was cut");
        }
        state = saved;
        FTotal = static_cast<std::int64_t>(range->total);
    }

    // The answer can never make this part whole: nothing of it is kept.
    [[noreturn]] void Reject(const std::string& why) {
        FWriter.Discard();
        throw TPartError(why);
    }

    void Finish() {
        if (FDigest && FWriter.Failure().empty() && FDigest->Finish() != FExpected) {
            FWriter.Discard();
            throw TPartError("the part does not match the digest its server sent");
        }
        try {
            FWriter.Complete(FTotal);
        } catch (const std::exception& error) {
            throw TPartError(error.what());
        }
    }

    const TPartFetchSetup& FSetup;
    TPartWriter FWriter;
    const std::uint64_t FOffset;
    bool FBegun = false;
    int FRefused = 0;
    std::int64_t FTotal = -1;
    std::unique_ptr<TRunningDigest> FDigest;
    std::string FExpected;
};

}  // namespace

std::optional<TPartRefused> FetchPart(const std::string& url, const std::string& partPath,
                                      const std::string& folder, const TPartFetchSetup& setup) {
    TPartFetch fetch(partPath, folder, setup);
    return fetch.Run(url);
}

}  // namespace tessaro
