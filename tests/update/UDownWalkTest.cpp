// The file walk of the update component against the reference update
// service, and against a scripted one for the replies the reference service
// never gives (wrong digests, error statuses, hostile names, forged lists).
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "dataserver/UpdatePublish.h"
#include "fire/FireCrypto.h"
#include "fire/FireJson.h"
#include "platform/SingleInstance.h"
#include "support/TempFolder.h"
#include "support/TestServer.h"
#include "update/UDownu.h"
#include "update/UpdateListSign.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;

// A program folder, a system folder and the component's view of them.
class WalkFixture : public ::testing::Test {
  protected:
    // Every test starts with an old program in the program folder and an empty system folder.
    WalkFixture() {
        WriteFile(Prog("tessaro"), "old program");
        fs::create_directories(root / "system");
    }

    ~WalkFixture() override {
        // No test starts the script it has written.
        std::error_code error;
        fs::remove(Prog("tessaro_delme.sh"), error);
    }

    // Joins a name to the program folder; for example, Prog("lib/x.so") is <root>/prog/lib/x.so.
    std::string Prog(const std::string& name) const { return root / ("prog/" + name); }

    TUDownHost Host() {
        TUDownHost host;
        host.Folders.programFile = Prog("tessaro");
        host.Folders.programFolder = root / "prog/";
        host.Folders.system = root / "system";
        host.Folders.appdata = root / "appdata";
        host.LockFile = root / "update.lock";
        host.RecordFile = root / "state/update.json";
        // The component reads time only through Clock, so a test moves time forward by changing
        // now.
        host.Clock = [this] { return now; };
        // Only paths put in inUse count as in use, and the component stages those instead of
        // overwriting them.
        host.FileInUse = [this](const std::string& path) { return inUse.count(path) > 0; };
        // Log lines may come from any thread, so they are taken under lock. ScriptedWalkTest's
        // Answer takes the same mutex.
        host.Log = [this](const std::string& line) {
            std::lock_guard guard(lock);
            log.push_back(line);
        };
        // EndProcess is counted, never carried out, so a test can check whether an update applied
        // at once would end the program.
        host.EndProcess = [this] { ++ended; };
        return host;
    }

    // Every component gets the same application id and restarts after an update. It records each
    // status as '<type> <text>' and writes its update log to update.log under root.
    std::unique_ptr<TUDown> NewDown(TUDownHost host, const std::string& infoUrl) {
        auto down = std::make_unique<TUDown>(std::move(host));
        down->AppID = "150507";
        down->InfoFileURL = infoUrl;
        down->IsRestartAfterUpdate = true;
        down->OnStatus = [this](TUDown&, TStatusMsgType type, const std::string& text) {
            statuses.push_back(std::to_string(static_cast<int>(type)) + " " + text);
        };
        down->CreateLogFile(root / "update.log");
        return down;
    }

    // Splits update.log into lines. The walk writes one downfile---> line for each address it
    // fetches.
    std::vector<std::string> UpdateLog() const {
        std::vector<std::string> lines;
        std::istringstream in(ReadFile(root / "update.log"));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    update::TUpdateRecord Record() const {
        return update::ReadUpdateRecord(root / "state/update.json");
    }

    TempFolder root{"udown-walk"};
    // Starts at the real time, and tests only ever add to it.
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    std::set<std::string> inUse;
    std::mutex lock;
    std::vector<std::string> log;
    std::vector<std::string> statuses;
    int ended = 0;
};

// ---- Against the reference update service ----

class ReferenceWalkTest : public WalkFixture {
  protected:
    // The release differs from the program folder in three files: tessaro has new bytes,
    // data/new.txt is missing locally, and lib/x.so differs and is published packed. data/same.txt
    // matches, so it must not be fetched.
    ReferenceWalkTest() {
        WriteFile(root / "release/tessaro", "new program");
        WriteFile(root / "release/data/same.txt", "unchanged");
        WriteFile(root / "release/data/new.txt", "a new file");
        WriteFile(root / "release/lib/x.so", std::string(100000, 'x'));
        WriteFile(Prog("data/same.txt"), "unchanged");
        WriteFile(Prog("lib/x.so"), "old library");
        dataserver::ReleaseInfo info;
        info.appId = "150507";
        info.appVer = "2.0.7";
        info.exeFile = "tessaro";
        info.title = "Tessaro";
        info.packed = {"lib/x.so"};
        dataserver::PublishRelease(root / "releases", info, root / "release");
    }

    dataserver::ServerSettings Settings(const std::string& keyFile = "") const {
        dataserver::ServerSettings settings;
        settings.demoData = true;
        settings.releasesFolder = root / "releases";
        settings.updateSignKeyFile = keyFile;
        return settings;
    }

    std::string Url(const testing::TestDataServer& server) const {
        // Every walk test asks this API path of the test data server.
        return server.BaseUrl() + "/data/api?v=2";
    }
};

TEST_F(ReferenceWalkTest, FetchesWhatDiffersInflatesPackedFilesAndStagesTheProgram) {
    // 0754 gives the owner rwx, the group r-x and others r--, a mode the staged program must copy.
    constexpr auto kInstalled = static_cast<fs::perms>(0754);
    fs::permissions(Prog("tessaro"), kInstalled, fs::perm_options::replace);
    testing::TestDataServer server(Settings());
    auto down = NewDown(Host(), Url(server));
    std::vector<std::tuple<bool, int, int>> progress;  // sender set, position, maximum
    // Each report is recorded as whether a sender was given, the position and the maximum. The
    // rate is 0 in every report here.
    down->OnProgress = [&](const void* sender, int position, int maximum, float rate) {
        EXPECT_EQ(rate, 0.0F);
        progress.emplace_back(sender != nullptr, position, maximum);
    };
    EXPECT_EQ(down->CheckUpdate(""), "");

    // Each download begins with zeros and ends with all its bytes.
    ASSERT_FALSE(progress.empty());
    // Each download first reports 0 of 0 with no sender, so three such reports match the three
    // fetched files: data/new.txt, lib/x.so.zipx and tessaro.
    EXPECT_EQ(progress.front(), std::make_tuple(false, 0, 0));
    EXPECT_TRUE(std::get<0>(progress.back()));
    // The last report comes with a sender and a position equal to its maximum.
    EXPECT_EQ(std::get<1>(progress.back()), std::get<2>(progress.back()));
    EXPECT_EQ(std::count(progress.begin(), progress.end(), std::make_tuple(false, 0, 0)), 3);

    EXPECT_EQ(down->AppInfo().AppVer, "2.0.7");
    EXPECT_EQ(down->AppInfo().AppExeFile, "tessaro");
    // The running program stays in place, and the new bytes go to tessaro.tmp next to it for the
    // script to swap.
    EXPECT_EQ(ReadFile(Prog("tessaro")), "old program") << "the running program stays";
    EXPECT_EQ(ReadFile(Prog("tessaro.tmp")), "new program");
    EXPECT_EQ(fs::status(Prog("tessaro.tmp")).permissions(), kInstalled)
        << "the staged copy takes the program's mode";
    EXPECT_EQ(ReadFile(Prog("data/new.txt")), "a new file");
    // lib/x.so is fetched as lib/x.so.zipx and inflated to the full 100000 bytes. Neither the
    // packed file nor a .part file remains.
    EXPECT_EQ(ReadFile(Prog("lib/x.so")), std::string(100000, 'x'));
    EXPECT_FALSE(fs::exists(Prog("lib/x.so.zipx")));
    EXPECT_FALSE(fs::exists(Prog("lib/x.so.part")));

    // Only what differs was fetched: the unchanged file never.
    const std::string base = down->AppInfo().DownUrl;
    std::vector<std::string> fetched;
    for (const std::string& line : UpdateLog()) {
        // downfile---> is 12 characters long, so substr(12) leaves the fetched address.
        if (line.starts_with("downfile--->")) {
            fetched.push_back(line.substr(12));
        }
    }
    // Sorting makes the order of fetches irrelevant. data/same.txt is absent from the list.
    std::sort(fetched.begin(), fetched.end());
    EXPECT_EQ(fetched, (std::vector<std::string>{base + "data/new.txt", base + "lib/x.so.zipx",
                                                 base + "tessaro"}));
    EXPECT_EQ(statuses.back(), "3 软件校验完成");
    // The completion status of type 3 comes last, right after a type 0 status whose text is a
    // single space.
    EXPECT_EQ(statuses[statuses.size() - 2], "0  ");

    // Only the staged program needs a script block. Its target is the running file and its
    // downloadPath the staged copy, and the script holds a replace line for that target.
    const auto blocks = down->ScriptBlocks();
    ASSERT_EQ(blocks.size(), 1U);
    EXPECT_EQ(blocks[0].target, Prog("tessaro"));
    EXPECT_EQ(blocks[0].downloadPath, Prog("tessaro.tmp"));
    EXPECT_NE(ReadFile(down->ScriptPath()).find("replace '" + Prog("tessaro") + "'"),
              std::string::npos);
    // IsJustUpdate is not set here, so the process is not ended.
    EXPECT_EQ(ended, 0);
}

// The second walk stages the program again, but ScriptBlocks keeps one block per target.
TEST_F(ReferenceWalkTest, ASecondWalkAddsNoSecondBlockForTheSameTarget) {
    testing::TestDataServer server(Settings());
    auto down = NewDown(Host(), Url(server));
    down->CheckUpdate("");
    down->CheckUpdate("");
    EXPECT_EQ(down->ScriptBlocks().size(), 1U);
    const std::string script = ReadFile(down->ScriptPath());
    // find equals rfind only when the replace line occurs at most once.
    EXPECT_EQ(script.find("replace '" + Prog("tessaro") + "'"),
              script.rfind("replace '" + Prog("tessaro") + "'"));
}

TEST_F(ReferenceWalkTest, AFileInUseIsStagedAndAnUpdateAppliedAtOnceEndsTheProgram) {
    // lib/x.so is in use, so it is downloaded to lib/x.so.tmp and gets its own block, making two
    // blocks with the program's.
    inUse.insert(Prog("lib/x.so"));
    testing::TestDataServer server(Settings());
    auto down = NewDown(Host(), Url(server));
    down->IsJustUpdate = true;
    down->CheckUpdate("");
    EXPECT_EQ(ReadFile(Prog("lib/x.so")), "old library");
    EXPECT_EQ(ReadFile(Prog("lib/x.so.tmp")), std::string(100000, 'x'));
    EXPECT_EQ(down->ScriptBlocks().size(), 2U);
    // IsJustUpdate applies the update at once, which ends the process exactly once.
    EXPECT_EQ(ended, 1);
}

TEST_F(ReferenceWalkTest, NothingStagedWritesNoScript) {
    // The program already holds the release bytes, so it is not staged. There is no block and no
    // script file, yet the new data file is still written.
    WriteFile(Prog("tessaro"), "new program");
    testing::TestDataServer server(Settings());
    auto down = NewDown(Host(), Url(server));
    down->CheckUpdate("");
    EXPECT_TRUE(down->ScriptBlocks().empty());
    EXPECT_FALSE(fs::exists(down->ScriptPath()));
    EXPECT_EQ(ReadFile(Prog("data/new.txt")), "a new file");
}

TEST_F(ReferenceWalkTest, AProgramOfAPackageIsLeftToThePackageManager) {
    testing::TestDataServer server(Settings());
    TUDownHost host = Host();
    std::string asked;
    // Answering true for the program file stops the walk before any fetch, and the component logs
    // that the program came from a package.
    host.ManagedByPackage = [&asked](const std::string& programFile) {
        asked = programFile;
        return true;
    };
    auto down = NewDown(std::move(host), Url(server));
    down->CheckUpdate("");
    EXPECT_EQ(asked, Prog("tessaro"));
    EXPECT_EQ(ReadFile(Prog("tessaro")), "old program");
    EXPECT_FALSE(fs::exists(Prog("data/new.txt"))) << "nothing fetched, nothing written";
    EXPECT_TRUE(down->ScriptBlocks().empty());
    EXPECT_EQ(ended, 0);
    std::lock_guard guard(lock);
    EXPECT_NE(std::find_if(log.begin(), log.end(),
                           [](const std::string& line) {
                               return line.find("程序由软件包安装") != std::string::npos;
                           }),
              log.end());
}

TEST_F(ReferenceWalkTest, ASignedListIsCheckedAgainstTheDeploymentsKey) {
    // The data server signs lists with this secret key, so the host needs the matching public key.
    const update::TUpdateKeyPair service = update::NewUpdateKeyPair();
    WriteFile(root / "sign.key", service.secretKey);
    testing::TestDataServer server(Settings(root / "sign.key"));

    TUDownHost foreign = Host();
    // A public key from another pair fails the signature check. Nothing is fetched, and the last
    // log line says so.
    foreign.UpdatePublicKey = update::NewUpdateKeyPair().publicKey;
    NewDown(foreign, Url(server))->CheckUpdate("");
    EXPECT_FALSE(fs::exists(Prog("data/new.txt")));
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("signature does not match"), std::string::npos) << log.back();

    TUDownHost trusting = Host();
    // The service's own public key accepts the list, and the walk writes the new file.
    trusting.UpdatePublicKey = service.publicKey;
    NewDown(trusting, Url(server))->CheckUpdate("");
    EXPECT_EQ(ReadFile(Prog("data/new.txt")), "a new file");
}

// The script started for a release is judged by the next check: its files
// in place, the update is done; the old ones there, the new program did not
// start, and that release is not fetched again until another one is
// published.
TEST_F(ReferenceWalkTest, AReleaseRolledBackFromIsNotFetchedAgain) {
    testing::TestDataServer server(Settings());
    // Counts downloads of the program from log lines. The count reaches 2 across separate
    // components, so they all write the same update.log.
    const auto programFetches = [this] {
        const auto lines = UpdateLog();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("downfile--->") && line.ends_with("/tessaro");
        });
    };
    // Each script started here waits for this test's process to end, holding
    // its lock: the checks that follow use another, as the lock is free again
    // once a script has ended.
    int scripts = 0;
    // Each call gets a lock file numbered by how many scripts have started, so a check never meets
    // a lock that a script still holds.
    const auto hostAfterScript = [&] {
        TUDownHost host = Host();
        host.LockFile = root / ("after-script-" + std::to_string(scripts) + ".lock");
        return host;
    };
    // Runs one check, then starts its script with ExecBatFile, after which the record names the
    // attempted release.
    const auto checkAndStartScript = [&] {
        auto down = NewDown(hostAfterScript(), Url(server));
        down->CheckUpdate("");
        down->ExecBatFile();
        ++scripts;
    };

    checkAndStartScript();
    const update::TUpdateRecord started = Record();
    // The attempt is recorded with a 32-character release id and, for each target, the upper-case
    // MD5 that the new file must have.
    ASSERT_EQ(started.attempt.release.size(), 32U);
    EXPECT_EQ(
        started.attempt.files,
        (std::map<std::string, std::string>{{Prog("tessaro"), StrToMD5("new program", true)}}));
    EXPECT_EQ(programFetches(), 1);

    // The script put the old program back: the release is refused.
    fs::remove(Prog("tessaro.tmp"));
    // This check finds neither the new digest on the program nor a staged copy. It moves the
    // release to refused, clears the attempt and counts one failure.
    auto down = NewDown(hostAfterScript(), Url(server));
    // The second pass must neither fetch the refused release again nor count another failure.
    for (int check = 0; check < 2; ++check) {
        down->CheckUpdate("");
        EXPECT_EQ(Record().refused, started.attempt.release);
        EXPECT_TRUE(Record().attempt.release.empty());
        EXPECT_EQ(Record().failures, 1);
        EXPECT_EQ(programFetches(), 1) << "check " << check;
        EXPECT_FALSE(fs::exists(Prog("tessaro.tmp")));
        ASSERT_FALSE(log.empty());
        EXPECT_NE(log.back().find("不再下载"), std::string::npos) << log.back();
    }

    // Another release is fetched, once the wait after the failure is over.
    WriteFile(root / "release/tessaro", "newer program");
    dataserver::ReleaseInfo info;
    info.appId = "150507";
    info.appVer = "2.0.8";
    info.exeFile = "tessaro";
    dataserver::PublishRelease(root / "releases", info, root / "release");
    // A newer release is not fetched during the wait that follows the failure.
    down->CheckUpdate("");
    EXPECT_EQ(programFetches(), 1) << "not during the wait";
    // One minute after the failure the deferred check is due, and it is claimed here once.
    now += std::chrono::minutes(1);
    ASSERT_TRUE(down->ClaimDueRetry()) << "the deferred check is due";
    // The old component is ended before the next check runs on a new host with a new lock file.
    down.reset();
    checkAndStartScript();
    EXPECT_EQ(programFetches(), 2);
    EXPECT_EQ(ReadFile(Prog("tessaro.tmp")), "newer program");

    // This time the script put it in place: done, and the count starts over.
    fs::rename(Prog("tessaro.tmp"), Prog("tessaro"));
    NewDown(hostAfterScript(), Url(server))->CheckUpdate("");
    EXPECT_EQ(Record().failures, 0);
    EXPECT_TRUE(Record().attempt.release.empty());
    EXPECT_EQ(Record().refused, started.attempt.release);
    EXPECT_EQ(programFetches(), 2);
}

// ---- Against a scripted service ----

// Serves 9500/9501 from the test's list and each file by a rule of its own.
class ScriptedWalkTest : public WalkFixture {
  protected:
    // The status and body the server gives for one file name. A name without a rule gets 404 and
    // an empty body.
    struct FileRule {
        int status = 200;
        std::string body;
    };

    ScriptedWalkTest()
        : server([this](const httplib::Request& request, httplib::Response& response) {
              Answer(request, response);
          }) {}

    // Holds lock for the whole answer, so gets and files change only under it.
    void Answer(const httplib::Request& request, httplib::Response& response) {
        std::unique_lock guard(lock);
        if (request.path == "/api") {
            const Json body = ParseJsonObject(request.body);
            if (JsonText(body, "ModuleCode") == "9500") {
                // Module 9500 names this server's /files/ as the download base and tessaro as the
                // program file. Any other module gets listReply.
                response.set_content(R"({"result":1,"datas":[{"appurl":")" + server.BaseUrl() +
                                         R"(/files/","appexefile":"tessaro"}]})",
                                     "application/json");
            } else {
                response.set_content(listReply, "application/json");
            }
            return;
        }
        // Every other path is taken as /files/<name>, and the name is whatever follows the
        // 7-character prefix.
        const std::string name = request.path.substr(std::string("/files/").size());
        if (request.method == "GET") {
            // Only GETs are counted; requests with other methods get the same rule without being
            // counted.
            ++gets[name];
        }
        const FileRule rule = files.count(name) ? files[name] : FileRule{404, ""};
        response.status = rule.status;
        response.set_content(rule.body, "application/octet-stream");
        // For the held name, the lock is released during the wait so the test thread can read
        // gets. It is taken again before unique_lock releases it on return.
        if (name == heldName && request.method == "GET") {
            lock.unlock();
            held.wait();
            lock.lock();
        }
    }

    // Builds a list reply with result 1 and one object per entry. extra is spliced in by dropping
    // the closing } and appending ,extra}, which turns {...} into {...,"datassign":"..."}.
    static std::string List(const std::vector<update::TUpdateListEntry>& entries,
                            const std::string& extra = "") {
        Json datas = Json::array();
        for (const auto& e : entries) {
            datas.push_back(
                Json{{"urlmd5", e.urlmd5}, {"urlname", e.urlname}, {"filename", e.filename}});
        }
        Json list;
        list["result"] = 1;
        list["datas"] = datas;
        std::string text = JsonDump(list);
        return extra.empty() ? text : text.substr(0, text.size() - 1) + "," + extra + "}";
    }

    // Returns a component that asks this server's /api for both the application and the list.
    std::unique_ptr<TUDown> Down(TUDownHost host) {
        return NewDown(std::move(host), server.BaseUrl() + "/api");
    }

    std::map<std::string, FileRule> files;
    std::map<std::string, int> gets;
    // A download of this name waits until `release` is set.
    std::string heldName;
    std::promise<void> release;
    // The promise is set once, and the shared future lets the server thread wait on it.
    std::shared_future<void> held = release.get_future().share();
    std::string listReply;
    // Declared last, so the rules, the counters and the reply exist before the server is built.
    testing::ScriptedServer server;
};

TEST_F(ScriptedWalkTest, DigestsDecideWhatIsFetchedAndWhatIsWritten) {
    const std::string good = "good bytes";
    const std::string digest = StrToMD5(good, true);
    // All five served files hold the same good bytes, so only the digests and the local files
    // decide the outcome.
    for (const char* name : {"lower", "wrong", "keep", "always", "fresh"}) {
        files[name] = {200, good};
    }
    WriteFile(Prog("lower"), good);
    WriteFile(Prog("wrong"), "old bytes");
    WriteFile(Prog("keep"), "kept");
    WriteFile(Prog("always"), good);
    // A real digest is compared with the local file. 0 keeps an existing file and fetches a
    // missing one, 1 fetches every time, and null skips the entry unfetched.
    listReply = List({{StrToMD5(good, false), "lower", "lower"},
                      {StrToMD5("other"), "wrong", "wrong"},
                      {"0", "keep", "keep"},
                      {"0", "fresh", "fresh"},
                      {"1", "always", "always"},
                      {"null", "ignored", "ignored"}});
    auto down = Down(Host());
    down->CheckUpdate("");
    now += std::chrono::minutes(1);  // past the wait the failed file set
    down->CheckUpdate("");

    // A lower-case digest never equals the upper-case MD5: fetched at each walk.
    EXPECT_EQ(gets["lower"], 2);
    // A wrong digest: three attempts per walk, nothing written.
    EXPECT_EQ(gets["wrong"], 6);
    EXPECT_EQ(ReadFile(Prog("wrong")), "old bytes");
    // keep has digest 0 and exists, so it is never fetched and keeps its local bytes.
    EXPECT_EQ(gets["keep"], 0);
    EXPECT_EQ(ReadFile(Prog("keep")), "kept");
    EXPECT_EQ(gets["fresh"], 1) << "a missing file is fetched even when kept";
    EXPECT_EQ(gets["always"], 2);
    EXPECT_EQ(gets.count("ignored"), 0U);
    const auto lines = UpdateLog();
    // One error line per walk for the wrong digest, so two in all, whatever the number of
    // attempts.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "downfile error!--->" + server.BaseUrl() + "/files/wrong"),
              2);
    // No entry is the program file, so nothing is staged.
    EXPECT_TRUE(down->ScriptBlocks().empty());
    (void)digest;
}

TEST_F(ScriptedWalkTest, NotFoundSkipsAnEntryAndAnyOtherStatusEndsTheWalk) {
    files["tessaro"] = {200, "new program"};
    files["broken"] = {500, "oops"};
    files["after"] = {200, "after"};
    // missing has no rule and gets 404, which skips only that entry. broken gets 500, which ends
    // the walk before after is reached.
    listReply = List({{"1", "missing", "a"},
                      {"1", "tessaro", "tessaro"},
                      {"1", "broken", "b"},
                      {"1", "after", "c"}});
    auto down = Down(Host());
    down->CheckUpdate("");
    EXPECT_EQ(gets["missing"], 1);
    // tessaro is fetched and staged as tessaro.tmp before the walk ends, but no script is written
    // and the completion status is never sent.
    EXPECT_EQ(ReadFile(Prog("tessaro.tmp")), "new program");
    EXPECT_EQ(gets["after"], 0);
    EXPECT_FALSE(fs::exists(down->ScriptPath())) << "a walk ended by a status writes no script";
    EXPECT_NE(statuses.back(), "3 软件校验完成");
    const auto lines = UpdateLog();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "downfile File Not Found--->" + server.BaseUrl() + "/files/missing"),
              lines.end());
}

TEST_F(ScriptedWalkTest, HostileNamesAreRefusedAndNeverWritten) {
    files["x"] = {200, "payload"};
    // The first three names point outside the program folder or begin with $. Each is refused
    // without a fetch and logged once, which leaves one GET, for ok.txt, and three log lines.
    listReply = List({{"1", "x", "../escaped"},
                      {"1", "x", "/tmp/absolute"},
                      {"1", "x", "$WINDIR/x.dll"},
                      {"1", "x", "ok.txt"}});
    auto down = Down(Host());
    down->CheckUpdate("");
    EXPECT_FALSE(fs::exists(root / "escaped"));
    EXPECT_EQ(gets["x"], 1);
    EXPECT_EQ(ReadFile(Prog("ok.txt")), "payload");
    EXPECT_EQ(log.size(), 3U);
}

TEST_F(ScriptedWalkTest, AForgedOrUnsignedListIsRefusedWithAKey) {
    const update::TUpdateKeyPair keys = update::NewUpdateKeyPair();
    files["a"] = {200, "payload"};
    const std::vector<update::TUpdateListEntry> entries = {{StrToMD5("payload"), "a", "a.txt"}};
    const std::string downUrl = server.BaseUrl() + "/files/";
    // The signature covers the application id, the download base and the entries. The base must
    // equal the appurl that the 9500 reply gives.
    const std::string sign = update::SignUpdateList(
        keys.secretKey, UpdateListCanonicalBytes("150507", downUrl, entries));
    TUDownHost host = Host();
    host.UpdatePublicKey = keys.publicKey;

    std::vector<update::TUpdateListEntry> forged = entries;
    forged[0].filename = "b.txt";
    // The forged list changes a file name under the genuine signature, and the next list has no
    // signature at all. Both are refused, each with one log line, and nothing is fetched.
    listReply = List(forged, "\"datassign\":\"" + sign + "\"");
    Down(host)->CheckUpdate("");
    listReply = List(entries);
    Down(host)->CheckUpdate("");
    EXPECT_EQ(gets["a"], 0);
    ASSERT_EQ(log.size(), 2U);

    // With a key, an entry without a digest is never fetched.
    const std::vector<update::TUpdateListEntry> undigested = {{"1", "a", "c.txt"}};
    // This list is properly signed, but its only entry's digest is 1.
    listReply = List(
        undigested, "\"datassign\":\"" +
                        update::SignUpdateList(keys.secretKey, UpdateListCanonicalBytes(
                                                                   "150507", downUrl, undigested)) +
                        "\"");
    Down(host)->CheckUpdate("");
    EXPECT_EQ(gets["a"], 0);

    // The genuine signed list is accepted, and its file is written.
    listReply = List(entries, "\"datassign\":\"" + sign + "\"");
    Down(host)->CheckUpdate("");
    EXPECT_EQ(ReadFile(Prog("a.txt")), "payload");
}

TEST_F(ScriptedWalkTest, ACheckWhileAnotherRunsReturnsAtOnce) {
    files["a"] = {200, "payload"};
    // The first check's GET of a blocks in Answer until release is set.
    heldName = "a";
    listReply = List({{"1", "a", "a.txt"}});
    auto down = Down(Host());
    std::thread first([&] { down->CheckUpdate(""); });
    // Polls under lock every 5 ms, for up to 5 seconds, until the held GET has arrived. Answer
    // releases the lock while it waits, so this loop can take it.
    for (int k = 0; k < 1000; ++k) {
        std::lock_guard guard(lock);
        if (gets["a"] == 1) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    down->CheckUpdate("");  // the daily check in the same second, say
    release.set_value();
    first.join();
    // A single GET, together with the single log line from the second check, shows the second
    // check did nothing.
    EXPECT_EQ(gets["a"], 1);
    EXPECT_EQ(ReadFile(Prog("a.txt")), "payload");
    ASSERT_EQ(log.size(), 1U);
    EXPECT_NE(log[0].find("正在进行"), std::string::npos) << log[0];
}

// While a replacement script holds the update lock (it judges the start
// of the program it restarted), a check does nothing and is retried.
TEST_F(ScriptedWalkTest, ACheckWhileTheUpdateLockIsHeldIsRetriedLater) {
    files["a"] = {200, "payload"};
    listReply = List({{"1", "a", "a.txt"}});
    auto down = Down(Host());
    {
        // Takes the same file as the host's LockFile, the way a running script holds it.
        const platform::TSingleInstanceLock script(root / "update.lock");
        ASSERT_EQ(script.Result(), platform::TSingleInstanceLock::TResult::Acquired);
        // The check sends no request and no status, and it logs one line saying it is deferred.
        down->CheckUpdate("");
        EXPECT_TRUE(gets.empty());
        EXPECT_TRUE(statuses.empty());
        ASSERT_EQ(log.size(), 1U);
        EXPECT_NE(log[0].find("暂缓"), std::string::npos) << log[0];
        // The retry falls due exactly 60 seconds later: not at 59, but at 60. ClaimDueRetry then
        // returns true only once.
        EXPECT_FALSE(down->ClaimDueRetry());
        now += std::chrono::seconds(59);
        EXPECT_FALSE(down->ClaimDueRetry());
        now += std::chrono::seconds(1);
        EXPECT_TRUE(down->ClaimDueRetry());
        EXPECT_FALSE(down->ClaimDueRetry()) << "claimed once";
    }
    // With the lock released, the check runs and no retry stays pending.
    down->CheckUpdate("");
    EXPECT_EQ(gets["a"], 1);
    EXPECT_EQ(ReadFile(Prog("a.txt")), "payload");
    EXPECT_FALSE(down->ClaimDueRetry());
}

// A file that cannot be fetched is tried again after a wait that doubles
// with each failed update in a row; no file is fetched meanwhile.
TEST_F(ScriptedWalkTest, FailedUpdatesBackOff) {
    // The served bytes never match the listed digest, so each walk tries the file three times and
    // fails.
    files["a"] = {200, "damaged"};
    listReply = List({{StrToMD5("payload"), "a", "a.txt"}});
    auto down = Down(Host());
    const auto start = now;
    down->CheckUpdate("");
    EXPECT_EQ(gets["a"], 3);
    EXPECT_EQ(Record().failures, 1);
    struct Step {
        std::chrono::seconds at;  // after the first check
        bool due;                 // the retry is due by then
        int gets;                 // GETs of the file so far
        int failures;
    };
    // The wait starts at 60 s and doubles after each failed update. A failure at 0 makes 60 due,
    // and the check at 30 fetches nothing. A failure at 60 waits 120, so 120 is not due but 180
    // is. A failure at 180 waits 240, so the next retry is due at 420.
    for (const Step& step :
         {Step{std::chrono::seconds(30), false, 3, 1}, Step{std::chrono::seconds(60), true, 6, 2},
          Step{std::chrono::seconds(120), false, 6, 2},
          Step{std::chrono::seconds(180), true, 9, 3}}) {
        now = start + step.at;
        EXPECT_EQ(down->ClaimDueRetry(), step.due) << step.at.count();
        down->CheckUpdate("");
        EXPECT_EQ(gets["a"], step.gets) << step.at.count();
        EXPECT_EQ(Record().failures, step.failures) << step.at.count();
    }
    EXPECT_NE(log.back().find("再试"), std::string::npos) << log.back();

    // With good bytes, the retry due at 420 succeeds, failures reset to 0 and no retry remains.
    files["a"] = {200, "payload"};
    now = start + std::chrono::seconds(420);
    EXPECT_TRUE(down->ClaimDueRetry());
    down->CheckUpdate("");
    EXPECT_EQ(ReadFile(Prog("a.txt")), "payload");
    EXPECT_EQ(Record().failures, 0);
    EXPECT_FALSE(down->ClaimDueRetry());
}

TEST_F(ScriptedWalkTest, AListOfIgnoredEntriesStartsNoWalk) {
    // A list whose only entry is null starts no walk: no status and no request for files.
    listReply = List({{"null", "a", "a.txt"}});
    Down(Host())->CheckUpdate("");
    EXPECT_TRUE(statuses.empty());
    EXPECT_TRUE(gets.empty());
}

TEST_F(ScriptedWalkTest, ACancelledComponentStopsAtTheFirstEntry) {
    files["a"] = {200, "payload"};
    listReply = List({{"1", "a", "a.txt"}});
    auto down = Down(Host());
    // Cancelling before the check stops the walk at its first entry, before any status or fetch.
    down->CancelDown();
    down->CheckUpdate("");
    EXPECT_EQ(gets["a"], 0);
    EXPECT_TRUE(statuses.empty());
}

}  // namespace
}  // namespace tessaro
