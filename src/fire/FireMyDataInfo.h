// TFireMyDataInfo: the description of one request of a remote query dataset
// (SQL text and parameters, database code, paging, save target, stored
// procedure, statement limits, transaction, cache key and notice list), and
// its JSON request bodies. Also the parameter-text parser shared with
// TFireConnection::ParamToJson, and the stream/Base64 routines of the
// client's operations.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fire/FireJson.h"
#include "fire/FireParams.h"

namespace tessaro {

class TFireMyDataInfo {
  public:
    TFireMyDataInfo() = default;
    TFireMyDataInfo(const TFireMyDataInfo&) = default;
    TFireMyDataInfo& operator=(const TFireMyDataInfo&) = default;

    std::string DatabaseCode;
    int PageSize = -1;
    int PageIndex = -1;
    int PageTotal = 0;
    int PageTotalCount = 0;
    std::string TableName;
    std::string PrimaryKey;
    std::string OtherKeys;
    std::string StoredProcName;
    bool StoredProcReturnDataSet = false;
    int AffectMaxCount = -1;
    bool AffectMustOne = false;
    int RowsAffected = 0;
    std::string Description;
    bool AsynMode = false;
    std::string ModuleCode;
    std::string ModuleDataSetName;
    bool ReturnData = false;
    std::string ReturnAutoID;
    std::string TranID;
    std::string CacheKey;
    std::string NoticeList;
    std::string ErrMsg;

    // The SQL text as a list of lines. Every change re-derives Params: the
    // markers of the new text, in order, each name once (compared without
    // case), keeping the values of parameters that keep their name.
    const std::vector<std::string>& SQL() const { return FSQL; }
    void SetSQL(std::vector<std::string> lines);
    void AddSQL(std::string line);
    // The full text: every line followed by CR LF; empty without lines.
    std::string SQLText() const;
    // Splits the text into lines (CR LF, LF or CR) and sets them.
    void SetSQLText(std::string_view text);

    TFireParams& Params() { return FParams; }
    const TFireParams& Params() const { return FParams; }
    void SetParams(const TFireParams& params);

    // Resets the request part; the save target, stored procedure, module
    // fields, Description, AsynMode, ReturnAutoID, page totals and ErrMsg stay.
    void Clear();
    // Reads a parameter text: "cache" and "notice" set CacheKey and
    // NoticeList, every other name adds a text parameter of unknown type.
    void AddParams(const std::string& params);
    // The open request of this query alone, as compact JSON text.
    std::string ToQueryJson() const;
    // Adds this query's entry to the "Datas" of a shared open request.
    void ToQueryJson(Json& lJson) const;
    // The stored-procedure request as compact JSON text; throws
    // std::runtime_error on a parameter value JSON cannot carry.
    std::string ToStoreJson() const;

  private:
    void DeriveParams();

    std::vector<std::string> FSQL;
    TFireParams FParams;
};

// Walks a parameter text ("name,value" pairs separated by ";", ";;" for a
// literal ";") and calls `take` for each pair whose name is not empty.
void ForEachParamPair(
    std::string_view text,
    const std::function<void(const std::string& name, const std::string& value)>& take);

// A parameter value in its JSON type: text as a string, numbers as numbers,
// Booleans, date-times as "yyyy-mm-ddThh:mm:ss.<ms>Z" (UTC), null as null.
// Throws std::runtime_error for a value JSON cannot carry (bytes).
Json ParamValueToJson(const TFireValue& value);

// Stream routines; a stream is a byte string.
std::string StreamToBase64(std::string_view stream);  // CR LF after every 76 characters
std::string Base64ToStream(std::string_view text);    // line breaks skipped
// The text in the system's 8-bit character set (the locale's: UTF-8 on
// Linux), Base64-encoded as StreamToBase64 does.
std::string StrToBase64(std::string_view text);
std::vector<std::uint8_t> StreamToBytes(std::string_view stream);
std::string StreamToAnsiStr(std::string_view stream);
// Replaces the stream's content by the string's bytes; false (and nothing
// written) for an empty string.
bool AnsiStrToStream(std::string& stream, std::string_view text);

}  // namespace tessaro
