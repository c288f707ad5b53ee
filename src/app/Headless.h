// The program without any widget: the same start order and the same state,
// with every label change printed to standard output as "<label>\t<text>"
// and every message that would be a dialog written to standard error.
// SIGINT or SIGTERM end it cleanly.
#pragma once

#include "app/Program.h"
#include "app/StopSignals.h"

namespace tessaro {

int RunHeadless(const TProgramOptions& options, TStopSignals& stopSignals);

}  // namespace tessaro
