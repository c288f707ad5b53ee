// Where the program fetches the files of its orders, as the reference
// server plays both services (unsigned GET and HEAD, streamed from disk,
// Content-Length and single ranges):
//   "/files/<name>"  the file web server: <name> below --files DIR
//   "/rest/2.0/pcs/file?method=download&path=/apps/vexlo/<name>&access_token=T"
//                    the cloud disk: <name> below --cloud-disk DIR, for a token
//                    of the token endpoint that has not expired
// A name can never leave its folder (see IsSafeFileName and OpenBelow).
#pragma once

#include "dataserver/DataServer.h"

namespace tessaro::dataserver {

// The cloud disk's folder of this application; every download path begins so.
inline constexpr char kCloudAppFolder[] = "/apps/vexlo/";

void AddOrderFileRoutes(DataServer& server);

}  // namespace tessaro::dataserver
