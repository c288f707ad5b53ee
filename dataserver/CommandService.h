// The commands of the reference data server: "fire/datahelp/execdml"
// (statements with row limits and generated keys), "execquerysql" (one
// statement returning rows and output parameters), "execstored" (the
// server's named procedures), "execscript" and "Tran" (server transactions).
#pragma once

#include "dataserver/DataServer.h"

namespace tessaro::dataserver {

void AddCommandRoutes(DataServer& server);

}  // namespace tessaro::dataserver
