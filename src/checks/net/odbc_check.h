// The ODBC test ("TEST-ODBC"): logs in to a data source, optionally runs the server's statement
// and optionally returns one or two cells of its result with their SQL types, with the time the
// whole exchange took. The statement runs as given and is committed: the data source's account
// should be one that may only read.
#pragma once

#include <string>

#include "core/handlers.h"

namespace orvik {

void HandleODBC(std::string& reply, const std::string& params, TTestHostRec& host);

}  // namespace orvik
