// The local names of an update's file list on arbitrary text: a name is
// either refused, or its target lies below the folder it names (the program's
// folder or a macro's folder), or it is the running program itself; no name
// can reach anywhere else, and none crashes the resolution.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "update/UpdateTargets.h"

namespace {

namespace fs = std::filesystem;
using tessaro::update::TUpdateFolders;

const TUpdateFolders& Folders() {
    static const TUpdateFolders folders = [] {
        TUpdateFolders f;
        const fs::path root = fs::temp_directory_path() / "tessaro-update-target-fuzz";
        fs::create_directories(root / "prog");
        fs::create_directories(root / "system");
        f.programFile = (root / "prog/tessaro").string();
        f.programFolder = (root / "prog").string() + "/";
        f.system = (root / "system").string();
        f.appdata = (root / "appdata").string();
        return f;
    }();
    return folders;
}

bool Below(const std::string& path, const std::string& folder) {
    const fs::path relative =
        fs::path(path).lexically_normal().lexically_relative(fs::path(folder).lexically_normal());
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    tessaro::update::TUpdateTarget target;
    std::string refusal;
    const TUpdateFolders& folders = Folders();
    const bool inUse = size % 2 == 1;
    if (!tessaro::update::ResolveUpdateTarget(
            name, "tessaro", folders, [inUse](const std::string&) { return inUse; }, target,
            refusal)) {
        if (refusal.empty()) {
            std::abort();  // a refusal always says why
        }
        return 0;
    }
    const bool program = target.target == folders.programFile;
    const bool placed = Below(target.target, folders.programFolder) ||
                        Below(target.target, folders.system) ||
                        Below(target.target, folders.appdata);
    if (!program && !placed) {
        std::abort();
    }
    if (target.staged != (target.downloadPath == target.target + ".tmp")) {
        std::abort();
    }
    return 0;
}
