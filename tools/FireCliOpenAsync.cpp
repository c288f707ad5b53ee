/*
 * Opens several statements in one asynchronous request and prints their rows in order. Each
 * statement gets its own owned TFireQuery, named by position, carrying the connection's main
 * database code and the shared paging; raw pointers to them form the request list. A queue
 * dispatcher is installed on the connection for the call and removed afterwards. The completion,
 * which records success and message, therefore runs on this thread while a helper thread waits on
 * the handle and stops the queue.
 */
#include "tools/FireCliOpenAsync.h"

#include <memory>
#include <optional>
#include <ostream>
#include <thread>
#include <utility>

#include "fire/FireClientConnect.h"
#include "fire/FireDataSet.h"
#include "platform/MainThreadDispatcher.h"

namespace tessaro::tools {

int OpenQueriesAsync(TFireConnection& connection, const std::vector<std::string>& statements,
                     int pageSize, int pageIndex,
                     const std::function<void(TFireQuery&, std::ostream&)>& printRows,
                     std::ostream& out, std::ostream& err) {
    std::vector<std::unique_ptr<TFireQuery>> queries;
    std::vector<TFireQuery*> list;
    for (std::size_t i = 0; i < statements.size(); ++i) {
        auto query = std::make_unique<TFireQuery>("fire-cli" + std::to_string(i + 1));
        query->SetConnection(&connection);
        query->DataInfo().SetSQLText(statements[i]);
        // This path sends an empty database code as it is; the command's
        // --database applies to every statement.
        query->DataInfo().DatabaseCode = connection.MainDatabaseCode();
        query->DataInfo().PageSize = pageSize;
        query->DataInfo().PageIndex = pageIndex;
        list.push_back(query.get());
        queries.push_back(std::move(query));
    }

    platform::TQueueDispatcher dispatcher;
    connection.SetDispatcher(&dispatcher);
    std::optional<std::pair<bool, std::string>> outcome;
    const TFireHttpHandlePtr handle = connection.OpenDatasAsyn(
        list, [&](bool ok, const std::string& text) { outcome.emplace(ok, text); });
    if (handle != nullptr) {
        // The handle ends once the completion has run on this thread.
        std::thread ender([&] {
            handle->Wait();
            dispatcher.Quit();
        });
        dispatcher.Run();
        ender.join();
    }
    connection.SetDispatcher(nullptr);

    // No recorded outcome means the completion never ran, so the handle's own error text is
    // reported.
    if (!outcome) {
        const std::string error = handle->Error();
        err << (error.empty() ? "the server answered with an error status" : error) << "\n";
        return 1;
    }
    // On failure, the completion's text is the error message.
    if (!outcome->first) {
        err << outcome->second << "\n";
        return 1;
    }
    for (std::size_t i = 0; i < queries.size(); ++i) {
        out << (i ? "\n" : "");
        printRows(*queries[i], out);
    }
    return 0;
}

}  // namespace tessaro::tools
