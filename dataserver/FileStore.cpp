#include "dataserver/FileStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "dataserver/FileDigests.h"
#include "dataserver/FileServing.h"
#include "dataserver/UploadBody.h"
#include "fire/FireCrypto.h"
#include "fire/FireJson.h"

namespace tessaro::dataserver {
namespace {

// A request the store refuses; its text is the reply's "ResultMsg".
class StoreRefusal : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

std::string MissingText(const std::string& name) {
    return "文件不存在: " + name;
}

[[noreturn]] void RefuseLink(const std::string& name) {
    throw StoreRefusal("文件路径含符号链接或非文件夹, 拒绝访问: " + name);
}

std::string TooLargeText(std::uint64_t size, std::uint64_t limit) {
    return "文件超出上限: " + std::to_string(size) + "字节, 上限" + std::to_string(limit) + "字节";
}

// A remote name's folder, opened link by link below its virtual folder, and
// the last component of the name.
struct StoreTarget {
    platform::UniqueFd folder;
    std::string leaf;
    std::string name;
};

std::vector<std::string> Components(const std::string& name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        parts.push_back(name.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Opens the subfolder `part` of `folder` without following a link; creates
// it first when asked and it is missing.
platform::UniqueFd OpenSubfolder(const platform::UniqueFd& folder, const std::string& part,
                                 bool create, const std::string& name) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(folder.Get(), part.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT && create) {
        if (mkdirat(folder.Get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
            throw StoreRefusal("无法建立文件夹: " + name);
        }
        fd = openat(folder.Get(), part.c_str(), kFlags);
    }
    if (fd < 0 && errno == ENOENT) {
        throw StoreRefusal(MissingText(name));
    }
    if (fd < 0) {
        RefuseLink(name);  // ELOOP or ENOTDIR: a link or a file on the way
    }
    return platform::UniqueFd(fd);
}

StoreTarget OpenTarget(const ServerSettings& settings, const Json& body, bool createFolders) {
    const std::string virtualPath = JsonText(body, "VirtualPath");
    const auto store = settings.fileStores.find(virtualPath);
    if (store == settings.fileStores.end()) {
        throw StoreRefusal("未知的虚拟路径: " + virtualPath);
    }
    StoreTarget target;
    target.name = JsonText(body, "RemoteFile");
    if (!IsSafeFileName(target.name)) {
        throw StoreRefusal("文件名不合法: " + target.name);
    }
    target.folder =
        platform::UniqueFd(open(store->second.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!target.folder) {
        throw StoreRefusal("虚拟路径的文件夹不可用: " + virtualPath);
    }
    std::vector<std::string> parts = Components(target.name);
    target.leaf = parts.back();
    parts.pop_back();
    for (const std::string& part : parts) {
        target.folder = OpenSubfolder(target.folder, part, createFolders, target.name);
    }
    return target;
}

// The size of an open regular file; refuses anything else.
std::uint64_t RegularSize(const platform::UniqueFd& file, const std::string& name) {
    struct stat info {};
    if (fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw StoreRefusal(MissingText(name));
    }
    return static_cast<std::uint64_t>(info.st_size);
}

// Opens the target's file; `flags` never follow a link at the last step.
platform::UniqueFd OpenLeaf(const StoreTarget& target, int flags) {
    // O_NONBLOCK: a FIFO placed in the folder must not hold the request.
    const int fd = openat(target.folder.Get(), target.leaf.c_str(),
                          flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0 && errno == ENOENT) {
        throw StoreRefusal(MissingText(target.name));
    }
    if (fd < 0 && errno == ELOOP) {
        RefuseLink(target.name);
    }
    if (fd < 0) {
        throw StoreRefusal("无法打开文件: " + target.name);
    }
    platform::UniqueFd file(fd);
    RegularSize(file, target.name);
    return file;
}

std::string ReadAt(const platform::UniqueFd& file, std::uint64_t position, std::size_t length) {
    std::string data(length, '\0');
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = pread(file.Get(), data.data() + done, length - done,
                                static_cast<off_t>(position + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error("the stored file could not be read");
        }
        done += static_cast<std::size_t>(n);
    }
    return data;
}

void WriteAt(int fd, std::uint64_t position, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n =
            pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(position + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw StoreRefusal("文件写入失败");
        }
        done += static_cast<std::size_t>(n);
    }
}

// The reply of one chunk, written as a JSON object with these members in
// this order; written directly, the large Base64 text is copied once.
std::string ChunkText(const std::string& data, std::uint64_t start, std::uint64_t total) {
    const std::string quoted = JsonQuote(Base64Encode(data, true));
    std::string text;
    text.reserve(quoted.size() + 96);
    text += "{\"FileData\":";
    text += quoted;
    text += start + data.size() >= total ? ",\"FileEnd\":true" : ",\"FileEnd\":false";
    text += ",\"FileTotalSize\":" + std::to_string(total);
    text += ",\"StreamPosition\":" + std::to_string(start) + "}";
    return text;
}

class FileStore {
  public:
    FileStore(const ServerSettings& settings, FileDigests& digests)
        : FSettings(settings), FDigests(digests) {}

    FireReply Exists(const Json& body) {
        OpenLeaf(OpenTarget(FSettings, body, false), O_RDONLY);
        return FireReply::Ok("");
    }

    FireReply Download(const Json& body) {
        auto file = std::make_shared<platform::UniqueFd>(
            OpenLeaf(OpenTarget(FSettings, body, false), O_RDONLY));
        FireReply reply = FireReply::Ok("");
        reply.raw = [this, file](const httplib::Request& request, httplib::Response& response) {
            StreamFile(std::move(*file), request, response, FDigests);
        };
        return reply;
    }

    FireReply DownloadChunk(const Json& body) {
        const long long chunk = JsonInt(body, "ChunkBlock");
        const long long position = JsonInt(body, "StreamPosition");
        if (chunk < 1 || static_cast<unsigned long long>(chunk) > kMaxChunkBytes) {
            throw StoreRefusal("分块大小须在1到" + std::to_string(kMaxChunkBytes) +
                               "字节之间: " + std::to_string(chunk));
        }
        const StoreTarget target = OpenTarget(FSettings, body, false);
        const platform::UniqueFd file = OpenLeaf(target, O_RDONLY);
        const std::uint64_t total = RegularSize(file, target.name);
        if (position < 0 || static_cast<std::uint64_t>(position) > total) {
            throw StoreRefusal("读取位置超出文件长度: " + std::to_string(position) + ", 文件长度" +
                               std::to_string(total));
        }
        const auto start = static_cast<std::uint64_t>(position);
        const auto length = static_cast<std::size_t>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(chunk), total - start));
        FireReply reply = FireReply::Ok(ChunkText(ReadAt(file, start, length), start, total));
        reply.uncompressed = true;
        return reply;
    }

    // The body is read twice: once to check it whole, nothing written yet,
    // then into the file. The whole file goes to a new name in the same
    // folder and replaces the old one in one rename: readers see the old
    // file or the new, never part.
    FireReply Upload(const UploadBody& body) {
        const UploadBody::Contents contents = body.Read();
        if (contents.dataBytes > FSettings.fileStoreMaxBytes) {
            throw StoreRefusal(TooLargeText(contents.dataBytes, FSettings.fileStoreMaxBytes));
        }
        const StoreTarget target = OpenTarget(FSettings, contents.members, true);
        RefuseNonRegularLeaf(target);
        SaveWhole(target, body);
        return FireReply::Ok("");
    }

    // A chunk at position 0 begins the file anew; a later one continues it
    // (no holes). The file ends with the chunk written last, so a shorter
    // file uploaded over a longer one leaves nothing of the old behind.
    FireReply UploadChunk(const UploadBody& body) {
        const UploadBody::Contents contents = body.Read();
        const long long position = JsonInt(contents.members, "StreamPostion");
        if (position < 0) {
            throw StoreRefusal("写入位置不合法: " + std::to_string(position));
        }
        const auto start = static_cast<std::uint64_t>(position);
        const std::uint64_t end = start + contents.dataBytes;
        if (end > FSettings.fileStoreMaxBytes) {
            throw StoreRefusal(TooLargeText(end, FSettings.fileStoreMaxBytes));
        }
        const StoreTarget target = OpenTarget(FSettings, contents.members, start == 0);
        const platform::UniqueFd file =
            OpenLeaf(target, start == 0 ? O_WRONLY | O_CREAT : O_WRONLY);
        const std::uint64_t size = RegularSize(file, target.name);
        if (start > size) {
            throw StoreRefusal("写入位置超出文件长度: " + std::to_string(start) + ", 文件长度" +
                               std::to_string(size));
        }
        std::uint64_t at = start;
        body.Read([&](std::string_view piece) {
            WriteAt(file.Get(), at, piece);
            at += piece.size();
        });
        if (ftruncate(file.Get(), static_cast<off_t>(end)) != 0) {
            throw StoreRefusal("文件写入失败");
        }
        return FireReply::Ok("");
    }

    FireReply Delete(const Json& body) {
        const StoreTarget target = OpenTarget(FSettings, body, false);
        RefuseNonRegularLeaf(target);
        if (unlinkat(target.folder.Get(), target.leaf.c_str(), 0) != 0) {
            throw StoreRefusal(errno == ENOENT ? MissingText(target.name)
                                               : "无法删除文件: " + target.name);
        }
        // The file's digest record goes with it; a missing one is no failure.
        unlinkat(target.folder.Get(), DigestRecordPath(target.leaf).c_str(), 0);
        return FireReply::Ok("");
    }

  private:
    // Written beside the leaf and renamed over it through the folder's
    // descriptor, durably: nothing on the way is looked up by path again.
    static void SaveWhole(const StoreTarget& target, const UploadBody& body) {
        std::optional<platform::DurableFile> file;
        try {
            file.emplace(target.folder, target.leaf, 0644);
        } catch (const std::system_error&) {
            throw StoreRefusal("无法建立文件: " + target.name);
        }
        std::uint64_t at = 0;
        body.Read([&](std::string_view piece) {
            WriteAt(file->Fd(), at, piece);
            at += piece.size();
        });
        try {
            file->Commit();
        } catch (const std::system_error&) {
            throw StoreRefusal("文件保存失败: " + target.name);
        }
    }

    // A link or a folder under the target's name is never replaced or removed.
    static void RefuseNonRegularLeaf(const StoreTarget& target) {
        struct stat info {};
        if (fstatat(target.folder.Get(), target.leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return;  // missing: nothing to refuse
        }
        if (S_ISLNK(info.st_mode)) {
            RefuseLink(target.name);
        }
        if (!S_ISREG(info.st_mode)) {
            throw StoreRefusal("不是文件: " + target.name);
        }
    }

    const ServerSettings& FSettings;
    FileDigests& FDigests;
};

using StoreOperation = FireReply (FileStore::*)(const Json&);
using UploadOperation = FireReply (FileStore::*)(const UploadBody&);

// Runs one operation; a refusal becomes the reply's message.
template <class Operation>
FireReply Refusing(Operation&& operation) {
    try {
        return operation();
    } catch (const StoreRefusal& refusal) {
        return FireReply::Fail(refusal.what());
    } catch (const UploadRefusal& refusal) {
        return FireReply::Fail(refusal.what());
    }
}

void CreateMissingFolders(const ServerSettings& settings) {
    for (const auto& [name, folder] : settings.fileStores) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
    }
}

}  // namespace

void AddFileStoreRoutes(DataServer& server) {
    CreateMissingFolders(server.Settings());
    auto store = std::make_shared<FileStore>(server.Settings(), server.Digests());
    const std::pair<const char*, StoreOperation> kRoutes[] = {
        {"fire/file/fileisexists", &FileStore::Exists},
        {"fire/file/downloadfile", &FileStore::Download},
        {"fire/file/downloadchunkfile", &FileStore::DownloadChunk},
        {"fire/file/deletefile", &FileStore::Delete},
    };
    for (const auto& [path, operation] : kRoutes) {
        // Clang 14 cannot capture a structured binding itself, only a copy of it.
        server.AddTokenRoute(path, [store, operation = operation](const FireRequest& request) {
            return Refusing([&] {
                return ((*store).*operation)(ParseJsonObject(request.body, kRequestBodySubject));
            });
        });
    }
    // The uploads read their bodies as they came: a file is never held
    // decoded, however far its body inflates.
    const std::pair<const char*, UploadOperation> kUploads[] = {
        {"fire/file/uploadfile", &FileStore::Upload},
        {"fire/file/uploadchunkfile", &FileStore::UploadChunk},
    };
    for (const auto& [path, operation] : kUploads) {
        server.AddTokenRoute(
            path,
            [store, operation = operation](const FireRequest& request) {
                return Refusing(
                    [&] { return ((*store).*operation)(UploadBody(*request.encoded)); });
            },
            true);
    }
}

}  // namespace tessaro::dataserver
