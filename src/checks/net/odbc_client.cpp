#include "checks/net/odbc_client.h"

#include <dlfcn.h>
#include <sql.h>
#include <sqlext.h>

#include <mutex>

#include "common/zt_except.h"
#include "common/zt_str.h"

namespace orvik {

namespace {

constexpr const char* kLibrary = "libodbc.so.2";

// The entry points a working driver manager exports; the client calls the few it needs.
constexpr const char* kEntryPoints[] = {
    "SQLAllocHandle",  "SQLSetEnvAttr",       "SQLFreeHandle",     "SQLGetInfo",
    "SQLProcedures",   "SQLColumns",          "SQLSpecialColumns", "SQLGetDiagRec",
    "SQLConnect",      "SQLDisconnect",       "SQLDriverConnect",  "SQLExecDirect",
    "SQLPrepare",      "SQLCloseCursor",      "SQLExecute",        "SQLFetch",
    "SQLNumResultCols", "SQLDescribeCol",     "SQLFetchScroll",    "SQLExtendedFetch",
    "SQLGetData",      "SQLSetStmtAttr",      "SQLGetStmtAttr",    "SQLBulkOperations",
    "SQLPutData",      "SQLBindCol",          "SQLSetPos",         "SQLDataSources",
    "SQLDrivers",      "SQLSetConnectAttr",   "SQLGetCursorName",  "SQLSetCursorName",
    "SQLRowCount",     "SQLBindParameter",    "SQLFreeStmt",       "SQLColAttribute",
    "SQLEndTran",      "SQLTables",           "SQLPrimaryKeys",    "SQLProcedureColumns",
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
};

std::mutex& LoadLock() {
  static auto* m = new std::mutex();
  return *m;
}

// Bound once, never unbound: workers may still be inside the library at process end.
TOdbcApi* gApi = nullptr;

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

}  // namespace

void LoadOdbcLibrary() {
  std::lock_guard<std::mutex> g(LoadLock());
  if (gApi != nullptr) return;
  // The handle stays open once the library is found, so a later call can bind it again.
  static void* library = nullptr;
  if (library == nullptr) library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    throw EOrvikError(why != nullptr ? why : kLibrary);
  }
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
  for (void* slot : {reinterpret_cast<void*>(api->SetConnectAttr),
                     reinterpret_cast<void*>(api->ConnectW),
                     reinterpret_cast<void*>(api->ExecDirectW),
                     reinterpret_cast<void*>(api->GetDiagRecW),
                     reinterpret_cast<void*>(api->DataSourcesW)}) {
    if (slot == nullptr) {
      delete api;
      throw EOrvikError("Error Getting adress for the UTF-16 entry points\r");
    }
  }
  gApi = api;
}

bool ListOdbcSources(std::vector<std::string>& names, bool system) {
  try {
    const TOdbcApi& api = Api();
    SQLHENV env = SQL_NULL_HENV;
    if (!Succeeded(api.AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return false;
    api.SetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    std::vector<std::string> found;
    SQLUSMALLINT direction = system ? SQL_FETCH_FIRST_SYSTEM : SQL_FETCH_FIRST_USER;
    SQLRETURN rc;
    for (;;) {
      SQLWCHAR name[SQL_MAX_DSN_LENGTH + 1] = {0};
      SQLWCHAR description[256] = {0};
      SQLSMALLINT nameLength = 0, descriptionLength = 0;
      rc = api.DataSourcesW(env, direction, name, SQL_MAX_DSN_LENGTH + 1, &nameLength,
                            description, 256, &descriptionLength);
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
  diagnostics.clear();
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLRETURN rc = api.AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  if (!Succeeded(rc)) return rc;
  rc = api.SetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (Succeeded(rc)) rc = api.AllocHandle(SQL_HANDLE_DBC, env, &dbc);
  if (!Succeeded(rc)) {
    diagnostics = DiagText(api, SQL_HANDLE_ENV, env);
    api.FreeHandle(SQL_HANDLE_ENV, env);
    return rc;
  }
  const auto timeout = reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeoutSeconds));
  api.SetConnectAttr(dbc, SQL_ATTR_CONNECTION_TIMEOUT, timeout, 0);
  api.SetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, timeout, 0);
  TWideArg wDsn(dsn), wUser(user), wPassword(password);
  rc = api.ConnectW(dbc, wDsn.Data(), wDsn.Small(), wUser.Data(), wUser.Small(), wPassword.Data(),
                    wPassword.Small());
  diagnostics = DiagText(api, SQL_HANDLE_DBC, dbc);
  if (Succeeded(rc) && !statement.empty()) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    rc = api.AllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
    if (Succeeded(rc)) {
      TWideArg wStatement(statement);
      rc = api.ExecDirectW(stmt, wStatement.Data(), wStatement.Int());
      diagnostics = DiagText(api, SQL_HANDLE_STMT, stmt);
      api.CloseCursor(stmt);
      api.FreeHandle(SQL_HANDLE_STMT, stmt);
      if (Succeeded(rc)) {
        const SQLRETURN commit = api.EndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT);
        if (!Succeeded(commit)) {
          rc = commit;
          diagnostics = DiagText(api, SQL_HANDLE_DBC, dbc);
        }
      }
    } else {
      diagnostics = DiagText(api, SQL_HANDLE_DBC, dbc);
    }
  }
  api.Disconnect(dbc);
  api.FreeHandle(SQL_HANDLE_DBC, dbc);
  api.FreeHandle(SQL_HANDLE_ENV, env);
  return rc;
}

}  // namespace orvik
