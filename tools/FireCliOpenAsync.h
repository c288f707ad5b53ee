// fire-cli's `open --async`: several statements fetched in one asynchronous
// request, completed on the command's own main-thread queue.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace tessaro {
class TFireConnection;
class TFireQuery;
}  // namespace tessaro

namespace tessaro::tools {

// Opens every statement (each with the given paging) on a signed-in
// connection in one request and prints each result set with `printRows`, in
// order, a blank line between them; returns the exit status.
int OpenQueriesAsync(TFireConnection& connection, const std::vector<std::string>& statements,
                     int pageSize, int pageIndex,
                     const std::function<void(TFireQuery&, std::ostream&)>& printRows,
                     std::ostream& out, std::ostream& err);

}  // namespace tessaro::tools
