/*
 * Maps a local name from the service either to a path on this computer or to a refusal. The
 * running program's name is matched first. Other names are checked for control characters,
 * absolute forms and ".." steps, then their folder macros are expanded. Inside then confirms that
 * the real path, with symbolic links followed, stays below its base folder.
 */
#include "update/UpdateTargets.h"

#include <array>
#include <filesystem>
#include <string_view>

#include "platform/AsciiText.h"

namespace tessaro::update {
namespace {

namespace fs = std::filesystem;

bool HasControlCharacter(std::string_view name) {
    for (const char c : name) {
        // Bytes from 0x80 upward pass, so UTF-8 names are allowed; only C0 control codes and DEL
        // cause a refusal.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

// The name must not be empty, since front() is read. "C:x" counts as absolute because of its drive
// letter.
bool IsAbsolute(std::string_view name) {
    const bool driveLetter = name.size() >= 2 && name[1] == ':';
    return name.front() == '/' || name.front() == '\\' || driveLetter;
}

bool HasParentStep(std::string_view name) {
    std::size_t start = 0;
    // The <= lets the loop test the segment after the last separator, so "a/.." and "../a" are
    // caught while "a..b" and "..." are not.
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) {
            end = name.size();
        }
        if (name.substr(start, end - start) == "..") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string WithSlashes(std::string path) {
    for (char& c : path) {
        if (c == '\\') {
            c = '/';
        }
    }
    return path;
}

// The real place of `path` once every symbolic link of its existing part is
// followed; the part that does not exist yet is taken as written.
fs::path RealPlace(const fs::path& path) {
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : resolved;
}

bool Inside(const fs::path& path, const fs::path& folder) {
    const fs::path relative = RealPlace(path).lexically_relative(RealPlace(folder));
    // Links are resolved first, so a link below the folder that points elsewhere yields a relative
    // path starting with "..", which is refused. The folder itself (".") and a path on another
    // root (empty) are refused as well.
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

struct Macro {
    std::string_view name;
    const std::string TUpdateFolders::*folder;
};
constexpr std::array<Macro, 3> kMacros{{{"$WINDIR", &TUpdateFolders::windir},
                                        {"$SYSTEM", &TUpdateFolders::system},
                                        {"$APPDATA", &TUpdateFolders::appdata}}};

// The folder the name's path lives in, with its macros replaced.
bool ExpandName(const std::string& name, const TUpdateFolders& folders, std::string& path,
                std::string& base, std::string& refusal) {
    if (name.find('$') == std::string::npos) {
        base = folders.programFolder;
        path = folders.programFolder + WithSlashes(name);
        return true;
    }
    const Macro* leading = nullptr;
    std::string expanded = name;
    for (const Macro& macro : kMacros) {
        // Only a macro at the start chooses the base folder, yet every macro anywhere in the name
        // is replaced; Inside later refuses a path that a later macro leads out of the base.
        if (name.starts_with(macro.name)) {
            leading = &macro;
        }
        expanded = ReplaceAll(expanded, macro.name, folders.*macro.folder);
    }
    if (leading == nullptr) {
        refusal = "a folder macro must begin the name";
        return false;
    }
    base = folders.*leading->folder;
    if (base.empty()) {
        refusal = std::string("the folder of ") + std::string(leading->name) + " is not set";
        return false;
    }
    path = WithSlashes(expanded);
    return true;
}

}  // namespace

bool ResolveUpdateTarget(const std::string& localName, const std::string& appExeFile,
                         const TUpdateFolders& folders,
                         const std::function<bool(const std::string&)>& inUse,
                         TUpdateTarget& result, std::string& refusal) {
    // Names are compared as the service compares them: ignoring ASCII case.
    if (!appExeFile.empty() && platform::EqualIgnoringAsciiCase(localName, appExeFile)) {
        // The program's own name is tested before every other rule and always maps to the program
        // file, staged under ".tmp".
        result = {folders.programFile, folders.programFile + ".tmp", true};
        return true;
    }
    if (localName.empty() || HasControlCharacter(localName) || IsAbsolute(localName) ||
        HasParentStep(localName)) {
        refusal = "not a name below a folder of the program";
        return false;
    }
    std::string path, base;
    if (!ExpandName(localName, folders, path, base, refusal)) {
        return false;
    }
    if (!Inside(path, base)) {
        refusal = "the name leads out of " + base;
        return false;
    }
    result.target = path;
    result.staged = inUse(path);
    // A target in use receives its bytes beside it, in target + ".tmp", for the script to move;
    // otherwise the fetch writes the target directly.
    result.downloadPath = result.staged ? path + ".tmp" : path;
    return true;
}

}  // namespace tessaro::update
