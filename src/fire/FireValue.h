// Typed values of the in-memory tables and parameter lists, and the field
// type codes that the data server protocol carries ("ParamFieldType").
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace tessaro {

// Field data types with the numeric codes the protocol sends, laid out as a
// table of codes.
// clang-format off
enum class TFieldType : int {
    ftUnknown = 0, ftString = 1, ftSmallint = 2, ftInteger = 3, ftWord = 4, ftBoolean = 5,
    ftFloat = 6, ftCurrency = 7, ftBCD = 8, ftDate = 9, ftTime = 10, ftDateTime = 11,
    ftBytes = 12, ftVarBytes = 13, ftAutoInc = 14, ftBlob = 15, ftMemo = 16, ftGraphic = 17,
    ftFmtMemo = 18, ftParadoxOle = 19, ftDBaseOle = 20, ftTypedBinary = 21, ftCursor = 22,
    ftFixedChar = 23, ftWideString = 24, ftLargeint = 25, ftADT = 26, ftArray = 27,
    ftReference = 28, ftDataSet = 29, ftOraBlob = 30, ftOraClob = 31, ftVariant = 32,
    ftInterface = 33, ftIDispatch = 34, ftGuid = 35, ftTimeStamp = 36, ftFMTBcd = 37,
    ftFixedWideChar = 38, ftWideMemo = 39, ftOraTimeStamp = 40, ftOraInterval = 41,
    ftLongWord = 42, ftShortint = 43, ftByte = 44, ftExtended = 45, ftConnection = 46,
    ftParams = 47, ftStream = 48, ftTimeStampOffset = 49, ftObject = 50, ftSingle = 51,
};
// clang-format on
constexpr int kLastFieldType = 51;

// Parameter types with the numeric codes the protocol sends ("ParamType").
enum class TParamType : int {
    ptUnknown = 0,
    ptInput = 1,
    ptOutput = 2,
    ptInputOutput = 3,
    ptResult = 4
};

// A point in time, milliseconds since 1970-01-01 00:00:00 UTC.
struct TFireDateTime {
    std::int64_t msSinceEpoch = 0;
    friend bool operator==(const TFireDateTime&, const TFireDateTime&) = default;
};

// Raw bytes, kept apart from text so that the two are never confused.
struct TFireBytes {
    std::string data;
    friend bool operator==(const TFireBytes&, const TFireBytes&) = default;
};

// One value: null, Boolean, 64-bit integer, double, UTF-8 text, bytes or a
// date-time. Which kind a field holds follows from its data type.
class TFireValue {
  public:
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string,
                                 TFireBytes, TFireDateTime>;

    TFireValue() = default;
    TFireValue(bool v) : FValue(v) {}
    TFireValue(int v) : FValue(static_cast<std::int64_t>(v)) {}
    TFireValue(std::int64_t v) : FValue(v) {}
    TFireValue(double v) : FValue(v) {}
    TFireValue(std::string v) : FValue(std::move(v)) {}
    TFireValue(const char* v) : FValue(std::string(v)) {}
    TFireValue(TFireBytes v) : FValue(std::move(v)) {}
    TFireValue(TFireDateTime v) : FValue(v) {}

    bool IsNull() const { return std::holds_alternative<std::monostate>(FValue); }
    const Storage& Get() const { return FValue; }
    template <class T>
    bool Is() const {
        return std::holds_alternative<T>(FValue);
    }
    template <class T>
    const T& As() const {
        return std::get<T>(FValue);
    }

    // The value as text the way a user sees it: "" for null, "true"/"false",
    // numbers in shortest round-trip form, date-times as
    // "yyyy-mm-dd hh:mm:ss" (UTC), bytes as they are.
    std::string AsText() const;

    friend bool operator==(const TFireValue&, const TFireValue&) = default;

  private:
    Storage FValue;
};

}  // namespace tessaro
