// The database peers of the tests: PostgreSQL and MariaDB on loopback (scripts/peers/postgresql
// and scripts/peers/mariadb; database "mondb", login "monitor", password "monPass1", table
// "items") and a private ODBC configuration with data sources for them and for SQLite.
#pragma once

#include <string>

#include "support/proc.h"

namespace orvik::test {

inline const std::string kDbLogin = "monitor";
inline const std::string kDbPassword = "monPass1";
inline const std::string kDbName = "mondb";

// The full path of an ODBC driver file of the machine (empty when it is not installed).
std::string OdbcDriverPath(const std::string& file);

// Keeps the PostgreSQL, MariaDB and SQLite ODBC drivers loaded after the driver manager lets them
// go, so that leak reports of their own allocations can name them.
void KeepOdbcDriversLoaded();

// Writes odbc.ini into dir with the data sources "orvikpg" (PostgreSQL Unicode on pgPort),
// "orvikmy" (MariaDB Unicode on myPort) and "orviklite" (SQLite in dir), and an empty
// odbcinst.ini; returns the odbc.ini path for ODBCINI (dir itself serves as ODBCSYSINI).
std::string WriteOdbcIni(const TempDir& dir, int pgPort, int myPort);

}  // namespace orvik::test
