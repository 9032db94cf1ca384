// "TEST-IBSQL": a login to an InterBase or Firebird server through the Firebird client library
// (libfbclient), bound at run time. It attaches to the database with the request's
// credentials, detaches at once and reports the outcome (see sql_login.h).
#pragma once

#include <string>
#include <vector>

#include "checks/net/sql_login.h"

namespace orvik {

// The database path handed to the client, by the request's protocol line:
//   0          host + "/" + port + ":" + database (host + ":" + database for port 3050 or 0)
//   1          host + "@" + database
//   2          "\\" + host + "\" + database
//   any other  the database alone
// Host and database are trimmed.
std::string FirebirdDatabasePath(const TSqlLoginRequest& request);

// One login; false with the client's message when the server refuses it. Raises when the
// client library cannot be bound, or when the login or password is too long for the client's
// parameter block.
bool FirebirdLogin(const TSqlLoginRequest& request, std::string& error);

// The file names tried for the client library (tests point them elsewhere; empty restores the
// default). A library once bound stays bound.
void SetFirebirdLibraryNames(std::vector<std::string> names);

void HandleIBSQL(std::string& reply, const std::string& params, TTestHostRec& host);

}  // namespace orvik
