// The dataset exchange of the reference data server: "fire/datahelp/opendatas"
// (queries, paging, server cache, large results as files), "savedatas"
// (change logs applied by primary key in one transaction) and "savedataall"
// (statements with limits, then change logs).
#pragma once

#include "dataserver/DataServer.h"

namespace tessaro::dataserver {

// Adds the dataset routes to the server.
void AddDatasetRoutes(DataServer& server);

}  // namespace tessaro::dataserver
