/*
 * Expires a company's cached list of orders to remove whenever one of its orders is given the
 * removal status, so the cache no longer serves that list.
 */
#include "dataserver/OrderStatus.h"

#include "dataserver/SqliteTable.h"

namespace tessaro::dataserver {

std::string RemovalListKey(const std::string& comId) {
    return comId + "_hasdel";
}

void AfterOrderStatus(DataServer& server, const std::string& grid, const std::string& status) {
    if (status != kRemovedStatus) {
        return;
    }
    server.Database().Read([&](sqlite3* db) {
        const Statement find = Prepare(db, "SELECT ComID FROM ZtddDB WHERE GRID = ?");
        sqlite3_bind_text(find.get(), 1, grid.c_str(), -1, SQLITE_TRANSIENT);
        // An unknown GRID finds no row and expires nothing.
        if (sqlite3_step(find.get()) == SQLITE_ROW) {
            server.Cache().Expire(
                RemovalListKey(reinterpret_cast<const char*>(sqlite3_column_text(find.get(), 0))));
        }
    });
}

}  // namespace tessaro::dataserver
