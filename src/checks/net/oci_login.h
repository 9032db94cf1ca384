// The Oracle login test ("TEST-Oracle") over the Oracle Call Interface (libclntsh), bound at
// run time. It attaches to the server, begins a session with the request's credentials, ends it
// and reports the outcome (see sql_login.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "checks/net/sql_login.h"
#include "common/exceptions.h"

namespace orvik {

// A failing call of the Oracle client, with its code and text.
class EOracleError : public EOrvikError {
 public:
  using EOrvikError::EOrvikError;
};

// One Oracle session. All sessions of the process share one client environment, created at
// the first Open; the handles below it belong to this object.
class TOracleDB {
 public:
  // Binds the client library; raises EOrvikError "Cannot load <library>" when it cannot.
  TOracleDB();
  ~TOracleDB();
  TOracleDB(const TOracleDB&) = delete;
  TOracleDB& operator=(const TOracleDB&) = delete;

  std::string DBServer;  // the connect identifier handed to the client
  std::string DBLogin;
  std::string DBPassword;

  // Attaches and begins the session; raises EOracleError when a call of the client fails.
  void Open();
  // Ends the session, detaches and frees the handles; never raises.
  void Close();
  bool Active() const { return FActive; }

 private:
  // Returns a successful result; raises EOracleError with the client's text for any other.
  // The text of a failed allocation is kept by the environment, of other calls by the error
  // handle.
  int32_t TestError(int32_t result, bool allocation = false);
  void AllocHandle(void** handle, uint32_t type);

  bool FActive = false;
  bool FAttached = false;
  bool FSessionBegun = false;
  void* FEnv = nullptr;  // the shared environment
  void* mysrvhp = nullptr;
  void* dberrhp = nullptr;
  void* myusrhp = nullptr;
  void* mysvchp = nullptr;
};

// One login; false with the client's text when the client or the server refuses it.
bool OracleLogin(const TSqlLoginRequest& request, std::string& error);

// The file names tried for the client library (tests point them elsewhere; empty restores the
// default). A library once bound stays bound.
void SetOracleLibraryNames(std::vector<std::string> names);

void HandleOracle(std::string& reply, const std::string& params, TTestHostRec& host);

}  // namespace orvik
