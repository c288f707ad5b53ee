// Publishing a release for the update service: the files are copied into a
// new release folder next to the current one, packed copies and the
// description are written there, and the new folder then takes the current
// one's place in one step, so a running server never sees half a release.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tessaro::dataserver {

struct ReleaseInfo {
    std::string appId;
    std::string appVer;
    std::string exeFile;              // "appexefile": the running program's entry
    std::string title;                // "apptitle" and "appname"; the application id when empty
    std::string mainFile;             // "appmainfile"
    std::vector<std::string> packed;  // names offered as name + ".zipx"
};

// Publishes the regular files below `from`, recursively (symbolic links and
// other special files are left out), as the release `info.appId` below
// `releases`: every file checked by MD5, its local path its path below
// `from`. Replaces the current release of that id. Throws
// std::runtime_error with a clear text when nothing was published (no files,
// a name the updater cannot take, a packed name that is no file, ...).
void PublishRelease(const std::filesystem::path& releases, const ReleaseInfo& info,
                    const std::filesystem::path& from);

// Publishes the program file `program` alone as the demo release: "tessaro",
// title "Tessaro", version as its version stamp reads (major.minor.build).
void PublishDemoRelease(const std::filesystem::path& releases,
                        const std::filesystem::path& program);

struct PublishCommand {
    std::filesystem::path releases;
    std::filesystem::path from;
    ReleaseInfo info;
};

// Reads "--releases DIR --publish APPID --from FOLDER --appver V [--exe NAME]
// [--title T] [--main PATH] [--pack NAME]..." in any order. Throws
// std::invalid_argument on wrong usage.
PublishCommand ParsePublishArguments(const std::vector<std::string>& args);

}  // namespace tessaro::dataserver
