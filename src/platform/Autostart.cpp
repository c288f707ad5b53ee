#include "platform/Autostart.h"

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

std::string DesktopExecValue(const std::string& path) {
    return EscapeValue(QuoteArgument(path));
}

std::string ProgramOfDesktopExec(const std::string& value) {
    const std::string exec = UnescapeValue(value);
    std::string word;
    std::size_t k = 0;
    if (!exec.empty() && exec.front() == '"') {
        for (k = 1; k < exec.size() && exec[k] != '"'; ++k) {
            if (exec[k] == '\\' && k + 1 < exec.size() && EscapedInQuotes(exec[k + 1])) {
                ++k;
            }
            word += exec[k];
        }
        if (k == exec.size()) {
            return {};  // no closing quote
        }
        ++k;
    } else {
        k = exec.find(' ');
        word = exec.substr(0, k);
        if (word.find_first_of(kReserved) != std::string::npos) {
            return {};
        }
    }
    if (k != std::string::npos && k < exec.size()) {
        return {};  // more than the program
    }
    std::string program;
    for (std::size_t p = 0; p < word.size(); ++p) {
        program += word[p];
        if (word[p] == '%' && p + 1 < word.size() && word[p + 1] == '%') {
            ++p;
        }
    }
    return program;
}

bool AutostartNamesProgram(const std::string& programPath) {
    const std::string exec = ExecOfEntry(AutostartEntryPath());
    return !exec.empty() && ProgramOfDesktopExec(exec) == programPath;
}

std::string WriteAutostartEntry(const std::string& programPath) {
    for (const char c : programPath) {
        if (static_cast<unsigned char>(c) < 0x20) {
            return "the program's path cannot stand in an autostart entry";
        }
    }
    const fs::path entry = AutostartEntryPath();
    std::error_code error;
    fs::create_directories(entry.parent_path(), error);
    std::ostringstream text;
    text << "[Desktop Entry]\nType=Application\nName=Tessaro\n"
         << "Comment=Receives the company's orders\n"
         << "Exec=" << DesktopExecValue(programPath) << "\n"
         << "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
    try {
        WriteFileDurably(entry.string(), text.str(), 0644);
    } catch (const std::system_error& failure) {
        return "cannot write " + entry.string() + ": " + failure.code().message();
    }
    return {};
}

std::string RemoveAutostartEntry() {
    std::error_code error;
    fs::remove(AutostartEntryPath(), error);
    return error ? "cannot remove " + AutostartEntryPath() + ": " + error.message() : "";
}

}  // namespace tessaro::platform
