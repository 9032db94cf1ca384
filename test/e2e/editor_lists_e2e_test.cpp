// The editors' list queries of data stores and web sites through the active agent: the data
// stores of two recorded ESXi hosts served by nginx over HTTPS with Basic authentication (pages
// chosen by the request's object id and property path), and the web site instances, which
// this machine's management data does not have and other machines cannot be asked for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "core/request_text.h"
#include "support/active_agent_test.h"
#include "support/esxi_pages.h"
#include "support/proc.h"

using namespace orvik;
using namespace orvik::test;
using namespace std::chrono_literals;

namespace {

const char* const kPassword = "e2e-Lists!1";
const char* const kAgent = "e2e-editor-lists";

class EditorListsE2E : public ActiveAgentTest {
 protected:
  static void SetUpTestSuite() {
    // The agents keep their locks of the ESXi hosts in a folder of the tests', not in /tmp.
    locks_ = std::make_unique<TempDir>("editor-lists-locks");
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) runtime_ = runtime;
    ::setenv("XDG_RUNTIME_DIR", locks_->Path().c_str(), 1);
    pages_ = std::make_unique<EsxiPages>();
    started_ = pages_->Start({{"main"}, {"alt"}}, &startOutput_);
  }
  static void TearDownTestSuite() {
    pages_.reset();
    if (runtime_) {
      ::setenv("XDG_RUNTIME_DIR", runtime_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    locks_.reset();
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

  static inline std::unique_ptr<TempDir> locks_;
  static inline std::optional<std::string> runtime_;  // XDG_RUNTIME_DIR before the tests
  static inline std::unique_ptr<EsxiPages> pages_;
  static inline bool started_ = false;
  static inline std::string startOutput_;
};

TEST_F(EditorListsE2E, DataStoresOfRecordedHosts) {
  const std::string main = "127.0.0.1:" + std::to_string(pages_->Port("main"));
  const std::string alt = "127.0.0.1:" + std::to_string(pages_->Port("alt"));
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
