// TFireQuery: the remote query dataset, an in-memory table that carries its
// request description (DataInfo) to the data server through a connection.
// Every server operation is a thin front of a TFireConnection operation: the
// dataset checks its own state, writes a refusal into DataInfo().ErrMsg and
// returns false, or hands itself to the connection. Refusals never throw.
// Beside them it offers local operations for data-entry screens: a pinyin
// initials column, duplicating the current record and a row-presence test.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "fire/FireMemTable.h"
#include "fire/FireMyDataInfo.h"

namespace tessaro {

class TFireConnection;

class TFireQuery : public TFireMemTable {
  public:
    using TDataSetNotifyEvent = std::function<void(TFireQuery& DataSet)>;
    // Outcome of an asynchronous open: success and a text.
    using TOpenCallback = std::function<void(bool QSuccess, const std::string& QMsg)>;

    // Reported by an asynchronous open on a connection without a main-thread
    // dispatcher, where no completion could ever run.
    static constexpr const char* kAsynUnavailable = "异步请求不可用";
    // Reported by OpenDataLocate, which has no behaviour.
    static constexpr const char* kLocateUnsupported = "OpenDataLocate 不受支持";

    // `name` is the component name used in texts ("加载" + Name + "数据集失败").
    explicit TFireQuery(std::string name = "") : FName(std::move(name)) {}

    const std::string& Name() const { return FName; }
    TFireMyDataInfo& DataInfo() { return FDataInfo; }
    const TFireMyDataInfo& DataInfo() const { return FDataInfo; }
    TFireConnection* Connection() const { return FConnection; }
    void SetConnection(TFireConnection* connection) { FConnection = connection; }

    // Events, raised on the calling thread. While a load through this
    // dataset runs, BeforeScroll and AfterScroll are parked: the handlers see
    // one move, to the first record, after AfterOpen.
    TDataSetNotifyEvent BeforeOpen;
    TDataSetNotifyEvent AfterOpen;
    TDataSetNotifyEvent BeforeScroll;
    TDataSetNotifyEvent AfterScroll;

    // Cursor moves that raise the scroll events (the table's own moves, used
    // by the loaders, raise none). AfterScroll follows only a real move.
    void First();
    void Next();
    bool Locate(int recNo);

    // Loading.
    bool OpenData(const std::string& SQL, const std::string& param);
    bool OpenData();
    bool REOpenData(bool relocate);
    // Closes and empties the request part of the descriptor.
    void CloseAll();
    bool OpenDataAPI(const std::string& ModuleCode, const std::string& Param);
    bool OpenStored(const std::string& StoreName, const std::string& param);
    bool OpenStored();
    // Has no behaviour: false with kLocateUnsupported, nothing sent.
    bool OpenDataLocate();
    bool OpenDataByPage(int APageIndex, int APageSize);
    bool OpenDataByPage(int APageIndex);
    bool NextPage();
    bool PriorPage();
    // Returns at once; QCallBack receives the outcome on the main thread
    // (never after a failed request). Leave the dataset alone until then.
    void OpenDataAsyn(const TOpenCallback& QCallBack);

    // Commands.
    bool ExecDataAPI(const std::string& ModuleCode, const std::string& Param);
    // ExecDataAPI telling a call the module refused (it answered with a
    // result below 0, or no data) from one that got no answer (the server
    // unreachable, or the envelope failed, as when the session ended).
    enum class TApiOutcome { Done, Refused, Undelivered };
    TApiOutcome CallDataAPI(const std::string& ModuleCode, const std::string& Param);
    // Runs SQL with its own parameter text ("name,value" or "name=value"
    // items separated by ";"); reports only by its result.
    bool ExecSQL(const std::string& SQL, const std::string& param = "");
    bool ExecStored(const std::string& StoreName, const std::string& param);
    bool ExecStored();
    bool SaveData();
    bool ExecQuerySQL();
    bool ExecDML();
    bool ExecSciprt();
    bool CacheExpire(const std::string& cachekey);
    bool NoticeWs(const std::string& NoticeList, const std::string& NoticeMsg);

    // Server transaction of this dataset, kept in DataInfo().TranID.
    bool TranStar();
    bool TranCommit(bool QAutoClearTrandID);
    bool TranRollback(bool QAutoClearTrandID);

    // Local operations.
    // Appends a copy of the current record; fields that are read-only or
    // whose name occurs in `unfields` (without regard to case) stay empty.
    void CopyToNewRecord(const std::string& unfields);
    // "" or "pym" adds the text column PYM (50), "sel,b" the Boolean column
    // sel; every row and pending change is kept; every field becomes writable.
    void AddField(const std::string& fields);
    // Adds PYM when missing and fills it with the pinyin initials of field
    // `fieldName` in every row (local changes). Throws TFireDataError for an
    // unknown field.
    void AddPYM(const std::string& fieldName);
    // Pinyin initials of code page 936 text; the result is code page 936
    // text too. `mode` has no effect.
    static std::string GetPY(std::string_view Value, int mode = 1);
    bool HasCount() const;

  private:
    bool Refuse(const char* text);
    // Runs a request that loads this dataset with the scroll events parked.
    bool LoadThrough(const std::function<bool()>& request);
    void DoBeforeOpen();
    void DoAfterOpen();
    void RestoreScrollEvents();
    bool FinishTran(bool (TFireConnection::*operation)(const std::string&, std::string&),
                    bool QAutoClearTrandID);
    void Rebuild(const TFireFieldDef* extra, bool clearReadOnly);

    std::string FName;
    TFireMyDataInfo FDataInfo;
    TDataSetNotifyEvent FSavedBeforeScroll;
    TDataSetNotifyEvent FSavedAfterScroll;
    bool FScrollParked = false;
    TFireConnection* FConnection = nullptr;
};

}  // namespace tessaro
