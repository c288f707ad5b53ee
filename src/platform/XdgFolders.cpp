#include "platform/XdgFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tessaro::platform {
namespace {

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
    return config.empty() ? HomeFolder() + ".config/" : WithSlash(config);
}

std::string XdgRuntimeDir() {
    const std::string runtime = AbsoluteEnv("XDG_RUNTIME_DIR");
    return runtime.empty() ? std::string() : WithSlash(runtime);
}

std::string ProgramFile() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

std::string ProgramFolder() {
    const std::string exe = ProgramFile();
    return exe.empty() ? std::string("./")
                       : WithSlash(std::filesystem::path(exe).parent_path().string());
}

std::string SettingsFolder(const std::string& programFolder) {
    if (!programFolder.empty() && access(programFolder.c_str(), W_OK) == 0) {
        return WithSlash(programFolder);
    }
    return XdgConfigHome() + "tessaro/";
}

}  // namespace tessaro::platform
