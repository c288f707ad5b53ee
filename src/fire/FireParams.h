// TFireParams: the parameter list of a request (name, data type, parameter
// type, value, and an optional stream for blob and stream parameters), and
// the parser that finds the named markers of an SQL text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fire/FireValue.h"

namespace tessaro {

struct TFireParam {
    std::string Name;
    TFieldType DataType = TFieldType::ftUnknown;
    TParamType ParamType = TParamType::ptUnknown;
    TFireValue Value;
    // The stream content of a blob or stream parameter, when it holds one.
    std::optional<std::string> Stream;
    friend bool operator==(const TFireParam&, const TFireParam&) = default;
};

class TFireParams {
  public:
    int Count() const { return static_cast<int>(FItems.size()); }
    bool Empty() const { return FItems.empty(); }
    TFireParam& operator[](int index) { return FItems.at(static_cast<std::size_t>(index)); }
    const TFireParam& operator[](int index) const {
        return FItems.at(static_cast<std::size_t>(index));
    }
    std::vector<TFireParam>::iterator begin() { return FItems.begin(); }
    std::vector<TFireParam>::iterator end() { return FItems.end(); }
    std::vector<TFireParam>::const_iterator begin() const { return FItems.begin(); }
    std::vector<TFireParam>::const_iterator end() const { return FItems.end(); }

    // Appends a parameter and returns it.
    TFireParam& Add(TFireParam param);
    void Clear() { FItems.clear(); }
    // The parameter of this name, compared without regard to ASCII case; null when none.
    TFireParam* FindParam(std::string_view name);
    const TFireParam* FindParam(std::string_view name) const;
    // As FindParam, but throws std::out_of_range naming the parameter when none.
    TFireParam& ParamByName(std::string_view name);

    friend bool operator==(const TFireParams&, const TFireParams&) = default;

  private:
    std::vector<TFireParam> FItems;
};

// The names of the parameter markers of an SQL text, in order of appearance
// (repeats included): a ":" directly followed by a name (letters, digits,
// "_", or any non-ASCII character). Markers inside '...' or "..." literals
// (doubled quotes escape a quote), inside "--" line comments and "/* */"
// comments do not count, and "::" (a cast) is no marker.
std::vector<std::string> ParseSQLParamNames(std::string_view sql);

}  // namespace tessaro
