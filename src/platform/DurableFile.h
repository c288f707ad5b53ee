// The one way a file takes its final name: written under a temporary name in
// the target's folder, synced, renamed over the target, and the folder synced,
// so that after a power cut the target holds either its old contents or all
// of the new ones, and a rename that was reported done stays done.
//
// Also the one owner of a file descriptor (UniqueFd) for the program and the
// server.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

namespace tessaro::platform {

// An open file descriptor, closed with its owner.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : FFd(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset(std::exchange(other.FFd, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return FFd; }
    explicit operator bool() const { return FFd >= 0; }
    // Closes the descriptor held and takes `fd`; false when close reported
    // an error (a write of a network file system may fail only here).
    bool Reset(int fd = -1);
    int Release() { return std::exchange(FFd, -1); }

  private:
    int FFd = -1;
};

// The system calls that make a rename durable, behind a seam: tests record
// their order or make one fail. Each returns 0 or an errno value. A folder
// given as a descriptor is an open folder, or AT_FDCWD for paths.
class DurableSyscalls {
  public:
    virtual ~DurableSyscalls() = default;
    virtual int SyncFile(int fd);
    virtual int Rename(const std::string& from, const std::string& to);
    // Renames between two names in the open folder `folder`.
    virtual int RenameAt(int folder, const std::string& from, const std::string& to);
    // Gives `from` the name `to` unless that exists (EEXIST then).
    virtual int RenameNoReplace(int folder, const std::string& from, const std::string& to);
    virtual int SyncFolder(const std::string& folder);
    virtual int SyncFolderAt(int folder);
};

// Puts `calls` in force for the durable writes of this process while the
// object lives (tests only; not to be nested across threads).
class ScopedDurableSyscalls {
  public:
    explicit ScopedDurableSyscalls(DurableSyscalls& calls);
    ~ScopedDurableSyscalls();
    ScopedDurableSyscalls(const ScopedDurableSyscalls&) = delete;
    ScopedDurableSyscalls& operator=(const ScopedDurableSyscalls&) = delete;

  private:
    DurableSyscalls* FPrevious;
};

// A new file on its way to `target`. Failures throw std::system_error with
// the path in the message; the target is then unchanged, unless only the
// folder's sync failed: the target has the new contents then, but a power
// cut may still take them back.
class DurableFile {
  public:
    // Creates a temporary file (owner-only until committed) beside `target`;
    // `mode` is what the target gets.
    explicit DurableFile(std::string target, mode_t mode = 0644);
    // The same for the file `name` (a name, not a path) in the open folder
    // `folder`, which stays open until the file is committed or dropped:
    // every step goes through the folder's descriptor, so a link put on the
    // folder's path meanwhile cannot lead the file elsewhere.
    DurableFile(const UniqueFd& folder, std::string name, mode_t mode = 0644);
    // Removes the temporary file unless it was committed.
    ~DurableFile();
    DurableFile(const DurableFile&) = delete;
    DurableFile& operator=(const DurableFile&) = delete;

    int Fd() const { return FFd.Get(); }
    const std::string& Target() const { return FTarget; }
    void Write(std::string_view bytes);
    // Syncs the file, renames it over the target and syncs the folder.
    void Commit();
    // The same, but an existing target is left alone: false then, and the
    // new file is removed with this object.
    bool CommitIfAbsent();

  private:
    DurableFile(int folder, std::string target, mode_t mode);
    bool Finish(bool replace);
    int RenameOver() const;

    const int FFolder;  // AT_FDCWD for a target given by its path
    const std::string FTarget;
    const mode_t FMode;
    std::string FTemporary;  // empty once renamed
    UniqueFd FFd;
};

// Writes `contents` to `target` through a DurableFile.
void WriteFileDurably(const std::string& target, std::string_view contents, mode_t mode = 0644);

// Gives an existing, finished file its final name: syncs the file, renames
// it (same file system only) and syncs the target's folder and, when it is
// another one, the source's. Throws std::system_error (EXDEV across file
// systems, when the caller copies through a DurableFile instead).
void DurableRename(const std::string& from, const std::string& to);

// Makes the names in `folder` survive a power cut: files made, renamed or
// removed in it. For a folder filled in place before it takes its final
// name, and for the folder of a renamed folder. Throws std::system_error.
void SyncFolder(const std::string& folder);

}  // namespace tessaro::platform
