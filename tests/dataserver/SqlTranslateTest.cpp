/*
 * Checks that TranslateSql rewrites the SQL Server forms GETDATE(), CONVERT and ISNULL into SQLite
 * expressions, in any letter case and with spaces inside the parentheses. It must leave them alone
 * inside quoted strings, double-quoted or bracketed names, and longer identifiers. It must throw
 * on input it cannot rewrite.
 */
#include "dataserver/SqlTranslate.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tessaro::dataserver {
namespace {

TEST(SqlTranslate, RewritesTheSqlServerExpressionsOnly) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"select *, CONVERT(varchar(8),GETDATE(), 112) as TDAY from ZtddDB",
         "select *, strftime('%Y%m%d', datetime('now','localtime')) as TDAY from ZtddDB"},
        {"select getdate ( )", "select datetime('now','localtime')"},
        {"select convert(varchar(10), OprRQ, 23), convert(int, '5'), CONVERT(decimal(9,2), x)",
         "select strftime('%Y-%m-%d', OprRQ), CAST('5' AS INTEGER), CAST(x AS REAL)"},
        {"select isnull(a, 0) from t", "select IFNULL(a, 0) from t"},
        {"select 'GETDATE()', \"CONVERT(x)\", [isnull(]",
         "select 'GETDATE()', \"CONVERT(x)\", [isnull(]"},
        {"select it's", "select it's"},
        {"select MYGETDATE(), GETDATEX()", "select MYGETDATE(), GETDATEX()"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TranslateSql(c.in), c.out) << c.in;
    }
    // Style 999 has no rewrite, and a CONVERT with no closing parenthesis cannot be rewritten.
    // Both must throw std::runtime_error rather than pass through unchanged.
    EXPECT_THROW(TranslateSql("select CONVERT(varchar(8), x, 999)"), std::runtime_error);
    EXPECT_THROW(TranslateSql("select CONVERT(varchar(8), x"), std::runtime_error);
}

}  // namespace
}  // namespace tessaro::dataserver
