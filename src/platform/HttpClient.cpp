#include "platform/HttpClient.h"

#include <curl/curl.h>

#include <strings.h>
#include <cctype>
#include <memory>
#include <mutex>

namespace tessaro::platform {
namespace {

void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    HttpResponse response;
    std::size_t limit = 0;
    bool overflow = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (transfer->response.body.size() + bytes > transfer->limit) {
        transfer->overflow = true;
        return 0;
    }
    transfer->response.body.append(data, bytes);
    return bytes;
}

std::string Trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return std::string(s.substr(b, e - b));
}

// Keeps the status line and headers of the last response only (a redirect or
// an interim 1xx response starts a new set).
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    if (line.rfind("HTTP/", 0) == 0) {
        transfer->response.headers.clear();
        const auto firstSpace = line.find(' ');
        const auto secondSpace = line.find(' ', firstSpace + 1);
        transfer->response.reason =
            secondSpace == std::string_view::npos ? "" : Trim(line.substr(secondSpace + 1));
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        transfer->response.headers.emplace_back(Trim(line.substr(0, colon)),
                                                Trim(line.substr(colon + 1)));
    }
    return bytes;
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

void ApplyProxy(CURL* curl, const HttpRequest& request) {
    if (!request.hasProxy) {
        // Proxy settings come from the component only, never from the environment.
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        return;
    }
    const HttpProxy& proxy = request.proxy;
    if (!proxy.url.empty()) {
        curl_easy_setopt(curl, CURLOPT_PROXY, proxy.url.c_str());
        return;
    }
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.host.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(proxy.port));
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
            return value;
        }
    }
    return {};
}

std::string EncodeUrlForTransport(std::string_view url) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size());
    for (const char ch : url) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unsafe = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' ||
                            c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' || c == '}';
        if (unsafe) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += ch;
        }
    }
    return out;
}

HttpResponse HttpSend(const HttpRequest& request) {
    InitCurlOnce();
    CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        throw HttpError("could not create an HTTP client");
    }
    CURL* h = curl.get();
    Transfer transfer;
    transfer.limit = request.maxResponseBytes;
    char errorText[CURL_ERROR_SIZE] = {};

    const std::string url = EncodeUrlForTransport(request.url);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, request.connectTimeoutMs);
    // A reply that stalls (less than one byte per second) for the response
    // time-out ends the request.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, (request.responseTimeoutMs + 999) / 1000);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (request.allowCookies) {
        curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    }
    ApplyProxy(h, request);

    curl_slist* rawHeaders = nullptr;
    for (const auto& [name, value] : request.headers) {
        rawHeaders = curl_slist_append(rawHeaders, (name + ": " + value).c_str());
    }
    // No "Expect: 100-continue" round trip before larger bodies.
    rawHeaders = curl_slist_append(rawHeaders, "Expect:");
    CurlList headerList(rawHeaders, &curl_slist_free_all);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, rawHeaders);

    if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const CURLcode rc = curl_easy_perform(h);
    if (transfer.overflow) {
        throw HttpError("the reply is larger than " + std::to_string(request.maxResponseBytes) +
                        " bytes");
    }
    if (rc != CURLE_OK) {
        throw HttpError(errorText[0] != '\0' ? errorText : curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
}

}  // namespace tessaro::platform
