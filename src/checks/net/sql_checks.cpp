#include "checks/net/sql_checks.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <mysql.h>

#include <mutex>

#include "common/text.h"

namespace orvik {

namespace {


// ---- PostgreSQL ------------------------------------------------------------------------------

const std::vector<std::string> kPgNames = {"libpq.so.5"};

struct TPgApi {
  decltype(&::PQconnectdbParams) ConnectdbParams = nullptr;
  decltype(&::PQstatus) Status = nullptr;
  decltype(&::PQerrorMessage) ErrorMessage = nullptr;
  decltype(&::PQfinish) Finish = nullptr;
};

TPgApi gPg;

TSqlClientLibrary& PgLibrary() {
  static auto* library = new TSqlClientLibrary(kPgNames, [](void* lib) {
    TPgApi api;
    if (!BindEntryPoint(lib, "PQconnectdbParams", api.ConnectdbParams) ||
        !BindEntryPoint(lib, "PQstatus", api.Status) || !BindEntryPoint(lib, "PQerrorMessage", api.ErrorMessage) ||
        !BindEntryPoint(lib, "PQfinish", api.Finish)) {
      return false;
    }
    gPg = api;
    return true;
  });
  return *library;
}

bool IsNumericAddress(const std::string& host) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The client's messages end with a line break; the reply shows them as one line.
std::string TrimMessage(const char* message) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// ---- MySQL and MariaDB -----------------------------------------------------------------------

const std::vector<std::string> kMyNames = {"libmariadb.so.3", "libmysqlclient.so.21"};

struct TMyApi {
  decltype(&::mysql_init) Init = nullptr;
  decltype(&::mysql_options) Options = nullptr;
  decltype(&::mysql_real_connect) RealConnect = nullptr;
  decltype(&::mysql_error) Error = nullptr;
  decltype(&::mysql_close) Close = nullptr;
};

TMyApi gMy;

TSqlClientLibrary& MyLibrary() {
  static auto* library = new TSqlClientLibrary(kMyNames, [](void* lib) {
    TMyApi api;
    if (!BindEntryPoint(lib, "mysql_init", api.Init) || !BindEntryPoint(lib, "mysql_options", api.Options) ||
        !BindEntryPoint(lib, "mysql_real_connect", api.RealConnect) || !BindEntryPoint(lib, "mysql_error", api.Error) ||
        !BindEntryPoint(lib, "mysql_close", api.Close)) {
      return false;
    }
    gMy = api;
    return true;
  });
  return *library;
}

// mysql_init initialises the library on its first call, which must not run in parallel.
std::mutex& MyInitLock() {
  static auto* m = new std::mutex();
  return *m;
}

}  // namespace

bool PgSqlLogin(const TSqlLoginRequest& request, std::string& error) {
  PgLibrary().Load();
  // Every value goes under its own key, so none can add keywords of its own; the database
  // name is not expanded as a connection string either.
  const std::string port = request.Port != 0 ? std::to_string(request.Port) : std::string();
  const std::string timeout = std::to_string(kSqlConnectTimeoutSeconds);
  const char* keys[] = {IsNumericAddress(request.Host) ? "hostaddr" : "host",
                        "port",
                        "dbname",
                        "user",
                        "password",
                        "connect_timeout",
                        nullptr};
  const char* values[] = {request.Host.c_str(),
                          port.c_str(),
                          request.Database.c_str(),
                          request.Login.c_str(),
                          request.Password.c_str(),
                          timeout.c_str(),
                          nullptr};
  PGconn* conn = gPg.ConnectdbParams(keys, values, 0);
  if (conn == nullptr) {
    error = "out of memory";
    return false;
  }
  const bool active = gPg.Status(conn) != CONNECTION_BAD;
  if (!active) error = TrimMessage(gPg.ErrorMessage(conn));
  gPg.Finish(conn);
  return active;
}

bool MySqlLogin(const TSqlLoginRequest& request, std::string& error) {
  MyLibrary().Load();
  MYSQL* handle = nullptr;
  {
    std::lock_guard<std::mutex> g(MyInitLock());
    handle = gMy.Init(nullptr);
  }
  if (handle == nullptr) {
    error = "out of memory";
    return false;
  }
  // The connect time-out covers the TCP connection; the read and write time-outs the
  // greeting and the login exchange of a server that accepts and then stalls.
  unsigned int timeout = kSqlConnectTimeoutSeconds;
  gMy.Options(handle, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  gMy.Options(handle, MYSQL_OPT_READ_TIMEOUT, &timeout);
  gMy.Options(handle, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
  const bool active =
      gMy.RealConnect(handle, request.Host.c_str(), request.Login.c_str(), request.Password.c_str(),
                      request.Database.empty() ? nullptr : request.Database.c_str(),
                      static_cast<unsigned int>(request.Port), nullptr, 0) != nullptr;
  if (!active) error = TrimMessage(gMy.Error(handle));
  gMy.Close(handle);
  return active;
}

void SetPgSqlLibraryNames(std::vector<std::string> names) {
  PgLibrary().SetNames(names.empty() ? kPgNames : std::move(names));
}

void SetMySqlLibraryNames(std::vector<std::string> names) {
  MyLibrary().SetNames(names.empty() ? kMyNames : std::move(names));
}

void HandlePGSQL(std::string& reply, const std::string& params, TTestHostRec& host) {
  RunSqlLoginTest(reply, params, host, "Postgre", false, PgSqlLogin);
}

void HandleMySQL(std::string& reply, const std::string& params, TTestHostRec& host) {
  RunSqlLoginTest(reply, params, host, "MySQL", false, MySqlLogin);
}

}  // namespace orvik
