// The database tests join the handler tables here.
#pragma once

namespace orvik {

void RegisterDatabaseHandlers();

}  // namespace orvik
