// Where a file of an update goes on this computer. The service names each
// file by a local path: relative to the program's folder, or starting with a
// folder macro ("$WINDIR", "$SYSTEM", "$APPDATA"), or exactly the name of the
// running program. A name the service sends is outside input, so any name
// that could write elsewhere (absolute, "..", control characters, a macro
// that is not at the start or has no folder, a symbolic link leading out of
// the folder) is refused.
#pragma once

#include <functional>
#include <string>

namespace tessaro::update {

struct TUpdateFolders {
    std::string programFile;    // the running program's full path
    std::string programFolder;  // its folder, with a trailing "/"
    std::string windir;         // the folders of the macros, without a trailing "/"
    std::string system;
    std::string appdata;
};

struct TUpdateTarget {
    std::string target;        // where the file must end up
    std::string downloadPath;  // where the fetched bytes go: the target, or target + ".tmp"
    bool staged = false;       // needs a block of the replacement script
};

// The target of a local name, or why it is refused (then `refusal` is set
// and the result is empty). `inUse` decides whether an existing target must
// be staged; the running program is always staged.
bool ResolveUpdateTarget(const std::string& localName, const std::string& appExeFile,
                         const TUpdateFolders& folders,
                         const std::function<bool(const std::string&)>& inUse,
                         TUpdateTarget& result, std::string& refusal);

}  // namespace tessaro::update
