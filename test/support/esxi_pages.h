// nginx serving the recorded managed-object pages of ESXi hosts (test/fixtures/esxi/<host>/)
// over HTTPS with Basic authentication, one server block and port per host; a page is chosen
// by the request's object id and property path.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/proc.h"

namespace orvik::test {

class EsxiPages {
 public:
  struct THost {
    std::string Name;   // the folder of test/fixtures/esxi
    bool Busy = false;  // every page answers 503
  };

  ~EsxiPages() { Stop(); }

  // Starts nginx for the hosts; false, with nginx's output in *why, when it cannot.
  bool Start(const std::vector<THost>& hosts, std::string* why);
  void Stop();

  int Port(const std::string& host) const { return FPorts.at(host); }
  // The server's folder: its logs (logs/esxi-<host>.log), certificate and pin files.
  std::string Dir() const { return FDir ? FDir->Path() : std::string(); }

 private:
  std::unique_ptr<TempDir> FDir;
  std::map<std::string, int> FPorts;
};

}  // namespace orvik::test
