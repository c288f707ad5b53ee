/*
 * Rewrites a few SQL Server constructs into SQLite SQL in one left-to-right scan. Quoted literals
 * and identifiers are copied untouched. GETDATE(...) becomes the local current time, CONVERT(...)
 * becomes strftime or CAST, and an ISNULL call is renamed IFNULL. SplitArguments finds a call's
 * top-level arguments while respecting quotes and nested parentheses. TranslateConvert translates
 * the converted expression recursively, so calls nested inside CONVERT are rewritten as well.
 */
#include "dataserver/SqlTranslate.h"

#include <stdexcept>
#include <vector>

#include "platform/AsciiText.h"

namespace tessaro::dataserver {
namespace {

bool IsWordChar(char c) {
    return platform::IsAsciiAlnum(c) || c == '_';
}

bool MatchesWord(std::string_view sql, std::size_t at, std::string_view word) {
    // A match needs a word boundary on both sides, so "XISNULL" and "ISNULLX" do not match. The
    // text is upper-cased before comparing, so `word` must be given in upper case.
    if (at + word.size() > sql.size() || (at > 0 && IsWordChar(sql[at - 1]))) {
        return false;
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (platform::UpperAscii(sql[at + i]) != word[i]) {
            return false;
        }
    }
    return at + word.size() == sql.size() || !IsWordChar(sql[at + word.size()]);
}

// Position after the quoted literal or identifier starting at `at`.
std::size_t SkipQuoted(std::string_view sql, std::size_t at) {
    // A bracketed identifier closes with ']'. A quote closes with the same character that opened
    // it.
    const char quote = sql[at] == '[' ? ']' : sql[at];
    for (std::size_t i = at + 1; i < sql.size(); ++i) {
        if (sql[i] == quote) {
            // A doubled quote character is an escaped one, so 'it''s' ends only after its last
            // quote. Brackets get no such doubling here.
            if (quote != ']' && i + 1 < sql.size() && sql[i + 1] == quote) {
                ++i;  // doubled quote
                continue;
            }
            return i + 1;
        }
    }
    // An unterminated quote runs to the end of the text.
    return sql.size();
}

// Splits the arguments of a call whose "(" is at `open`; returns them and
// sets `end` after the closing ")".
std::vector<std::string> SplitArguments(std::string_view sql, std::size_t open, std::size_t& end) {
    // The list starts with one empty argument, so "()" yields one empty argument rather than none.
    std::vector<std::string> arguments(1);
    int depth = 0;
    for (std::size_t i = open + 1; i < sql.size();) {
        const char c = sql[i];
        // Quoted text is copied whole, so commas or parentheses inside it do not split or close
        // anything.
        if (c == '\'' || c == '"' || c == '[') {
            const std::size_t after = SkipQuoted(sql, i);
            arguments.back() += sql.substr(i, after - i);
            i = after;
            continue;
        }
        if (c == '(') {
            ++depth;
        } else if (c == ')' && depth-- == 0) {
            end = i + 1;
            return arguments;
        } else if (c == ',' && depth == 0) {
            arguments.emplace_back();
            ++i;
            continue;
        }
        arguments.back() += c;
        ++i;
    }
    throw std::runtime_error("SQL with an unclosed parenthesis");
}

std::string TranslateConvert(const std::vector<std::string>& args) {
    if (args.size() < 2 || args.size() > 3) {
        throw std::runtime_error("CONVERT needs two or three arguments");
    }
    // Arguments arrive with their surrounding blanks, so they are trimmed here.
    const std::string type = platform::UpperAscii(platform::Trim(args[0]));
    const std::string expr = TranslateSql(platform::Trim(args[1]));
    // With a style the type is ignored. For example, CONVERT(VARCHAR, d, 112) becomes
    // strftime('%Y%m%d', d).
    if (args.size() == 3) {
        const std::string style(platform::Trim(args[2]));
        const char* format = style == "112"   ? "%Y%m%d"
                             : style == "23"  ? "%Y-%m-%d"
                             : style == "120" ? "%Y-%m-%d %H:%M:%S"
                             : style == "108" ? "%H:%M:%S"
                                              : nullptr;
        if (format == nullptr) {
            throw std::runtime_error("CONVERT style " + style + " is not supported");
        }
        return "strftime('" + std::string(format) + "', " + expr + ")";
    }
    // The type is matched by substring: BIGINT becomes INTEGER, DECIMAL(10,2) becomes REAL, and
    // VARCHAR(20) becomes TEXT. DECIMAL's inner comma is nested, so it never splits the arguments.
    const bool integer = type.find("INT") != std::string::npos || type == "BIT";
    const bool real =
        type.find("FLOAT") != std::string::npos || type.find("DECIMAL") != std::string::npos ||
        type.find("NUMERIC") != std::string::npos || type.find("MONEY") != std::string::npos;
    return "CAST(" + expr + " AS " + (integer ? "INTEGER" : real ? "REAL" : "TEXT") + ")";
}

}  // namespace

std::string TranslateSql(std::string_view sql) {
    std::string out;
    out.reserve(sql.size());
    for (std::size_t i = 0; i < sql.size();) {
        const char c = sql[i];
        if (c == '\'' || c == '"' || c == '[') {
            const std::size_t after = SkipQuoted(sql, i);
            out += sql.substr(i, after - i);
            i = after;
            continue;
        }
        // Returns the position of the "(" after the name and any blanks, or npos. Because of this,
        // a column or word named CONVERT that is not followed by "(" is left as it is.
        const auto callAt = [&](std::string_view name) -> std::size_t {
            if (!MatchesWord(sql, i, name)) {
                return std::string_view::npos;
            }
            std::size_t open = i + name.size();
            while (open < sql.size() && platform::IsBlankByte(sql[open])) {
                ++open;
            }
            return open < sql.size() && sql[open] == '(' ? open : std::string_view::npos;
        };
        std::size_t end = 0;
        if (const std::size_t dateOpen = callAt("GETDATE"); dateOpen != std::string_view::npos) {
            // GETDATE's arguments are discarded. Splitting them only finds where the call ends.
            SplitArguments(sql, dateOpen, end);
            out += "datetime('now','localtime')";
            i = end;
        } else if (const std::size_t convertOpen = callAt("CONVERT");
                   convertOpen != std::string_view::npos) {
            out += TranslateConvert(SplitArguments(sql, convertOpen, end));
            i = end;
        } else if (MatchesWord(sql, i, "ISNULL") && callAt("ISNULL") != std::string_view::npos) {
            out += "IFNULL";
            i += 6;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

}  // namespace tessaro::dataserver
