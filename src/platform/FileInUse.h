// Whether a file is in use, for the updater: a file in use is not
// overwritten in place but staged beside its target and put in place by the
// replacement script once the program has ended.
//
// On Linux a file is in use when it is the running program itself, or when a
// process of this user holds it open, runs it, or has it mapped (shared
// libraries, data files mapped into memory); this is looked up through /proc,
// where the processes of other users are not visible to us and count as not
// holding it. A file that does not exist is not in use.
#pragma once

#include <string>

namespace tessaro::platform {

bool FileInUse(const std::string& fileName);

}  // namespace tessaro::platform
