#include "reception/Maindbu.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/IniFile.h"
#include "platform/ProtectedText.h"
#include "reception/DownFileu.h"

namespace tessaro {

TCompany TCompanyRecord::Get() const {
    platform::TMutexLock guard(FLock);
    return FCompany;
}

void TCompanyRecord::Set(TCompany value) {
    platform::TMutexLock guard(FLock);
    FCompany = std::move(value);
}

void TCompanyRecord::Update(const std::function<void(TCompany&)>& change) {
    platform::TMutexLock guard(FLock);
    change(FCompany);
}

std::string TDeploySettings::DataServerUrl() const {
    return std::string(ServerHttps ? "https://" : "http://") + ServerHost + ":" +
           std::to_string(ServerPort);
}

TDeploySettings ReadDeploySettings(const std::string& fileName) {
    const platform::TIniFile ini(fileName);
    TDeploySettings deploy;
    const auto read = [&](const char* key, std::string& value) {
        value = ini.ReadString(kDeploySection, key, value);
    };
    read("ServerHost", deploy.ServerHost);
    deploy.ServerPort = ini.ReadInteger(kDeploySection, "ServerPort", deploy.ServerPort);
    deploy.ServerHttps = ini.ReadBool(kDeploySection, "ServerHttps", deploy.ServerHttps);
    read("ConnectSecretkey", deploy.ConnectSecretkey);
    deploy.FileWebUrl = deploy.DataServerUrl() + "/files/";
    deploy.TokenUrl = deploy.DataServerUrl();
    deploy.UpdateUrl = deploy.DataServerUrl() + "/data/api?v=2";
    read("FileWebUrl", deploy.FileWebUrl);
    // Part names are appended to the file web address as they are.
    if (!deploy.FileWebUrl.empty() && deploy.FileWebUrl.back() != '/') {
        deploy.FileWebUrl += '/';
    }
    read("CloudDiskUrl", deploy.CloudDiskUrl);
    read("TokenUrl", deploy.TokenUrl);
    read("UpdateUrl", deploy.UpdateUrl);
    read("UpdatePublicKey", deploy.UpdatePublicKey);
    read("CompanyNo", deploy.CompanyNo);
    read("CompanyKey", deploy.CompanyKey);
    deploy.TickMilliseconds =
        std::max(10, ini.ReadInteger(kDeploySection, "TickMilliseconds", deploy.TickMilliseconds));
    deploy.MaxPartMB = std::max(1, ini.ReadInteger(kDeploySection, "MaxPartMB", deploy.MaxPartMB));
    deploy.MaxParallelOrders =
        std::clamp(ini.ReadInteger(kDeploySection, "MaxParallelOrders", deploy.MaxParallelOrders),
                   0, TDeploySettings::kMaxParallelOrdersLimit);
    return deploy;
}

TMaindb::TMaindb(TMaindbSetup setup)
    : CompanyIniPath(setup.SettingsFolder + kCompanyIniName), FSetup(std::move(setup)) {
    DataModuleCreate();
}

void TMaindb::DataModuleCreate() {
    ConfigureComponents();
    TCompany company;
    ReadProgramSettings(company);
    ReadCompanySettings(company);
    // Used exactly as stored: a folder without a trailing "/" gives
    // "<folder>Temp/", as it always has.
    company.TempPath = company.FilePath + kTempFolderName;
    CurCompany.Set(company);
    PrepareTempFolder(company.TempPath);
    // A failed first connection is not reported: the polling cycle retries.
    FireConnection1.DoConnect();
}

void TMaindb::ConfigureComponents() {
    const TDeploySettings& deploy = FSetup.Deploy;
    FireConnection1.SetIsHttps(deploy.ServerHttps);
    FireConnection1.SetServerHost(deploy.ServerHost);
    FireConnection1.SetServerPort(deploy.ServerPort);
    FireConnection1.SetConnectSecretkey(deploy.ConnectSecretkey);
    FireConnection1.SetMainDatabaseCode("Tess2");
    FireConnection1.SetProxyPort(0);
    for (TFireQuery* query : {&FireQuery1, &FireQuery2}) {
        query->SetConnection(&FireConnection1);
        query->SetCachedUpdates(true);
    }
    // Its one user clears the description before each statement, so this
    // code never reaches the server; kept as the component is configured.
    FireQuery2.DataInfo().DatabaseCode = "02";
}

void TMaindb::ReadProgramSettings(TCompany& company) const {
    const platform::TIniFile ini(FSetup.SettingsFolder + kProgramIniName);
    company.Url = ini.ReadString(kSetupSection, "WebUrl", FSetup.Deploy.FileWebUrl);
    company.NatYN = ini.ReadBool(kSetupSection, "AutoNat", false);
    company.WaveFile = ini.ReadString(kSetupSection, "Wave", FSetup.ProgramFolder + "tada.wav");
}

void TMaindb::ReadCompanySettings(TCompany& company) const {
    const platform::TIniFile ini(CompanyIniPath);
    company.ComBH = ini.ReadString(kSetupSection, "CompanyNo", FSetup.Deploy.CompanyNo);
    company.Key =
        ReadStoredKey(ini.ReadString(kSetupSection, "CompanyKey", FSetup.Deploy.CompanyKey));
    company.FilePath = ini.ReadString(kSetupSection, "Filepath", FSetup.HomeFolder);
    company.IsJustUpdate = ini.ReadString(kSetupSection, "JustUpdate", "1") == "1";
}

// A KEY that cannot be decrypted (another user's key file, a damaged value)
// counts as no KEY: verification then stops the program's work visibly
// instead of sending a wrong credential.
std::string TMaindb::ReadStoredKey(const std::string& stored) const {
    const platform::TTextProtector protector(FSetup.ProtectionKeyPath);
    platform::TTextProtector::TUnprotected key = protector.Unprotect(stored);
    if (!key.ok) {
        Warn("CompanyKey of " + CompanyIniPath + " cannot be read: " + key.error);
        return {};
    }
    return std::move(key.text);
}

void TMaindb::PrepareTempFolder(const std::string& tempPath) const {
    std::error_code error;
    std::filesystem::create_directories(tempPath, error);
    // Not reported: downloads into the folder fail later, each on its own.
}

// The folder below $XDG_CONFIG_HOME may not exist before the first write.
void TMaindb::PrepareSettingsFolder() const {
    std::error_code ignored;  // a failure shows as the failed write that follows
    std::filesystem::create_directories(FSetup.SettingsFolder, ignored);
}

bool TMaindb::SaveFilePath() {
    PrepareSettingsFolder();
    platform::TIniFile ini(CompanyIniPath);
    return ini.WriteString(kSetupSection, "Filepath", CurCompany.Get().FilePath);
}

bool TMaindb::SaveCompanyAccount(const std::string& companyNo, const std::string& key) {
    std::string protectedKey;
    try {
        protectedKey = platform::TTextProtector(FSetup.ProtectionKeyPath).Protect(key);
    } catch (const std::exception& e) {
        // Never fall back to the plain KEY on disk.
        Warn(std::string("the KEY cannot be protected: ") + e.what());
        return false;
    }
    PrepareSettingsFolder();
    platform::TIniFile ini(CompanyIniPath);
    return ini.WriteString(kSetupSection, "CompanyNo", companyNo) &&
           ini.WriteString(kSetupSection, "CompanyKey", protectedKey);
}

void TMaindb::Warn(const std::string& message) const {
    if (FSetup.Warn) {
        FSetup.Warn(message);
    }
}

bool TMaindb::LoginInfo(const std::string& dwbh, const std::string& key) {
    platform::TMutexLock guard(FireQuery1Lock);
    TFireMyDataInfo& info = FireQuery1.DataInfo();
    info.SetSQLText(
        "select DWID, DWLX, CName from ClientDB where DWBH = :DWBH and BOSSPW = :BOSSPW");
    info.Params().Clear();
    info.CacheKey.clear();
    info.NoticeList.clear();
    info.Params().Add({"DWBH", TFieldType::ftString, TParamType::ptInput, dwbh, std::nullopt});
    info.Params().Add({"BOSSPW", TFieldType::ftString, TParamType::ptInput, key, std::nullopt});
    // A failed request leaves the dataset empty: the same as no row.
    const bool found = FireQuery1.OpenData() && FireQuery1.RecordCount() > 0;
    TCompany verified;
    if (found) {
        FireQuery1.First();
        verified.ComID = FireQuery1.FieldByName("DWID").AsText();
        verified.DWLX = static_cast<int>(
            std::strtol(FireQuery1.FieldByName("DWLX").AsText().c_str(), nullptr, 10));
        verified.CName = FireQuery1.FieldByName("CName").AsText();
    } else {
        verified.ComID = "0";
        verified.DWLX = 0;
        verified.CName = "校验未通过";
    }
    CurCompany.Update([&verified](TCompany& company) {
        company.ComID = verified.ComID;
        company.DWLX = verified.DWLX;
        company.CName = verified.CName;
    });
    return found;
}

namespace {

// yyyyMMdd of a date text: its first eight digits; empty without them.
std::string DayOf(const std::string& date) {
    std::string digits;
    for (const char c : date) {
        if (c >= '0' && c <= '9') {
            digits += c;
        }
    }
    return digits.size() >= 8 ? digits.substr(0, 8) : std::string();
}

}  // namespace

bool TMaindb::DeleteWsyw() {
    platform::TMutexLock guard(FireQuery1Lock);
    FireQuery1.CloseAll();
    const TCompany company = CurCompany.Get();
    FireQuery1.OpenData(
        "select Grid, JSRQ, CName, YYRQ from ZtddDB where ComID = :ComID and ywzt = -1",
        "cache," + company.ComID + "_hasdel;ComID," + company.ComID);
    if (!FireQuery1.Active() || FireQuery1.RecordCount() == 0) {
        return false;
    }
    try {
        for (FireQuery1.First(); !FireQuery1.Eof(); FireQuery1.Next()) {
            const std::string grid = FireQuery1.FieldByName("GRID").AsText();
            const std::string day = DayOf(FireQuery1.FieldByName("JSRQ").AsText());
            const std::string cname = FireQuery1.FieldByName("CName").AsText();
            if (!day.empty() && !cname.empty()) {
                // The same folder names as the download engine writes.
                DeleteOrderFiles(company.FilePath + day + "/" + TDownFile::SafePathPart(cname),
                                 grid);
            }
            // What a cut download kept for a later attempt is of no use now.
            DeleteOrderFiles(company.TempPath, grid);
            FireQuery2.CloseAll();
            TFireMyDataInfo& statement = FireQuery2.DataInfo();
            statement.SetSQLText(
                "update WsywHZ set ywzt = -101 where grid = :grid and YYRQ = :YYRQ");
            statement.Params().Add(
                {"grid", TFieldType::ftString, TParamType::ptInput, grid, std::nullopt});
            statement.Params().Add({"YYRQ", TFieldType::ftString, TParamType::ptInput,
                                    FireQuery1.FieldByName("YYRQ").AsText(), std::nullopt});
            FireQuery2.ExecDML();
        }
        FireQuery1.Close();
        FireConnection1.CacheExpire(company.ComID + "_hasdel");
    } catch (const std::exception&) {
        // The remaining rows wait for the next pass.
    }
    return true;
}

void TMaindb::DeleteOrderFiles(const std::string& folder, const std::string& GRID) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (GRID.empty() || !fs::is_directory(fs::symlink_status(folder, error))) {
        return;
    }
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        const bool own = name == GRID || (name.rfind(GRID, 0) == 0 && name.size() > GRID.size() &&
                                          (name[GRID.size()] == ',' || name[GRID.size()] == '.'));
        // symlink_status: a link is never followed, only a plain file goes.
        if (own && fs::is_regular_file(entry->symlink_status(error))) {
            fs::remove(entry->path(), error);
        }
    }
}

}  // namespace tessaro
