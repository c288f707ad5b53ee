// The HTTP client of the platform layer: blocking, safe to call from many
// threads at once. Each request runs on an easy handle of its own, set up
// afresh; finished handles are kept idle with their live connections, so that
// the next request to the same server reuses the connection (and its TLS
// session) instead of opening a new one. DNS answers and TLS sessions are
// shared between all handles.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaro::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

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

// No response: connection refused, time-out, TLS failure, oversized reply.
// The message never holds the request's query string.
class HttpError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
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

}  // namespace tessaro::platform
