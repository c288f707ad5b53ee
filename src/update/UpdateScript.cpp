/*
 * Generates the text of the two replacement scripts from lists of TScriptBlock. The batch form
 * joins each block's retrying delete-and-rename lines and is then recoded to the locale's
 * character set. The sh form is the fixed function library followed by quoted assignments, the
 * lock, the wait for the old process, one replace per block, and then either a judged restart with
 * rollback or the removal of the old copies.
 */
#include "update/UpdateScript.h"

#include "platform/TextCodec.h"
#include "platform/TextFormat.h"

namespace tessaro::update {
namespace {

// The batch text names Windows paths, whose folders end at "\".
std::string FileNameOf(const std::string& path) {
    // Takes the part after the last slash or backslash, because ren accepts only a bare new name:
    // "C:\app\run.exe" gives "run.exe".
    const std::size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The shell functions every script uses; the data they work on follows.
constexpr char kShFunctions[] =
    R"sh(# Written by Tessaro's updater: puts the staged files of an update in place
# once the program has ended, then deletes itself.

# The process is alive while /proc shows it (not as a zombie) with the same
# start time, so that a reused process id does not count.
running() {
    stat=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null) || return 1
    state=$(printf '%s\n' "$stat" | cut -d ' ' -f 1)
    [ -n "$state" ] && [ "$state" != Z ] || return 1
    [ -z "$2" ] || [ "$(printf '%s\n' "$stat" | cut -d ' ' -f 20)" = "$2" ]
}

# Moves the staged copy $2 over the target $1 in one rename, keeping the old
# file as $1.old; the new one takes the old one's mode exactly.
replace() {
    [ -e "$2" ] || return 0
    if [ -e "$1" ]; then
        chmod --reference="$1" "$2" 2>/dev/null
        ln -f "$1" "$1.old" 2>/dev/null || cp -p "$1" "$1.old" || return 1
    fi
    tries=0
    until mv -f "$2" "$1"; do
        tries=$((tries + 1))
        [ "$tries" -lt 50 ] || return 1
        sleep 0.2
    done
}

restore() {
    [ -e "$1.old" ] && mv -f "$1.old" "$1"
}

# The program runs without the update lock (descriptor 9): its own update
# check must find the lock held by this script alone.
start_program() {
    "$@" 9>&- </dev/null >/dev/null 2>&1 &
    started_pid=$!
}

# True when the started program is still running after $grace seconds.
started_cleanly() {
    ticks=0
    while [ "$ticks" -lt $((grace * 5)) ]; do
        running "$started_pid" "" || return 1
        sleep 0.2
        ticks=$((ticks + 1))
    done
}
)sh";

}  // namespace

// Each block gets its own label from its position, so blocks 1 and 2 loop on LB1 and LB2. The goto
// repeats the delete and the rename until the staged copy is gone.
std::vector<std::string> BatScriptBlockLines(const TScriptBlock& block) {
    const std::string n = std::to_string(block.position);
    return {
        ":LB" + n,
        platform::PrintfText("del \"%s\"", block.target.c_str()),
        platform::PrintfText("attrib \"%s\" -s -h", block.downloadPath.c_str()),
        platform::PrintfText("ren \"%s\"", block.downloadPath.c_str()) +
            platform::PrintfText(" \"%s\"", FileNameOf(block.target).c_str()),
        platform::PrintfText("if exist \"%s\"", block.downloadPath.c_str()) + " goto LB" + n,
    };
}

std::string BatScriptText(const std::vector<TScriptBlock>& blocks,
                          const std::string& restartProgram, const std::string& charset) {
    std::string text;
    for (const TScriptBlock& block : blocks) {
        for (const std::string& line : BatScriptBlockLines(block)) {
            text += line + "\r\n";
        }
    }
    if (!restartProgram.empty()) {
        text += restartProgram + "\r\n";
    }
    // Comes last, so the batch file deletes itself only after every block and the restart line
    // have run.
    text += "del %0\r\n";
    return charset == "UTF-8" ? text : platform::Recode(text, charset.c_str(), "UTF-8", "?");
}

std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    // Each quote ends the word, adds an escaped quote and reopens the word: it's becomes
    // 'it'\''s', and empty text becomes ''.
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string ShScriptText(const TShScript& script) {
    std::string text = "#!/bin/sh\n";
    // In running, sed strips everything up to the ") " that ends the command name, so field 1 is
    // the state (field 3 of stat) and field 20 is the start time (field 22), even when the name
    // contains blanks. started_cleanly polls grace * 5 times at 0.2 s, so grace 10 means 50 checks
    // over about 10 s.
    text += kShFunctions;
    text += "\ngrace=" + std::to_string(script.graceSeconds) + "\n";
    text += "program=" + ShellQuote(script.programPath) + "\n\n";
    // Held until the script ends: the program's update check begins no
    // update while files are replaced or a restarted program is judged.
    // Without the lock (no flock, no file) the replacement still goes on.
    text += "{ command exec 9>>" + ShellQuote(script.lockPath) + "; } 2>/dev/null && flock 9\n";
    // The wait comes after the lock is taken, so the old program's own update check already finds
    // the lock held. The loop polls every 0.2 s until the pid is gone, has become a zombie, or
    // shows a different start time.
    text += "while running " + std::to_string(script.programPid) + " " +
            ShellQuote(script.programStartTime) + "; do sleep 0.2; done\n\n";
    for (const TScriptBlock& block : script.blocks) {
        text += "replace " + ShellQuote(block.target) + " " + ShellQuote(block.downloadPath) + "\n";
    }
    text += "\n";
    std::string command = "\"$program\"";
    for (const std::string& arg : script.restartArgs) {
        command += " " + ShellQuote(arg);
    }
    const auto eachTarget = [&](const std::string& action, const std::string& suffix) {
        // The ":" line keeps a then, else or brace group from being empty, which sh would reject
        // as a syntax error.
        std::string lines = "    :\n";  // a body even without blocks
        for (const TScriptBlock& block : script.blocks) {
            lines += "    " + action + " " + ShellQuote(block.target + suffix) + "\n";
        }
        return lines;
    };
    if (script.restart) {
        // A failed cd is silenced, and the program then starts from the script's current folder.
        text += "cd " + ShellQuote(script.workingFolder) + " 2>/dev/null\n";
        text += "start_program " + command + "\n";
        // If the restarted program ends within the grace time, each target is restored from its
        // .old copy and the program is started once more without being judged.
        text += "if started_cleanly; then\n" + eachTarget("rm -f", ".old") + "else\n" +
                eachTarget("restore", "") + "    start_program " + command + "\nfi\n";
    } else {
        // Nobody judges the new files by a start, so the old copies go now.
        text += "{\n" + eachTarget("rm -f", ".old") + "}\n";
    }
    text += "rm -f \"$0\"\n";
    return text;
}

}  // namespace tessaro::update
