// The ODBC driver manager (unixODBC's libodbc.so.2), bound at run time so that the agents start
// on machines without it: the check that the library and its entry points are there, the list of
// data sources, and one statement run on a data source. Texts cross the interface as 8-bit
// ANSI text and go to the driver manager as UTF-16.
#pragma once

#include <string>
#include <vector>

namespace orvik {

// Binds the driver manager once per process; raises EOrvikError with the loader's text when the
// library is missing, or "Error Getting adress for " + the entry point's name, CR and the
// loader's text when one of the expected entry points is.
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

}  // namespace orvik
