// Fixed texts of the data server protocol that both sides test for.
#pragma once

#include <string_view>

namespace tessaro {

// Beginning of "ResultMsg" when the server does not know the request's token
// (it was closed, dropped, or the server restarted since the sign-in). A
// client seeing it should sign in again; the text never changes.
inline constexpr std::string_view kTokenRefusedText = "token无效或已断开, 请重新连接";

}  // namespace tessaro
