// TMaindb, the data module: the first object the program creates. It reads
// the two settings files into the company record, prepares the temporary
// download folder, owns the one connection to the data server with its two
// query datasets, and makes the first connection.
//
// Deployment settings (the servers' addresses, the connection secret and the
// default account) come from "deploy.ini" beside the settings files, which
// the program only reads.
#pragma once

#include <functional>
#include <string>

#include "fire/FireClientConnect.h"
#include "fire/FireDataSet.h"
#include "platform/Mutex.h"

namespace tessaro {

// The verified company and the program's settings.
struct TCompany {
    std::string Url;    // WebUrl of tessaro.ini
    std::string ComID;  // "0" after a failed verification, empty before the first
    std::string ComBH;  // customer number
    int DWLX = 0;       // company type; 9 selects the long file names
    std::string CName;  // company name
    std::string FilePath;
    std::string TempPath;  // FilePath + "Temp/", fixed at start
    std::string Key;       // plain text in memory, protected in ts.ini
    bool NatYN = false;
    std::string WaveFile;
    bool IsJustUpdate = false;
    friend bool operator==(const TCompany&, const TCompany&) = default;
};

// The one company record, read and written by the main thread, the polling
// ticks and the download workers: readers get a consistent copy, writers
// change it in one step.
class TCompanyRecord {
  public:
    TCompany Get() const EXCLUDES(FLock);
    void Set(TCompany value) EXCLUDES(FLock);
    // Runs `change` on the record under the lock; keep it short.
    void Update(const std::function<void(TCompany&)>& change) EXCLUDES(FLock);

  private:
    mutable platform::TMutex FLock;
    TCompany FCompany GUARDED_BY(FLock);
};

inline constexpr char kSetupSection[] = "Setup";
inline constexpr char kProgramIniName[] = "tessaro.ini";
inline constexpr char kCompanyIniName[] = "ts.ini";
inline constexpr char kDeployIniName[] = "deploy.ini";
inline constexpr char kDeploySection[] = "Deploy";

// What a deployment fixes. The defaults fit the reference data server in
// demo mode on this machine; the connection secret has no default, so that
// no secret is built into the program.
struct TDeploySettings {
    std::string ServerHost = "127.0.0.1";
    int ServerPort = 8090;
    bool ServerHttps = false;
    std::string ConnectSecretkey;
    // Base addresses of the other services; empty ones follow the data
    // server's address (see ReadDeploySettings).
    std::string FileWebUrl;
    std::string CloudDiskUrl = "https://pcs.baidu.com";
    std::string TokenUrl;
    std::string UpdateUrl;
    // Base64 Ed25519 public key of the update service: when set, only
    // signed file lists are accepted (see docs/update.md).
    std::string UpdatePublicKey;
    // The account of the demo company.
    std::string CompanyNo = "10001";
    std::string CompanyKey = "DEMOKEY";
    // The length of one tick of the program in milliseconds. Only tests
    // change it, to run many cycles quickly: every wait counted in ticks
    // shortens with it (the dispatcher's 5 ticks, a part's 60 ticks without
    // a byte). Values below 10 are read as 10.
    int TickMilliseconds = 1000;
    // The most one part of an order may bring when its server does not
    // announce its length, in MiB (at least 1).
    int MaxPartMB = 4096;
    // Orders received at once. 0 keeps the dispatcher's own pace, one order
    // every 5 ticks; N starts the next order whenever fewer than N are under
    // way, for a line faster than one order in 5 s. At most
    // kMaxParallelOrdersLimit, so that a mistyped value cannot start a
    // thread per order of a long list.
    int MaxParallelOrders = 0;
    static constexpr int kMaxParallelOrdersLimit = 16;

    // "http://host:port" of the data server.
    std::string DataServerUrl() const;
};

// Reads section "Deploy" of `fileName`; a missing file or key keeps the
// default. FileWebUrl defaults to the data server's address + "/files/" and
// always ends with "/" when set; TokenUrl defaults to the data server's
// address, UpdateUrl to that address + "/data/api?v=2".
TDeploySettings ReadDeploySettings(const std::string& fileName);

// Where the data module finds its files and reports its problems.
struct TMaindbSetup {
    std::string SettingsFolder;  // tessaro.ini, ts.ini; with a trailing "/"
    std::string ProgramFolder;   // default of Wave; with a trailing "/"
    std::string HomeFolder;      // default of Filepath; with a trailing "/"
    std::string ProtectionKeyPath;
    TDeploySettings Deploy;
    // Problems nobody else would notice (a KEY that cannot be read). Never
    // handed a secret.
    std::function<void(const std::string& message)> Warn;
};

class TMaindb {
  public:
    static constexpr char kTempFolderName[] = "Temp/";

    // Runs DataModuleCreate: settings, temporary folder, first connection
    // (which waits at most the connection time-out).
    explicit TMaindb(TMaindbSetup setup);
    TMaindb(const TMaindb&) = delete;
    TMaindb& operator=(const TMaindb&) = delete;

    // Writes FilePath of the record as Filepath of ts.ini.
    bool SaveFilePath();
    // Writes the customer number and the KEY (in protected form) to ts.ini.
    bool SaveCompanyAccount(const std::string& companyNo, const std::string& key);

    const TDeploySettings& Deploy() const { return FSetup.Deploy; }

    // Looks the account up in ClientDB on FireQuery1 and fills the company
    // record: ComID, DWLX and CName of the first row and true; without a row
    // (or when the request fails) ComID "0", DWLX 0, CName "校验未通过" and
    // false. Both values travel as bound parameters.
    bool LoginInfo(const std::string& dwbh, const std::string& key) EXCLUDES(FireQuery1Lock);

    // The clean-up of finished orders: the company's orders in -1 lose their
    // files in the day folder they were received into, and are marked -101
    // in WsywHZ. Its result carries no meaning.
    bool DeleteWsyw() EXCLUDES(FireQuery1Lock);
    // Deletes the order's own files in `folder`: those named GRID, or GRID
    // followed by "," (the target name) or "." (the download name); never
    // another order's whose key merely begins with this one, never through a
    // symbolic link, never below the folder.
    static void DeleteOrderFiles(const std::string& folder, const std::string& GRID);

    // FireQuery1 serves the verification and the clean-up, from the main
    // thread and from ticks: hold this while using it.
    platform::TMutex FireQuery1Lock;

    TCompanyRecord CurCompany;
    const std::string CompanyIniPath;
    TFireConnection FireConnection1{"FireConnection1"};
    TFireQuery FireQuery1 GUARDED_BY(FireQuery1Lock){"FireQuery1"};
    TFireQuery FireQuery2{"FireQuery2"};

  private:
    void DataModuleCreate();
    void ConfigureComponents();
    void ReadProgramSettings(TCompany& company) const;
    void ReadCompanySettings(TCompany& company) const;
    std::string ReadStoredKey(const std::string& stored) const;
    void PrepareTempFolder(const std::string& tempPath) const;
    void PrepareSettingsFolder() const;
    void Warn(const std::string& message) const;

    const TMaindbSetup FSetup;
};

}  // namespace tessaro
