// The body of a sign-in ("fire/author/Connect"), signed as the client signs it.
#pragma once

#include <string>

#include "fire/FireCrypto.h"
#include "fire/FireJson.h"
#include "fire/FireStreamString.h"

namespace tessaro::dataserver::testing {

inline std::string SignInBody(const std::string& secret, const std::string& userCode = "admin",
                              const std::string& time = NowText(), const std::string& token = "") {
    Json body;
    body["Token"] = token;
    body["Time"] = time;
    body["Sign"] = StrToMD5(token + time + secret, true);
    body["UserCode"] = userCode;
    return JsonDump(body);
}

}  // namespace tessaro::dataserver::testing
