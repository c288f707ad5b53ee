#include "fire/FireParams.h"

#include <algorithm>
#include <stdexcept>

#include "platform/AsciiText.h"

namespace tessaro {
namespace {

// Letters, digits and "_"; every byte of a multi-byte UTF-8 sequence counts as
// well, so that names in any script (e.g. Chinese) are taken whole.
bool IsNameByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= '0' && byte <= '9') || byte == '_';
}

// Position just after a quoted literal that starts at `open`; a doubled quote
// inside stays in the literal. An unclosed literal runs to the end of the text.
std::size_t SkipQuoted(std::string_view sql, std::size_t open) {
    const char quote = sql[open];
    std::size_t at = open + 1;
    while (at < sql.size()) {
        if (sql[at] != quote) {
            ++at;
        } else if (at + 1 < sql.size() && sql[at + 1] == quote) {
            at += 2;
        } else {
            return at + 1;
        }
    }
    return sql.size();
}

std::size_t SkipLineComment(std::string_view sql, std::size_t start) {
    const std::size_t newline = sql.find('\n', start);
    return newline == std::string_view::npos ? sql.size() : newline + 1;
}

// Block comments do not nest; an unclosed one runs to the end of the text.
std::size_t SkipBlockComment(std::string_view sql, std::size_t start) {
    const std::size_t close = sql.find("*/", start + 2);
    return close == std::string_view::npos ? sql.size() : close + 2;
}

bool StartsAt(std::string_view sql, std::size_t at, std::string_view token) {
    return sql.substr(at, token.size()) == token;
}

}  // namespace

TFireParam& TFireParams::Add(TFireParam param) {
    FItems.push_back(std::move(param));
    return FItems.back();
}

TFireParam* TFireParams::FindParam(std::string_view name) {
    const auto found = std::find_if(FItems.begin(), FItems.end(), [name](const TFireParam& p) {
        return platform::EqualIgnoringAsciiCase(p.Name, name);
    });
    return found == FItems.end() ? nullptr : &*found;
}

const TFireParam* TFireParams::FindParam(std::string_view name) const {
    return const_cast<TFireParams*>(this)->FindParam(name);
}

TFireParam& TFireParams::ParamByName(std::string_view name) {
    if (TFireParam* param = FindParam(name)) {
        return *param;
    }
    throw std::out_of_range("parameter '" + std::string(name) + "' not found");
}

std::vector<std::string> ParseSQLParamNames(std::string_view sql) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < sql.size()) {
        const char c = sql[at];
        if (c == '\'' || c == '"') {
            at = SkipQuoted(sql, at);
        } else if (StartsAt(sql, at, "--")) {
            at = SkipLineComment(sql, at);
        } else if (StartsAt(sql, at, "/*")) {
            at = SkipBlockComment(sql, at);
        } else if (StartsAt(sql, at, "::")) {
            // A cast ("x::int"); both colons are consumed, so ":::a" is a cast
            // colon pair followed by the marker "a".
            at += 2;
        } else if (c == ':' && at + 1 < sql.size() && IsNameByte(sql[at + 1])) {
            const std::size_t start = at + 1;
            std::size_t end = start;
            while (end < sql.size() && IsNameByte(sql[end])) {
                ++end;
            }
            names.emplace_back(sql.substr(start, end - start));
            at = end;
        } else {
            ++at;
        }
    }
    return names;
}

}  // namespace tessaro
