// What the server does besides storing an order's status. The program
// reports its orders' progress through the module "10032" (grid, ywzt); the
// module's script stores the status (and, for 8, the day of receipt in JSRQ,
// which the client's clean-up turns into the day folder of the files). The
// program lists the orders to remove (-1) from the server cache under
// "<ComID>_hasdel", so whoever sets an order to -1 expires that key, or the
// client would not see the order until the key is dropped.
#pragma once

#include <string>

#include "dataserver/DataServer.h"

namespace tessaro::dataserver {

inline constexpr char kOrderStatusModule[] = "10032";
inline constexpr char kRemovedStatus[] = "-1";

// The server cache key of a company's list of orders to remove.
std::string RemovalListKey(const std::string& comId);

// Called after the status module stored `status` for the order `grid`:
// an order set to -1 expires its company's list of orders to remove.
void AfterOrderStatus(DataServer& server, const std::string& grid, const std::string& status);

}  // namespace tessaro::dataserver
