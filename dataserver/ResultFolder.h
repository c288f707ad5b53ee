// The private temporary folder a server hands result archives out of. A
// server that crashes or is killed cannot remove its folder, so each folder
// holds a lock file that its server keeps locked while it runs; the next
// server to start removes every folder of this user whose lock is free.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace tessaro::platform {
class TempFolder;
}

namespace tessaro::dataserver {

class ResultFolder {
  public:
    // Removes stale folders of `prefix` in the system's temporary folder,
    // then makes and locks a fresh one.
    explicit ResultFolder(const std::string& prefix = "tessaro-dataserver-firedata");
    ~ResultFolder();
    ResultFolder(const ResultFolder&) = delete;
    ResultFolder& operator=(const ResultFolder&) = delete;

    const std::filesystem::path& Path() const;

    // The name of the lock file inside each folder.
    static constexpr const char* kLockName = ".owner.lock";

  private:
    std::unique_ptr<platform::TempFolder> FFolder;
    int FLockFd = -1;
};

// Removes the folders in `parent` named `prefix` + "-..." that belong to this
// user and whose lock file nobody holds; a folder without a lock file is
// left alone (it may be one that is just being made). Returns how many.
int RemoveStaleFolders(const std::filesystem::path& parent, const std::string& prefix);

}  // namespace tessaro::dataserver
