/*
 * Runs fire-cli in-process against the reference data server and checks its exit status, standard
 * output and standard error. The fixture starts one server and adds an echo route to it. Run puts
 * that server's port and secret ahead of the test's arguments, so an option the test repeats
 * replaces them, as the wrong-secret case shows. Across these tests, status 0 means success, 1 a
 * failed operation or refused reply, and 2 a usage error.
 */
#include "tools/FireCli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "dataserver/ServerDatabase.h"
#include "support/TestServer.h"

namespace tessaro::tools {
namespace {

using ::testing::HasSubstr;

struct CliRun {
    int status;
    std::string out, err;
};

class FireCliTest : public ::testing::Test {
  protected:
    // The echo route returns the request body as ResultOut, so post's output shows exactly the
    // body that was sent.
    FireCliTest() {
        server.Server().AddFireRoute("fire/test/echo", [](const dataserver::FireRequest& r) {
            return dataserver::FireReply::Ok(r.body);
        });
    }
    // The input text feeds the stream read when a body is given as "-".
    CliRun Run(std::vector<std::string> args, const std::string& input = "") {
        std::vector<std::string> full = {"--port", std::to_string(server.Port()), "--secret",
                                         server.Secret()};
        full.insert(full.end(), args.begin(), args.end());
        std::istringstream in(input);
        std::ostringstream out, err;
        const int status = RunFireCli(full, in, out, err);
        return {status, out.str(), err.str()};
    }
    testing::TestDataServer server;
};

TEST_F(FireCliTest, Commands) {
    const CliRun connect = Run({"connect"});
    EXPECT_EQ(connect.status, 0);
    EXPECT_EQ(connect.out, "connected\n");

    const CliRun post = Run({"post", "fire/test/echo", "hi"});
    EXPECT_EQ(post.status, 0);
    EXPECT_EQ(post.out, "{\"ResultBool\":true,\"ResultOut\":\"hi\",\"ResultMsg\":\"\"}\n");

    const std::string big(5000, 'x');
    // "-" makes post read its body from the input stream. The 5000 bytes must come back whole in
    // the reply.
    const CliRun fromStdin = Run({"post", "fire/test/echo", "-"}, big);
    EXPECT_EQ(fromStdin.status, 0);
    EXPECT_THAT(fromStdin.out, HasSubstr(big));

    // Each run signed in with a session of its own and left it open; the
    // disconnect run closes only the session it signed in with.
    EXPECT_EQ(server.Server().Sessions().Size(), 3u);
    // The disconnect run signs in a fourth session and closes only that one, so the count returns
    // to 3.
    const CliRun disconnect = Run({"disconnect"});
    EXPECT_EQ(disconnect.status, 0);
    EXPECT_EQ(server.Server().Sessions().Size(), 3u);
}

TEST_F(FireCliTest, OpenPrintsRowsAsTabSeparatedText) {
    // Row 1 holds a tab and row 3 a NULL. The tab is printed escaped as \t so columns stay split,
    // and the NULL prints as an empty field.
    server.Server().Database().Run([](sqlite3* db) {
        dataserver::ExecSql(db,
                            "CREATE TABLE T (ID INTEGER, Name TEXT);"
                            "INSERT INTO T VALUES (1, 'a\tb'), (2, '中'), (3, NULL)");
    });
    // Parameters for open are given as "name,value".
    const CliRun open =
        Run({"open", "select ID, Name from T where ID >= :low order by ID", "low,2"});
    EXPECT_EQ(open.status, 0) << open.err;
    EXPECT_EQ(open.out, "ID\tName\n2\t中\n3\t\n");

    const CliRun escaped = Run({"open", "select Name from T where ID = 1"});
    EXPECT_EQ(escaped.out, "Name\na\\tb\n");

    // Page index 1 with size 2 yields the first two rows. 3 rows at 2 per page make 2 pages, and
    // that summary goes to standard error.
    const CliRun page = Run({"--page-size", "2", "--page-index", "1", "open", "select * from T"});
    EXPECT_EQ(page.out, "ID\tName\n1\ta\\tb\n2\t中\n");
    EXPECT_EQ(page.err, "page 1 of 2, 3 rows in all\n");

    // A parameter absent from the SQL fails with status 1 and names the parameter.
    const CliRun unknown = Run({"open", "select 1", "nope,1"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "the SQL text has no parameter nope\n");
    // open takes only queries, so the delete is refused with the server's error text.
    const CliRun refused = Run({"open", "delete from T"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("打开数据只能执行查询语句"));
}

TEST_F(FireCliTest, ExecApiAndCacheAgainstTheDemoData) {
    // A second server with demo data. It has its own port and secret, so the fixture's Run cannot
    // reach it and the local lambda is used.
    testing::TestDataServer demo([] {
        dataserver::ServerSettings settings;
        settings.demoData = true;
        return settings;
    }());
    const auto run = [&](std::vector<std::string> args) {
        std::vector<std::string> full = {"--port", std::to_string(demo.Port()), "--secret",
                                         demo.Secret()};
        full.insert(full.end(), args.begin(), args.end());
        std::istringstream in;
        std::ostringstream out, err;
        const int status = RunFireCli(full, in, out, err);
        return CliRun{status, out.str(), err.str()};
    };
    // The cases run in order. exec takes "name=value" pairs split by ";", while api takes
    // "name,value" pairs. The open case sees both updates, the get after expire fails with status
    // 1, and missing arguments give status 2.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"exec", "update ZtddDB set ywzt = :z where GRID = :g", "z=1;g=DEMO-0001"}, 0, "done\n"},
        {{"api", "10032", "grid,DEMO-0002;ywzt,7"}, 0, ""},
        {{"open", "select GRID, ywzt from ZtddDB order by GRID"},
         0,
         "GRID\tywzt\nDEMO-0001\t1\nDEMO-0002\t7\n"},
        {{"cache", "add", "1001", "v1"}, 0, "add 1001\n"},
        {{"cache", "get", "1001"}, 0, "v1\n"},
        {{"cache", "times", "1001"}, 0, ""},
        {{"cache", "expire", "1001"}, 0, "expire 1001\n"},
        {{"cache", "get", "1001"}, 1, ""},
        {{"exec", "update NoSuchTable set a = 1"}, 1, ""},
        {{"cache", "add", "only-key"}, 2, ""},
        {{"exec"}, 2, ""},
    };
    for (const auto& c : cases) {
        const CliRun result = run(c.args);
        EXPECT_EQ(result.status, c.status) << c.args[0] << " " << result.err;
        // An empty expected output means the output is not checked, as for api and times.
        if (!c.out.empty()) {
            EXPECT_EQ(result.out, c.out) << c.args[0];
        }
    }
}

TEST_F(FireCliTest, FailuresAndUsage) {
    // This --secret comes after the fixture's one and replaces it, so the server rejects the
    // signature.
    const CliRun wrongSecret = Run({"--secret", "WRONG", "connect"});
    EXPECT_EQ(wrongSecret.status, 1);
    EXPECT_EQ(wrongSecret.err, "错误:连接签名错误\n");

    // Port 1 is expected to refuse the connection. Only a non-empty error and status 1 are
    // checked, since the exact text depends on the system.
    const CliRun noServer = Run({"--port", "1", "connect"});
    EXPECT_EQ(noServer.status, 1);
    EXPECT_FALSE(noServer.err.empty());

    // Each list is a usage error: no arguments, an unknown command, post without a body, a
    // non-numeric port, an unknown option, and --async with no statement.
    for (const auto& args : std::vector<std::vector<std::string>>{{},
                                                                  {"fly"},
                                                                  {"post", "only-path"},
                                                                  {"--port", "x", "connect"},
                                                                  {"--bogus"},
                                                                  {"open", "--async"}}) {
        const CliRun usage = Run(args);
        EXPECT_EQ(usage.status, 2);
        EXPECT_THAT(usage.err, HasSubstr("usage: fire-cli"));
    }
}

// Several statements in one asynchronous request: each result set printed
// as "open" prints it, in order; a refused statement fails the command.
TEST_F(FireCliTest, OpenAsyncPrintsEveryResultSetOfOneRequest) {
    server.Exec("CREATE TABLE T (ID INTEGER, Name TEXT); INSERT INTO T VALUES (1, 'a'), (2, '中')");
    const CliRun both =
        Run({"open", "--async", "select ID from T order by ID", "select Name from T where ID = 2"});
    EXPECT_EQ(both.status, 0) << both.err;
    // Result sets are printed in statement order, separated by an empty line.
    EXPECT_EQ(both.out, "ID\n1\n2\n\nName\n中\n");

    const CliRun refused =
        Run({"open", "--async", "select ID from T", "select * from NoSuchTable"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, ::testing::StartsWith("错误:"));
    // Nothing is printed, not even the first statement's rows, when a later statement in the same
    // request fails.
    EXPECT_EQ(refused.out, "");
}

}  // namespace
}  // namespace tessaro::tools
