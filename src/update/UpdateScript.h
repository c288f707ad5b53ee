// The replacement script of an update: for every staged file (a new copy
// written beside a target that was in use) it puts the copy in place once the
// program has ended, then optionally starts the program again and deletes
// itself.
//
// Two forms exist. The POSIX sh script is the one this program writes and
// runs. The Windows batch text is the historic form, kept as a text
// generator for deployments that still expect it.
#pragma once

#include <string>
#include <vector>

namespace tessaro::update {

// One staged file: `position` is the entry's 1-based place in the queue.
struct TScriptBlock {
    int position = 0;
    std::string target;        // where the file must end up
    std::string downloadPath;  // the staged copy, target + ".tmp"
};

// ---- The Windows batch text ----

// The five lines of one block.
std::vector<std::string> BatScriptBlockLines(const TScriptBlock& block);
// Every block's lines, the restart line (the program's full path, unquoted)
// when `restartProgram` is not empty, and "del %0"; lines ended by CR LF and
// converted from UTF-8 to `charset` (the locale's 8-bit character set;
// characters it cannot hold become "?").
std::string BatScriptText(const std::vector<TScriptBlock>& blocks,
                          const std::string& restartProgram, const std::string& charset);

// ---- The POSIX sh script ----

struct TShScript {
    // The program's process: the script waits while this process (same pid
    // and same start time, so a reused pid does not count) is alive.
    long programPid = 0;
    std::string programStartTime;  // field 22 of /proc/<pid>/stat
    std::string programPath;       // the running program's file
    // The update lock (flock) the script holds from its start to its end;
    // the program's update check leaves everything alone while it is held.
    std::string lockPath;
    std::vector<TScriptBlock> blocks;
    // Start the program again (with `restartArgs`) once the files are in
    // place.
    bool restart = false;
    std::vector<std::string> restartArgs;
    std::string workingFolder;
    // The restarted program has started cleanly once it has kept running for
    // this many seconds; if it ends before, every replaced file is put back
    // from its ".old" copy and the previous program is started again.
    int graceSeconds = 10;
};

// The script's text. Every path and argument is quoted for the shell, so no
// character in them (blanks, quotes, "$", back quotes, newlines) can run
// anything.
std::string ShScriptText(const TShScript& script);

// `text` as one single-quoted shell word.
std::string ShellQuote(const std::string& text);

}  // namespace tessaro::update
