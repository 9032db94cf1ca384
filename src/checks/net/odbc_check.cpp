#include "checks/net/odbc_check.h"

#include <chrono>
#include <cmath>
#include <exception>

#include "checks/net/odbc_client.h"
#include "checks/net/sql_login.h"
#include "common/text.h"
#include "core/request_text.h"

namespace orvik {

namespace {

// A value travels cut to its first 1024 characters, on one line.
std::string CellText(const TOdbcValue& value) {
  return EscapeCRLF(OdbcValueText(value).substr(0, 1024));
}

}  // namespace

void HandleODBC(std::string& reply, const std::string& params, TTestHostRec&) {
  if (!HandlerFlagOn(false, "ODBC")) {
    reply = "600\noperation is not allowed";
    return;
  }
  const std::string dsn = GetLineN(params, 1, true);
  const std::string user = GetLineN(params, 2, true);
  const std::string password = GetLineN(params, 3, true);
  const std::string query = UnescapeCRLF(GetLineN(params, 5, true));
  int32_t timeout = 0, row1 = 0, column1 = 0, row2 = 0, column2 = 0;
  if (!StrToIntStrict(GetLineN(params, 4, true), timeout) ||
      !StrToIntStrict(GetLineN(params, 6, true), row1) ||
      !StrToIntStrict(GetLineN(params, 7, true), column1) ||
      !StrToIntStrict(GetLineN(params, 8, true), row2) ||
      !StrToIntStrict(GetLineN(params, 9, true), column2)) {
    reply = "501\nWrong parameter";
    return;
  }
  // ODBC takes 0 as "wait for ever": a server that stalls must still end the test.
  if (timeout <= 0) timeout = kSqlConnectTimeoutSeconds;
  try {
    LoadOdbcLibrary();
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
      const std::chrono::duration<double, std::milli> taken =
          std::chrono::steady_clock::now() - start;
      return std::to_string(std::llround(taken.count()));
    };
    std::string diagnostics;
    if (!query.empty() && row1 != -1 && column1 != -1) {
      TOdbcValue value1, value2 = std::string();
      int16_t type1 = 0, type2 = 0;
      int code;
      if (row2 == -1 || column2 == -1) {
        code = OdbcFetchValue(dsn, user, password, query, timeout, column1, row1, value1,
                              diagnostics, type1);
      } else {
        code = OdbcFetchTwoValues(dsn, user, password, query, timeout, column1, row1, value1, type1,
                                  column2, row2, value2, type2, diagnostics);
      }
      if (code != 0 && code != 1) {
        reply = "301\n" + diagnostics;
        return;
      }
      reply = "200\n" + elapsed() + "\n" + CellText(value1) + "\n" + std::to_string(type1) + "\n" +
              CellText(value2) + "\n" + std::to_string(type2);
      return;
    }
    const int code = OdbcExecute(dsn, user, password, query, timeout, diagnostics);
    reply = code == 0 || code == 1 ? "200\n" + elapsed() + "\n\n" : "301\n" + diagnostics;
  } catch (const std::exception& e) {
    reply = "301\n" + std::string(e.what());
  }
}

}  // namespace orvik
