/*
 * Runs the update service on the data server. It answers update module requests on /data/api
 * without a signature and streams release files under /update/<appid>/<name>. One UpdateService
 * holds the releases folder, an optional signing key read at start and an MD5 cache, and
 * AddUpdateRoutes shares it between both routes. Module 9500 describes an application's current
 * release. 9501 lists its files with their MD5 or a fixed marker, and signs the list when a key is
 * set. 9503 stores a version report in VersionReports. Serving a packed name first remakes its
 * packed copy when that copy is missing or stale. WriteNewUpdateKey makes a key pair and stores
 * the secret half only when the file is new.
 */
#include "dataserver/UpdateService.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "dataserver/SqliteTable.h"
#include "dataserver/UpdateRelease.h"
#include "platform/DurableFile.h"
#include "update/UpdateListSign.h"

namespace tessaro::dataserver {
namespace fs = std::filesystem;
namespace {

constexpr char kNoUpdatesText[] = "没有可用的升级信息";
// A version report's texts are short; longer ones are refused, not stored.
constexpr std::size_t kReportTextBytes = 64;
// Reports come unsigned, so the table keeps only the newest ones.
constexpr long long kKeptReports = 100000;

// The reply form of 9500 and 9501, with the lower-case "datas" the updater reads.
Json ListReplyObject(int result, const std::string& msg, Json datas) {
    Json reply;
    reply["result"] = result;
    reply["msg"] = msg;
    reply["datas"] = std::move(datas);
    return reply;
}

// datas defaults to an empty array, so a reply without data still carries the member.
std::string ListReply(int result, const std::string& msg, Json datas = Json::array()) {
    return JsonDump(ListReplyObject(result, msg, std::move(datas)));
}

// The module API's own reply form, for the version report.
std::string ReportReply(int result, const std::string& msg) {
    Json reply;
    reply["result"] = result;
    reply["msg"] = msg;
    reply["dasl"] = 0;
    reply["Datas"] = Json::array();
    return JsonDump(reply);
}

// A NUL would cut the stored text short, a line break would forge lines
// in whatever lists the reports: neither belongs in a company id or a version.
bool HasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), IsControl);
}

// An id that cannot name a folder is reported as invalid, not as unpublished.
std::string NoReleaseText(const std::string& appId) {
    return std::string(kNoUpdatesText) + ": " +
           (IsPlainAppId(appId) ? "应用" + appId + "未发布" : "应用ID无效");
}

// host[:port] as a Host header may carry it: a name, an IPv4 address or a
// bracketed IPv6 address, and a port. Anything else must not reach the
// download address the client is given.
bool IsPlainHost(std::string_view host) {
    if (host.empty() || host.size() > 255) {
        return false;
    }
    // ':' and brackets allow a port and IPv6 literals. Characters such as '/', '@', '?' or spaces
    // fall outside the set, so the host cannot change the URL's path or user part.
    for (const char c : host) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' || c == '[' ||
                           c == ']';
        if (!plain) {
            return false;
        }
    }
    return true;
}

// An empty key file setting means no signing: FSignKey stays empty and 9501 replies go unsigned.
// Only the first line is read, and trailing CR and spaces are dropped, so a key file with CRLF
// line ends also works.
std::string ReadSignKey(const std::string& keyFile) {
    if (keyFile.empty()) {
        return {};
    }
    std::ifstream in(keyFile);
    std::string key;
    if (!in || !std::getline(in, key)) {
        throw std::runtime_error("cannot read the update signing key " + keyFile);
    }
    while (!key.empty() && (key.back() == '\r' || key.back() == ' ')) {
        key.pop_back();
    }
    try {
        // Signing an empty text is a trial run. The invalid_argument SignUpdateList throws for a
        // bad key becomes a start-up error naming the file.
        update::SignUpdateList(key, "");
    } catch (const std::invalid_argument&) {
        throw std::runtime_error("the update signing key " + keyFile +
                                 " is not a Base64 64-byte Ed25519 secret key");
    }
    return key;
}

// Version reports name their sender; databases made before the update
// service existed get the column here.
void AddReportPeerColumn(sqlite3* db) {
    const Statement find =
        Prepare(db, "SELECT 1 FROM pragma_table_info('VersionReports') WHERE name = 'Peer'");
    if (sqlite3_step(find.get()) != SQLITE_ROW) {
        // NOT NULL needs the default, which gives existing rows ''.
        ExecSql(db, "ALTER TABLE VersionReports ADD COLUMN Peer TEXT NOT NULL DEFAULT ''");
    }
}

void StoreReport(sqlite3* db, const std::string& comId, const std::string& appVer,
                 const std::string& peer) {
    const Statement insert =
        Prepare(db, "INSERT INTO VersionReports (ComID, AppVer, Peer) VALUES (?, ?, ?)");
    sqlite3_bind_text(insert.get(), 1, comId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert.get(), 2, appVer.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert.get(), 3, peer.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) {
        throw std::runtime_error(std::string("database error: ") + sqlite3_errmsg(db));
    }
    // Trims by row id: after inserting id 100050, ids up to 50 are deleted, which leaves the
    // newest 100000 when ids have no gaps.
    const Statement trim = Prepare(db, "DELETE FROM VersionReports WHERE ID <= ?");
    sqlite3_bind_int64(trim.get(), 1, sqlite3_last_insert_rowid(db) - kKeptReports);
    sqlite3_step(trim.get());
}

// When fstat fails, the zeroed struct gives 0.
long long ModifiedNanoseconds(const platform::UniqueFd& file) {
    struct stat info {};
    fstat(file.Get(), &info);
    return info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
}

// Must be longer than the suffix, so ".zipx" alone is not a packed name but "a.zipx" is.
bool IsPackedName(const std::string& name) {
    return name.size() > kPackedSuffix.size() &&
           name.compare(name.size() - kPackedSuffix.size(), kPackedSuffix.size(), kPackedSuffix) ==
               0;
}

class UpdateService {
  public:
    // The Peer column is added during construction, before any route can store a report. An
    // unreadable or invalid key throws here.
    explicit UpdateService(DataServer& server)
        : FServer(server),
          FReleases(server.Settings().releasesFolder),
          FSignKey(ReadSignKey(server.Settings().updateSignKeyFile)) {
        server.Database().Run([](sqlite3* db) { AddReportPeerColumn(db); });
    }

    // The answer to an unsigned module request, or nothing for a module
    // that needs a signature.
    std::optional<std::string> Answer(const FireRequest& request) {
        const Json body = ParseJsonObject(request.body, kRequestBodySubject);
        const std::string code = JsonText(body, "ModuleCode");
        if (code != "9500" && code != "9501" && code != "9503") {
            return std::nullopt;
        }
        const auto members = body.find("ModuleParam");
        // A missing or non-object ModuleParam becomes an empty object, so the lookups below always
        // run on an object.
        const Json params =
            members != body.end() && members->is_object() ? *members : Json::object();
        // 9503 stays outside the try because Report turns its own errors into replies of its own
        // form.
        if (code == "9503") {
            return Report(params, request.peer);
        }
        try {
            return code == "9500" ? AppInfo(JsonText(params, "appid"), request.host)
                                  : FileList(JsonText(params, "_appid"), request.host);
        } catch (const std::exception& e) {
            return ListReply(-1, std::string("升级信息无法提供: ") + e.what());
        }
    }

    // matches[1] is the app id and matches[2] the file name from the route's pattern; the name may
    // contain "/".
    void Serve(const httplib::Request& request, httplib::Response& response) {
        try {
            platform::UniqueFd file = OpenServed(request.matches[1], request.matches[2]);
            if (!file) {
                SendFileMissing(response);
                return;
            }
            StreamFile(std::move(file), request, response, FServer.Digests());
        } catch (const std::exception& e) {
            response.status = 500;
            response.set_content(std::string("文件无法提供: ") + e.what(),
                                 "text/plain; charset=utf-8");
        }
    }

  private:
    // With no releases folder configured, no id has a release.
    std::optional<Release> FindRelease(const std::string& appId) const {
        return FReleases.empty() ? std::nullopt : ReadRelease(FReleases, appId);
    }

    // Result 0 with a text when there is nothing to offer, otherwise result 1 with one info
    // object.
    std::string AppInfo(const std::string& appId, const std::string& host) const {
        const auto release = FindRelease(appId);
        if (!release) {
            return ListReply(0, NoReleaseText(appId));
        }
        Json info;
        info["apptitle"] = release->appTitle;
        info["appver"] = release->appVer;
        info["appurl"] = DownloadBase(appId, host);
        info["appname"] = release->appName;
        info["appexefile"] = release->appExeFile;
        info["appmainfile"] = release->appMainFile;
        return ListReply(1, "", Json::array({std::move(info)}));
    }

    // The current release's files, whatever version the client names: the
    // client compares each file's MD5, not version numbers.
    std::string FileList(const std::string& appId, const std::string& host) {
        const auto release = FindRelease(appId);
        if (!release) {
            return ListReply(0, NoReleaseText(appId));
        }
        const fs::path root = FilesFolder(FReleases, appId);
        std::vector<update::TUpdateListEntry> entries;
        Json datas = Json::array();
        // Each entry feeds both the JSON list and the signed canonical bytes, so the two list the
        // same values.
        for (const ReleaseFile& file : release->files) {
            update::TUpdateListEntry entry{UrlMd5(root, file), file.UrlName(), file.local};
            datas.push_back(Json{{"urlmd5", entry.urlmd5},
                                 {"urlname", entry.urlname},
                                 {"filename", entry.filename}});
            entries.push_back(std::move(entry));
        }
        Json reply = ListReplyObject(1, "", std::move(datas));
        // The signed bytes are built from the id, the download base and every entry, so checking
        // the signature also checks the download address.
        if (!FSignKey.empty()) {
            reply[update::kListSignMember] = update::SignUpdateList(
                FSignKey,
                update::UpdateListCanonicalBytes(appId, DownloadBase(appId, host), entries));
        }
        return JsonDump(reply);
    }

    // Only md5 entries touch the disk; the others get fixed markers.
    std::string UrlMd5(const fs::path& root, const ReleaseFile& file) {
        switch (file.check) {
            case FileCheck::Keep:
                return "0";
            case FileCheck::Always:
                return "1";
            case FileCheck::Ignore:
                return "null";
            case FileCheck::Md5:
                break;
        }
        // Throws for a missing file, which Answer turns into a -1 reply.
        return FMd5s.Of(root, file.name);
    }

    // Lengths are checked in bytes before anything is stored: a 65-byte comid is refused. The peer
    // is stored as received.
    std::string Report(const Json& params, const std::string& peer) {
        const std::string comId = JsonText(params, "comid");
        const std::string appVer = JsonText(params, "appver");
        if (comId.size() > kReportTextBytes || appVer.size() > kReportTextBytes) {
            return ReportReply(
                -1, "版本报告无效: comid或appver超过" + std::to_string(kReportTextBytes) + "字节");
        }
        if (HasControl(comId) || HasControl(appVer)) {
            return ReportReply(-1, "版本报告无效: comid或appver含控制字符");
        }
        try {
            FServer.Database().Run([&](sqlite3* db) { StoreReport(db, comId, appVer, peer); });
        } catch (const std::exception& e) {
            return ReportReply(-1, std::string("版本报告未能记录: ") + e.what());
        }
        return ReportReply(1, "");
    }

    // Where the client fetches the files: this server as the client reached
    // it, so the address works behind the name or port it used.
    std::string DownloadBase(const std::string& appId, const std::string& host) const {
        const ServerSettings& settings = FServer.Settings();
        std::string authority = host;
        // A Host that is not plain falls back to the listen address and port. An address
        // containing ':' is taken as IPv6 and bracketed, so ::1 on port 8080 gives [::1]:8080.
        if (!IsPlainHost(host)) {
            const std::string& address = settings.listenAddress;
            authority = (address.find(':') != std::string::npos ? "[" + address + "]" : address) +
                        ":" + std::to_string(FServer.Port());
        }
        // The scheme follows whether a TLS certificate file is set.
        const char* scheme = settings.tlsCertFile.empty() ? "http://" : "https://";
        return scheme + authority + "/update/" + appId + "/";
    }

    // Returns an empty handle when there is no releases folder or the id is not plain; Serve
    // answers that as a missing file.
    platform::UniqueFd OpenServed(const std::string& appId, const std::string& name) {
        if (FReleases.empty() || !IsPlainAppId(appId)) {
            return {};
        }
        const fs::path root = FilesFolder(FReleases, appId);
        if (IsPackedName(name)) {
            RefreshPacked(appId, root, name);
        }
        return OpenBelow(root, name);
    }

    // A packed file the release lists is made from its file when it is
    // missing or not newer than that file (a release written by hand). File
    // times are coarse: one as old as its file may predate the file's last write.
    void RefreshPacked(const std::string& appId, const fs::path& root, const std::string& name) {
        // The packed name minus its suffix: "bin/a.dll.zipx" gives "bin/a.dll".
        const std::string original = name.substr(0, name.size() - kPackedSuffix.size());
        const auto release = FindRelease(appId);
        // Only a name the current release lists as packed is remade, so a request cannot create
        // packed copies of other files.
        const bool listed = release && std::any_of(release->files.begin(), release->files.end(),
                                                   [&](const ReleaseFile& f) {
                                                       return f.packed && f.name == original;
                                                   });
        const platform::UniqueFd source = listed ? OpenBelow(root, original) : platform::UniqueFd();
        if (!source) {
            return;
        }
        const platform::UniqueFd packed = OpenBelow(root, name);
        if (!packed || ModifiedNanoseconds(packed) <= ModifiedNanoseconds(source)) {
            PackFile(source, root / name);
        }
    }

    DataServer& FServer;
    const fs::path FReleases;
    const std::string FSignKey;
    // Lookups update this cache, which is why FileList and UrlMd5 are not const.
    Md5Cache FMd5s;
};

// A new, private file on its way to `path`.
platform::DurableFile NewKeyFile(const std::string& path) {
    try {
        // Mode 0600 lets only the owner read the secret key.
        return platform::DurableFile(path, 0600);
    } catch (const std::system_error& error) {
        throw std::runtime_error("cannot create " + path + ": " + error.code().message());
    }
}

}  // namespace

void AddUpdateRoutes(DataServer& server) {
    // Both handlers hold the same shared service, so it lives as long as either handler does.
    auto service = std::make_shared<UpdateService>(server);
    server.AllowUnsigned(
        "/data/api", [service](const FireRequest& request) { return service->Answer(request); });
    // The pattern captures an id without '/' and takes the rest of the path as the file name.
    server.AddFileRoute(R"(/update/([^/]+)/(.+))",
                        [service](const httplib::Request& request, httplib::Response& response) {
                            service->Serve(request, response);
                        });
}

// CommitIfAbsent reports false when the file already exists, which becomes an error. Only the
// public key is returned; the secret half stays in the file.
std::string WriteNewUpdateKey(const std::string& secretKeyFile) {
    const update::TUpdateKeyPair pair = update::NewUpdateKeyPair();
    platform::DurableFile file = NewKeyFile(secretKeyFile);
    bool placed = false;
    try {
        file.Write(pair.secretKey + "\n");
        placed = file.CommitIfAbsent();
    } catch (const std::system_error&) {
        throw std::runtime_error("cannot write " + secretKeyFile);
    }
    if (!placed) {
        throw std::runtime_error(secretKeyFile + " exists already; it is not overwritten");
    }
    return pair.publicKey;
}

}  // namespace tessaro::dataserver
