#include "checks/net/odbc_client.h"

#include <dlfcn.h>
#include <sql.h>
#include <sqlext.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/dates.h"
#include "common/exceptions.h"
#include "common/text.h"
#include "core/settings.h"

namespace orvik {

namespace {

constexpr const char* kLibrary = "libodbc.so.2";
// The driver manager's configuration reader, which the drivers load to read their settings.
constexpr const char* kInstallerLibrary = "libodbcinst.so.2";

std::string& LibraryName() {
  static auto* name = new std::string(kLibrary);
  return *name;
}

std::string& InstallerName() {
  static auto* name = new std::string(kInstallerLibrary);
  return *name;
}

// The entry points a working driver manager exports; the client calls the few it needs.
constexpr const char* kEntryPoints[] = {
    "SQLAllocHandle",   "SQLSetEnvAttr",     "SQLFreeHandle",     "SQLGetInfo",
    "SQLProcedures",    "SQLColumns",        "SQLSpecialColumns", "SQLGetDiagRec",
    "SQLConnect",       "SQLDisconnect",     "SQLDriverConnect",  "SQLExecDirect",
    "SQLPrepare",       "SQLCloseCursor",    "SQLExecute",        "SQLFetch",
    "SQLNumResultCols", "SQLDescribeCol",    "SQLFetchScroll",    "SQLExtendedFetch",
    "SQLGetData",       "SQLSetStmtAttr",    "SQLGetStmtAttr",    "SQLBulkOperations",
    "SQLPutData",       "SQLBindCol",        "SQLSetPos",         "SQLDataSources",
    "SQLDrivers",       "SQLSetConnectAttr", "SQLGetCursorName",  "SQLSetCursorName",
    "SQLRowCount",      "SQLBindParameter",  "SQLFreeStmt",       "SQLColAttribute",
    "SQLEndTran",       "SQLTables",         "SQLPrimaryKeys",    "SQLProcedureColumns",
};

struct TOdbcApi {
  decltype(&::SQLAllocHandle) AllocHandle = nullptr;
  decltype(&::SQLSetEnvAttr) SetEnvAttr = nullptr;
  decltype(&::SQLFreeHandle) FreeHandle = nullptr;
  decltype(&::SQLSetConnectAttrW) SetConnectAttr = nullptr;
  decltype(&::SQLConnectW) ConnectW = nullptr;
  decltype(&::SQLDisconnect) Disconnect = nullptr;
  decltype(&::SQLExecDirectW) ExecDirectW = nullptr;
  decltype(&::SQLCloseCursor) CloseCursor = nullptr;
  decltype(&::SQLEndTran) EndTran = nullptr;
  decltype(&::SQLGetDiagRecW) GetDiagRecW = nullptr;
  decltype(&::SQLDataSourcesW) DataSourcesW = nullptr;
  decltype(&::SQLDescribeColW) DescribeColW = nullptr;
  decltype(&::SQLFetchScroll) FetchScroll = nullptr;
  decltype(&::SQLGetData) GetData = nullptr;
  decltype(&::SQLDriverConnectW) DriverConnectW = nullptr;
};

std::mutex& LoadLock() {
  static auto* m = new std::mutex();
  return *m;
}

// Bound once, never unbound: workers may still be inside the library at process end.
TOdbcApi* gApi = nullptr;

// The configuration reader, held open from the first check that finds it (under LoadLock).
void* gInstaller = nullptr;

// The driver manager unloads a driver when its last connection closes, and the drivers load the
// configuration reader when they connect; the reader keeps what it allocates for the life of its
// image, so every unload lost a few KiB. Held open, it stays loaded with what it read, and the
// drivers' loads of it only count up and down. Tried at every check until it is there, so that
// one installed while the agent runs is kept too; without it the drivers that need it fail on
// their own.
void KeepInstallerLibrary() {
  if (gInstaller == nullptr) gInstaller = ::dlopen(InstallerName().c_str(), RTLD_NOW | RTLD_LOCAL);
}

template <typename F>
void Bind(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(library, name));
}

const TOdbcApi& Api() {
  LoadOdbcLibrary();
  return *gApi;
}

// A UTF-16 argument of the driver manager. Its converters read a little past the terminator of
// the texts they are given, so the buffer carries spare zero units; the length goes explicitly.
struct TWideArg {
  explicit TWideArg(const std::string& text) : Text(AnsiToWide(text)), Length(Text.size()) {
    Text.append(8, u'\0');
  }
  SQLWCHAR* Data() { return reinterpret_cast<SQLWCHAR*>(Text.data()); }
  SQLSMALLINT Small() const { return static_cast<SQLSMALLINT>(Length); }
  SQLINTEGER Int() const { return static_cast<SQLINTEGER>(Length); }
  std::u16string Text;
  size_t Length;
};

// True when a value can stand in a connection string as it is: no character the string gives a
// meaning to and no blanks at its ends. Values in braces are read differently by the driver
// manager and by each driver, so a value that would need them is never put into one.
bool PlainConnectionValue(const std::string& value) {
  return value.find_first_of(";{}=") == std::string::npos &&
         (value.empty() || (value.front() != ' ' && value.back() != ' '));
}

bool Succeeded(SQLRETURN code) { return code == SQL_SUCCESS || code == SQL_SUCCESS_WITH_INFO; }

// The message texts of every diagnostic record of a handle, each at most 900 characters, joined
// with CR LF.
std::string DiagText(const TOdbcApi& api, SQLSMALLINT type, SQLHANDLE handle) {
  std::string text;
  if (handle == SQL_NULL_HANDLE) return text;
  for (SQLSMALLINT record = 1;; ++record) {
    SQLWCHAR state[6] = {0};
    SQLWCHAR message[901] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    const SQLRETURN rc =
        api.GetDiagRecW(type, handle, record, state, &native, message, 900, &length);
    if (!Succeeded(rc)) break;
    std::u16string m(reinterpret_cast<const char16_t*>(message));
    if (!text.empty()) text += "\r\n";
    text += WideToAnsi(m.substr(0, 900));
  }
  return text;
}

// ---- Environments ----------------------------------------------------------------------------

struct TSharedEnv {
  std::mutex Lock;
  SQLHENV Env = SQL_NULL_HENV;
  uint32_t Users = 0;
};

TSharedEnv& SharedEnv() {
  static auto* shared = new TSharedEnv();  // lives until the process ends, as its handle does
  return *shared;
}

// A new environment set to ODBC 3, or none with the code and the diagnostics of the step that
// failed.
SQLRETURN NewEnvironment(const TOdbcApi& api, SQLHENV& env, std::string& diagnostics) {
  env = SQL_NULL_HENV;
  SQLRETURN rc = api.AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  if (!Succeeded(rc)) {
    env = SQL_NULL_HENV;
    return rc;
  }
  rc = api.SetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  diagnostics = DiagText(api, SQL_HANDLE_ENV, env);
  if (!Succeeded(rc)) {
    api.FreeHandle(SQL_HANDLE_ENV, env);
    env = SQL_NULL_HENV;
  }
  return rc;
}

// The environment of one call and a connection handle on it.
SQLRETURN AllocHandles(const TOdbcApi& api, SQLHENV& env, SQLHDBC& dbc, std::string& diagnostics) {
  env = SQL_NULL_HENV;
  dbc = SQL_NULL_HDBC;
  diagnostics.clear();
  SQLRETURN rc = SQL_SUCCESS;
  if (AgentSettings()->ODBC_UseSharedEnvHandle) {
    TSharedEnv& shared = SharedEnv();
    std::lock_guard<std::mutex> g(shared.Lock);
    if (shared.Env != SQL_NULL_HENV) {
      ++shared.Users;
    } else {
      rc = NewEnvironment(api, shared.Env, diagnostics);
      shared.Users = shared.Env != SQL_NULL_HENV ? 1 : 0;
    }
    env = shared.Env;
  } else {
    rc = NewEnvironment(api, env, diagnostics);
  }
  if (env == SQL_NULL_HENV) return Succeeded(rc) ? SQL_ERROR : rc;
  rc = api.AllocHandle(SQL_HANDLE_DBC, env, &dbc);
  if (!Succeeded(rc)) {
    diagnostics = DiagText(api, SQL_HANDLE_ENV, env);
    dbc = SQL_NULL_HDBC;
  }
  return rc;
}

// Frees a private environment. The shared one only loses a user (never below one): once made it
// lives until the process ends.
void FreeEnv(const TOdbcApi& api, SQLHENV env) {
  if (env == SQL_NULL_HENV) return;
  TSharedEnv& shared = SharedEnv();
  {
    std::lock_guard<std::mutex> g(shared.Lock);
    if (env == shared.Env) {
      if (shared.Users > 1) --shared.Users;
      return;
    }
  }
  api.FreeHandle(SQL_HANDLE_ENV, env);
}

// ---- Connections -----------------------------------------------------------------------------

// The integrated logins of the SQL Server drivers: their connection attributes and values.
constexpr SQLINTEGER kAttrIntegratedSecurity = 1203;
constexpr SQLINTEGER kAttrAuthenticationMode = 1255;
constexpr SQLULEN kAuthenticationAdIntegrated = 2;

// One connection for the length of a call: the environment, the connection handle and, once
// connected, the statement. The destructor releases them in order.
class TOdbcSession {
 public:
  explicit TOdbcSession(const TOdbcApi& api) : FApi(api) {}
  ~TOdbcSession() {
    if (Stmt != SQL_NULL_HSTMT) FApi.FreeHandle(SQL_HANDLE_STMT, Stmt);
    if (Dbc != SQL_NULL_HDBC) {
      FApi.Disconnect(Dbc);
      FApi.FreeHandle(SQL_HANDLE_DBC, Dbc);
    }
    FreeEnv(FApi, Env);
  }
  TOdbcSession(const TOdbcSession&) = delete;
  TOdbcSession& operator=(const TOdbcSession&) = delete;

  // Allocates the handles and connects. withConnectionTimeout also sets the time-out of the
  // connection's requests, besides that of the login.
  SQLRETURN Connect(const std::string& dsn, const std::string& user, const std::string& password,
                    int timeoutSeconds, bool withConnectionTimeout, std::string& diagnostics) {
    if (AgentSettings()->ODBC_ConnectionPooling) {
      FApi.SetEnvAttr(SQL_NULL_HENV, SQL_ATTR_CONNECTION_POOLING,
                      reinterpret_cast<SQLPOINTER>(SQL_CP_ONE_PER_DRIVER), 0);
    }
    SQLRETURN rc = AllocHandles(FApi, Env, Dbc, diagnostics);
    if (!Succeeded(rc)) return rc;
    const auto timeout = reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeoutSeconds));
    if (withConnectionTimeout) FApi.SetConnectAttr(Dbc, SQL_ATTR_CONNECTION_TIMEOUT, timeout, 0);
    FApi.SetConnectAttr(Dbc, SQL_ATTR_LOGIN_TIMEOUT, timeout, 0);
    TWideArg wDsn(dsn);
    if (user == "WindowsAuth" || user == "ADAuth") {
      if (user == "WindowsAuth") {
        FApi.SetConnectAttr(Dbc, kAttrIntegratedSecurity, reinterpret_cast<SQLPOINTER>(1), 0);
      } else {
        FApi.SetConnectAttr(Dbc, kAttrAuthenticationMode,
                            reinterpret_cast<SQLPOINTER>(kAuthenticationAdIntegrated), 0);
      }
      TWideArg none("");
      rc = FApi.ConnectW(Dbc, wDsn.Data(), wDsn.Small(), none.Data(), 0, none.Data(), 0);
    } else if (!dsn.empty() && PlainConnectionValue(dsn) && PlainConnectionValue(user) &&
               PlainConnectionValue(password)) {
      // The MariaDB driver passes over the login time-out attribute and would wait without end
      // for a server that takes the connection and never greets; it takes the limit as the
      // keyword CONN_TIMEOUT of a connection string, which other drivers pass over. An empty
      // user or password leaves the data source's own.
      std::string text = "DSN=" + dsn;
      if (!user.empty()) text += ";UID=" + user;
      if (!password.empty()) text += ";PWD=" + password;
      TWideArg connection(text + ";CONN_TIMEOUT=" + std::to_string(timeoutSeconds));
      rc = FApi.DriverConnectW(Dbc, nullptr, connection.Data(), SQL_NTS, nullptr, 0, nullptr,
                               SQL_DRIVER_NOPROMPT);
    } else {
      // Values that a connection string could not carry unchanged travel as separate arguments.
      TWideArg wUser(user), wPassword(password);
      rc = FApi.ConnectW(Dbc, wDsn.Data(), wDsn.Small(), wUser.Data(), wUser.Small(),
                         wPassword.Data(), wPassword.Small());
    }
    diagnostics = DiagText(FApi, SQL_HANDLE_DBC, Dbc);
    return rc;
  }

  // Runs a statement on a new statement handle (kept in Stmt).
  SQLRETURN Execute(const std::string& statement, std::string& diagnostics) {
    SQLRETURN rc = FApi.AllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt);
    if (!Succeeded(rc)) {
      Stmt = SQL_NULL_HSTMT;
      diagnostics = DiagText(FApi, SQL_HANDLE_DBC, Dbc);
      return rc;
    }
    TWideArg wStatement(statement);
    rc = FApi.ExecDirectW(Stmt, wStatement.Data(), wStatement.Int());
    diagnostics = DiagText(FApi, SQL_HANDLE_STMT, Stmt);
    return rc;
  }

  SQLHENV Env = SQL_NULL_HENV;
  SQLHDBC Dbc = SQL_NULL_HDBC;
  SQLHSTMT Stmt = SQL_NULL_HSTMT;

 private:
  const TOdbcApi& FApi;
};

// ---- Cells -----------------------------------------------------------------------------------

constexpr const char* kInaccessible = "Inaccessible value";
constexpr SQLLEN kCellBuffer = 1024;

// The cursor of a result and the number of the row it stands on (0 before the first).
struct TOdbcCursor {
  SQLHSTMT Stmt = SQL_NULL_HSTMT;
  int Row = 0;
};

// Moves the cursor onto a row: an absolute fetch where the cursor can scroll, else forward
// steps from where it stands. False when the result ends (or the cursor fails) short of it.
bool PositionOn(const TOdbcApi& api, TOdbcCursor& cursor, int row) {
  if (row < 1) return false;
  if (api.FetchScroll(cursor.Stmt, SQL_FETCH_ABSOLUTE, row) == SQL_SUCCESS) {
    cursor.Row = row;
    return true;
  }
  while (cursor.Row < row) {
    if (!Succeeded(api.FetchScroll(cursor.Stmt, SQL_FETCH_NEXT, 0))) return false;
    ++cursor.Row;
  }
  return cursor.Row == row;
}

TDateTime DatePart(SQLSMALLINT year, SQLUSMALLINT month, SQLUSMALLINT day) {
  TDateTime date = 0;
  if (year <= 0 || month == 0 || day == 0) return 0;
  return TryEncodeDateTime(year, month, day, 0, 0, 0, 0, date) ? date : 0;
}

TDateTime TimePart(unsigned hour, unsigned minute, unsigned second) {
  return (hour * 3600.0 + minute * 60.0 + second) / 86400.0;
}

// Reads the cell of a column in the current row into value, by the column's SQL type; BIGINT
// comes as a double and its type becomes DOUBLE. Types it does not read give their code in the
// value, type 0 and success.
SQLRETURN ReadCell(const TOdbcApi& api, SQLHSTMT stmt, int column, int16_t& sqlType,
                   TOdbcValue& value, std::string& diagnostics) {
  const auto col = static_cast<SQLUSMALLINT>(column);
  SQLLEN indicator = 0;
  SQLRETURN rc = SQL_SUCCESS;
  auto get = [&](SQLSMALLINT cType, void* buffer, SQLLEN size) {
    rc = api.GetData(stmt, col, cType, buffer, size, &indicator);
  };
  // The cell as one fixed-size value of zero's type, asked for in the C form cType.
  auto fixed = [&](auto zero, SQLSMALLINT cType = SQL_C_DEFAULT) {
    auto read = zero;
    get(cType, &read, sizeof read);
    return read;
  };
  switch (sqlType) {
    case SQL_CHAR:
    case SQL_NUMERIC:
    case SQL_DECIMAL:
    case SQL_VARCHAR: {
      char buffer[kCellBuffer] = {0};
      get(SQL_C_CHAR, buffer, kCellBuffer);
      value = std::string(buffer, ::strnlen(buffer, kCellBuffer));
      break;
    }
    case SQL_WCHAR:
    case SQL_WVARCHAR: {
      // Asked for by name: some drivers deliver 8-bit text for a wide column by default.
      char16_t buffer[kCellBuffer / 2] = {0};
      get(SQL_C_WCHAR, buffer, kCellBuffer);
      std::u16string text(buffer, kCellBuffer / 2);
      text.resize(std::char_traits<char16_t>::length(text.c_str()));
      value = WideToAnsi(text);
      break;
    }
    case SQL_INTEGER:
      value = fixed(int32_t{0});
      break;
    case SQL_SMALLINT:
    case SQL_TINYINT:
      // A TINYINT's default C form is one byte: both are asked for as 16-bit integers.
      value = fixed(int16_t{0}, SQL_C_SSHORT);
      break;
    case SQL_FLOAT:
    case SQL_DOUBLE:
      value = fixed(0.0);
      break;
    case SQL_REAL:
      value = static_cast<double>(fixed(0.0f));
      break;
    case SQL_DATETIME:
      value = TOdbcDateTime{fixed(0.0)};
      break;
    case SQL_TYPE_DATE: {
      const SQL_DATE_STRUCT date = fixed(SQL_DATE_STRUCT{});
      value = TOdbcDateTime{DatePart(date.year, date.month, date.day)};
      break;
    }
    case SQL_TYPE_TIME: {
      const SQL_TIME_STRUCT time = fixed(SQL_TIME_STRUCT{});
      value = TOdbcDateTime{TimePart(time.hour, time.minute, time.second)};
      break;
    }
    case SQL_TYPE_TIMESTAMP: {
      const SQL_TIMESTAMP_STRUCT stamp = fixed(SQL_TIMESTAMP_STRUCT{});
      value = TOdbcDateTime{DatePart(stamp.year, stamp.month, stamp.day) +
                            TimePart(stamp.hour, stamp.minute, stamp.second)};
      break;
    }
    case SQL_BIT: {
      unsigned char bits[2] = {0, 0};
      get(SQL_C_DEFAULT, bits, sizeof bits);
      value = bits[0] != 0;
      break;
    }
    case SQL_BIGINT:
      value = static_cast<double>(fixed(int64_t{0}, SQL_C_SBIGINT));
      sqlType = SQL_DOUBLE;
      break;
    default:
      value = "Unknown data type (" + std::to_string(sqlType) + ")";
      sqlType = 0;
      return SQL_SUCCESS;
  }
  diagnostics = DiagText(api, SQL_HANDLE_STMT, stmt);
  return rc;
}

// The SQL type of a column (0 when it cannot be described).
SQLRETURN DescribeColumn(const TOdbcApi& api, SQLHSTMT stmt, int column, int16_t& sqlType) {
  SQLWCHAR name[256] = {0};
  SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
  SQLULEN size = 0;
  const SQLRETURN rc = api.DescribeColW(stmt, static_cast<SQLUSMALLINT>(column), name, 256,
                                        &nameLength, &type, &size, &digits, &nullable);
  sqlType = Succeeded(rc) ? type : 0;
  return rc;
}

// Reads one cell into value and type, or "Inaccessible value" and type 0 when the result ends
// before its row. Returns the read's code, or SQL_NO_DATA when the row was not reached.
SQLRETURN ReadCellAt(const TOdbcApi& api, TOdbcCursor& cursor, int column, int row,
                     int16_t& sqlType, TOdbcValue& value, std::string& diagnostics) {
  if (!PositionOn(api, cursor, row)) {
    value = std::string(kInaccessible);
    sqlType = 0;
    return SQL_NO_DATA;
  }
  return ReadCell(api, cursor.Stmt, column, sqlType, value, diagnostics);
}

std::string TimeOfDayText(double fraction) {
  auto seconds = static_cast<long>(std::llround(fraction * 86400.0)) % 86400;
  const long hour = seconds / 3600, minute = seconds / 60 % 60, second = seconds % 60;
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld:%02ld %s", hour % 12 == 0 ? 12 : hour % 12, minute,
                second, hour < 12 ? "AM" : "PM");
  return text;
}

std::string GeneralFloatText(double number) {
  char text[64];
  std::snprintf(text, sizeof text, "%.15G", number);
  // "1E+20" reads "1E20" and "1E-07" reads "1E-7".
  std::string result = text;
  const size_t e = result.find('E');
  if (e != std::string::npos) {
    std::string exponent = result.substr(e + 1);
    const bool negative = exponent[0] == '-';
    exponent.erase(0, exponent.find_first_not_of("+-0"));
    result = result.substr(0, e + 1) + (negative ? "-" : "") + exponent;
  }
  return result;
}

}  // namespace

std::string OdbcValueText(const TOdbcValue& value) {
  struct TVisitor {
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(int16_t number) const { return std::to_string(number); }
    std::string operator()(int32_t number) const { return std::to_string(number); }
    std::string operator()(double number) const { return GeneralFloatText(number); }
    std::string operator()(bool flag) const { return flag ? "True" : "False"; }
    std::string operator()(TOdbcDateTime stamp) const {
      const double days = std::floor(stamp.Value);
      const double time = stamp.Value - days;
      std::string text = ShortDateText(days);
      if (time != 0) text += " " + TimeOfDayText(time);
      return text;
    }
  };
  return std::visit(TVisitor{}, value);
}

void SetOdbcLibraryName(const std::string& name) {
  std::lock_guard<std::mutex> g(LoadLock());
  LibraryName() = name.empty() ? kLibrary : name;
}

void SetOdbcInstallerName(const std::string& name) {
  std::lock_guard<std::mutex> g(LoadLock());
  InstallerName() = name.empty() ? kInstallerLibrary : name;
  gInstaller = nullptr;  // the one held stays open
}

void LoadOdbcLibrary() {
  std::lock_guard<std::mutex> g(LoadLock());
  if (gApi != nullptr) {
    KeepInstallerLibrary();
    return;
  }
  // The handle stays open once the library is found, so a later call can bind it again.
  static void* library = nullptr;
  if (library == nullptr) library = ::dlopen(LibraryName().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    throw EOrvikError(why != nullptr ? why : LibraryName() + ": cannot be loaded");
  }
  KeepInstallerLibrary();
  for (const char* name : kEntryPoints) {
    if (::dlsym(library, name) == nullptr) {
      const char* why = ::dlerror();
      throw EOrvikError(std::string("Error Getting adress for ") + name + "\r" +
                        (why != nullptr ? why : ""));
    }
  }
  auto* api = new TOdbcApi();
  Bind(library, "SQLAllocHandle", api->AllocHandle);
  Bind(library, "SQLSetEnvAttr", api->SetEnvAttr);
  Bind(library, "SQLFreeHandle", api->FreeHandle);
  Bind(library, "SQLSetConnectAttrW", api->SetConnectAttr);
  Bind(library, "SQLConnectW", api->ConnectW);
  Bind(library, "SQLDisconnect", api->Disconnect);
  Bind(library, "SQLExecDirectW", api->ExecDirectW);
  Bind(library, "SQLCloseCursor", api->CloseCursor);
  Bind(library, "SQLEndTran", api->EndTran);
  Bind(library, "SQLGetDiagRecW", api->GetDiagRecW);
  Bind(library, "SQLDataSourcesW", api->DataSourcesW);
  Bind(library, "SQLDescribeColW", api->DescribeColW);
  Bind(library, "SQLFetchScroll", api->FetchScroll);
  Bind(library, "SQLGetData", api->GetData);
  Bind(library, "SQLDriverConnectW", api->DriverConnectW);
  for (const auto& [slot, name] :
       {std::pair{reinterpret_cast<void*>(api->SetConnectAttr), "SQLSetConnectAttrW"},
        std::pair{reinterpret_cast<void*>(api->ConnectW), "SQLConnectW"},
        std::pair{reinterpret_cast<void*>(api->DriverConnectW), "SQLDriverConnectW"},
        std::pair{reinterpret_cast<void*>(api->ExecDirectW), "SQLExecDirectW"},
        std::pair{reinterpret_cast<void*>(api->GetDiagRecW), "SQLGetDiagRecW"},
        std::pair{reinterpret_cast<void*>(api->DataSourcesW), "SQLDataSourcesW"},
        std::pair{reinterpret_cast<void*>(api->DescribeColW), "SQLDescribeColW"}}) {
    if (slot == nullptr) {
      delete api;
      throw EOrvikError(std::string("Error Getting adress for ") + name + "\r");
    }
  }
  gApi = api;
}

bool ListOdbcSources(std::vector<std::string>& names, bool system) {
  try {
    const TOdbcApi& api = Api();
    SQLHENV env = SQL_NULL_HENV;
    std::string ignored;
    if (!Succeeded(NewEnvironment(api, env, ignored))) return false;
    std::vector<std::string> found;
    SQLUSMALLINT direction = system ? SQL_FETCH_FIRST_SYSTEM : SQL_FETCH_FIRST_USER;
    SQLRETURN rc;
    for (;;) {
      SQLWCHAR name[SQL_MAX_DSN_LENGTH + 1] = {0};
      SQLWCHAR description[256] = {0};
      SQLSMALLINT nameLength = 0, descriptionLength = 0;
      rc = api.DataSourcesW(env, direction, name, SQL_MAX_DSN_LENGTH + 1, &nameLength, description,
                            256, &descriptionLength);
      if (!Succeeded(rc)) break;
      found.push_back(WideToAnsi(reinterpret_cast<const char16_t*>(name)));
      direction = SQL_FETCH_NEXT;
    }
    api.FreeHandle(SQL_HANDLE_ENV, env);
    if (rc != SQL_NO_DATA) return false;
    names = std::move(found);
    return true;
  } catch (const EOrvikError&) {
    return false;
  }
}

int OdbcExecute(const std::string& dsn, const std::string& user, const std::string& password,
                const std::string& statement, int timeoutSeconds, std::string& diagnostics) {
  const TOdbcApi& api = Api();
  TOdbcSession session(api);
  SQLRETURN rc = session.Connect(dsn, user, password, timeoutSeconds, true, diagnostics);
  if (Succeeded(rc) && !statement.empty()) {
    rc = session.Execute(statement, diagnostics);
    if (session.Stmt != SQL_NULL_HSTMT) {
      api.CloseCursor(session.Stmt);
      api.FreeHandle(SQL_HANDLE_STMT, session.Stmt);
      session.Stmt = SQL_NULL_HSTMT;
      if (Succeeded(rc)) {
        const SQLRETURN commit = api.EndTran(SQL_HANDLE_DBC, session.Dbc, SQL_COMMIT);
        if (!Succeeded(commit)) {
          rc = commit;
          diagnostics = DiagText(api, SQL_HANDLE_DBC, session.Dbc);
        }
      }
    }
  }
  return rc;
}

int OdbcFetchValue(const std::string& dsn, const std::string& user, const std::string& password,
                   const std::string& query, int timeoutSeconds, int column, int row,
                   TOdbcValue& value, std::string& diagnostics, int16_t& sqlType) {
  const TOdbcApi& api = Api();
  sqlType = 0;
  value = std::string(kInaccessible);
  TOdbcSession session(api);
  SQLRETURN rc = session.Connect(dsn, user, password, timeoutSeconds, false, diagnostics);
  if (Succeeded(rc)) rc = session.Execute(query, diagnostics);
  if (!Succeeded(rc)) return rc;
  rc = DescribeColumn(api, session.Stmt, column, sqlType);
  if (!Succeeded(rc)) {
    diagnostics = DiagText(api, SQL_HANDLE_STMT, session.Stmt);
    return rc;
  }
  TOdbcCursor cursor{session.Stmt, 0};
  const SQLRETURN read = ReadCellAt(api, cursor, column, row, sqlType, value, diagnostics);
  return read == SQL_NO_DATA ? rc : read;
}

int OdbcFetchTwoValues(const std::string& dsn, const std::string& user, const std::string& password,
                       const std::string& query, int timeoutSeconds, int column1, int row1,
                       TOdbcValue& value1, int16_t& sqlType1, int column2, int row2,
                       TOdbcValue& value2, int16_t& sqlType2, std::string& diagnostics) {
  const TOdbcApi& api = Api();
  sqlType1 = sqlType2 = 0;
  value1 = std::string(kInaccessible);
  value2 = std::string();
  TOdbcSession session(api);
  SQLRETURN rc = session.Connect(dsn, user, password, timeoutSeconds, false, diagnostics);
  if (Succeeded(rc)) rc = session.Execute(query, diagnostics);
  if (!Succeeded(rc)) return rc;
  rc = DescribeColumn(api, session.Stmt, column1, sqlType1);
  if (!Succeeded(rc)) {
    diagnostics = DiagText(api, SQL_HANDLE_STMT, session.Stmt);
    return rc;
  }
  if (column2 == column1) {
    sqlType2 = sqlType1;
  } else {
    DescribeColumn(api, session.Stmt, column2, sqlType2);
  }
  // A cell 2 beyond the result keeps the empty value and its described type.
  TOdbcCursor cursor{session.Stmt, 0};
  std::string readDiagnostics;
  if (row1 <= row2) {
    const SQLRETURN first =
        ReadCellAt(api, cursor, column1, row1, sqlType1, value1, readDiagnostics);
    if (Succeeded(first)) {
      TOdbcValue second;
      int16_t secondType = sqlType2;
      if (Succeeded(ReadCellAt(api, cursor, column2, row2, secondType, second, readDiagnostics))) {
        value2 = second;
        sqlType2 = secondType;
      }
    }
  } else {
    TOdbcValue second;
    int16_t secondType = sqlType2;
    if (Succeeded(ReadCellAt(api, cursor, column2, row2, secondType, second, readDiagnostics))) {
      value2 = second;
      sqlType2 = secondType;
    }
    ReadCellAt(api, cursor, column1, row1, sqlType1, value1, readDiagnostics);
  }
  return rc;
}

void* OdbcSharedEnvironment(uint32_t& users) {
  TSharedEnv& shared = SharedEnv();
  std::lock_guard<std::mutex> g(shared.Lock);
  users = shared.Users;
  return shared.Env;
}

}  // namespace orvik
