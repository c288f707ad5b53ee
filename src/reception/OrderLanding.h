// Landing an order's file: its numbered parts joined into one file and the
// result moved to its readable name in the dated folder tree, each through
// the durable write-then-rename, so that once the order is reported
// received its file survives a power cut.
#pragma once

#include <string>

namespace tessaro {

// Joins `firstPart` (name + ".1"), name + ".2", ... into name, removing each
// part once the joined file is on disk; stops at the first missing number.
// Returns how many parts were joined. Throws std::runtime_error (nothing
// under name, the parts left) when the joined file cannot be written.
int MergeParts(const std::string& firstPart);

// Moves the finished file into place durably, replacing a file there
// (across file systems: copied beside the target and renamed); else into
// the target's folder under its own name, never replacing. Whether the
// last move succeeded.
bool MoveDownFile(const std::string& source, const std::string& target);

}  // namespace tessaro
