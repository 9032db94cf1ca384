// The directory of the network (Active Directory or any LDAP server with its attributes): the
// computers with their DNS names and operating systems, and the site subnets, read over LDAP and
// kept in tables that network discovery consults for every host it finds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/server_vocabulary.h"

namespace orvik {

// Where the directory is and how to bind to it.
struct TDirectoryServer {
  std::string Url;     // "ldap://host:port"
  std::string BindDn;  // empty: anonymous bind
  std::string Password;
  std::int32_t TimeoutSeconds = 10;  // each connect and each search round
};

// Settings of the "Discovery" section of the settings file: "ADServer" (host or host:port, or
// an ldap:// or ldaps:// URL), "ADBindDN" and "ADPassword" (stored enciphered like the agent's
// other passwords). Without "ADServer" the server is the _ldap._tcp SRV record of this machine's
// DNS domain, bound anonymously. False with an error text when there is no server to use.
bool DirectoryServerFromSettings(TDirectoryServer& server, std::string& error);

// The computers that have a DNS name and an operating system, as "name TAB system" with the
// name in lower case; false with the failure's text ("RootDSE: ", "DNC: ", "SPref: " or
// "Search: " and the code and its text).
bool ADListComputers(const TDirectoryServer& server, std::vector<std::string>& list,
                     std::string& error);
// The names of the site subnets in lower case.
bool ADListSubnets(const TDirectoryServer& server, std::vector<std::string>& list,
                   std::string& error);

// The two tables with their refresh times. Every member is safe to call from any thread.
class TDirectoryTables {
 public:
  using TLister = std::function<bool(std::vector<std::string>& list, std::string& error)>;
  using TClock = std::function<TDateTime()>;
  using TLog = std::function<void(const std::string& text)>;

  // The default listers read the server the settings name at the time of each refresh.
  TDirectoryTables();
  TDirectoryTables(TLister computers, TLister subnets, TClock clock);

  // Where the error texts go (the scheduler's last-error text and the failure log).
  void SetLog(TLog log);

  // Before each scan: the subnets and the computers when older than 10 minutes. A directory
  // that never answered is given up until 10 minutes later, not for the rest of the run.
  void Update();
  // The operating system of a computer known by its short or full DNS name, in any case.
  bool GetHostInfo(const std::string& hostName, std::string& os);
  // The subnet names, one a line with CR LF, refreshed when older than 5 minutes; false with the
  // error text.
  bool GetSubnetsTable(std::string& text);

 private:
  struct TComputer {
    std::string Full;
    std::string System;
  };
  void UpdateSubnets(double maxAge);
  void Report(const std::string& text);

  std::mutex FLock;     // the tables and times
  std::mutex FRefresh;  // one refresh at a time; held while the directory is read
  TLister FListComputers;
  TLister FListSubnets;
  TClock FClock;
  TLog FLog;
  std::vector<TComputer> FComputers;
  std::map<std::string, std::size_t> FByName;  // short and full names to FComputers
  TDateTime FLastTime = 0;                     // last refresh of the computers, 0 never
  TDateTime FGivenUpUntil = 0;                 // no refresh before this time
  std::vector<std::string> FSubnets;
  std::string FSubnetsErr;
  TDateTime FSubnetsTime = 0;
};

}  // namespace orvik
