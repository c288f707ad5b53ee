/*
 * Builds a release folder for the update service and puts it in place of the current one.
 * PublishRelease collects the regular files below a source folder, sorted by path, and
 * PublishDemoRelease names one program file; both go through PublishFiles. PublishFiles checks the
 * input, builds the description text and parses it back with ParseRelease before it touches the
 * disk. It then copies the files into an `<appId>.new` staging folder beside the current release,
 * makes packed copies and digest records, writes release.json last, and lets SwapIn swap the
 * staging folder for the current one. A failure after staging has begun removes the staging folder
 * and rethrows.
 */
#include "dataserver/UpdatePublish.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "dataserver/FileDigests.h"
#include "dataserver/UpdateRelease.h"
#include "dataserver/UpdateService.h"
#include "fire/FireJson.h"
#include "fire/FireStreamString.h"
#include "helpers/FileVersionReader.h"

namespace tessaro::dataserver {
namespace fs = std::filesystem;
namespace {

// One file to publish: the path it is read from, and the name it gets below files/ and in the
// description, with "/" between folders.
struct SourceFile {
    fs::path source;
    std::string name;  // below the release's files folder
};

// Throws when `from` is not a folder. An empty folder gives an empty list, which CheckPublishable
// refuses later.
std::vector<SourceFile> CollectFiles(const fs::path& from) {
    if (!fs::is_directory(from)) {
        throw std::runtime_error("发布目录不存在: " + from.string());
    }
    std::vector<SourceFile> files;
    // Symbolic links are skipped by the test below, so only real files below `from` are listed.
    for (const auto& entry : fs::recursive_directory_iterator(from)) {
        // Digest records of a folder that was served are not release files.
        if (!entry.is_symlink() && entry.is_regular_file() &&
            !IsDigestRecordName(entry.path().filename().string())) {
            // lexically_relative gives the path below `from`, and generic_string joins its parts
            // with "/", so from/lib/a.so becomes "lib/a.so".
            files.push_back({entry.path(), entry.path().lexically_relative(from).generic_string()});
        }
    }
    // Sorting by name gives the description the same file order on every run, whatever order the
    // directory listing returns.
    std::sort(files.begin(), files.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.name < b.name; });
    return files;
}

// The title fills both apptitle and appname and falls back to the app id, so appId "crm" with no
// title gives "crm" twice. Each file is listed with its own name as its local path, checked by
// MD5, and packed only when `info.packed` names it exactly.
std::string DescriptionText(const ReleaseInfo& info, const std::vector<SourceFile>& files) {
    Json description;
    const std::string title = info.title.empty() ? info.appId : info.title;
    description["apptitle"] = title;
    description["appname"] = title;
    description["appver"] = info.appVer;
    description["appexefile"] = info.exeFile;
    description["appmainfile"] = info.mainFile;
    Json list = Json::array();
    for (const SourceFile& file : files) {
        // A name that is not valid UTF-8 is refused before anything is written, and the message
        // names its source path.
        if (!IsValidUtf8(file.name)) {
            throw std::runtime_error("文件名不是UTF-8文本: " + file.source.string());
        }
        const bool packed =
            std::find(info.packed.begin(), info.packed.end(), file.name) != info.packed.end();
        list.push_back(
            Json{{"name", file.name}, {"local", file.name}, {"check", "md5"}, {"packed", packed}});
    }
    description["files"] = std::move(list);
    // Indented by two spaces and ended with a line break. This same text is checked by
    // ParseRelease and then written to disk.
    return description.dump(2) + "\n";
}

// Refuses bad input before any disk work. Each --pack name must equal a collected name exactly, in
// its "/" form, such as "lib/a.so".
void CheckPublishable(const ReleaseInfo& info, const std::vector<SourceFile>& files) {
    if (!IsPlainAppId(info.appId)) {
        throw std::runtime_error("应用ID只能由字母、数字、_和-组成: " + info.appId);
    }
    if (info.appVer.empty()) {
        throw std::runtime_error("缺少版本号");
    }
    if (files.empty()) {
        throw std::runtime_error("发布目录中没有文件");
    }
    for (const std::string& name : info.packed) {
        const bool present = std::any_of(files.begin(), files.end(),
                                         [&](const SourceFile& f) { return f.name == name; });
        if (!present) {
            throw std::runtime_error("要打包的文件不在发布目录中: " + name);
        }
    }
}

// Throws, naming the path, when the stream cannot be flushed.
void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// Files are copied first, because each packed copy is made from the staged copy and not from the
// source. copy_file with default options throws when the target exists; the staging folder starts
// out empty.
void FillFolder(const fs::path& staging, const ReleaseInfo& info,
                const std::vector<SourceFile>& files, const std::string& description) {
    const fs::path root = staging / "files";
    for (const SourceFile& file : files) {
        const fs::path target = root / file.name;
        fs::create_directories(target.parent_path());
        fs::copy_file(file.source, target);
    }
    for (const std::string& name : info.packed) {
        // Reading the staged copy makes the packed bytes match the file that will be served.
        const FileHandle source(open((root / name).c_str(), O_RDONLY | O_CLOEXEC));
        PackFile(source, root / (name + std::string(kPackedSuffix)));
        // Packed copies get a digest record too, because clients download name + suffix for packed
        // files.
        RecordFileDigest(root / (name + std::string(kPackedSuffix)));
    }
    // The first download of each file finds its digest ready.
    for (const SourceFile& file : files) {
        RecordFileDigest(root / file.name);
    }
    // Written only after every file and packed copy is in staging.
    WriteText(staging / "release.json", description);
}

// Puts the filled folder in the current release's place in one step; the
// old release ends up in `staging` and is removed.
void SwapIn(const fs::path& staging, const fs::path& current) {
    // RENAME_NOREPLACE succeeds only when no release of this id exists yet, as on its first
    // publish.
    if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, current.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    // Only an existing target leads to the exchange. Any other rename error, or a failed exchange,
    // reaches the throw with its errno.
    if (errno == EEXIST &&
        renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, current.c_str(), RENAME_EXCHANGE) == 0) {
        fs::remove_all(staging);
        return;
    }
    throw std::runtime_error("cannot put the new release in place of " + current.string() + ": " +
                             std::strerror(errno));
}

void PublishFiles(const fs::path& releases, const ReleaseInfo& info,
                  const std::vector<SourceFile>& files) {
    CheckPublishable(info, files);
    const std::string description = DescriptionText(info, files);
    ParseRelease(description);  // refuses what the service could not list
    fs::create_directories(releases);
    // The ".new" ending contains a '.', which IsPlainAppId never accepts, so the staging folder
    // cannot take the name of another release.
    const fs::path staging = releases / (info.appId + ".new");
    fs::remove_all(staging);  // a publish that was cut short
    try {
        FillFolder(staging, info, files, description);
        SwapIn(staging, releases / info.appId);
    } catch (...) {
        // The error_code overload of remove_all does not throw, so the exception rethrown is the
        // original one.
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        throw;
    }
}

// A program without a readable version stamp is still published, as version "0.0.0".
std::string VersionText(const fs::path& program) {
    const auto version = ReadFileVersionNumbers(program.string());
    if (!version) {
        return "0.0.0";
    }
    // As the updater shows its own version: the third of the four numbers is left out.
    return std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
           std::to_string(version->build);
}

}  // namespace

void PublishRelease(const fs::path& releases, const ReleaseInfo& info, const fs::path& from) {
    PublishFiles(releases, info, CollectFiles(from));
}

// The program becomes the release's only file, named "tessaro" below files/ and as its exeFile.
// CheckPublishable still checks kDemoAppId.
void PublishDemoRelease(const fs::path& releases, const fs::path& program) {
    if (!fs::is_regular_file(program)) {
        throw std::runtime_error("the demo release program " + program.string() + " is missing");
    }
    ReleaseInfo info;
    info.appId = kDemoAppId;
    info.appVer = VersionText(program);
    info.exeFile = "tessaro";
    info.title = "Tessaro";
    PublishFiles(releases, info, {{program, "tessaro"}});
}

// Arguments are read as key/value pairs. A repeated key overwrites its earlier value, except
// --pack, which adds to a list: "--pack a --pack b" packs both.
PublishCommand ParsePublishArguments(const std::vector<std::string>& args) {
    PublishCommand command;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        // With an odd count, the last key has no value.
        if (i + 1 >= args.size()) {
            throw std::invalid_argument("missing value for " + args[i]);
        }
        const std::string& key = args[i];
        const std::string& value = args[i + 1];
        if (key == "--releases") {
            command.releases = value;
        } else if (key == "--publish") {
            command.info.appId = value;
        } else if (key == "--from") {
            command.from = value;
        } else if (key == "--appver") {
            command.info.appVer = value;
        } else if (key == "--exe") {
            command.info.exeFile = value;
        } else if (key == "--title") {
            command.info.title = value;
        } else if (key == "--main") {
            command.info.mainFile = value;
        } else if (key == "--pack") {
            command.info.packed.push_back(value);
        } else {
            throw std::invalid_argument("unexpected argument \"" + key + "\" for --publish");
        }
    }
    // --publish supplies info.appId. --exe, --title and --main stay empty when they are not given.
    if (command.releases.empty() || command.info.appId.empty() || command.from.empty() ||
        command.info.appVer.empty()) {
        throw std::invalid_argument("--publish needs --releases, --from and --appver");
    }
    return command;
}

}  // namespace tessaro::dataserver
