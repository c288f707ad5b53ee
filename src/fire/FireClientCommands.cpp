// TFireConnection: statements, stored procedures, scripts, the module API and transactions.
#include "fire/FireClientConnect.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "fire/FireClientShared.h"
#include "fire/FireDataSet.h"
#include "fire/FireJson.h"
#include "fire/FireStreamString.h"

namespace tessaro {
namespace {

constexpr const char* kNotConnected = "ZodOrevadEderira未连接";
constexpr const char* kPostFailed = "与服务器连接异常";
constexpr const char* kNoTranID = "错误:返回的事务ID为空;";
// The module API endpoint, relative to Url(); ExecAPI, ExecApiDML and DoExecAPI all post to it.
constexpr const char* kModuleApiPath = "data/api?v=2";

// A JSON value read back into a typed value (output parameters).
TFireValue JsonToValue(const Json& value) {
    // Integers are tested before other numbers, so 5 stays an int64 rather than becoming 5.0;
    // arrays and objects match no test and come back as their dumped JSON text.
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number())
        return value.get<double>();
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_null())
        return {};
    return JsonDump(value);
}

// Parameters whose null values travel as the text "0".
Json ZeroForNullParams(const TFireParams& params, bool alwaysZero) {
    Json list = Json::array();
    for (const TFireParam& param : params) {
        Json& item = list.emplace_back(Json::object());
        item["ParamName"] = param.Name;
        // With alwaysZero every value goes as "0", as DesignOpen sends them; otherwise only null
        // values do, and the others go as their JSON value.
        item["ParamValue"] =
            alwaysZero || param.Value.IsNull() ? Json("0") : ParamValueToJson(param.Value);
        item["ParamFieldType"] = static_cast<int>(param.DataType);
        item["ParamType"] = static_cast<int>(param.ParamType);
    }
    return list;
}

// The "Datas" array of a reply's "ResultOut" (empty when there is none).
Json ResultDatas(const std::string& out) {
    // A missing or non-array "Datas" gives an empty array, so the callers' loops over the results
    // then run zero times.
    Json parsed = ParseJsonObject(out);
    const auto datas = parsed.find("Datas");
    return datas != parsed.end() && datas->is_array() ? std::move(*datas) : Json::array();
}

}  // namespace

using fireclient::CommandParams;
using fireclient::kNoData;
using fireclient::kOpenDatasPath;
using fireclient::MissingStreamText;

// One "fire/datahelp/" command after its connection and object checks:
// post, then the envelope. On success `out` holds "ResultOut".
bool TFireConnection::RunCommand(const char* path, const Json& body, std::string& error,
                                 std::string& out) {
    // A failed post reports only the fixed kPostFailed text. A post that succeeds can still fail
    // in the envelope, and then the envelope's own error text is passed on.
    std::string replyText;
    if (!Post(replyText, Url() + "/" + path, JsonDump(body))) {
        error = kPostFailed;
        return false;
    }
    const ResultEnvelope envelope = ReadResultEnvelope(ParseJsonObject(replyText), replyText);
    if (!envelope.ok) {
        error = envelope.errorText;
        return false;
    }
    out = envelope.out;
    return true;
}

// The check of the operations that need a live sign-in and never reconnect.
bool TFireConnection::RequireActive(std::string& QErrMsg) {
    // QErrMsg is cleared first, so a success leaves it empty; a failure puts the same text both
    // there and in the connection's error.
    QErrMsg.clear();
    if (Active()) {
        return true;
    }
    QErrMsg = kNotConnected;
    SetErrMsg(kNotConnected);
    return false;
}

// The reconnecting check of the commands that use DoConnect directly.
bool TFireConnection::ConnectedOrReconnected() {
    // DoConnect runs only when the connection is not already active.
    return Active() || DoConnect();
}

bool TFireConnection::ExecDML(TFireQuery* Sender) {
    if (Sender == nullptr) {
        SetErrMsg("非FireQuery不可用");
        return false;
    }
    std::string error;
    // The single query goes through the batch path, and its error text lands in its descriptor;
    // that text is empty on success.
    const bool done = ExecDMLs(std::vector<TFireQuery*>{Sender}, error);
    Sender->DataInfo().ErrMsg = error;
    return done;
}

bool TFireConnection::ExecDMLs(const std::vector<TFireQuery*>& QDataSets, std::string& QErrMsg) {
    QErrMsg.clear();
    // CheckConnect decides here; when it returns false, the fixed not-connected text is returned.
    if (!CheckConnect()) {
        QErrMsg = kNotConnected;
        return false;
    }
    // Every query is checked before any body is built, so one null query, or one that lacks its
    // stream, means nothing is sent.
    for (TFireQuery* query : QDataSets) {
        if (query == nullptr) {
            QErrMsg = "非OneDataSet不可使用";
            return false;
        }
        // MissingStreamText is empty for a usable query; otherwise its text becomes the error.
        if (QErrMsg = MissingStreamText(*query); !QErrMsg.empty()) {
            return false;
        }
    }
    Json body;
    Json& datas = body["Datas"] = Json::array();
    // One entry is added per query, in order, and the reply's results are matched back to the
    // queries by that position.
    for (TFireQuery* query : QDataSets) {
        const TFireMyDataInfo& info = query->DataInfo();
        Json& entry = datas.emplace_back(Json::object());
        entry["TranID"] = info.TranID;
        entry["ZTCode"] = GetZTCode(*query);
        entry["RawSQL"] = EncodeSQL(info.SQLText());
        entry["MaxCount"] = info.AffectMaxCount;
        entry["MustOne"] = info.AffectMustOne;
        entry["AutoID"] = info.ReturnData;
        entry["AutoTableName"] = info.TableName;
        entry["Params"] = CommandParams(info.Params());
    }
    std::string out;
    if (!RunCommand("fire/datahelp/execdml", body, QErrMsg, out)) {
        return false;
    }
    const Json results = ResultDatas(out);
    // More results than statements would index past QDataSets, so the method throws. Fewer results
    // leave the later queries' RowsAffected untouched.
    if (results.size() > QDataSets.size()) {
        throw std::runtime_error("the server answered " + std::to_string(results.size()) +
                                 " statements for " + std::to_string(QDataSets.size()));
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
        TFireMyDataInfo& info = QDataSets[i]->DataInfo();
        info.RowsAffected = static_cast<int>(JsonInt(results[i], "RowsAffected"));
        // The auto ID is read only for queries that asked for returned data.
        if (info.ReturnData) {
            info.ReturnAutoID = JsonText(results[i], "AutoIDResult");
        }
    }
    return true;
}

bool TFireConnection::ExecDMLs(const std::vector<pOneRawSQL>& QRawSQLList, std::string& QErrMsg) {
    if (!RequireActive(QErrMsg)) {
        return false;
    }
    Json body;
    Json& datas = body["Datas"] = Json::array();
    // All records are checked first, so a null one fails before any record's FRowsAffected has
    // been reset.
    for (TOneRawSQL* record : QRawSQLList) {
        if (record == nullptr) {
            QErrMsg = "非OneDataSet不可使用";
            return false;
        }
    }
    for (TOneRawSQL* record : QRawSQLList) {
        // The count is reset so that a record the reply gives no result for reads 0 afterwards.
        record->FRowsAffected = 0;
        Json& entry = datas.emplace_back(Json::object());
        entry["TranID"] = record->FTranID;
        entry["ZTCode"] = GetZTCode(record->FZTCode);
        entry["RawSQL"] = record->FRawSQL;
        entry["MaxCount"] = record->FMaxCount;
        entry["MustOne"] = record->FMustOne;
        // The "Params" key is left out of the entry when the record has no parameters.
        if (record->FParams != nullptr && !record->FParams->empty()) {
            Json& params = entry["Params"] = Json::array();
            for (const TDataParam* param : *record->FParams) {
                Json& item = params.emplace_back(Json::object());
                item["ParamName"] = param->FParamName;
                item["ParamValue"] = ParamValueToJson(param->FParamValue);
            }
        }
    }
    std::string out;
    if (!RunCommand("fire/datahelp/execdml", body, QErrMsg, out)) {
        return false;
    }
    const Json results = ResultDatas(out);
    for (std::size_t j = 0; j < results.size(); ++j) {
        // at() throws std::out_of_range when the server answers more results than there were
        // records.
        QRawSQLList.at(j)->FRowsAffected = static_cast<int>(JsonInt(results[j], "RowsAffected"));
    }
    return true;
}

// Where the stored-procedure and query-statement failures that have no
// out argument go: the connection's ErrMsg and, for every query involved,
// its descriptor's ErrMsg, so the caller finds the text where it looks.
void TFireConnection::ReportCommandFailure(const std::vector<TFireQuery*>& queries,
                                           const std::string& text) {
    SetErrMsg(text);
    for (TFireQuery* query : queries) {
        if (query != nullptr) {
            query->DataInfo().ErrMsg = text;
        }
    }
}

bool TFireConnection::ExecQuerySQL(TFireQuery* Sender) {
    if (Sender == nullptr) {
        SetErrMsg("只支持TOneDataSet控件");
        return false;
    }
    TFireMyDataInfo& info = Sender->DataInfo();
    // Reconnects when needed; on failure the not-connected text reaches both the connection and
    // this query's descriptor.
    if (!ConnectedOrReconnected()) {
        ReportCommandFailure({Sender}, kNotConnected);
        return false;
    }
    Json entry;
    entry["TranID"] = info.TranID;
    entry["ZTCode"] = GetZTCode(*Sender);
    entry["OpenSQL"] = EncodeSQL(info.SQLText());
    entry["SPName"] = info.StoredProcName;
    entry["SPIsDataOut"] = info.StoredProcReturnDataSet;
    entry["Params"] = ZeroForNullParams(info.Params(), false);
    Json body;
    body["Datas"] = Json::array({std::move(entry)});
    std::string error;
    std::string out;
    // A failure here sets only the descriptor's ErrMsg, not the connection's.
    if (!RunCommand("fire/datahelp/execquerysql", body, error, out)) {
        info.ErrMsg = error;
        return false;
    }
    const Json results = ResultDatas(out);
    // Only a reply with exactly one result is read. Any other count still returns true and leaves
    // the dataset and the parameters unchanged.
    if (results.size() == 1) {
        const Json& result = results[0];
        // The dataset is loaded only when the result reports exactly one data stream, which is
        // "data0".
        if (JsonInt(result, "datacount") == 1) {
            LoadBase64DataSet(JsonText(result, "data0"), *Sender);
        }
        const auto outputs = result.find("Params");
        if (outputs != result.end() && outputs->is_array()) {
            // Output values are written back by position: the k-th returned value goes to the k-th
            // parameter. An entry without "ParamValue" resets that parameter to an empty value.
            for (std::size_t k = 0; k < outputs->size(); ++k) {
                TFireParam& param = info.Params()[static_cast<int>(k)];  // throws past the end
                const auto value = (*outputs)[k].find("ParamValue");
                param.Value = value == (*outputs)[k].end() ? TFireValue() : JsonToValue(*value);
            }
        }
    }
    // Success clears any earlier ErrMsg in the descriptor, even when no result was read.
    info.ErrMsg.clear();
    return true;
}

bool TFireConnection::ExecStored(TFireQuery* Sender) {
    if (Sender == nullptr) {
        SetErrMsg("只支持TOneDataSet控件");
        return false;
    }
    // The descriptor's database code is overwritten with the main one before its JSON is built.
    Sender->DataInfo().DatabaseCode = MainDatabaseCode();
    return DoExecStored({Sender}, Sender->DataInfo().ToStoreJson());
}

bool TFireConnection::ExecStored(const std::vector<TFireQuery*>& QObjectArray,
                                 const std::string& StoreProcName, const std::string& Param) {
    TFireMyDataInfo procedure;
    procedure.StoredProcName = StoreProcName;
    procedure.DatabaseCode = MainDatabaseCode();
    // AddParams turns Param into parameters of this temporary descriptor. Only the first query's
    // flag decides whether a dataset is asked back.
    procedure.AddParams(Param);
    if (!QObjectArray.empty() && QObjectArray.front() != nullptr) {
        procedure.StoredProcReturnDataSet =
            QObjectArray.front()->DataInfo().StoredProcReturnDataSet;
    }
    return DoExecStored(QObjectArray, procedure.ToStoreJson());
}

bool TFireConnection::DoExecStored(const std::vector<TFireQuery*>& QObjectArray,
                                   const std::string& QPostData) {
    if (!ConnectedOrReconnected()) {
        ReportCommandFailure(QObjectArray, kNotConnected);
        return false;
    }
    // Nulls are checked only after the connection check. ReportCommandFailure skips the null
    // entries and reports to the other queries' descriptors.
    for (TFireQuery* query : QObjectArray) {
        if (query == nullptr) {
            ReportCommandFailure(QObjectArray, "只支持TOneDataSet控件");
            return false;
        }
    }
    // Open queries are closed before the post, and they stay closed even when the post then fails.
    for (TFireQuery* query : QObjectArray) {
        if (query->Active()) {
            query->Close();
        }
    }
    std::string error;
    std::string out;
    if (!RunCommand("fire/datahelp/execstored", ParseJsonObject(QPostData), error, out)) {
        ReportCommandFailure(QObjectArray, error);
        return false;
    }
    const Json results = ResultDatas(out);
    // Datasets load only from a single result whose DataCount covers every query. With 3 queries,
    // a DataCount of 3 loads data0, data1 and data2 into them in order; a DataCount of 2 loads
    // none, and the method still returns true.
    if (results.size() == 1 && !QObjectArray.empty() &&
        JsonInt(results[0], "DataCount") >= static_cast<long long>(QObjectArray.size())) {
        for (std::size_t i = 0; i < QObjectArray.size(); ++i) {
            LoadBase64DataSet(JsonText(results[0], "data" + std::to_string(i)), *QObjectArray[i]);
        }
    }
    return true;
}

bool TFireConnection::ExecSciprt(TFireQuery* Sender) {
    if (Sender == nullptr) {
        SetErrMsg("只支持TFireDataset");
        return false;
    }
    TFireMyDataInfo& info = Sender->DataInfo();
    // An empty script is refused before any connection check, and the error goes only into the
    // descriptor.
    if (info.SQLText().empty()) {
        info.ErrMsg = "执行脚本为空";
        return false;
    }
    std::string error;
    // The descriptor's own DatabaseCode is passed here, whereas ExecStored replaces it with the
    // main code.
    const bool done = ExecSciprt(info.DatabaseCode, info.SQLText(), error);
    info.ErrMsg = error;
    return done;
}

bool TFireConnection::ExecSciprt(const std::string& QZTCode, const std::string& QScript,
                                 std::string& QErrMsg) {
    if (!RequireActive(QErrMsg)) {
        return false;
    }
    Json entry;
    entry["ZTCode"] = GetZTCode(QZTCode);
    entry["RawSQL"] = QScript;
    entry["MaxCount"] = -1;
    entry["MustOne"] = false;
    Json body;
    body["Datas"] = Json::array({std::move(entry)});
    std::string out;
    // Only success or failure comes back; the ResultOut text is discarded.
    return RunCommand("fire/datahelp/execscript", body, QErrMsg, out);
}

bool TFireConnection::ExecAPI(std::string& QResultData, const std::string& QPostData) {
    if (!CheckConnect()) {
        return false;
    }
    // The post's result is returned as it is; QResultData gets the raw reply, and its envelope is
    // not read.
    return Post(QResultData, Url() + "/" + kModuleApiPath, QPostData);
}

bool TFireConnection::ExecApiDML(std::string& QResultData, const std::string& QPostData) {
    // Unlike ExecAPI, this runs no connection check before posting.
    return Post(QResultData, Url() + "/" + kModuleApiPath, QPostData);
}

bool TFireConnection::ExecAPI(const std::vector<TFireQuery*>& QObjectArray,
                              const std::string& ModuleCode, const std::string& ModuleParam) {
    // ModuleCode and DataFormat are set after the parsed parameters, so they replace any keys of
    // the same name.
    Json body = ParamToJson(ModuleParam);
    body["ModuleCode"] = ModuleCode;
    body["DataFormat"] = "stream";
    return DoExecAPI(QObjectArray, JsonDump(body));
}

bool TFireConnection::DoExecAPI(const std::vector<TFireQuery*>& QObjectArray,
                                const std::string& QPostData) {
    if (!CheckConnect()) {
        return false;
    }
    for (const TFireQuery* query : QObjectArray) {
        if (query == nullptr) {
            SetErrMsg("非FireQuery不可使用");
            return false;
        }
    }
    std::string replyText;
    // The post's own result is ignored; an empty reply text is what counts as failure.
    Post(replyText, Url() + "/" + kModuleApiPath, QPostData);  // only the text counts
    if (replyText.empty()) {
        SetErrMsg(kNoData);
        return false;
    }
    const Json reply = ParseJsonObject(replyText);
    // A negative "result" is a refusal, and its "msg" becomes the error; a reply without "result"
    // passes this check.
    if (reply.contains("result") && JsonInt(reply, "result") < 0) {
        SetErrMsg(JsonText(reply, "msg"));
        return false;
    }
    // "dasl" must be at least the number of datasets to fill: 2 queries with a dasl of 1 fail
    // before anything is loaded.
    if (JsonInt(reply, "dasl") < static_cast<long long>(QObjectArray.size())) {
        SetErrMsg("需要填充的数据集太多了");
        return false;
    }
    const Json datas =
        reply.contains("Datas") && reply["Datas"].is_array() ? reply["Datas"] : Json::array();
    // Query i takes "data0" of Datas[i]. A missing or empty one sets an error text, but the loop
    // goes on and the method still returns true, so ErrMsg may be set after a success.
    for (std::size_t i = 0; i < QObjectArray.size(); ++i) {
        const std::string data = i < datas.size() ? JsonText(datas[i], "data0") : std::string();
        if (data.empty()) {
            SetErrMsg("返回的数据->");
            continue;
        }
        QObjectArray[i]->LoadFromSnapshot(Base64Decode(data));
    }
    return true;
}

std::string TFireConnection::DesignOpen(TFireQuery* Sender) {
    std::string stream;
    if (Sender == nullptr) {
        return stream;
    }
    try {
        // DoConnect's result is not checked; if the post below fails, an empty stream is returned
        // anyway.
        DoConnect();
        const TFireMyDataInfo& info = Sender->DataInfo();
        Json entry;
        entry["ZTCode"] = GetZTCode(*Sender);
        entry["OpenSQL"] = EncodeSQL(info.SQLText());
        entry["PageSize"] = 50;
        // For the preview, every parameter is sent as "0", whatever its value.
        entry["Params"] = ZeroForNullParams(info.Params(), true);
        Json body;
        body["Datas"] = Json::array({std::move(entry)});
        std::string replyText;
        if (!Post(replyText, Url() + "/" + kOpenDatasPath, JsonDump(body))) {
            return stream;
        }
        const ResultEnvelope envelope = ReadResultEnvelope(ParseJsonObject(replyText), replyText);
        if (!envelope.ok) {
            SetErrMsg(envelope.errorText);
            return stream;
        }
        const Json results = ResultDatas(envelope.out);
        // Only a single result yields a stream; any other count returns an empty one.
        if (results.size() == 1) {
            stream = Base64Decode(JsonText(results[0], "data0"));
        }
    } catch (const std::exception& e) {
        // A preview never fails its caller: it shows nothing.
        SetErrMsg(e.what());
        stream.clear();
    }
    return stream;
}

bool TFireConnection::TranStar(std::string& QTranID, std::string& QErrMsg,
                               const std::string& QZTCode) {
    // Both outputs are cleared first, so a failure never leaves an old transaction ID behind.
    QTranID.clear();
    QErrMsg.clear();
    if (!Active()) {
        QErrMsg = kNotConnected;
        return false;
    }
    Json body;
    body["ZTCode"] = GetZTCode(QZTCode);
    body["TranID"] = "";
    body["TranMode"] = "Start";
    // The server's ResultOut is the new transaction ID itself, and an empty one counts as a
    // failure.
    if (!RunCommand("fire/datahelp/Tran", body, QErrMsg, QTranID)) {
        return false;
    }
    if (QTranID.empty()) {
        QErrMsg = kNoTranID;
        return false;
    }
    return true;
}

bool TFireConnection::EndTransaction(const std::string& QTranID, std::string& QErrMsg,
                                     const char* mode) {
    QErrMsg.clear();
    if (!Active()) {
        QErrMsg = kNotConnected;
        return false;
    }
    // An empty ID is refused before anything is posted.
    if (QTranID.empty()) {
        QErrMsg = "TranID事务ID为空";
        return false;
    }
    Json body;
    body["TranID"] = QTranID;
    body["TranMode"] = mode;
    std::string out;
    if (!RunCommand("fire/datahelp/Tran", body, QErrMsg, out)) {
        return false;
    }
    // An empty ResultOut is reported with the same no-transaction-ID text that TranStar uses.
    if (out.empty()) {
        QErrMsg = kNoTranID;
        return false;
    }
    return true;
}

bool TFireConnection::TranCommit(const std::string& QTranID, std::string& QErrMsg) {
    return EndTransaction(QTranID, QErrMsg, "Commit");
}

bool TFireConnection::TranRollback(const std::string& QTranID, std::string& QErrMsg) {
    return EndTransaction(QTranID, QErrMsg, "Rollback");
}

}  // namespace tessaro
