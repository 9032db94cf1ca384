// Login tests of MS SQL Server ("TEST-MsSQL") and Sybase ("TEST-Sybase") servers over
// FreeTDS's DB-Library client (libsybdb), bound at run time. Each opens a session to the host,
// switches to the database, closes the session and reports the outcome (see sql_login.h).
#pragma once

#include <string>
#include <vector>

#include "checks/net/sql_login.h"

struct tds_dblib_dbprocess;

namespace orvik {

// One DB-Library session of a login test. Connect raises when the client library cannot be
// bound; a refused login leaves Active false with the reason in Error.
class TDirSybSqlConnect {
 public:
  TDirSybSqlConnect() = default;
  ~TDirSybSqlConnect();
  TDirSybSqlConnect(const TDirSybSqlConnect&) = delete;
  TDirSybSqlConnect& operator=(const TDirSybSqlConnect&) = delete;

  std::string HostName;  // a server name of the client's configuration, or host[:port]
  std::string Database;  // empty: the login's default database
  std::string Login;
  std::string Passwd;
  // The protocol version asked for (DB-Library's DBVERSION_ numbers). Naming it spares the
  // client its guessing, whose second try waits without a time limit on a silent server.
  int Protocol = 0;

  // Opens the session (closing an open one first) and switches to Database.
  void Connect();
  void Disconnect();
  bool Active() const { return FActive; }
  // Why the last Connect left the session closed; empty after a successful one.
  const std::string& Error() const { return FError; }

 private:
  std::string FError;
  tds_dblib_dbprocess* FdbProc = nullptr;
  bool FActive = false;
};

// One login over TDS 7.4 (MS SQL Server) or TDS 5.0 (Sybase); false with the client's reason
// when the server refuses it or cannot be reached.
bool MsSqlLogin(const TSqlLoginRequest& request, std::string& error);
bool SybaseLogin(const TSqlLoginRequest& request, std::string& error);

// The file names tried for the client library (tests point them elsewhere; empty restores the
// default). A library once bound stays bound.
void SetSybaseLibraryNames(std::vector<std::string> names);
// The seconds a login, and each statement of it, may take (tests shorten it; 0 restores the
// fixed connect limit).
void SetSybaseTimeLimit(int seconds);

void HandleMsSQL(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleSybase(std::string& reply, const std::string& params, TTestHostRec& host);

}  // namespace orvik
