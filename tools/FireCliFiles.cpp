/*
 * Carries out fire-cli's file command: ReadFileArgs turns the words into a FileArgs,
 * FileCommandFits checks them up front, and RunFileCommand parses them again and dispatches on the
 * action to Get, Put, or the connection's exists and delete calls. Get and Put use the chunked
 * connection call with a TransferProgress report when --chunk was given, and the whole-file call
 * otherwise. Every failure, including an exception from the connection, becomes one "fire-cli: "
 * line on err and exit status 1; success prints one line on out and returns 0.
 */
#include "tools/FireCliFiles.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <ostream>

#include "tools/TransferProgress.h"

namespace tessaro::tools {
namespace {

struct FileArgs {
    std::string action;
    std::string virtualPath;
    std::string name;
    std::string local;
    std::optional<std::int64_t> chunk;
};

// Accepts only a whole decimal number of at least 1 with nothing after it: "4096" gives 4096,
// while "", "4k", "0" and "-5" give nothing, which makes the whole command not fit.
std::optional<std::int64_t> ParseChunk(const std::string& text) {
    char* end = nullptr;
    const long long chunk = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || chunk < 1) {
        return std::nullopt;
    }
    return chunk;
}

// The words after "file", "--chunk N" taken out; nothing when they do not fit.
std::optional<FileArgs> ReadFileArgs(const std::vector<std::string>& args) {
    FileArgs parsed;
    std::vector<std::string> words;
    // A "--chunk" consumes the next word as its value; a second "--chunk", or one at the end with
    // no value, rejects the command.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--chunk") {
            words.push_back(args[i]);
        } else if (i + 1 < args.size() && !parsed.chunk) {
            parsed.chunk = ParseChunk(args[++i]);
            if (!parsed.chunk) {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
    if (words.size() < 3) {
        return std::nullopt;
    }
    parsed.action = words[0];
    parsed.virtualPath = words[1];
    parsed.name = words[2];
    const bool transfers = parsed.action == "get" || parsed.action == "put";
    const bool names = parsed.action == "exists" || parsed.action == "rm";
    // get and put take three or four words, the fourth naming the local file; exists and rm take
    // exactly three and reject --chunk. Any other action fails here, so later code sees only these
    // four.
    if (!(transfers && words.size() <= 4) && !(names && words.size() == 3 && !parsed.chunk)) {
        return std::nullopt;
    }
    const std::string& local = words.size() == 4 ? words[3] : parsed.name;
    // Without a fourth word the local name is NAME after its last '/': "dir/a.txt" gives "a.txt";
    // with no '/', rfind gives npos, npos + 1 wraps to 0, and the whole name is kept.
    parsed.local = words.size() == 4 ? local : local.substr(local.rfind('/') + 1);
    return parsed;
}

int Fail(std::ostream& err, const std::string& text) {
    err << "fire-cli: " << text << "\n";
    return 1;
}

int Get(TFireConnection& connection, const FileArgs& args, std::ostream& out, std::ostream& err,
        bool terminal) {
    std::string error;
    if (args.chunk) {
        TransferProgress progress(out, terminal);
        const auto report = [&](std::int64_t total, std::int64_t position, bool end,
                                const std::string&) {
            // The position is the last byte received: one more byte is done.
            progress.Update(std::min(position + 1, total), total, end);
        };
        if (!connection.DownloadChunkFile(error, args.virtualPath, args.name, args.local,
                                          *args.chunk, report)) {
            return Fail(err, error);
        }
    } else {
        // The whole file is held in memory before a write that truncates any existing LOCAL; a
        // short write or a failed flush counts as failure.
        std::string bytes;
        if (!connection.DownloadFile(bytes, error, args.virtualPath, args.name)) {
            return Fail(err, error.empty() ? "the server refused the download" : error);
        }
        std::ofstream file(args.local, std::ios::binary | std::ios::trunc);
        if (!file.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) ||
            !file.flush()) {
            return Fail(err, "cannot write " + args.local);
        }
    }
    out << "saved " << args.local << "\n";
    return 0;
}

int Put(TFireConnection& connection, const FileArgs& args, std::ostream& out, std::ostream& err,
        bool terminal) {
    std::string error;
    bool done = false;
    if (args.chunk) {
        TransferProgress progress(out, terminal);
        const auto report = [&](std::int64_t total, std::int64_t position, bool end,
                                const std::string&) { progress.Update(position, total, end); };
        done = connection.UploadChunkFile(error, args.virtualPath, args.name, args.local,
                                          *args.chunk, report);
    } else {
        done = connection.UploadFile(error, args.virtualPath, args.name, args.local);
    }
    if (!done) {
        return Fail(err, error.empty() ? "the server refused the upload" : error);
    }
    out << "stored " << args.virtualPath << "/" << args.name << "\n";
    return 0;
}

}  // namespace

bool FileCommandFits(const std::vector<std::string>& args) {
    return ReadFileArgs(args).has_value();
}

int RunFileCommand(TFireConnection& connection, const std::vector<std::string>& args,
                   std::ostream& out, std::ostream& err, bool terminal) {
    // Dereferences without a check, so callers must first have had FileCommandFits return true for
    // the same args.
    const FileArgs parsed = *ReadFileArgs(args);
    std::string error;
    try {
        if (parsed.action == "get") {
            return Get(connection, parsed, out, err, terminal);
        }
        if (parsed.action == "put") {
            return Put(connection, parsed, out, err, terminal);
        }
        if (parsed.action == "exists") {
            if (!connection.FileIsExists(error, parsed.virtualPath, parsed.name)) {
                return Fail(err, error.empty() ? connection.ErrMsg() : error);
            }
            out << "exists\n";
            return 0;
        }
        // Parsing leaves rm as the only remaining action, so it needs no test of its own.
        if (!connection.DeleteFile(parsed.virtualPath, parsed.name, error)) {
            return Fail(err, error.empty() ? "the server refused the deletion" : error);
        }
        out << "deleted\n";
        return 0;
    } catch (const std::exception& e) {
        return Fail(err, e.what());  // the transport failed
    }
}

}  // namespace tessaro::tools
