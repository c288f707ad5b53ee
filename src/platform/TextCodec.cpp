/*
 * Converts text between character sets through iconv and names the character set of the user's
 * locale. Recode drains the converter into a 256-byte buffer, pass by pass. Where input cannot be
 * converted, it writes the replacement and skips past that input instead of stopping.
 */
#include "platform/TextCodec.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace tessaro::platform {
namespace {

std::size_t Utf8SequenceLength(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    // Lead bytes from 0xC0 up start 2-, 3- or 4-byte sequences, and a stray continuation byte
    // counts as one. The length is clipped to the bytes left, so a 0xE4 lead with two bytes left
    // gives 2.
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return std::min(length, text.size() - pos);
}

}  // namespace

std::string Recode(std::string_view text, const char* to, const char* from,
                   std::string_view replacement) {
    const iconv_t converter = iconv_open(to, from);
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        throw std::runtime_error(std::string("no text conversion from ") + from + " to " + to);
    }
    const bool fromUtf8 = std::string_view(from) == "UTF-8";
    std::string out;
    std::size_t pos = 0;
    char chunk[256];
    while (pos < text.size()) {
        char* in = const_cast<char*>(text.data() + pos);
        std::size_t inLeft = text.size() - pos;
        char* at = chunk;
        std::size_t atLeft = sizeof chunk;
        const std::size_t result = iconv(converter, &in, &inLeft, &at, &atLeft);
        out.append(chunk, static_cast<std::size_t>(at - chunk));
        pos = text.size() - inLeft;
        // E2BIG only means the buffer filled up, so the loop runs again from the new position.
        if (result == static_cast<std::size_t>(-1) && errno != E2BIG) {
            out += replacement;
            pos += fromUtf8 ? Utf8SequenceLength(text, pos) : 1;
        }
    }
    iconv_close(converter);
    return out;
}

std::string LocaleCharset() {
    const locale_t user = newlocale(LC_CTYPE_MASK, "", locale_t{});
    if (user == locale_t{}) {
        return "UTF-8";
    }
    std::string charset = nl_langinfo_l(CODESET, user);
    freelocale(user);
    return charset == "ANSI_X3.4-1968" ? "UTF-8" : charset;
}

}  // namespace tessaro::platform
