// TFireConnection: the dataset exchange (opening result sets, archives, saving change logs).
#include "fire/FireClientConnect.h"

#include <cctype>
#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "fire/FireClientShared.h"
#include "fire/FireDataSet.h"
#include "fire/FireJson.h"
#include "fire/FireStreamString.h"
#include "platform/AsciiText.h"
#include "platform/ZipArchive.h"

namespace tessaro {
namespace {

// Both endpoints are relative to Url(): SaveDatas posts to the first one, and SaveDataAll hands
// the second one to RunCommand.
constexpr const char* kSaveDatasPath = "fire/datahelp/savedatas";
constexpr const char* kSaveDataAllPath = "fire/datahelp/savedataall";

// Result-file identifiers name a file and a URL path: anything but letters,
// digits, "-" and "_" could step out of either.
bool SafeFileGuid(const std::string& guid) {
    // An empty identifier, or one over 128 characters, is refused before any character is checked.
    // For example, "a1-b_2" passes, while "../x" fails at its first '.'.
    if (guid.empty() || guid.size() > 128) {
        return false;
    }
    for (const char c : guid) {
        if (!platform::IsAsciiAlnum(c) && c != '-' && c != '_') {
            return false;
        }
    }
    return true;
}

// Error texts name a query by its Description, falling back to Name() only when the description is
// empty.
std::string DisplayName(TFireQuery& query) {
    const std::string& description = query.DataInfo().Description;
    return description.empty() ? query.Name() : description;
}

// Puts every listed query back to storing meta, data and delta, whatever
// way a save ends.
class StoreItemsRestorer {
  public:
    // Only a reference to the caller's vector is kept, so that vector must outlive the restorer,
    // as the save functions' parameters do.
    explicit StoreItemsRestorer(const std::vector<TFireQuery*>& queries) : FQueries(queries) {}
    // Runs on every exit from a save after construction: normal returns, early failures and
    // exceptions. It dereferences each pointer, which is why the saves build it only after
    // SaveCheckText has refused null entries.
    ~StoreItemsRestorer() {
        for (TFireQuery* query : FQueries) {
            query->SetStoreItems(kStoreAll);
        }
    }

  private:
    const std::vector<TFireQuery*>& FQueries;
};

// Why a query may not take part in a save, or empty. Saving changes needs
// an open query; running statements (save-all) accepts closed ones.
std::string SaveCheckText(TFireQuery* query, bool mustBeOpen) {
    // A null entry is reported before anything is read from it.
    if (query == nullptr) {
        return "非OneDataSet不可使用";
    }
    const TFireMyDataInfo& info = query->DataInfo();
    // The checks run in a fixed order: open, then table name, then primary key. A closed query
    // with mustBeOpen false skips the name and key checks and returns empty.
    if (mustBeOpen && !query->Active()) {
        return DisplayName(*query) + "数据集未打开数据,不可参与保存";
    }
    if (query->Active() && info.TableName.empty()) {
        return DisplayName(*query) + "数据集表名为空,不可参与保存";
    }
    if (query->Active() && info.PrimaryKey.empty()) {
        return DisplayName(*query) + "数据集主键为空,不可参与保存";
    }
    return {};
}

// "ParamValue" of a save-all entry: blobs and streams travel as Base64.
Json SaveAllParamValue(const TFireParam& param) {
    // A blob prefers its attached stream and otherwise sends the value's bytes or text. An
    // ftStream parameter assumes a stream is present, which MissingStreamText guarantees for
    // SaveDataAll.
    switch (param.DataType) {
        case TFieldType::ftBlob:
        case TFieldType::ftOraBlob:
            if (param.Stream) {
                return StreamToBase64(*param.Stream);
            }
            return StrToBase64(param.Value.Is<TFireBytes>() ? param.Value.As<TFireBytes>().data
                                                            : param.Value.AsText());
        case TFieldType::ftStream:
            return StreamToBase64(*param.Stream);  // presence checked before the request
        default:
            return ParamValueToJson(param.Value);
    }
}

}  // namespace

namespace fireclient {

// Returns the text for the first ftStream parameter without a stream. It returns empty when there
// is no such parameter.
std::string MissingStreamText(TFireQuery& query) {
    for (const TFireParam& param : query.DataInfo().Params()) {
        if (param.DataType == TFieldType::ftStream && !param.Stream) {
            return DisplayName(query) + "参数" + param.Name + "没有数据流,不可参与保存";
        }
    }
    return {};
}

// Builds one object per parameter, in parameter order, with the enum values of data type and
// parameter type sent as integers.
Json CommandParams(const TFireParams& params) {
    Json list = Json::array();
    for (const TFireParam& param : params) {
        Json& item = list.emplace_back(Json::object());
        item["ParamName"] = param.Name;
        item["ParamFieldType"] = static_cast<int>(param.DataType);
        item["ParamValue"] = SaveAllParamValue(param);
        item["ParamType"] = static_cast<int>(param.ParamType);
    }
    return list;
}

}  // namespace fireclient

using fireclient::CommandParams;
using fireclient::kOpenDatasPath;
using fireclient::MissingStreamText;

bool TFireConnection::OpenDatas(const std::vector<TFireQuery*>& QOpenDatas) {
    // Opening nothing is a caller's mistake: say so instead of reporting a
    // load that never happened.
    if (QOpenDatas.empty()) {
        SetErrMsg("没有需要打开的数据集");
        return false;
    }
    // Every non-null query adds its part to one shared object. A single query instead sends its
    // own standalone JSON, built after its database code has been filled in.
    Json shared = Json::object();
    for (TFireQuery* query : QOpenDatas) {
        if (query == nullptr) {
            continue;  // refused by DoOpenDatas before anything is sent
        }
        // A query without a database code gets the main one, written back into its DataInfo, so
        // the change persists after the call.
        if (query->DataInfo().DatabaseCode.empty()) {
            query->DataInfo().DatabaseCode = MainDatabaseCode();
        }
        query->DataInfo().ToQueryJson(shared);
    }
    const std::string body = QOpenDatas.size() == 1 && QOpenDatas.front() != nullptr
                                 ? QOpenDatas.front()->DataInfo().ToQueryJson()
                                 : JsonDump(shared);
    return DoOpenDatas(QOpenDatas, body);
}

// The replies are matched to the queries by position, so QPostData must describe the queries in
// the order given.
bool TFireConnection::DoOpenDatas(const std::vector<TFireQuery*>& QOpenDatas,
                                  const std::string& QPostData) {
    if (!CheckConnect()) {
        return false;
    }
    for (const TFireQuery* query : QOpenDatas) {
        // Null entries were only skipped while the body was built. They are refused here, before
        // any query is closed or anything is sent.
        if (query == nullptr) {
            SetErrMsg("非FireQuery不可使用");
            return false;
        }
    }
    try {
        std::vector<bool> mergeFlags;
        // Active queries are closed before the request. Each query's merge flag is recorded at its
        // index, so that LoadDatasResult can apply it to the matching reply entry.
        for (TFireQuery* query : QOpenDatas) {
            if (query->Active()) {
                query->Close();
            }
            mergeFlags.push_back(query->HasInternalCalcField());
        }
        std::string replyText;
        if (!Post(replyText, Url() + "/" + kOpenDatasPath, QPostData)) {
            SetErrMsg("与服务器连接异常,请求失败->" + replyText);
            return false;
        }
        std::string error;
        if (!LoadDatasResult(QOpenDatas, mergeFlags, error, replyText)) {
            SetErrMsg(error);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        SetErrMsg(e.what());
        return false;
    }
}

bool TFireConnection::LoadDatasResult(const std::vector<TFireQuery*>& QOpenDatas,
                                      const std::vector<bool>& QMergeFlags, std::string& QErrMsg,
                                      const std::string& QResultData) {
    // A refused envelope's text becomes the error, and no query is touched.
    ResultEnvelope envelope = ReadResultEnvelope(ParseJsonObject(QResultData), QResultData);
    if (!envelope.ok) {
        QErrMsg = envelope.errorText;
        return false;
    }
    // The text of "ResultOut" goes once parsed: it may be most of the reply.
    Json out = ParseJsonObject(std::exchange(envelope.out, {}));
    const auto datas = out.find("Datas");
    // A missing or non-array "Datas" counts as 0 entries. For example, two queries with a
    // one-entry reply fail here before either is loaded.
    const std::size_t entries = datas != out.end() && datas->is_array() ? datas->size() : 0;
    if (entries != QOpenDatas.size()) {
        QErrMsg = "返回数据结果集为:" + std::to_string(entries) +
                  "实际结果集为:" + std::to_string(QOpenDatas.size());
        return false;
    }
    for (std::size_t i = 0; i < entries; ++i) {
        TFireQuery& query = *QOpenDatas[i];
        TFireMyDataInfo& info = query.DataInfo();
        Json& entry = (*datas)[i];
        // Page counters are reset for unpaged queries (PageSize -1) and for first or lower pages.
        // Later pages keep the totals from page 1.
        if (info.PageSize == -1 || info.PageIndex <= 1) {
            info.PageTotalCount = 0;
            info.PageTotal = 0;
        }
        std::string buffer;
        // Only "stream" and "filestream" fill the buffer. Any other mode, or a failed download,
        // leaves it empty and gives the load error below.
        const std::string mode = JsonText(entry, "OutMode");
        if (mode == "stream") {
            buffer = Base64Decode(TakeJsonText(entry, "data0"));
        } else if (mode == "filestream") {
            DownloadFireData(buffer, JsonText(entry, "OutFileGuid"));
        }
        if (buffer.empty()) {
            QErrMsg = "加载" + query.Name() + "数据集失败";
            return false;
        }
        // A query with internal calculated fields merges a separately loaded table. Other queries
        // replace their content from the snapshot.
        if (QMergeFlags.at(i)) {
            TFireMemTable loaded;
            loaded.LoadFromSnapshot(buffer);
            query.MergeDataSet(loaded);
        } else {
            query.LoadFromSnapshot(buffer);
        }
        // Committing makes the freshly loaded rows count as unchanged, so they are not sent back
        // by a later save.
        query.CommitUpdates();
        // The total is rounded up to whole pages. For example, OutTotal 45 with PageSize 20 gives
        // (45+19)/20 = 3 pages.
        if (info.PageSize > 0 && info.PageIndex == 1) {
            const long long total = JsonInt(entry, "OutTotal");
            info.PageTotalCount = static_cast<int>(total);
            info.PageTotal = static_cast<int>((total + info.PageSize - 1) / info.PageSize);
        } else if (info.PageSize == -1) {
            info.PageTotalCount = static_cast<int>(JsonInt(entry, "OutCount"));
        }
    }
    return true;
}

bool TFireConnection::DownloadFireData(std::string& QOutStream, const std::string& QFileGuid) {
    // Clearing first means a false return leaves an empty buffer, which LoadDatasResult reports as
    // a failed load.
    QOutStream.clear();
    // This throws rather than returning false, so the text reaches the catch in DoOpenDatas.
    if (!SafeFileGuid(QFileGuid)) {
        throw std::runtime_error("the server named an unusable result file: " + QFileGuid);
    }
    platform::HttpRequest request;
    request.method = "GET";
    request.url = Url() + "/firedata/" + QFileGuid + ".zip";
    request.headers = {{"Accept-Charset", "utf-8"}};
    SetProxy(request);
    request.connectTimeoutMs = kConnectTimeoutMs;
    request.responseTimeoutMs = kResponseTimeoutMs;
    request.maxResponseBytes = MaxReplySize();
    const platform::HttpResponse response = platform::HttpSend(request);
    if (response.status != 200) {
        return false;
    }
    // The program folder may be read-only: the archive is unpacked in a
    // private temporary folder that goes away on every path.
    const platform::TempFolder folder("tessaro-firedata");
    const auto archive = folder.Path() / (QFileGuid + ".zip");
    const auto data = folder.Path() / (QFileGuid + ".data");
    {
        // The block closes the stream, flushing the archive to disk before extraction reads it.
        std::ofstream out(archive, std::ios::binary);
        out.write(response.body.data(), static_cast<std::streamsize>(response.body.size()));
        if (!out) {
            throw std::runtime_error("cannot store the result file " + QFileGuid + ".zip");
        }
    }
    // Only the entry named after the identifier is unpacked, with its size capped at
    // MaxReplySize().
    platform::ExtractZipEntry(archive, QFileGuid + ".data", data, MaxReplySize());
    std::ifstream in(data, std::ios::binary);
    QOutStream.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool TFireConnection::SaveData(TFireQuery* Sender) {
    std::string error;
    // The error left by SaveDatas, empty or not, is written into the query's ErrMsg.
    const bool saved = SaveDatas({Sender}, error);
    if (Sender != nullptr) {
        Sender->DataInfo().ErrMsg = error;
    }
    return saved;
}

bool TFireConnection::SaveDatas(const std::vector<TFireQuery*>& QDataSets, std::string& QErrMsg) {
    if (!RequireActive(QErrMsg)) {
        return false;
    }
    for (TFireQuery* query : QDataSets) {
        // Every query is checked before anything is sent, and the first failing query's text is
        // returned.
        if (QErrMsg = SaveCheckText(query, true); !QErrMsg.empty()) {
            return false;
        }
    }
    const StoreItemsRestorer restorer(QDataSets);
    try {
        Json body;
        Json& datas = body["Datas"] = Json::array();
        for (TFireQuery* query : QDataSets) {
            const TFireMyDataInfo& info = query->DataInfo();
            Json& entry = datas.emplace_back(Json::object());
            entry["TabName"] = info.TableName;
            entry["Primarykey"] = info.PrimaryKey;
            entry["OtherKeys"] = info.OtherKeys;
            entry["TranID"] = info.TranID;
            entry["ZTCode"] = GetZTCode(*query);
            // With ReturnData, the whole table travels and is reloaded from the reply. Otherwise
            // only metadata and the delta are sent.
            query->SetStoreItems(info.ReturnData ? kStoreAll : siMeta | siDelta);
            entry["SaveData"] = StreamToBase64(query->SaveToSnapshot());
            entry["ReturnData"] = info.ReturnData;
        }
        std::string replyText;
        if (!Post(replyText, Url() + "/" + kSaveDatasPath, JsonDump(body))) {
            QErrMsg = "与服务器连接异常->" + replyText;
            return false;
        }
        const ResultEnvelope envelope = ReadResultEnvelope(ParseJsonObject(replyText), replyText);
        if (!envelope.ok) {
            QErrMsg = envelope.errorText;
            return false;
        }
        const Json out = ParseJsonObject(envelope.out);
        // The reply's "Datas" entries are read by index. A missing entry makes at() throw, and the
        // catch below reports it.
        for (std::size_t i = 0; i < QDataSets.size(); ++i) {
            TFireQuery& query = *QDataSets[i];
            if (query.DataInfo().ReturnData) {
                LoadBase64DataSet(JsonText(out.at("Datas").at(i), "data"), query);
            } else {
                // Committing clears the delta that was just saved, so the same change is not sent
                // twice.
                query.CommitUpdates();
            }
        }
        return true;
    } catch (const std::exception& e) {
        QErrMsg = e.what();
        return false;
    }
}

bool TFireConnection::SaveDataAll(const std::vector<TFireQuery*>& QDataSets, std::string& QErrMsg) {
    if (!RequireActive(QErrMsg)) {
        return false;
    }
    for (TFireQuery* query : QDataSets) {
        // Closed queries are allowed here because they only run their statement. Streams are
        // checked because CommandParams assumes them.
        if (QErrMsg = SaveCheckText(query, false); !QErrMsg.empty()) {
            return false;
        }
        if (QErrMsg = MissingStreamText(*query); !QErrMsg.empty()) {
            return false;
        }
    }
    // This path has no catch, so exceptions leave the function. The restorer still resets the
    // store items as the stack unwinds.
    const StoreItemsRestorer restorer(QDataSets);
    Json body;
    Json& datas = body["Datas"] = Json::array();
    for (TFireQuery* query : QDataSets) {
        const TFireMyDataInfo& info = query->DataInfo();
        Json& entry = datas.emplace_back(Json::object());
        entry["TranID"] = info.TranID;
        entry["ZTCode"] = GetZTCode(*query);
        // RawSQL is an empty string when the query has no SQL, which leaves the entry to its saved
        // data.
        entry["RawSQL"] = info.SQL().empty() ? std::string() : EncodeSQL(info.SQLText());
        entry["MaxCount"] = info.AffectMaxCount;
        entry["MustOne"] = info.AffectMustOne;
        if (!info.Params().Empty()) {
            entry["Params"] = CommandParams(info.Params());
        }
        // Only open queries attach their delta in "data" mode. A closed query sends just its
        // statement and parameters.
        if (query->Active()) {
            entry["SaveMode"] = "data";
            entry["TabName"] = info.TableName;
            entry["Primarykey"] = info.PrimaryKey;
            entry["OtherKeys"] = info.OtherKeys;
            query->SetStoreItems(siMeta | siDelta);
            entry["SaveData"] = StreamToBase64(query->SaveToSnapshot());
        }
    }
    std::string out;
    if (!RunCommand(kSaveDataAllPath, body, QErrMsg, out)) {
        return false;
    }
    // Only the queries that sent a delta commit it.
    for (TFireQuery* query : QDataSets) {
        if (query->Active()) {
            query->CommitUpdates();
        }
    }
    return true;
}

void LoadBase64DataSet(const std::string& QBase64, TFireMemTable& QDataSet) {
    // Committing after the load leaves the table with no pending changes.
    QDataSet.LoadFromSnapshot(Base64Decode(QBase64));
    QDataSet.CommitUpdates();
}

}  // namespace tessaro
