// The ODBC driver manager (unixODBC's libodbc.so.2), bound at run time so that the agents start
// on machines without it: the check that the library and its entry points are there, the list of
// data sources, one statement run on a data source, and one or two cells read from a query's
// result. Texts cross the interface as 8-bit ANSI text and go to the driver manager as UTF-16.
//
// With ODBC_UseSharedEnvHandle on ([Misc] of the settings) every connection is made on one
// environment that lives until the process ends; otherwise each call makes and frees its own.
// With ODBC_ConnectionPooling on, each call first asks the driver manager for one pool per
// driver. The users "WindowsAuth" and "ADAuth" ask the driver for an integrated login (the
// SQL Server drivers' connection attributes 1203 and 1255) and send no user or password.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace orvik {

// Binds the driver manager once per process; raises EOrvikError with the loader's text when the
// library is missing, or "Error Getting adress for " + the entry point's name, CR and the
// loader's text when one of the expected entry points is. A failed load is tried again on the
// next call.
void LoadOdbcLibrary();

// The names of the system (system = true) or user data sources. False when the driver manager
// cannot be bound or cannot list them; names is then untouched.
bool ListOdbcSources(std::vector<std::string>& names, bool system);

// Connects to a data source (time-out in seconds for the login and the connection), runs the
// statement when it is not empty and commits, then disconnects. Returns the ODBC return code of
// the step that failed, or of the last step (0 success, 1 success with information); the
// diagnostics are the message texts of that step's handle, joined with CR LF.
int OdbcExecute(const std::string& dsn, const std::string& user, const std::string& password,
                const std::string& statement, int timeoutSeconds, std::string& diagnostics);

// A date or time read from a cell (kept apart from plain doubles for its text form).
struct TOdbcDateTime {
  double Value = 0;  // days since 1899-12-30, the time of day as the fraction
};
// A cell's value: text, 16-bit or 32-bit integer, double, date-time or Boolean.
using TOdbcValue = std::variant<std::string, int16_t, int32_t, double, TOdbcDateTime, bool>;
// The reply text of a value: texts as they are, integers in decimal, doubles in the general
// form with up to 15 significant digits, dates as month/day/year followed by the time of day
// when it is not midnight, Booleans "True" and "False".
std::string OdbcValueText(const TOdbcValue& value);

// One cell of a query's result: column and row counted from 1. sqlType is the column's ODBC
// type (8 for BIGINT, read as a double; 0 when the cell cannot be reached or its type is not
// read, with the value "Inaccessible value" or "Unknown data type (<code>)").
int OdbcFetchValue(const std::string& dsn, const std::string& user, const std::string& password,
                   const std::string& query, int timeoutSeconds, int column, int row,
                   TOdbcValue& value, std::string& diagnostics, int16_t& sqlType);

// Two cells read in row order through one cursor. Failures in reading a cell show only in its
// value; the result is that of connecting, running the query and describing column 1.
int OdbcFetchTwoValues(const std::string& dsn, const std::string& user, const std::string& password,
                       const std::string& query, int timeoutSeconds, int column1, int row1,
                       TOdbcValue& value1, int16_t& sqlType1, int column2, int row2,
                       TOdbcValue& value2, int16_t& sqlType2, std::string& diagnostics);

// The shared environment (null when none was made yet) and the count of its users; tests.
void* OdbcSharedEnvironment(uint32_t& users);

// The driver manager's file name the next load tries (tests; empty restores the default).
void SetOdbcLibraryName(const std::string& name);
// The configuration reader's file name (libodbcinst.so.2), which every load tries until one
// opens and is then held until the process ends; setting it makes the next load try the new
// name even when another is held (tests; empty restores the default).
void SetOdbcInstallerName(const std::string& name);

}  // namespace orvik
