// Zm: the second static helper class (folders, text, Base64). The functions
// it shares with Hult come from CommonHelpers or call Hult's.
#pragma once

#include "helpers/CommonHelpers.h"
#include "helpers/Hultu.h"

#include <iosfwd>
#include <string>
#include <string_view>

namespace tessaro {

// The kinds of Zm's styled dialog by name.
enum class zmLx { Info, Error, YesOrNo, Warning };

class Zm : public CommonHelpers {
  public:
    // Folder of the running program, with a trailing "/".
    static std::string ExeDir() { return Hult::ExeFilePath() + "/"; }

    // The system folders. None of them ends with "/"; see zmutils.cpp for
    // where each comes from on this platform.
    static std::string GetWinDir();
    static std::string GetTempDir();
    static std::string GetAppDataDir();
    static std::string GetPragramFilesDir();
    static std::string GetSystemDir();

    static std::string GetFileNameNoExt(std::string_view fileName) {
        return Hult::ExtractFileNameNoExt(fileName);
    }
    static bool DeleteDir(const std::string& dir) { return Hult::DeleteDirectory(dir); }
    static std::string UrlEncode(std::string_view aurl) { return Hult::urlencode(aurl); }
    static std::string UnixTimes() { return Hult::Times(); }

    // Cuts the text after the last `splitStr` off `aStr` and returns it;
    // `aStr` keeps the text before the separator. Without a separator the
    // whole text is returned and `aStr` is emptied.
    static std::string RStr(std::string& aStr, std::string_view splitStr);

    // 1-based position (in UTF-16 code units) of the last `subStr` in `str`,
    // 0 when there is none or `subStr` is empty.
    static std::size_t PosR(std::string_view subStr, std::string_view str);

    // Base64 of the text's UTF-8 bytes, CR LF after every 76 characters.
    static std::string EncodeString(std::string_view input);

    // Base64 text (line breaks and blanks allowed, padding optional) back to
    // text; bytes that are no UTF-8 become U+FFFD. Throws ConvertError on
    // text that is not Base64.
    static std::string DecodeString(std::string_view input);

    // The same over byte streams, from the input's position to its end.
    // Throw ConvertError on bad Base64 and std::ios_base::failure when the
    // output cannot be written.
    static void EncodeStream(std::istream& input, std::ostream& output);
    static void DecodeStream(std::istream& input, std::ostream& output);

    // Shows `msg` in the program's own styled message form, titled `title`,
    // for the kind `lx` (in any case): INFO, WARNING (orange) and ERROR
    // (red) with an OK button return 0; YESNO with OK and Cancel returns 1
    // for OK, 2 for Cancel or the close glyph. Any other kind shows nothing
    // and returns 0. See DialogHost.h for where the form appears; callable
    // from any thread.
    static int ShowDialog(const std::string& msg, const std::string& lx, const std::string& title);

    // The same for a kind given by value (a value outside the enumeration
    // counts as Info). The form is always shown without a title: `title` is
    // not used.
    static int ShowDialog(const std::string& msg, zmLx lx, const std::string& title);
};

}  // namespace tessaro
