/*
 * Builds the JSON bodies of a remote query's requests from its SQL lines and parameters, and
 * parses the "name,value;" parameter text. Every SQL change goes through SetSQL or AddSQL, which
 * call DeriveParams, so the parameter list is rebuilt from the markers of the new text while
 * keeping values by name. ToQueryJson appends one entry to a shared "Datas" array, and ToStoreJson
 * builds a whole stored-procedure request. Both write parameters through ParamJson and
 * ParamValueToJson, and write the cache key and notice list only when they are set. The stream
 * routines at the end are thin wrappers over Base64 and byte copies.
 */
#include "fire/FireMyDataInfo.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <stdexcept>
#include <type_traits>

#include "fire/FireCrypto.h"
#include "platform/AsciiText.h"

namespace tessaro {
namespace {

// "2026-12-14T05:06:07.5Z": milliseconds as a plain number.
std::string UtcJsonDateTime(const TFireDateTime& when) {
    std::int64_t seconds = when.msSinceEpoch / 1000;
    std::int64_t ms = when.msSinceEpoch % 1000;
    // % truncates toward zero, so a time before the epoch gives a negative remainder. For example,
    // -1500 ms gives -1 s and -500 ms, which this corrects to -2 s and 500 ms, printed as
    // 1969-12-31T23:59:58.500Z.
    if (ms < 0) {
        ms += 1000;
        --seconds;
    }
    const auto t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[64];
    // The milliseconds are printed without padding: 5 ms gives ".5Z" and 50 ms gives ".50Z".
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms));
    return text;
}

Json ParamJson(const TFireParam& param, bool nullAsZeroText) {
    Json entry;
    entry["ParamName"] = param.Name;
    // For stored procedures a null value goes as the text "0". Otherwise ParamValueToJson picks
    // the JSON type, and it may throw for bytes.
    entry["ParamValue"] =
        nullAsZeroText && param.Value.IsNull() ? Json("0") : ParamValueToJson(param.Value);
    entry["ParamFieldType"] = static_cast<int>(param.DataType);
    entry["ParamType"] = static_cast<int>(param.ParamType);
    return entry;
}

void SetCacheAndNotice(Json& json, const std::string& cacheKey, const std::string& notice) {
    if (!cacheKey.empty()) {
        json["Cache"] = cacheKey;
    }
    if (!notice.empty()) {
        json["Notice"] = notice;
    }
}

}  // namespace

Json ParamValueToJson(const TFireValue& value) {
    return std::visit(
        [](const auto& v) -> Json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, TFireDateTime>) {
                return UtcJsonDateTime(v);
            } else if constexpr (std::is_same_v<T, TFireBytes>) {
                // The exception leaves ParamJson and reaches its callers: ToQueryJson stops its
                // parameter list there, and ToStoreJson passes the exception on.
                throw std::runtime_error("a byte value cannot be written as JSON");
            } else {
                return v;
            }
        },
        value.Get());
}

void ForEachParamPair(std::string_view text,
                      const std::function<void(const std::string&, const std::string&)>& take) {
    enum class State { Name, Value, Done };
    State state = State::Name;
    std::string name;
    std::string value;
    // Runs after every character. A pair is handed on only once a ';' (or the end of the text) has
    // set Done, and only when it has a name; the buffers are then reset for the next pair.
    const auto takeWhenDone = [&] {
        if (state == State::Done && !name.empty()) {
            take(name, value);
            name.clear();
            value.clear();
            state = State::Name;
        }
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Only the first ',' splits the name from the value; later commas belong to the value, so
        // "a,1,2;" gives a = "1,2".
        if (c == ',' && state == State::Name) {
            state = State::Value;
        } else if (c == ';') {
            // A doubled ';' is an escaped literal and its second character is skipped, so "b,x;;y"
            // gives b = "x;y".
            if (i + 1 < text.size() && text[i + 1] == ';') {
                value += ';';
                ++i;
            } else {
                state = State::Done;
            }
        } else if (state == State::Name) {
            name += c;
        } else {
            value += c;  // a pair ended with an empty name: all the rest is value
        }
        takeWhenDone();
    }
    // A last pair without a closing ';' is taken here. A text ending in ';' has already handed its
    // pair on and cleared the name, so nothing is taken twice.
    state = State::Done;
    takeWhenDone();
}

void TFireMyDataInfo::SetSQL(std::vector<std::string> lines) {
    FSQL = std::move(lines);
    DeriveParams();
}

void TFireMyDataInfo::AddSQL(std::string line) {
    FSQL.push_back(std::move(line));
    DeriveParams();
}

std::string TFireMyDataInfo::SQLText() const {
    std::string text;
    for (const std::string& line : FSQL) {
        text += line;
        text += "\r\n";
    }
    return text;
}

void TFireMyDataInfo::SetSQLText(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, end - start));
        // CR LF counts as one break, and a lone CR or LF as one each, so "a\r\nb\n\nc" gives a, b,
        // an empty line and c. A break at the very end adds no empty line.
        start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    }
    SetSQL(std::move(lines));
}

void TFireMyDataInfo::SetParams(const TFireParams& params) {
    // Assigning the list to itself is skipped.
    if (&params != &FParams) {
        FParams = params;
    }
}

void TFireMyDataInfo::DeriveParams() {
    const std::string text = SQLText();
    // The text is empty only when there are no lines; a single empty line still gives "\r\n" and
    // is parsed.
    if (text.empty()) {
        FParams.Clear();
        return;
    }
    // Only values are remembered, keyed by lowercase name; the data type, parameter type and
    // stream of the old parameters are not carried over.
    std::map<std::string, TFireValue> remembered;
    for (const TFireParam& param : FParams) {
        remembered.emplace(platform::LowerAscii(param.Name), param.Value);
    }
    FParams.Clear();
    for (const std::string& name : ParseSQLParamNames(text)) {
        // A name repeated in the SQL, in any case, adds one parameter, spelled as at its first
        // marker. For example, ":ID ... :id" gives one parameter, ID.
        if (FParams.FindParam(name) == nullptr) {
            TFireParam param;
            param.Name = name;
            if (const auto it = remembered.find(platform::LowerAscii(name));
                it != remembered.end()) {
                param.Value = it->second;
            }
            FParams.Add(std::move(param));
        }
    }
}

void TFireMyDataInfo::Clear() {
    // SetSQL with no lines also empties the parameters, through DeriveParams.
    SetSQL({});
    DatabaseCode.clear();
    CacheKey.clear();
    NoticeList.clear();
    TranID.clear();
    PageSize = -1;
    PageIndex = -1;
    ReturnData = false;
    RowsAffected = -1;
    AffectMaxCount = -1;
    AffectMustOne = false;
    FParams.Clear();
}

void TFireMyDataInfo::AddParams(const std::string& params) {
    if (platform::IsBlank(params)) {
        return;
    }
    // Names are matched exactly, so "Cache" becomes a parameter. A name given twice adds two
    // parameters, since nothing looks for an existing one.
    ForEachParamPair(params, [this](const std::string& name, const std::string& value) {
        if (name == "cache") {
            CacheKey = value;
        } else if (name == "notice") {
            NoticeList = value;
        } else {
            TFireParam param;
            param.Name = name;
            param.Value = value;
            FParams.Add(std::move(param));
        }
    });
}

void TFireMyDataInfo::ToQueryJson(Json& lJson) const {
    SetCacheAndNotice(lJson, CacheKey, NoticeList);
    // A "Datas" that is missing or is not an array is replaced by an empty array, so several
    // queries can append to one request.
    if (!lJson.contains("Datas") || !lJson["Datas"].is_array()) {
        lJson["Datas"] = Json::array();
    }
    Json& entry = lJson["Datas"].emplace_back(Json::object());
    entry["TranID"] = TranID;
    entry["ZTCode"] = DatabaseCode;
    // The encoded text carries a CR LF after every line, the last one included.
    entry["OpenSQL"] = EncodeSQL(SQLText());
    entry["PageSize"] = PageSize;
    entry["PageIndex"] = PageIndex;
    // Without parameters the entry has no "Params" key at all.
    if (FParams.Empty()) {
        return;
    }
    Json& params = entry["Params"] = Json::array();
    try {
        for (const TFireParam& param : FParams) {
            params.push_back(ParamJson(param, false));
        }
    } catch (const std::exception&) {
        // A value JSON cannot carry ends the list there; the request goes
        // with what was written, and the server reports the missing value.
    }
}

std::string TFireMyDataInfo::ToQueryJson() const {
    Json json = Json::object();
    ToQueryJson(json);
    return JsonDump(json);
}

std::string TFireMyDataInfo::ToStoreJson() const {
    Json json = Json::object();
    SetCacheAndNotice(json, CacheKey, NoticeList);
    Json entry;
    entry["TranID"] = TranID;
    entry["ZTCode"] = DatabaseCode;
    entry["SPName"] = StoredProcName;
    entry["SPIsDataOut"] = StoredProcReturnDataSet;
    if (!FParams.Empty()) {
        Json params = Json::array();
        for (const TFireParam& param : FParams) {
            // Nothing catches here, so a byte value ends the whole call with the exception.
            params.push_back(ParamJson(param, true));
        }
        entry["Params"] = std::move(params);
    }
    // Unlike the query form, the stored-procedure request holds exactly one entry in "Datas".
    json["Datas"] = Json::array({std::move(entry)});
    return JsonDump(json);
}

std::string StreamToBase64(std::string_view stream) {
    return Base64Encode(stream, true);
}

std::string Base64ToStream(std::string_view text) {
    return Base64Decode(text);
}

// The bytes go to Base64 as they are, with no character-set conversion.
std::string StrToBase64(std::string_view text) {
    return StreamToBase64(text);
}

std::vector<std::uint8_t> StreamToBytes(std::string_view stream) {
    return std::vector<std::uint8_t>(stream.begin(), stream.end());
}

std::string StreamToAnsiStr(std::string_view stream) {
    return std::string(stream);
}

bool AnsiStrToStream(std::string& stream, std::string_view text) {
    // An empty text leaves the stream's old content in place.
    if (text.empty()) {
        return false;
    }
    stream.assign(text);
    return true;
}

}  // namespace tessaro
