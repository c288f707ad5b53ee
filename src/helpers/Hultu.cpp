/*
 * Builds the helper answers of Hult from the standard library and a few project services: folder
 * and file-name text, deleting the files of a tree, percent-encoding, a millisecond time stamp,
 * permission strings and system message boxes. Permission strings keep one character per position;
 * a position grants when its character belongs to kGrantedChars. QxSet redraws characters from the
 * two alphabets through RandomCharOf, so equal permissions rarely give equal text. ShowDialog
 * looks up the kind in SystemDialogKinds and passes its icon, buttons and default title to
 * PresentDialog.
 */
#include "helpers/Hultu.h"

#include "helpers/DialogHost.h"
#include "helpers/RandomSource.h"
#include "helpers/TextUnits.h"

#include "fire/FireStreamString.h"
#include "platform/XdgFolders.h"

#include <array>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tessaro {
namespace {

namespace fs = std::filesystem;

char RandomCharOf(std::string_view alphabet) {
    // The index comes from random::Below with the alphabet's size, so each call may return a
    // different character of the same alphabet.
    return alphabet[random::Below(alphabet.size())];
}

char PermissionChar(bool granted) {
    return RandomCharOf(granted ? Hult::kGrantedChars : Hult::kDeniedChars);
}

// One character per UTF-16 position. A character outside ASCII grants
// nothing, so it becomes denied characters, one per code unit it occupies,
// and the positions after it keep their numbers.
std::string OneCharPerPosition(std::string_view userQX) {
    std::string out;
    out.reserve(userQX.size());
    for (std::size_t pos = 0; pos < userQX.size();) {
        const std::size_t length = text::CharLengthAt(userQX, pos);
        // A lead byte below 0x80 is an ASCII character and is kept as it is, even when it belongs
        // to neither alphabet.
        if (static_cast<unsigned char>(userQX[pos]) < 0x80) {
            out += userQX[pos];
        } else {
            // The count of denied characters is Utf16Length of this character's bytes, so a
            // character taking two code units gives two.
            for (std::size_t unit = Utf16Length(userQX.substr(pos, length)); unit > 0; --unit) {
                out += PermissionChar(false);
            }
        }
        pos += length;
    }
    return out;
}

void DeleteFilesBelow(const fs::path& dir) {
    std::error_code error;
    // Errors are never reported: a folder that cannot be opened is skipped, and a failed increment
    // ends this level.
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        // symlink_status: a link to a folder is a link, never followed.
        const fs::file_status status = it->symlink_status(error);
        if (fs::is_directory(status)) {
            // Only real subfolders are entered; the folders themselves are left in place.
            DeleteFilesBelow(it->path());
        } else {
            fs::remove(it->path(), error);
        }
        // Cleared so that a failed status or remove does not stop the loop over the remaining
        // entries.
        error.clear();
    }
}

// One kind of system box: its name, its title when the caller gives none, and the icon and buttons
// passed to PresentDialog.
struct TSystemDialogKind {
    std::string_view Kind;
    std::string_view DefaultTitle;
    TDialogIcon Icon;
    std::vector<TDialogButton> Buttons;
};

// Tested in this order; the first match wins.
const std::array<TSystemDialogKind, 6>& SystemDialogKinds() {
    using enum TDialogButton;
    static const std::array<TSystemDialogKind, 6> kinds{{
        {"WARNING", "警告", TDialogIcon::Warning, {Ok}},
        {"OKCANCEL", "确认", TDialogIcon::Question, {Ok, Cancel}},
        {"YESNO", "询问", TDialogIcon::Question, {Yes, No}},
        {"YESNOCANCEL", "询问", TDialogIcon::Question, {Yes, No, Cancel}},
        {"ERROR", "错误", TDialogIcon::Error, {Ok}},
        {"INFO", "提示", TDialogIcon::Information, {Ok}},
    }};
    return kinds;
}

}  // namespace

std::string Hult::ExeFilePath() {
    const std::string exe = platform::ProgramFile();
    // An empty program path gives an empty folder rather than one built from nothing.
    return exe.empty() ? std::string() : fs::path(exe).parent_path().string();
}

std::string Hult::ExtractFileNameNoExt(std::string_view fileName) {
    // For "a/b.txt" nameStart is 2 and dot 3, giving "a/b"; for "dir.v/file" the dot at 5 lies
    // before nameStart 6, so the name is returned unchanged.
    const std::size_t nameStart = fileName.find_last_of('/') + 1;  // npos + 1 == 0
    const std::size_t dot = fileName.find_last_of('.');
    if (dot == std::string_view::npos || dot < nameStart) {
        return std::string(fileName);
    }
    return std::string(fileName.substr(0, dot));
}

bool Hult::DeleteDirectory(const std::string& dir) {
    // DeleteFilesBelow reports nothing, so the result cannot reflect failures.
    DeleteFilesBelow(dir);
    return true;
}

std::string Hult::urlencode(std::string_view aurl) {
    static constexpr char kUpperHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(aurl.size());
    for (std::size_t pos = 0; pos < aurl.size();) {
        const std::size_t length = text::CharLengthAt(aurl, pos);
        const auto lead = static_cast<unsigned char>(aurl[pos]);
        // ASCII is one byte and U+0080..U+00FF two bytes led by C2 or C3.
        const bool latin1 = lead < 0x80 || (length == 2 && lead <= 0xC3);
        if (latin1) {
            // "é" (two bytes, lead C3) is copied; a three-byte character becomes nine characters,
            // three "%XX" groups in upper-case hex.
            out.append(aurl, pos, length);
        } else {
            for (std::size_t i = pos; i < pos + length; ++i) {
                const auto byte = static_cast<unsigned char>(aurl[i]);
                out += '%';
                out += kUpperHex[byte >> 4];
                out += kUpperHex[byte & 0x0F];
            }
        }
        pos += length;
    }
    return out;
}

std::string Hult::Times() {
    return Times(std::chrono::system_clock::now());
}

std::string Hult::Times(std::chrono::system_clock::time_point now) {
    // The local wall-clock time counted as if it were UTC.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    const auto sinceEpoch =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    // tm_gmtoff is seconds east of UTC: at UTC+8 it adds 28800 * 1000 = 28800000 ms to the UTC
    // count.
    return std::to_string(sinceEpoch.count() + local.tm_gmtoff * 1000LL);
}

bool Hult::QxVal(std::string_view userQX, std::ptrdiff_t index) {
    if (index < 1) {
        return false;
    }
    const auto position = static_cast<std::size_t>(index);
    // Byte offsets of the UTF-16 positions index-1 and index; a span of exactly one byte means the
    // position holds an ASCII character.
    const std::size_t begin = text::ByteOffsetOfUnits(userQX, position - 1);
    const std::size_t end = text::ByteOffsetOfUnits(userQX, position);
    // For "1A", index 1 gives true ('1' is granted) and index 2 false ('A' is denied).
    return end == begin + 1 && kGrantedChars.find(userQX[begin]) != std::string_view::npos;
}

std::string Hult::QxSet(std::string_view userQX, std::ptrdiff_t index, bool enable) {
    if (index < 1) {
        return std::string(userQX);
    }
    std::string positions = OneCharPerPosition(userQX);
    const auto at = static_cast<std::size_t>(index - 1);
    // QxSet("1A", 4, true) first appends two denied characters, giving length 4, then draws a
    // granted character at offset 3.
    while (positions.size() <= at) {
        positions += PermissionChar(false);
    }
    positions[at] = PermissionChar(enable);
    return positions;
}

std::string Hult::QxSet(std::string_view userQX) {
    std::string positions = OneCharPerPosition(userQX);
    for (char& c : positions) {
        // Granted characters stay granted; any other character, including ASCII outside both
        // alphabets, becomes denied.
        c = PermissionChar(kGrantedChars.find(c) != std::string_view::npos);
    }
    return positions;
}

std::string Hult::QxSet(std::size_t len) {
    std::string out(len, ' ');
    for (char& c : out) {
        c = PermissionChar(false);
    }
    return out;
}

int Hult::ShowDialog(const std::string& msg, const std::string& lx, const std::string& title) {
    const std::string kind = DialogKindName(lx);
    for (const TSystemDialogKind& entry : SystemDialogKinds()) {
        if (entry.Kind == kind) {
            return PresentDialog({.Variant = TDialogVariant::System,
                                  .Kind = kind,
                                  .Title = title.empty() ? std::string(entry.DefaultTitle) : title,
                                  .Message = msg,
                                  .Icon = entry.Icon,
                                  .Buttons = entry.Buttons});
        }
    }
    // An unknown kind returns the same 0 as Cancel.
    return 0;
}

}  // namespace tessaro
