// The small services of the reference data server: the cache
// ("/Data/CacheData", "/Data/CacheExpire"), notices ("/Data/NoticeWs"), the
// account sets ("/api/ztlist"), server-made values ("fire/func/getint64",
// "getguid", "getservertime") and the messaging paths ("fire/wechat/..."),
// which are recorded and answered without reaching any outside platform.
#pragma once

#include "dataserver/DataServer.h"

namespace tessaro::dataserver {

void AddSmallServiceRoutes(DataServer& server);

}  // namespace tessaro::dataserver
