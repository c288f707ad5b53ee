/*
 * Picks a request's body limits from its path, trying the sign-in paths first, then the data
 * paths, then the file paths, and treating every other path as a small service. InflatedLimit and
 * BodyTooLargeText serve the code that then reads the body.
 */
#include "dataserver/BodyLimits.h"

#include "fire/FireCrypto.h"

namespace tessaro::dataserver {
namespace {

bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

BodyLimits BodyLimitsFor(const std::string& path, std::size_t maxRequestBytes,
                         bool carriesSignature) {
    // Both author paths get the sign-in bounds, and their caller is not checked before the body is
    // read.
    if (path == "/fire/author/Connect" || path == "/fire/author/DisConnect") {
        return {kSignInRawBytes, kSignInInflatedBytes, false};
    }
    // "/data/api" without any token, time or sign falls through to the small bounds below.
    if (StartsWith(path, "/fire/datahelp/") || (path == "/data/api" && carriesSignature)) {
        return {maxRequestBytes, maxRequestBytes, true};
    }
    // The file paths carry file data and name their caller by token and time.
    if (StartsWith(path, "/fire/file/")) {
        // The last two flags check the caller by token and time alone, and make InflatedLimit
        // scale the inflated bound with the raw size.
        return {maxRequestBytes, maxRequestBytes, true, true, true};
    }
    return {kSmallRawBytes, kSmallInflatedBytes, false};
}

std::size_t InflatedLimit(const BodyLimits& limits, std::size_t rawBytes) {
    return limits.inflateRatio ? InflateLimit(rawBytes, limits.inflated) : limits.inflated;
}

std::string BodyTooLargeText(std::size_t size, std::size_t limit) {
    return "请求正文过大: " + std::to_string(size) + "字节, 上限" + std::to_string(limit) + "字节";
}

}  // namespace tessaro::dataserver
