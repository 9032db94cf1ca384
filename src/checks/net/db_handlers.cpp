#include "checks/net/db_handlers.h"

#include "checks/net/tools_sql.h"
#include "core/handlers.h"

namespace orvik {

void RegisterDatabaseHandlers() {
  RegisterTestHandler(13, HandleMySQL);
  RegisterTestHandler(14, HandlePGSQL);
}

}  // namespace orvik
