/*
 * Implements the fire-cli tool. It reads leading options (the secret defaults to FIRE_SECRET) and
 * checks the command and its argument count before any network use. It then signs in on one
 * TFireConnection and dispatches to one handler per command. The handlers here write results to
 * out and failures to err, returning 1 on failure. Bad usage returns 2, including any
 * std::invalid_argument thrown while parsing. Query rows print as escaped tab-separated text.
 * Asynchronous opens and file commands go to OpenQueriesAsync and RunFileCommand, which receive
 * PrintRows and a terminal flag.
 */
#include "tools/FireCli.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "fire/FireClientConnect.h"
#include "fire/FireDataSet.h"
#include "tools/FireCliFiles.h"
#include "tools/FireCliOpenAsync.h"

namespace tessaro::tools {
namespace {

constexpr const char* kUsage =
    "usage: fire-cli [--host H] [--port P] [--https] [--secret KEY] [--database CODE]\n"
    "                [--user CODE] COMMAND ...\n"
    "commands:\n"
    "  connect              sign in; prints \"connected\"\n"
    "  post PATH BODY       sign in, then post BODY (\"-\" reads standard input) to PATH\n"
    "  disconnect           sign in, then sign out\n"
    "  open SQL [PARAMS]    sign in, open the query (PARAMS as \"name,value;name,value\")\n"
    "                       and print its rows as tab-separated text under a header line;\n"
    "                       --page-size N and --page-index N fetch one page\n"
    "  open --async SQL...  sign in and open every statement in one asynchronous request;\n"
    "                       prints each result set as open does, a blank line between\n"
    "  exec SQL [PARAMS]    sign in and run the statement (PARAMS as \"name=value;...\"\n"
    "                       or \"name,value;...\"); prints \"done\"\n"
    "  api MODULE [PARAMS]  sign in, call the module API and print the raw reply\n"
    "  cache get KEY | cache add KEY VALUE | cache times KEY | cache expire KEY\n"
    "                       sign in and use the server cache\n"
    "  file exists|get|put|rm VPATH NAME [LOCAL] [--chunk N]\n"
    "                       sign in and test, download, upload or delete the file NAME of\n"
    "                       the server's virtual path VPATH (LOCAL: NAME's last part);\n"
    "                       --chunk N moves get and put in chunks of N bytes with progress\n"
    "The secret may also come from the environment variable FIRE_SECRET.\n";

// pageSize and pageIndex stay -1 unless given. command holds the command name followed by its
// arguments.
struct Options {
    std::string host = "127.0.0.1";
    int port = 8090;
    bool https = false;
    std::string secret;
    std::string database;
    std::string user;
    int pageSize = -1;
    int pageIndex = -1;
    std::vector<std::string> command;
};

// Accepts -1 through 1000000000, so -1 may be given explicitly to mean unset. Empty text is
// refused by hand, because strtol on "" leaves end at a '\0'. strtol also skips leading blanks, so
// " 5" passes while "5x" fails the *end test.
int ParseNumber(const std::string& text, const char* what) {
    char* end = nullptr;
    const long number = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || number < -1 || number > 1000000000) {
        throw std::invalid_argument(std::string("bad ") + what + " \"" + text + "\"");
    }
    return static_cast<int>(number);
}

int ParsePort(const std::string& text) {
    char* end = nullptr;
    const long port = std::strtol(text.c_str(), &end, 10);
    // Ports 0 through 65535 are accepted, by the same checks as ParseNumber.
    if (text.empty() || *end != '\0' || port < 0 || port > 65535) {
        throw std::invalid_argument("bad port \"" + text + "\"");
    }
    return static_cast<int>(port);
}

Options ParseOptions(const std::vector<std::string>& args) {
    Options options;
    // The environment is read first, so a later --secret overrides it.
    if (const char* secret = std::getenv("FIRE_SECRET"); secret != nullptr) {
        options.secret = secret;
    }
    std::size_t i = 0;
    // Returns the argument after the flag and moves i onto it, so the loop's ++i lands on the next
    // flag. The value is taken whatever it looks like: "--host --https" sets the host to
    // "--https".
    const auto value = [&](const std::string& flag) -> const std::string& {
        if (i + 1 >= args.size()) {
            throw std::invalid_argument("missing value for " + flag);
        }
        return args[++i];
    };
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--host") {
            options.host = value(arg);
        } else if (arg == "--port") {
            options.port = ParsePort(value(arg));
        } else if (arg == "--https") {
            options.https = true;
        } else if (arg == "--secret") {
            options.secret = value(arg);
        } else if (arg == "--database") {
            options.database = value(arg);
        } else if (arg == "--user") {
            options.user = value(arg);
        } else if (arg == "--page-size") {
            options.pageSize = ParseNumber(value(arg), "page size");
        } else if (arg == "--page-index") {
            options.pageIndex = ParseNumber(value(arg), "page index");
        } else if (arg.rfind("--", 0) == 0) {
            throw std::invalid_argument("unknown option " + arg);
        } else {
            options.command.assign(args.begin() + static_cast<long>(i), args.end());
            break;
        }
    }
    return options;
}

void Configure(TFireConnection& connection, const Options& options) {
    // Every option is copied onto the connection before DoConnect signs in.
    connection.SetServerHost(options.host);
    connection.SetServerPort(options.port);
    connection.SetIsHttps(options.https);
    connection.SetConnectSecretkey(options.secret);
    connection.SetMainDatabaseCode(options.database);
    connection.SetUserCode(options.user);
}

int Fail(std::ostream& err, const std::string& text) {
    err << text << "\n";
    // Returns 1 so that callers can return Fail(...) directly.
    return 1;
}

// A value as one cell of tab-separated text: tabs, line breaks and
// backslashes escaped so that every row stays one line.
std::string Cell(const TFireValue& value) {
    std::string cell;
    // For example, a tab becomes \t and a backslash becomes \\, so a literal backslash before a t
    // stays distinct from an escaped tab.
    for (const char c : value.AsText()) {
        switch (c) {
            case '\t':
                cell += "\\t";
                break;
            case '\n':
                cell += "\\n";
                break;
            case '\r':
                cell += "\\r";
                break;
            case '\\':
                cell += "\\\\";
                break;
            default:
                cell += c;
        }
    }
    return cell;
}

void PrintRows(TFireQuery& query, std::ostream& out) {
    // The header of field names is printed even when there are no rows. One line per row follows,
    // from First until Eof.
    for (int i = 0; i < query.FieldCount(); ++i) {
        out << (i ? "\t" : "") << query.FieldDefs()[static_cast<std::size_t>(i)].Name;
    }
    out << "\n";
    for (query.First(); !query.Eof(); query.Next()) {
        for (int i = 0; i < query.FieldCount(); ++i) {
            out << (i ? "\t" : "") << Cell(query.Value(i));
        }
        out << "\n";
    }
}

int OpenQuery(TFireConnection& connection, const Options& options, std::ostream& out,
              std::ostream& err) {
    TFireQuery query("fire-cli");
    query.SetConnection(&connection);
    query.DataInfo().SetSQLText(options.command[1]);
    // Parameters come as "name,value;name,value". Each must match a marker of the SQL text by
    // name, or the command fails before anything is sent.
    if (options.command.size() == 3) {
        // Values given on the command line fill the markers of the SQL text.
        TFireMyDataInfo given;
        given.AddParams(options.command[2]);
        query.DataInfo().CacheKey = given.CacheKey;
        for (const TFireParam& param : given.Params()) {
            if (TFireParam* marker = query.DataInfo().Params().FindParam(param.Name)) {
                marker->Value = param.Value;
            } else {
                return Fail(err, "the SQL text has no parameter " + param.Name);
            }
        }
    }
    // When the page options were not given, their -1 defaults pass through unchanged.
    query.DataInfo().PageSize = options.pageSize;
    query.DataInfo().PageIndex = options.pageIndex;
    if (!connection.OpenDatas({&query})) {
        return Fail(err, connection.ErrMsg());
    }
    PrintRows(query, out);
    if (options.pageSize > 0 && options.pageIndex == 1) {  // totals come with the first page
        // Totals go to err so that out holds only the table.
        err << "page " << options.pageIndex << " of " << query.DataInfo().PageTotal << ", "
            << query.DataInfo().PageTotalCount << " rows in all\n";
    }
    return 0;
}

int ExecStatement(TFireConnection& connection, const Options& options, std::ostream& out,
                  std::ostream& err) {
    TFireQuery query("fire-cli");
    query.SetConnection(&connection);
    // The statement runs on a query of its own; its failure text is the
    // connection's.
    connection.SetErrMsg("");
    if (!query.ExecSQL(options.command[1], options.command.size() == 3 ? options.command[2] : "")) {
        const std::string error = connection.ErrMsg();
        return Fail(err, error.empty() ? "the statement is empty" : error);
    }
    out << "done\n";
    return 0;
}

int CallModule(TFireConnection& connection, const Options& options, std::ostream& out,
               std::ostream& err) {
    // Optional parameters form the JSON body. ModuleCode and DataFormat are set after them,
    // overwriting any parameters of the same names.
    Json body = connection.ParamToJson(options.command.size() == 3 ? options.command[2] : "");
    body["ModuleCode"] = options.command[1];
    body["DataFormat"] = "stream";
    std::string reply;
    if (!connection.ExecAPI(reply, JsonDump(body))) {
        return Fail(err, connection.ErrMsg());
    }
    out << reply << "\n";
    return 0;
}

bool CacheArgumentsFit(const std::vector<std::string>& cmd) {
    // Fewer than three items returns before cmd[1] is read. "add" needs KEY VALUE (four items in
    // all); get, times and expire need only KEY (three); any other action is refused.
    if (cmd.size() < 3) {
        return false;
    }
    const std::string& action = cmd[1];
    return action == "add"
               ? cmd.size() == 4
               : (action == "get" || action == "times" || action == "expire") && cmd.size() == 3;
}

int UseCache(TFireConnection& connection, const Options& options, std::ostream& out,
             std::ostream& err) {
    const std::string& action = options.command[1];
    const std::string& key = options.command[2];
    // Cleared so that any message left after the call belongs to this request. An empty value with
    // no message is an empty cached value, which prints as a blank line.
    connection.SetErrMsg("");
    if (action == "get") {
        const std::string value = connection.CacheData(key);
        if (value.empty() && !connection.ErrMsg().empty()) {
            return Fail(err, connection.ErrMsg());
        }
        out << value << "\n";
        return 0;
    }
    if (action == "times") {
        const std::int64_t times = connection.CacheTimes(key);
        // A negative count marks a failure.
        if (times < 0) {
            return Fail(err, connection.ErrMsg().empty() ? "the server refused the key"
                                                         : connection.ErrMsg());
        }
        out << times << "\n";
        return 0;
    }
    const bool done = action == "add" ? connection.CacheData(key, options.command[3])
                                      : connection.CacheExpire(key);
    if (!done) {
        return Fail(err, connection.ErrMsg().empty() ? "the server refused the request"
                                                     : connection.ErrMsg());
    }
    out << action << " " << key << "\n";
    return 0;
}

// Usage is checked before connecting, so a wrong command never signs in.
int RunCommand(const Options& options, std::istream& in, std::ostream& out, std::ostream& err) {
    const std::vector<std::string>& cmd = options.command;
    const std::string& name = cmd.front();
    const bool known = name == "connect" || name == "post" || name == "disconnect" ||
                       name == "open" || name == "exec" || name == "api" || name == "cache" ||
                       name == "file";
    const bool takesSqlOrModule = name == "open" || name == "exec" || name == "api";
    // post needs PATH and BODY; open, exec and api take one or two arguments; cache and file have
    // their own checks; connect and disconnect take none. A bare "open --async" passes this count
    // with two items, but the async test below needs at least three and so prints the usage.
    const bool rightCount = name == "post"     ? cmd.size() == 3
                            : takesSqlOrModule ? cmd.size() == 2 || cmd.size() == 3
                            : name == "cache"  ? CacheArgumentsFit(cmd)
                            : name == "file"   ? FileCommandFits({cmd.begin() + 1, cmd.end()})
                                               : cmd.size() == 1;
    // "open --async" takes one statement or more.
    const bool openAsync = name == "open" && cmd.size() >= 2 && cmd[1] == "--async";
    if (!known || (openAsync ? cmd.size() < 3 : !rightCount)) {
        err << kUsage;
        return 2;
    }
    TFireConnection connection("fire-cli");
    Configure(connection, options);
    // Every command signs in first, and a failed sign-in exits with 1.
    if (!connection.DoConnect()) {
        return Fail(err, connection.ErrMsg());
    }
    if (name == "connect") {
        out << "connected\n";
        return 0;
    }
    if (name == "open") {
        return openAsync
                   ? OpenQueriesAsync(connection, {cmd.begin() + 2, cmd.end()}, options.pageSize,
                                      options.pageIndex, PrintRows, out, err)
                   : OpenQuery(connection, options, out, err);
    }
    if (name == "exec") {
        return ExecStatement(connection, options, out, err);
    }
    if (name == "api") {
        return CallModule(connection, options, out, err);
    }
    if (name == "cache") {
        return UseCache(connection, options, out, err);
    }
    if (name == "file") {
        // Progress redraws one line only on the process's own terminal.
        const bool terminal = &out == &std::cout && isatty(STDOUT_FILENO) == 1;
        return RunFileCommand(connection, {cmd.begin() + 1, cmd.end()}, out, err, terminal);
    }
    if (name == "disconnect") {
        connection.DisConnect();
        // A connection still active after DisConnect counts as failure.
        if (connection.Active()) {
            return Fail(err, "the server did not confirm the disconnect");
        }
        out << "disconnected\n";
        return 0;
    }
    // Only post reaches here, since every other known name has returned. A body of "-" reads the
    // whole of standard input, line breaks included.
    std::string body = cmd[2];
    if (body == "-") {
        body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string reply;
    // PATH is joined to the connection's URL with one slash.
    if (!connection.Post(reply, connection.Url() + "/" + cmd[1], body)) {
        return Fail(err, connection.ErrMsg());
    }
    out << reply << "\n";
    return 0;
}

}  // namespace

int RunFireCli(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
               std::ostream& err) {
    // Only std::invalid_argument is caught and turned into status 2; any other exception leaves
    // the function.
    try {
        const Options options = ParseOptions(args);
        if (options.command.empty()) {
            err << kUsage;
            return 2;
        }
        return RunCommand(options, in, out, err);
    } catch (const std::invalid_argument& e) {
        err << "fire-cli: " << e.what() << "\n" << kUsage;
        return 2;
    }
}

}  // namespace tessaro::tools
