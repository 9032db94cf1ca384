// The editors' list queries of data stores and web sites through the active agent: the data
// stores of two recorded ESXi hosts served by nginx over HTTPS with Basic authentication (pages
// chosen by the request's object id and property path), and the web site instances, which
// this machine's management data does not have and other machines cannot be asked for.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/request_text.h"
#include "support/active_agent_test.h"
#include "support/proc.h"

using namespace orvik;
using namespace orvik::test;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

const char* const kPassword = "e2e-Lists!1";
const char* const kAgent = "e2e-editor-lists";

// One server block per recorded host; its pages come from DIR/esxi/<name>/<moid>@<doPath>.html.
std::string Site(const std::string& dir, const std::string& name, int port) {
  return "server {\n  listen 127.0.0.1:" + std::to_string(port) + " ssl;\n  ssl_certificate " +
         dir + "/cert.pem;\n  ssl_certificate_key " + dir + "/key.pem;\n  access_log " + dir +
         "/logs/esxi-" + name + ".log;\n  root " + dir + "/esxi/" + name +
         ";\n  location = /mob/ { auth_basic \"esxi\"; auth_basic_user_file " + dir +
         "/htpasswd; default_type text/html; try_files \"/${arg_moid}@${arg_doPath}.html\" "
         "=404; }\n}\n";
}

class EditorListsE2E : public ActiveAgentTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>("orvik-e2e-esxi");
    const std::string d = dir_->Path();
    fs::create_directories(d + "/sites");
    fs::copy(std::string(ORVIK_FIXTURES_DIR) + "/esxi", d + "/esxi", fs::copy_options::recursive);
    // The worker processes run as an unprivileged user when the server starts as root.
    for (const auto& entry : fs::recursive_directory_iterator(d + "/esxi")) {
      fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
    }
    fs::permissions(d + "/esxi", fs::perms(0755));
    main_ = FreeLoopbackPort(SOCK_STREAM);
    alt_ = FreeLoopbackPort(SOCK_STREAM);
    std::ofstream(d + "/sites/esxi.conf") << Site(d, "main", main_) << Site(d, "alt", alt_);
    const int http = FreeLoopbackPort(SOCK_STREAM);
    const int https = FreeLoopbackPort(SOCK_STREAM);
    started_ = RunProgram({std::string(ORVIK_SOURCE_DIR) + "/scripts/peers/nginx", "start", d,
                           std::to_string(http), std::to_string(https)},
                          30000ms, &startOutput_) == 0 &&
               WaitForTcpPort("127.0.0.1", alt_, 10000ms);
  }
  static void TearDownTestSuite() {
    RunProgram({std::string(ORVIK_SOURCE_DIR) + "/scripts/peers/nginx", "stop", dir_->Path()},
               30000ms, nullptr);
    dir_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(started_) << startOutput_;
    StartAgent(kAgent, kPassword, "[Proxy]\r\nAccessMethod=1\r\n");
  }

  std::string Ask(int id, const std::string& request) {
    const std::string head = "GUISReply\n" + std::to_string(id) + "\n6\n";
    const std::string message =
        Exchange("guisrequest\n" + std::to_string(id) + "\n6\n" + request, head);
    if (message.size() < head.size() + 2) return message;
    return message.substr(head.size(), message.size() - head.size() - 2);
  }

  static inline std::unique_ptr<TempDir> dir_;
  static inline int main_ = 0, alt_ = 0;
  static inline bool started_ = false;
  static inline std::string startOutput_;
};

TEST_F(EditorListsE2E, DataStoresOfRecordedHosts) {
  const std::string main = "127.0.0.1:" + std::to_string(main_);
  const std::string alt = "127.0.0.1:" + std::to_string(alt_);
  struct {
    std::string request, reply;
  } cases[] = {
      {"GetDataStores\n" + main + "\nmon\nmonPass1\n10000\n0\n",
       "200\ndatastore-11\tlocal1%0D%0Adatastore-12\tLager S\xFC"
       "d%0D%0A"},
      {"GetDataStores\n" + main + "\nmon\nmonPass1\n10000\n1\n",
       "200\ndatastore-11\tlocal1\t100 GB\t40%%0D%0Adatastore-12\tLager S\xFC"
       "d\t0 KB\t???%0D%0A"},
      {"GetDataStores\n" + alt + "\nmon\nmonPass1\n10000\n1\n",
       "200\ndatastore-21\tnfs-share\t4096 KB\t25%%0D%0Adatastore-22\tscratch\t0 KB\t???%0D%0A"},
      {"GetDataStores\n" + main + "\nmon\nwrong\n10000\n0\n", "301\nUnauthorized\r"},
      {"GetDataStores\n127.0.0.1/x\nmon\nmonPass1\n10000\n0\n",
       "301\nInvalid host: a host name, an IPv4 address or an IPv6 address in brackets, with an "
       "optional port, is expected"},
  };
  int id = 20;
  for (const auto& c : cases) {
    EXPECT_EQ(Ask(++id, c.request), c.reply) << c.request;
  }
}

TEST_F(EditorListsE2E, WebSiteInstancesAreNotAvailableHere) {
  EXPECT_EQ(Ask(31, "GetIISInstances\nlocalhost\n\n\n"), "301\nError: Invalid class");
  EXPECT_EQ(Ask(32, "GetIISInstances\nwinhost\nadmin\nsecret\n"),
            "301\nError: Remote WMI is not available on this platform");
}

}  // namespace
