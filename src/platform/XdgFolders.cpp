/*
 * Resolves the user's folders from the XDG environment variables, falling back to the home folder,
 * and finds the program's own file and folder from its /proc exe link. Each folder passes through
 * WithSlash, so callers join names by plain concatenation.
 */
#include "platform/XdgFolders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace tessaro::platform {
namespace {

// An empty folder would become "/", so callers replace or return empty values before calling this.
std::string WithSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') {
        folder += '/';
    }
    return folder;
}

// An XDG variable counts only with an absolute path.
std::string AbsoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

}  // namespace

std::string HomeFolder() {
    std::string home = AbsoluteEnv("HOME");
    if (home.empty()) {
        if (const passwd* entry = getpwuid(getuid());
            entry != nullptr && entry->pw_dir != nullptr) {
            home = entry->pw_dir;
        }
    }
    return WithSlash(home.empty() ? "/tmp" : home);
}

std::string XdgConfigHome() {
    const std::string config = AbsoluteEnv("XDG_CONFIG_HOME");
    // HomeFolder already ends in '/', so with HOME=/home/a this gives /home/a/.config/.
    return config.empty() ? HomeFolder() + ".config/" : WithSlash(config);
}

std::string XdgRuntimeDir() {
    const std::string runtime = AbsoluteEnv("XDG_RUNTIME_DIR");
    return runtime.empty() ? std::string() : WithSlash(runtime);
}

std::string XdgStateHome() {
    const std::string state = AbsoluteEnv("XDG_STATE_HOME");
    return state.empty() ? HomeFolder() + ".local/state/" : WithSlash(state);
}

std::string ProgramFile() {
    // As a function-local static it is read once, at the first call, under C++'s one-time
    // initialisation.
    static const std::string file = ExecutablePath("/proc/self/exe");
    return file;
}

std::string ExecutablePath(const std::string& link) {
    std::error_code error;
    std::string path = std::filesystem::read_symlink(link, error).string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (error || !path.ends_with(kDeleted)) {
        return path;
    }
    // The suffix belongs to the name only when the name leads to the very
    // file the process runs.
    struct stat running {};
    struct stat named {};
    // stat through the /proc link reaches the running file even after that file is gone, while
    // stat of the path reaches whatever now has that name. For "/usr/bin/tessaro (deleted)" with
    // no such file, the second stat fails and the suffix is cut, leaving /usr/bin/tessaro.
    if (stat(link.c_str(), &running) == 0 && stat(path.c_str(), &named) == 0 &&
        running.st_dev == named.st_dev && running.st_ino == named.st_ino) {
        return path;
    }
    path.resize(path.size() - kDeleted.size());
    return path;
}

std::string ProgramFolder() {
    const std::string exe = ProgramFile();
    return exe.empty() ? std::string("./")
                       : WithSlash(std::filesystem::path(exe).parent_path().string());
}

std::string SettingsFolder(const std::string& programFolder) {
    // access checks with the real user ID, so a program folder this user can write keeps the
    // settings beside the program.
    if (!programFolder.empty() && access(programFolder.c_str(), W_OK) == 0) {
        return WithSlash(programFolder);
    }
    return XdgConfigHome() + "tessaro/";
}

}  // namespace tessaro::platform
