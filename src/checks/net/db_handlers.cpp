#include "checks/net/db_handlers.h"

#include "checks/net/fb_login.h"
#include "checks/net/oci_login.h"
#include "checks/net/tds_login.h"
#include "checks/net/odbc_check.h"
#include "checks/net/sql_checks.h"
#include "core/handlers.h"

namespace orvik {

void RegisterDatabaseHandlers() {
  RegisterTestHandler(9, HandleOracle);
  RegisterTestHandler(11, HandleIBSQL);
  RegisterTestHandler(12, HandleMsSQL);
  RegisterTestHandler(13, HandleMySQL);
  RegisterTestHandler(14, HandlePGSQL);
  RegisterTestHandler(15, HandleSybase);
  RegisterTestHandler(22, HandleODBC);  // also the service request "TEST-ODBC"
}

}  // namespace orvik
