#include "fire/FireDataSet.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>
#include <vector>

#include "fire/FireClientConnect.h"
#include "fire/FireJson.h"
#include "fire/FireProtocol.h"
#include "fire/FireSnapshot.h"
#include "helpers/PinyinInitials.h"
#include "platform/AsciiText.h"
#include "platform/TextCodec.h"

namespace tessaro {
namespace {

// Refusal texts of the dataset; the connection writes its own.
constexpr const char* kSqlEmpty = "SQL 语句不可为空";
constexpr const char* kFireConnectUnset = "FireConnect 未设置！";
constexpr const char* kConnectionNil = "数据集Connection=nil";
constexpr const char* kSqlListEmpty = "数据集MyDataInfo.SQL=空";
constexpr const char* kCannotConnect = "Connection未能连接！";
constexpr const char* kModuleCodeEmpty = "ModuleCode 模板代码不可为空";
constexpr const char* kFireConnectionEmpty = "FireConnection 不可为空";
constexpr const char* kNoApiData = "未能获取正确的数据！";
constexpr const char* kProcNameEmpty = "数据集DataInfo.SPName存储过程名称为空";
constexpr const char* kBadPaging = "分页参数不正确";
constexpr const char* kQuerySqlEmpty = "数据集DataInfo.SQL执行语句为空";
constexpr const char* kDmlSqlEmpty = "数据集MyDataInfo.SQL执行语句为空";
constexpr const char* kConnectionUnset = "Connection 未设置";
constexpr const char* kTranIdEmpty = "数据集事务TranID为空";

constexpr const char* kPymField = "PYM";
constexpr int kPymSize = 50;

// Splits at ";" the way a non-strict delimited list reads: outside double
// quotes a blank or control character ends an item too, and a quoted item
// keeps its blanks and ";" ("" stands for one quote).
std::vector<std::string> SplitDelimited(std::string_view text) {
    std::vector<std::string> items;
    std::size_t p = 0;
    const auto skipBlanks = [&] {
        while (p < text.size() && platform::IsBlankByte(text[p])) {
            ++p;
        }
    };
    skipBlanks();
    while (p < text.size()) {
        std::string item;
        if (text[p] == '"') {
            for (++p; p < text.size(); ++p) {
                if (text[p] == '"' && (++p == text.size() || text[p] != '"')) {
                    break;
                }
                item += text[p];
            }
        } else {
            while (p < text.size() && !platform::IsBlankByte(text[p]) && text[p] != ';') {
                item += text[p++];
            }
        }
        items.push_back(std::move(item));
        skipBlanks();
        if (p < text.size() && text[p] == ';') {
            ++p;
            skipBlanks();
        }
    }
    return items;
}

// The parameter text of ExecSQL: "," and "=" both join name and value, so
// a value can hold "=" but never ","; items without a name are skipped.
std::vector<TFireParam> ExecSQLParams(std::string param) {
    std::vector<TFireParam> params;
    if (platform::IsBlank(param)) {
        return params;
    }
    for (char& c : param) {
        if (c == ',') {
            c = '=';
        }
    }
    for (const std::string& item : SplitDelimited(param)) {
        const std::size_t separator = item.find('=');
        if (separator == std::string::npos) {
            continue;
        }
        std::string name(platform::Trim(std::string_view(item).substr(0, separator)));
        if (name.empty()) {
            continue;
        }
        TFireParam entry;
        entry.Name = std::move(name);
        entry.Value = item.substr(separator + 1);
        params.push_back(std::move(entry));
    }
    return params;
}

// AddPYM works on code page 936 text whatever the locale: the initials
// table is laid out by its byte pairs.
std::string ToCodePage936(std::string_view utf8) {
    return platform::Recode(utf8, "CP936", "UTF-8", "?");
}

std::string FromCodePage936(std::string_view text) {
    return platform::Recode(text, "UTF-8", "CP936", "\xEF\xBF\xBD");
}

}  // namespace

// ---- events and cursor ----

void TFireQuery::First() {
    if (Active() && BeforeScroll) {
        BeforeScroll(*this);
    }
    TFireMemTable::First();
    if (AfterScroll) {
        AfterScroll(*this);
    }
}

void TFireQuery::Next() {
    if (Active() && BeforeScroll) {
        BeforeScroll(*this);
    }
    const int before = RecNo();
    TFireMemTable::Next();
    if (RecNo() != before && AfterScroll) {
        AfterScroll(*this);
    }
}

bool TFireQuery::Locate(int recNo) {
    if (Active() && BeforeScroll) {
        BeforeScroll(*this);
    }
    const bool moved = TFireMemTable::Locate(recNo);
    if (moved && AfterScroll) {
        AfterScroll(*this);
    }
    return moved;
}

void TFireQuery::DoBeforeOpen() {
    FSavedBeforeScroll = std::exchange(BeforeScroll, nullptr);
    FSavedAfterScroll = std::exchange(AfterScroll, nullptr);
    FScrollParked = true;
    if (BeforeOpen) {
        BeforeOpen(*this);
    }
}

void TFireQuery::DoAfterOpen() {
    if (AfterOpen) {
        AfterOpen(*this);
    }
    RestoreScrollEvents();
    if (Active()) {
        First();
    }
}

void TFireQuery::RestoreScrollEvents() {
    if (!FScrollParked) {
        return;
    }
    BeforeScroll = std::move(FSavedBeforeScroll);
    AfterScroll = std::move(FSavedAfterScroll);
    FSavedBeforeScroll = nullptr;
    FSavedAfterScroll = nullptr;
    FScrollParked = false;
}

bool TFireQuery::LoadThrough(const std::function<bool()>& request) {
    // The handlers come back however the load ends, a throwing one included.
    struct Restorer {
        TFireQuery& query;
        ~Restorer() { query.RestoreScrollEvents(); }
    } restorer{*this};
    DoBeforeOpen();
    const bool loaded = request();
    if (loaded && Active()) {
        DoAfterOpen();
    }
    return loaded;
}

bool TFireQuery::Refuse(const char* text) {
    FDataInfo.ErrMsg = text;
    return false;
}

// ---- loading ----

bool TFireQuery::OpenData(const std::string& SQL, const std::string& param) {
    if (platform::IsBlank(SQL)) {
        return Refuse(kSqlEmpty);
    }
    if (FConnection == nullptr) {
        return Refuse(kFireConnectUnset);
    }
    Close();
    FDataInfo.SetSQLText(SQL);
    FDataInfo.Params().Clear();
    // The parameter text describes the whole new request, its cache key and
    // notice list included: a key left from an earlier statement would have
    // the server hand out that statement's cached rows for this one.
    FDataInfo.CacheKey.clear();
    FDataInfo.NoticeList.clear();
    FDataInfo.AddParams(param);
    return LoadThrough([this] { return FConnection->OpenDatas({this}); });
}

bool TFireQuery::OpenData() {
    if (FConnection == nullptr) {
        return Refuse(kConnectionNil);
    }
    if (FDataInfo.SQLText().empty()) {
        return Refuse(kSqlListEmpty);
    }
    if (!FConnection->Active() && !FConnection->DoConnect()) {
        return Refuse(kCannotConnect);
    }
    if (FDataInfo.AsynMode) {
        // The outcome of this form reaches nobody; callers that need it use
        // OpenDataAsyn with a callback.
        FConnection->OpenDataAsyn(this, nullptr);
        return false;
    }
    return LoadThrough([this] { return FConnection->OpenDatas({this}); });
}

bool TFireQuery::REOpenData(bool relocate) {
    if (FConnection == nullptr) {
        return Refuse(kConnectionNil);
    }
    const int recNo = RecNo();
    Close();
    const bool loaded = LoadThrough([this] { return FConnection->OpenDatas({this}); });
    if (relocate && recNo > 0 && Active()) {
        Locate(recNo);
    }
    return loaded;
}

// Callers use no result, so there is none to give.
void TFireQuery::CloseAll() {
    Close();
    FDataInfo.Clear();
}

bool TFireQuery::OpenDataAPI(const std::string& ModuleCode, const std::string& Param) {
    Close();
    if (platform::IsBlank(ModuleCode)) {
        return Refuse(kModuleCodeEmpty);
    }
    if (FConnection == nullptr) {
        return Refuse(kFireConnectionEmpty);
    }
    return LoadThrough([&] { return FConnection->ExecAPI({this}, ModuleCode, Param); });
}

bool TFireQuery::OpenStored(const std::string& StoreName, const std::string& param) {
    if (FConnection == nullptr) {
        return Refuse(kConnectionNil);
    }
    FDataInfo.Params().Clear();
    FDataInfo.StoredProcReturnDataSet = true;
    FDataInfo.AddParams(param);
    return LoadThrough([&] { return FConnection->ExecStored({this}, StoreName, param); });
}

bool TFireQuery::OpenStored() {
    if (FConnection == nullptr) {
        return Refuse(kConnectionNil);
    }
    if (FDataInfo.StoredProcName.empty()) {
        return Refuse(kProcNameEmpty);
    }
    FDataInfo.StoredProcReturnDataSet = true;
    return LoadThrough([this] { return FConnection->ExecStored(this); });
}

// Locating by key on open was never given a meaning. Reporting a failure,
// rather than a success that did nothing, keeps a caller from trusting it.
bool TFireQuery::OpenDataLocate() {
    return Refuse(kLocateUnsupported);
}

bool TFireQuery::OpenDataByPage(int APageIndex, int APageSize) {
    if (APageIndex < 0 || APageSize <= 0) {
        return Refuse(kBadPaging);
    }
    FDataInfo.PageIndex = APageIndex;
    FDataInfo.PageSize = APageSize;
    return OpenData();
}

bool TFireQuery::OpenDataByPage(int APageIndex) {
    if (APageIndex < 0 || FDataInfo.PageSize <= 0) {
        return Refuse(kBadPaging);
    }
    FDataInfo.PageIndex = APageIndex;
    return OpenData();
}

// No comparison with PageTotal: the caller stops at the last page.
bool TFireQuery::NextPage() {
    if (FDataInfo.PageIndex < 0 || FDataInfo.PageSize <= 0) {
        return Refuse(kBadPaging);
    }
    ++FDataInfo.PageIndex;
    return OpenData();
}

bool TFireQuery::PriorPage() {
    if (FDataInfo.PageIndex < 1 || FDataInfo.PageSize <= 0) {
        return Refuse(kBadPaging);
    }
    --FDataInfo.PageIndex;
    return OpenData();
}

void TFireQuery::OpenDataAsyn(const TOpenCallback& QCallBack) {
    const char* refusal = nullptr;
    if (FConnection == nullptr) {
        refusal = kConnectionNil;
    } else if (FDataInfo.SQLText().empty()) {
        refusal = kSqlListEmpty;
    }
    if (refusal == nullptr) {
        FConnection->OpenDataAsyn(this, QCallBack);
        return;
    }
    FDataInfo.ErrMsg = refusal;
    if (QCallBack) {
        QCallBack(false, refusal);
    }
}

// ---- commands ----

bool TFireQuery::ExecDataAPI(const std::string& ModuleCode, const std::string& Param) {
    return CallDataAPI(ModuleCode, Param) == TApiOutcome::Done;
}

TFireQuery::TApiOutcome TFireQuery::CallDataAPI(const std::string& ModuleCode,
                                                const std::string& Param) {
    if (platform::IsBlank(ModuleCode)) {
        Refuse(kModuleCodeEmpty);
        return TApiOutcome::Refused;
    }
    if (FConnection == nullptr) {
        Refuse(kFireConnectionEmpty);
        return TApiOutcome::Undelivered;
    }
    Json request = FConnection->ParamToJson(Param);
    request["ModuleCode"] = ModuleCode;
    request["DataFormat"] = "stream";
    std::string reply;
    if (!FConnection->ExecAPI(reply, JsonDump(request))) {
        FDataInfo.ErrMsg = FConnection->ErrMsg();
        return TApiOutcome::Undelivered;
    }
    Json answer;
    try {
        answer = reply.empty() ? Json() : ParseJsonObject(reply);
    } catch (const std::exception&) {
        answer = Json();  // a reply that is no JSON object carries no data either
    }
    if (!answer.is_object()) {
        Refuse(kNoApiData);
        return TApiOutcome::Refused;
    }
    if (JsonInt(answer, "result") >= 0) {
        return TApiOutcome::Done;
    }
    // The module's own reason, so that no older text is read as this one's.
    FDataInfo.ErrMsg = JsonText(answer, "msg");
    // A server that no longer knows the session (it restarted) ran no module:
    // the call is for after the connection has signed in again.
    return FDataInfo.ErrMsg.starts_with(kTokenRefusedText) ? TApiOutcome::Undelivered
                                                           : TApiOutcome::Refused;
}

bool TFireQuery::ExecSQL(const std::string& SQL, const std::string& param) {
    if (platform::IsBlank(SQL)) {
        return false;
    }
    TFireQuery statement;
    statement.SetConnection(FConnection);
    statement.DataInfo().DatabaseCode = FDataInfo.DatabaseCode;
    // A statement of this dataset belongs to its open transaction; outside it
    // the statement would wait on the transaction's own locks.
    statement.DataInfo().TranID = FDataInfo.TranID;
    statement.DataInfo().SetSQLText(SQL);
    statement.DataInfo().Params().Clear();
    for (TFireParam& entry : ExecSQLParams(param)) {
        statement.DataInfo().Params().Add(std::move(entry));
    }
    return statement.ExecDML();
}

bool TFireQuery::ExecStored(const std::string& StoreName, const std::string& param) {
    if (FConnection == nullptr) {
        return Refuse(kConnectionNil);
    }
    return FConnection->ExecStored(std::vector<TFireQuery*>{}, StoreName, param);
}

bool TFireQuery::ExecStored() {
    if (FConnection == nullptr) {
        return Refuse(kConnectionNil);
    }
    if (FDataInfo.StoredProcName.empty()) {
        return Refuse(kProcNameEmpty);
    }
    // The connection closes the dataset first and loads it when the
    // procedure returns rows.
    return LoadThrough([this] { return FConnection->ExecStored(this); });
}

bool TFireQuery::SaveData() {
    if (FConnection == nullptr) {
        return Refuse(kConnectionNil);
    }
    return FConnection->SaveData(this);
}

bool TFireQuery::ExecQuerySQL() {
    if (FConnection == nullptr) {
        return Refuse(kConnectionNil);
    }
    if (FDataInfo.SQLText().empty()) {
        return Refuse(kQuerySqlEmpty);
    }
    return FConnection->ExecQuerySQL(this);
}

bool TFireQuery::ExecDML() {
    if (FConnection == nullptr) {
        return Refuse(kConnectionNil);
    }
    if (FDataInfo.SQLText().empty()) {
        return Refuse(kDmlSqlEmpty);
    }
    return FConnection->ExecDML(this);
}

bool TFireQuery::ExecSciprt() {
    if (FConnection == nullptr) {
        return Refuse(kConnectionNil);
    }
    if (FDataInfo.SQLText().empty()) {
        return Refuse(kDmlSqlEmpty);
    }
    return FConnection->ExecSciprt(this);
}

bool TFireQuery::CacheExpire(const std::string& cachekey) {
    if (FConnection == nullptr) {
        return Refuse(kConnectionUnset);
    }
    return FConnection->CacheExpire(cachekey);
}

bool TFireQuery::NoticeWs(const std::string& NoticeList, const std::string& NoticeMsg) {
    if (FConnection == nullptr) {
        return Refuse(kConnectionUnset);
    }
    return FConnection->NoticeWs(NoticeList, NoticeMsg);
}

// ---- transactions ----

bool TFireQuery::TranStar() {
    if (FConnection == nullptr) {
        return Refuse(kConnectionNil);
    }
    FDataInfo.TranID.clear();
    std::string tranId;
    std::string error;
    bool started = false;
    // Whatever the connection gives back, thrown failures included, becomes
    // the descriptor's state, so callers need no handler of their own.
    try {
        started = FConnection->TranStar(tranId, error, FDataInfo.DatabaseCode);
    } catch (const std::exception& e) {
        error = e.what();
    }
    FDataInfo.TranID = tranId;
    FDataInfo.ErrMsg = error;
    return started;
}

bool TFireQuery::TranCommit(bool QAutoClearTrandID) {
    return FinishTran(&TFireConnection::TranCommit, QAutoClearTrandID);
}

bool TFireQuery::TranRollback(bool QAutoClearTrandID) {
    return FinishTran(&TFireConnection::TranRollback, QAutoClearTrandID);
}

bool TFireQuery::FinishTran(bool (TFireConnection::*operation)(const std::string&, std::string&),
                            bool QAutoClearTrandID) {
    if (FConnection == nullptr) {
        return Refuse(kConnectionNil);
    }
    if (FDataInfo.TranID.empty()) {
        return Refuse(kTranIdEmpty);
    }
    std::string error;
    bool finished = false;
    try {
        finished = (FConnection->*operation)(FDataInfo.TranID, error);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (finished && QAutoClearTrandID) {
        FDataInfo.TranID.clear();
    }
    FDataInfo.ErrMsg = error;  // on success too: the connection's text of this call
    return finished;
}

// ---- local operations ----

void TFireQuery::CopyToNewRecord(const std::string& unfields) {
    if (!HasCount()) {
        return;
    }
    std::vector<TFireValue> values;
    values.reserve(static_cast<std::size_t>(FieldCount()));
    for (int i = 0; i < FieldCount(); ++i) {
        values.push_back(Value(i));
    }
    // Field names are ASCII or Chinese, so ASCII case is the only case there
    // is to ignore.
    const std::string excluded = platform::LowerAscii(unfields);
    Append();
    try {
        for (int i = 0; i < FieldCount(); ++i) {
            const TFireFieldDef& def = FieldDefs()[static_cast<std::size_t>(i)];
            // A substring test: "id" is excluded by "userid" as well.
            if (def.ReadOnly ||
                excluded.find(platform::LowerAscii(def.Name)) != std::string::npos) {
                continue;
            }
            SetValue(i, std::move(values[static_cast<std::size_t>(i)]));
        }
        Post();
    } catch (...) {
        // A copy that cannot be posted (a required field left empty) is not
        // left half-made in insert state.
        Cancel();
        throw;
    }
}

// The table cannot gain a column while open: it is rebuilt from its own
// snapshot, every row keeping its change state, so that a later save sends
// exactly the changes it would have sent before.
void TFireQuery::Rebuild(const TFireFieldDef* extra, bool clearReadOnly) {
    const auto adjust = [&](std::vector<TFireFieldDef>& defs) {
        if (extra != nullptr) {
            defs.push_back(*extra);
        }
        if (clearReadOnly) {
            for (TFireFieldDef& def : defs) {
                def.ReadOnly = false;
            }
        }
    };
    if (!Active()) {
        adjust(FieldDefs());
        if (!FieldDefs().empty()) {
            Open();  // a table of no field cannot exist
        }
        return;
    }
    if (State() != TDataSetState::dsBrowse) {
        Post();
    }
    const int recNo = RecNo();
    const unsigned storeItems = StoreItems();
    SetStoreItems(kStoreAll);
    const std::string snapshot = SaveToSnapshot();
    SetStoreItems(storeItems);
    TFireSnapshotContent content = DecodeFireSnapshot(snapshot, FieldDefs().size());
    adjust(content.FieldDefs);
    if (extra != nullptr) {
        for (TFireRow& row : content.Rows) {
            if (!row.Values.empty()) {
                row.Values.emplace_back();
            }
            if (!row.Original.empty()) {
                row.Original.emplace_back();
            }
        }
    }
    LoadFromSnapshot(EncodeFireSnapshot(kStoreAll, content.FieldDefs, content.Rows));
    if (recNo > 0) {
        TFireMemTable::Locate(recNo);
    }
}

void TFireQuery::AddField(const std::string& fields) {
    TFireFieldDef def;
    // Exact comparisons: "PYM" in upper case adds nothing.
    if (fields.empty() || fields == "pym") {
        def = {.Name = kPymField, .DataType = TFieldType::ftString, .Size = kPymSize};
    } else if (fields == "sel,b") {
        def = {.Name = "sel", .DataType = TFieldType::ftBoolean};
    }
    // A second column of one name could be neither read nor written by name.
    const bool adds = !def.Name.empty() && FieldIndex(def.Name) < 0;
    Rebuild(adds ? &def : nullptr, true);
}

void TFireQuery::AddPYM(const std::string& fieldName) {
    // Refused before anything changes, not halfway through the rows.
    if (FieldIndex(fieldName) < 0) {
        throw TFireDataError("AddPYM: no field '" + fieldName + "'");
    }
    if (FieldIndex(kPymField) < 0) {
        const TFireFieldDef def{
            .Name = kPymField, .DataType = TFieldType::ftString, .Size = kPymSize};
        Rebuild(&def, false);
    }
    if (!Active()) {
        return;
    }
    const int source = FieldIndex(fieldName);
    const int target = FieldIndex(kPymField);
    // The walk moves with the table's own cursor, so no scroll handler runs
    // per row; the final First raises them once.
    TFireMemTable::First();
    while (!Eof()) {
        Edit();
        SetValue(target, FromCodePage936(GetPY(ToCodePage936(Value(source).AsText()))));
        Post();
        TFireMemTable::Next();
    }
    First();
}

std::string TFireQuery::GetPY(std::string_view Value, int /*mode*/) {
    return pinyin::InitialsOf(Value);
}

bool TFireQuery::HasCount() const {
    return Active() && RecordCount() > 0;
}

}  // namespace tessaro
