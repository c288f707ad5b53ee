// The HTTP client of the platform layer: blocking, safe to call from many
// threads at once. Each request runs on an easy handle of its own, set up
// afresh; finished handles are kept idle with their live connections, so that
// the next request to the same server reuses the connection (and its TLS
// session) instead of opening a new one. DNS answers and TLS sessions are
// shared between all handles.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaro::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A piece of a response body handed to a streaming request's sink.
struct HttpBodyPiece {
    std::string_view bytes;
    int status = 0;                        // of the response the piece belongs to
    std::int64_t contentLength = -1;       // -1 when the response does not say
    const HttpHeaders* headers = nullptr;  // of the response the piece belongs to
};

// Proxy settings as resolved by the caller. With `url` set, scheme, host,
// port, user and password come from it; otherwise `host` and `port` are used
// with `user` and `password`.
struct HttpProxy {
    std::string url;
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
};

// One field of a multipart form (RFC 7578): a text value, or a file whose
// contents are read from `filePath` (sent under its own file name, with a
// content type guessed from its extension).
struct HttpFormPart {
    std::string name;
    std::string value;
    std::string filePath;
};

struct HttpRequest {
    std::string method = "POST";  // "GET", "POST" or "HEAD"
    std::string url;
    HttpHeaders headers;
    std::string body;
    long connectTimeoutMs = 10000;
    // Longest wait for the next byte of the response; the transfer as a whole
    // may take longer as long as data keeps arriving.
    long responseTimeoutMs = 180000;
    bool hasProxy = false;
    HttpProxy proxy;
    // Cookies live for this one request only.
    bool allowCookies = false;
    // PEM file of the certificate authorities to trust for HTTPS instead of
    // the system's trust store; empty: the system's store. Verification of
    // the peer and its host name stays on either way.
    std::string caFile;
    // Responses larger than this fail instead of filling memory.
    std::size_t maxResponseBytes = std::size_t{1} << 30;
    // When set, the body goes to this sink piece by piece instead of into
    // HttpResponse::body, so a large download never sits in memory
    // (maxResponseBytes does not apply). Returning false aborts the transfer
    // with HttpAborted.
    std::function<bool(const HttpBodyPiece&)> onBody;
    // The largest piece handed to onBody (1 KiB to 512 KiB; 0: 512 KiB). A
    // sink that paces the transfer asks for small pieces, so that the peer
    // sees a steady trickle rather than long silences.
    std::size_t bodyPieceBytes = 0;
    // When set, the transfer ends with HttpAborted within about a second of
    // the flag turning true, even while the peer sends nothing.
    const std::atomic<bool>* abortWhen = nullptr;
    // When not empty, a POST sends these as a multipart form instead of `body`.
    std::vector<HttpFormPart> formParts;
};

struct HttpResponse {
    int status = 0;
    std::string reason;
    HttpHeaders headers;
    std::string body;

    // Value of the first header of this name (names compare without case);
    // empty when absent.
    std::string Header(std::string_view name) const;
};

// Value of the first header of this name (names compare without case);
// empty when absent.
std::string HeaderValue(const HttpHeaders& headers, std::string_view name);

// No response: connection refused, time-out, TLS failure, oversized reply.
// The message never holds the request's query string.
class HttpError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The body sink asked to stop.
class HttpAborted : public HttpError {
  public:
    HttpAborted() : HttpError("the transfer was aborted") {}
};

// Sends the request and returns the final response of any status. HTTPS
// verifies the peer's certificate and host name. A kept connection that the
// server has closed meanwhile is replaced by a new one without failing the
// request.
HttpResponse HttpSend(const HttpRequest& request);

// Percent-encodes the bytes that may not stand in a URL (space, controls,
// non-ASCII, and a few unsafe characters) and leaves reserved characters and
// existing escapes as they are, as a browser does with a typed address.
std::string EncodeUrlForTransport(std::string_view url);

// Percent-encodes every byte but the unreserved ones (RFC 3986), for a name
// or value of an HTML form body.
std::string EncodeFormField(std::string_view text);

}  // namespace tessaro::platform
