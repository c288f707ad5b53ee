/*
 * Converts the program's command to and from the Exec line of a log-on desktop entry, and writes,
 * reads or removes that entry. Writing quotes each word, doubles each percent sign and then
 * escapes backslashes for the value level. Reading first undoes the value level, then splits the
 * words and checks their quoting. AutostartNamesProgram parses the Exec of the entry's main group
 * and compares the words with the command. Failures come back as text rather than exceptions.
 */
#include "platform/Autostart.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/DurableFile.h"
#include "platform/XdgFolders.h"

namespace tessaro::platform {
namespace {

namespace fs = std::filesystem;

constexpr char kEntryName[] = "Tessaro.desktop";
// Characters that make an Exec argument need double quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// Inside double quotes these four are escaped with a backslash.
bool EscapedInQuotes(char c) {
    return c == '"' || c == '`' || c == '$' || c == '\\';
}

// An empty word, or one holding a reserved character, gets double quotes, with a backslash before
// each of the four escaped characters. Every '%' is doubled whether quoted or not, so the word a
// b%c becomes "a b%%c" while /opt/x stays as it is.
std::string QuoteArgument(const std::string& arg) {
    std::string quoted;
    const bool needsQuotes = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
    if (needsQuotes) {
        quoted += '"';
    }
    for (const char c : arg) {
        if (needsQuotes && EscapedInQuotes(c)) {
            quoted += '\\';
        }
        quoted += c == '%' ? "%%" : std::string(1, c);
    }
    if (needsQuotes) {
        quoted += '"';
    }
    return quoted;
}

// The value level of a desktop file: "\\" stands for "\" (and \s, \n, \t,
// \r for their characters).
std::string EscapeValue(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        escaped += c == '\\' ? "\\\\" : std::string(1, c);
    }
    return escaped;
}

// A backslash at the very end is kept. Any other backslash takes the next character: s, n, t and r
// become their characters, and anything else stands for itself. So a\sb reads as "a b", and two
// backslashes read as one.
std::string UnescapeValue(const std::string& text) {
    std::string plain;
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (text[k] != '\\' || k + 1 == text.size()) {
            plain += text[k];
            continue;
        }
        const char next = text[++k];
        plain += next == 's'   ? ' '
                 : next == 'n' ? '\n'
                 : next == 't' ? '\t'
                 : next == 'r' ? '\r'
                               : next;
    }
    return plain;
}

// Returns the first Exec= value after the exact line "[Desktop Entry]" and before the next group
// header, still value-escaped. An unreadable file, a missing group or no Exec line gives an empty
// text; a line with leading spaces does not count.
std::string ExecOfEntry(const std::string& fileName) {
    std::ifstream in(fileName);
    bool inMainGroup = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.front() == '[') {
            inMainGroup = line == "[Desktop Entry]";
        } else if (inMainGroup && line.rfind("Exec=", 0) == 0) {
            return line.substr(5);
        }
    }
    return {};
}

}  // namespace

std::string AutostartEntryPath() {
    return XdgConfigHome() + "autostart/" + kEntryName;
}

// Words are quoted one by one and joined with single spaces, and only the joined line is
// value-escaped, so quoting backslashes are doubled too: the word a"b is quoted as "a\"b", which
// the file holds as "a\\"b".
std::string DesktopExecValue(const std::vector<std::string>& command) {
    std::string exec;
    for (const std::string& word : command) {
        exec += (exec.empty() ? "" : " ") + QuoteArgument(word);
    }
    return EscapeValue(exec);
}

namespace {

// One quoted word from `k` (at its opening quote) to after its closing one;
// false when it has none.
bool ReadQuotedWord(const std::string& exec, std::size_t& k, std::string& word) {
    for (++k; k < exec.size() && exec[k] != '"'; ++k) {
        if (exec[k] == '\\' && k + 1 < exec.size() && EscapedInQuotes(exec[k + 1])) {
            ++k;
        }
        word += exec[k];
    }
    if (k == exec.size()) {
        return false;
    }
    ++k;
    return true;
}

// "%%" stands for "%" in every word.
std::string WithoutDoubledPercent(const std::string& word) {
    std::string plain;
    for (std::size_t p = 0; p < word.size(); ++p) {
        plain += word[p];
        if (word[p] == '%' && p + 1 < word.size() && word[p + 1] == '%') {
            ++p;
        }
    }
    return plain;
}

}  // namespace

// Runs of spaces separate words. A word that starts with a quote is read up to its closing quote
// and must end there. An unquoted word runs to the next space and may hold no reserved character,
// so the value "a b" c gives the words "a b" and "c", while a"b" fails.
std::optional<std::vector<std::string>> CommandOfDesktopExec(const std::string& value) {
    const std::string exec = UnescapeValue(value);
    std::vector<std::string> command;
    for (std::size_t k = 0; k < exec.size();) {
        if (exec[k] == ' ') {
            ++k;
            continue;
        }
        std::string word;
        if (exec[k] == '"') {
            if (!ReadQuotedWord(exec, k, word)) {
                return std::nullopt;
            }
            if (k < exec.size() && exec[k] != ' ') {
                return std::nullopt;  // a quote closed inside a word
            }
        } else {
            const std::size_t end = std::min(exec.find(' ', k), exec.size());
            word = exec.substr(k, end - k);
            if (word.find_first_of(kReserved) != std::string::npos) {
                return std::nullopt;
            }
            k = end;
        }
        command.push_back(WithoutDoubledPercent(word));
    }
    if (command.empty()) {
        return std::nullopt;
    }
    return command;
}

// An absent entry yields an empty Exec and false. An entry quoted differently still matches when
// it parses to the same words.
bool AutostartNamesProgram(const std::vector<std::string>& command) {
    const std::string exec = ExecOfEntry(AutostartEntryPath());
    return !exec.empty() && CommandOfDesktopExec(exec) == command;
}

std::string WriteAutostartEntry(const std::vector<std::string>& command) {
    for (const std::string& word : command) {
        for (const char c : word) {
            if (static_cast<unsigned char>(c) < 0x20) {
                return "the program's command cannot stand in an autostart entry";
            }
        }
    }
    const fs::path entry = AutostartEntryPath();
    std::error_code error;
    // A folder that cannot be made is not reported here; the write below then fails and names the
    // path.
    fs::create_directories(entry.parent_path(), error);
    std::ostringstream text;
    text << "[Desktop Entry]\nType=Application\nName=Tessaro\n"
         << "Comment=Receives the company's orders\n"
         << "Comment[zh_CN]=接收公司的订单\n"
         << "Exec=" << DesktopExecValue(command) << "\n"
         << "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
    try {
        WriteFileDurably(entry.string(), text.str(), 0644);
    } catch (const std::system_error& failure) {
        return "cannot write " + entry.string() + ": " + failure.code().message();
    }
    return {};
}

// With an error_code, fs::remove reports no error for an absent file, so a missing entry counts as
// removed.
std::string RemoveAutostartEntry() {
    std::error_code error;
    fs::remove(AutostartEntryPath(), error);
    return error ? "cannot remove " + AutostartEntryPath() + ": " + error.message() : "";
}

}  // namespace tessaro::platform
