// Hult: the application's static helper class (paths, text, dates and
// permission strings). The functions it shares with Zm come from
// CommonHelpers.
#pragma once

#include "helpers/CommonHelpers.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tessaro {

class Hult : public CommonHelpers {
  public:
    // The two alphabets of permission strings, each 18 characters, together
    // every upper-case letter and digit once. A position holding a character
    // of the granted alphabet grants its permission. Every component that
    // reads or writes permission strings uses these two.
    static constexpr std::string_view kGrantedChars = "123678BDHIJKNOPRWX";
    static constexpr std::string_view kDeniedChars = "0459ACEFGLMQSTUVYZ";

    // Folder of the running program, without a trailing "/".
    static std::string ExeFilePath();

    // The file name without its extension (from the last "." of the final
    // name component on); the folder part stays.
    static std::string ExtractFileNameNoExt(std::string_view fileName);

    // Deletes every file below `dir`, keeping the folders themselves, and
    // ignores files that cannot be deleted. Symbolic links are deleted as
    // links: nothing outside the tree is touched. Always returns true.
    static bool DeleteDirectory(const std::string& dir);

    // Percent-encodes the UTF-8 bytes of every character above U+00FF; all
    // other characters, reserved ones included, stay as they are.
    static std::string urlencode(std::string_view aurl);

    // Milliseconds from 1970-01-01 00:00:00 to now, both read as local time.
    static std::string Times();
    static std::string Times(std::chrono::system_clock::time_point now);

    // True when position `index` (1-based) holds a granted character.
    static bool QxVal(std::string_view userQX, std::ptrdiff_t index);

    // `userQX` with position `index` redrawn from the granted (`enable`) or
    // denied alphabet. A position past the end first lengthens the string
    // with denied characters; an index below 1 changes nothing.
    static std::string QxSet(std::string_view userQX, std::ptrdiff_t index, bool enable);

    // The same permissions with every character drawn anew.
    static std::string QxSet(std::string_view userQX);

    // `len` positions, none of them granted.
    static std::string QxSet(std::size_t len);

    // Shows `msg` in a modal system message box of the kind `lx` (WARNING,
    // OKCANCEL, YESNO, YESNOCANCEL, ERROR or INFO, in any case) with its icon
    // and buttons, titled `title` or, when that is empty, with the kind's
    // default title. Returns 1 for OK or Yes, 0 for Cancel, 2 for No; any
    // other kind shows nothing and returns 0. See DialogHost.h for where the
    // box appears; callable from any thread.
    static int ShowDialog(const std::string& msg, const std::string& lx, const std::string& title);
};

}  // namespace tessaro
