// The update service of the reference data server. The updater posts its
// module requests to "/data/api?v=2" as plain bodies, without token, time or
// sign, so these three modules are answered unsigned:
//   "9500"  the application's current release (title, version, download address)
//   "9501"  the release's file list, signed ("datassign") when a key is set
//   "9503"  a version report, recorded in VersionReports
// and the release's files are downloaded, unsigned, with GET or HEAD below
// "/update/<appid>/". Every other module code still needs a signature.
#pragma once

#include <string>

#include "dataserver/DataServer.h"

namespace tessaro::dataserver {

// The application id of the demo release.
inline constexpr char kDemoAppId[] = "150507";

void AddUpdateRoutes(DataServer& server);

// Writes a new update signing key: the Base64 secret key (64 bytes, seed and
// public key) into `secretKeyFile`, readable by its owner only, never over an
// existing file. Returns the Base64 public key. Throws std::runtime_error.
std::string WriteNewUpdateKey(const std::string& secretKeyFile);

}  // namespace tessaro::dataserver
