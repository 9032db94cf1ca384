#include "support/esxi_pages.h"

#include <sys/socket.h>

#include <filesystem>
#include <fstream>

#include "support/nginx_conf.h"

namespace orvik::test {

namespace {

namespace fs = std::filesystem;

std::string Site(const std::string& dir, const std::string& name, int port, bool busy) {
  const std::string mob =
      busy ? "return 503;"
           : "default_type text/html; try_files \"/${arg_moid}@${arg_doPath}.html\" =404;";
  return "server {\n  listen 127.0.0.1:" + std::to_string(port) + " ssl;\n  ssl_certificate " +
         NginxString(dir + "/cert.pem") + ";\n  ssl_certificate_key " +
         NginxString(dir + "/key.pem") + ";\n  access_log " +
         NginxString(dir + "/logs/esxi-" + name + ".log") + ";\n  root " +
         NginxString(dir + "/esxi/" + name) +
         ";\n  location = /mob/ { auth_basic \"esxi\"; auth_basic_user_file " +
         NginxString(dir + "/htpasswd") + "; " + mob + " }\n}\n";
}

std::string NginxScript() { return std::string(ORVIK_SOURCE_DIR) + "/scripts/peers/nginx"; }

}  // namespace

bool EsxiPages::Start(const std::vector<THost>& hosts, std::string* why) {
  FDir = std::make_unique<TempDir>("nginx-esxi");
  const std::string d = FDir->Path();
  fs::create_directories(d + "/sites");
  fs::copy(std::string(ORVIK_FIXTURES_DIR) + "/esxi", d + "/esxi", fs::copy_options::recursive);
  std::ofstream sites(d + "/sites/esxi.conf");
  for (const THost& host : hosts) {
    const int port = FreeLoopbackPort(SOCK_STREAM);
    FPorts[host.Name] = port;
    sites << Site(d, host.Name, port, host.Busy);
  }
  sites.close();
  const int http = FreeLoopbackPort(SOCK_STREAM);
  const int https = FreeLoopbackPort(SOCK_STREAM);
  if (RunProgram({NginxScript(), "start", d, std::to_string(http), std::to_string(https)},
                 milliseconds(30000), why) != 0) {
    return false;
  }
  for (const auto& [name, port] : FPorts) {
    if (!WaitForTcpPort("127.0.0.1", port, milliseconds(10000))) {
      if (why) *why += "\nnginx does not answer on the port of " + name;
      return false;
    }
  }
  return true;
}

void EsxiPages::Stop() {
  if (!FDir) return;
  RunProgram({NginxScript(), "stop", FDir->Path()}, milliseconds(30000), nullptr);
  FDir.reset();
  FPorts.clear();
}

}  // namespace orvik::test
