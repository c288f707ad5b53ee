#include "platform/TextFormat.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

namespace tessaro::platform {

std::string PrintfText(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::va_list measured;
    va_copy(measured, args);
    const int size = std::vsnprintf(nullptr, 0, format, measured);
    va_end(measured);
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    text.resize(static_cast<std::size_t>(size));
    return text;
}

// std::put_time takes the format at run time without strftime's fixed buffer;
// the classic locale keeps the text the same whatever locale the program set.
std::string LocalTimeText(std::chrono::system_clock::time_point when, const char* format) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::put_time(&local, format);
    return text.str();
}

}  // namespace tessaro::platform
