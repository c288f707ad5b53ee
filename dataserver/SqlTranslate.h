// The program writes its SQL for SQL Server. The reference server runs it on
// SQLite after this small translation of the few expressions that differ:
//   GETDATE()                       -> datetime('now','localtime')
//   CONVERT(type, expr, 112|23|120|108) -> strftime(<matching format>, expr)
//   CONVERT(type, expr)             -> CAST(expr AS <INTEGER|REAL|TEXT>)
//   ISNULL(a, b)                    -> IFNULL(a, b)
// Quoted literals and identifiers are left as they are.
#pragma once

#include <string>
#include <string_view>

namespace tessaro::dataserver {

std::string TranslateSql(std::string_view sql);

}  // namespace tessaro::dataserver
