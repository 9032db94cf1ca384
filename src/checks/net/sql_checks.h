// Database login tests over client libraries bound at run time: "TEST-PGSQL" (libpq) and
// "TEST-MySQL" (MariaDB's or MySQL's client library). Each logs in with the request's
// credentials, logs out at once and reports the outcome (see sql_login.h).
#pragma once

#include <string>
#include <vector>

#include "checks/net/sql_login.h"

namespace orvik {

// One login each; false with the client's message when the server refuses it. Raise when the
// client library cannot be bound.
bool PgSqlLogin(const TSqlLoginRequest& request, std::string& error);
bool MySqlLogin(const TSqlLoginRequest& request, std::string& error);

// The file names tried for each client library (tests point them elsewhere; empty restores
// the defaults). A library once bound stays bound.
void SetPgSqlLibraryNames(std::vector<std::string> names);
void SetMySqlLibraryNames(std::vector<std::string> names);

void HandlePGSQL(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleMySQL(std::string& reply, const std::string& params, TTestHostRec& host);

}  // namespace orvik
