#include "helpers/zmutils.h"

#include "helpers/DialogHost.h"
#include "helpers/TextUnits.h"

#include "fire/FireCrypto.h"

#include <array>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tessaro {
namespace {

// The folder on which Tessaro's system-wide files go, unless the deployment
// names another one in this variable.
constexpr char kSystemDirVariable[] = "TESSARO_SYSTEM_DIR";
constexpr char kDefaultSystemDir[] = "/usr/local/lib";

std::optional<std::string> Variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

// Folder texts never end with a separator; callers append "/" and a name.
std::string WithoutTrailingSlash(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

std::string ReadAll(std::istream& input) {
    return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
}

// Base64 text to bytes, reporting bad text with the error every conversion
// of the helpers raises.
std::string DecodeBase64(std::string_view text) {
    try {
        return Base64Decode(text);
    } catch (const std::runtime_error& error) {
        throw ConvertError(error.what());
    }
}

void WriteAll(std::ostream& output, const std::string& bytes) {
    output.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!output) {
        throw std::ios_base::failure("cannot write the output stream");
    }
}

struct TStyledDialogKind {
    std::string_view Kind;
    TDialogIcon Icon;
    std::vector<TDialogButton> Buttons;
};

// WARNING keeps the form's information glyph; the form colours it orange.
const std::array<TStyledDialogKind, 4>& StyledDialogKinds() {
    using enum TDialogButton;
    static const std::array<TStyledDialogKind, 4> kinds{{
        {"INFO", TDialogIcon::Information, {Ok}},
        {"WARNING", TDialogIcon::Information, {Ok}},
        {"ERROR", TDialogIcon::Error, {Ok}},
        {"YESNO", TDialogIcon::Question, {Ok, Cancel}},
    }};
    return kinds;
}

std::string_view StyledKindName(zmLx lx) {
    switch (lx) {
        case zmLx::Error:
            return "ERROR";
        case zmLx::YesOrNo:
            return "YESNO";
        case zmLx::Warning:
            return "WARNING";
        case zmLx::Info:
            break;
    }
    return "INFO";
}

}  // namespace

// Where the Windows folders are on Linux. WINDIR and PROGRAMFILES are read
// from the environment only (Linux has no such folder; unset gives empty
// text). TEMP falls back to the POSIX TMPDIR and /tmp, APPDATA to the XDG
// data folder, as Windows always sets both. The system folder is a setting of
// the deployment with a default.
std::string Zm::GetWinDir() {
    return WithoutTrailingSlash(Variable("WINDIR").value_or(""));
}

std::string Zm::GetTempDir() {
    return WithoutTrailingSlash(Variable("TEMP").value_or(Variable("TMPDIR").value_or("/tmp")));
}

std::string Zm::GetAppDataDir() {
    if (auto appData = Variable("APPDATA")) {
        return WithoutTrailingSlash(*appData);
    }
    if (auto xdg = Variable("XDG_DATA_HOME"); xdg && xdg->front() == '/') {
        return WithoutTrailingSlash(*xdg);
    }
    return WithoutTrailingSlash(Variable("HOME").value_or("") + "/.local/share");
}

std::string Zm::GetPragramFilesDir() {
    return WithoutTrailingSlash(Variable("PROGRAMFILES").value_or(""));
}

std::string Zm::GetSystemDir() {
    return WithoutTrailingSlash(Variable(kSystemDirVariable).value_or(kDefaultSystemDir));
}

std::string Zm::RStr(std::string& aStr, std::string_view splitStr) {
    const std::size_t at = splitStr.empty() ? std::string::npos : aStr.rfind(splitStr);
    if (at == std::string::npos) {
        return std::exchange(aStr, std::string());
    }
    std::string right = aStr.substr(at + splitStr.size());
    aStr.erase(at);
    return right;
}

std::size_t Zm::PosR(std::string_view subStr, std::string_view str) {
    const std::size_t at = subStr.empty() ? std::string_view::npos : str.rfind(subStr);
    return at == std::string_view::npos ? 0 : text::UnitPosition(str, at);
}

std::string Zm::EncodeString(std::string_view input) {
    return Base64Encode(input, true);
}

std::string Zm::DecodeString(std::string_view input) {
    return text::ReplaceMalformedUtf8(DecodeBase64(input));
}

void Zm::EncodeStream(std::istream& input, std::ostream& output) {
    WriteAll(output, Base64Encode(ReadAll(input), true));
}

void Zm::DecodeStream(std::istream& input, std::ostream& output) {
    WriteAll(output, DecodeBase64(ReadAll(input)));
}

int Zm::ShowDialog(const std::string& msg, const std::string& lx, const std::string& title) {
    const std::string kind = DialogKindName(lx);
    for (const TStyledDialogKind& entry : StyledDialogKinds()) {
        if (entry.Kind == kind) {
            const int modalResult = PresentDialog({.Variant = TDialogVariant::Styled,
                                                   .Kind = kind,
                                                   .Title = title,
                                                   .Message = msg,
                                                   .Icon = entry.Icon,
                                                   .Buttons = entry.Buttons});
            // Only the question has an answer worth reporting.
            return kind == "YESNO" ? modalResult : 0;
        }
    }
    return 0;
}

int Zm::ShowDialog(const std::string& msg, zmLx lx, const std::string& /*title*/) {
    return ShowDialog(msg, std::string(StyledKindName(lx)), std::string());
}

}  // namespace tessaro
