#include "support/db_peers.h"

#include <dlfcn.h>
#include <unistd.h>

namespace orvik::test {

std::string OdbcDriverPath(const std::string& file) {
  for (const char* arch : {"x86_64-linux-gnu", "aarch64-linux-gnu"}) {
    const std::string path = std::string("/usr/lib/") + arch + "/odbc/" + file;
    if (::access(path.c_str(), R_OK) == 0) return path;
  }
  return {};
}

void KeepOdbcDriversLoaded() {
  for (const char* driver : {"psqlodbcw.so", "libmaodbc.so", "libsqlite3odbc.so"}) {
    ::dlopen(OdbcDriverPath(driver).c_str(), RTLD_NOW | RTLD_NODELETE);
  }
}

std::string WriteOdbcIni(const TempDir& dir, int pgPort, int myPort) {
  dir.Write("odbcinst.ini", "");
  return dir.Write(
      "odbc.ini",
      "[orvikpg]\nDriver=" + OdbcDriverPath("psqlodbcw.so") +
          "\nServername=127.0.0.1\nPort=" + std::to_string(pgPort) + "\nDatabase=" + kDbName +
          // Texts up to 4000 characters are VARCHAR for the driver, not long text.
          "\nMaxVarcharSize=4000\nTextAsLongVarchar=0\n\n[orvikmy]\nDriver=" +
          OdbcDriverPath("libmaodbc.so") + "\nServer=127.0.0.1\nPort=" + std::to_string(myPort) +
          "\nDatabase=" + kDbName + "\n\n[orviklite]\nDriver=" +
          OdbcDriverPath("libsqlite3odbc.so") + "\nDatabase=" + dir.File("lite.db") + "\n");
}

}  // namespace orvik::test
