// The module API "data/api?v=2" of the reference data server: modules are
// parameterised SQL scripts in the table ServerModules, run with the
// request's "ModuleParam" members bound by name. Replies are the module form
// {"result","msg","dasl","Datas"}, never the envelope.
#pragma once

#include "dataserver/DataServer.h"

namespace tessaro::dataserver {

void AddModuleApiRoutes(DataServer& server);

}  // namespace tessaro::dataserver
