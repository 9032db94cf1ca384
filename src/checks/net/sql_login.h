// The thin login layer of the database login tests: the request fields, the reply and host
// record, and the client libraries bound at run time. Each database kind supplies one login
// function; the layer does the rest the same way for every kind.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/handlers.h"

namespace orvik {

// Lines 1 to 7 of a login request: host, database, login, password, port, protocol (the form of
// a Firebird database path) and a numeric line that is not used.
struct TSqlLoginRequest {
  std::string Host;
  std::string Database;
  std::string Login;
  std::string Password;
  int32_t Port = 0;
  int32_t Protocol = 0;
};

// Reads the seven lines; false when the host is empty or line 5, 6 or 7 is not an integer.
bool ParseSqlLoginRequest(const std::string& params, TSqlLoginRequest& request);

// Connecting to a database server gives up after this many seconds (the requests carry no
// time-out of their own).
constexpr int kSqlConnectTimeoutSeconds = 30;

// Test status of a login attempt: logged in, refused (the client's message is the error text),
// or ended by an exception (its message is the error text).
enum TSqlLoginStatus { slsLoggedIn = 1, slsRefused = 2, slsException = 3 };

// One login attempt: true when the server accepted the login; false with the client library's
// message in error when it refused it. Throws (EOrvikError or another std::exception) when the
// attempt cannot be made at all (the client library is missing, ...).
using TSqlLoginFunc = std::function<bool(const TSqlLoginRequest& request, std::string& error)>;

// Runs login with the time taken and the lock held when serialised is set (the logins of a kind
// that must not run in parallel), and turns the outcome into status and error.
int64_t TimedSqlLogin(const TSqlLoginFunc& login, const TSqlLoginRequest& request, bool serialised,
                      int& status, std::string& error);

// "200\n" + status + "\n" + the escaped error text + "\n" + milliseconds; then the host record:
// Fhost := host, NewIP := its resolved address, hostOk := (status = 1).
void FinishSqlLoginReply(std::string& reply, int status, const std::string& error,
                         int64_t milliseconds, const std::string& host, TTestHostRec& hostRec);

// A whole login test: the enable flag (600), the request (501), the timed login, the reply.
void RunSqlLoginTest(std::string& reply, const std::string& params, TTestHostRec& host,
                     const char* enableKey, bool serialised, const TSqlLoginFunc& login);

// A database client library bound at run time: the first of its file names that loads and
// binds is kept until the process ends. Loading is tried again on each call until it works;
// when no name works the call raises "Dynamic library <names> not found", the names being the
// first one followed by the others in brackets ("libmariadb.so.3 (libmysqlclient.so.21)").
class TSqlClientLibrary {
 public:
  // bind looks the entry points up in an opened library; false when one is missing.
  using TBind = std::function<bool(void* library)>;
  TSqlClientLibrary(std::vector<std::string> names, TBind bind);

  // Loads and binds once; raises as above when that fails.
  void Load();
  // Replaces the names tried by the next load (tests); does not unload a bound library.
  void SetNames(std::vector<std::string> names);

 private:
  mutable std::mutex FLock;
  std::vector<std::string> FNames;
  TBind FBind;
  bool FLoaded = false;
};

// Looks one entry point up in an opened client library; false when it is missing.
template <typename F>
bool BindEntryPoint(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(library, name));
  return slot != nullptr;
}

}  // namespace orvik
