// "GetProcListSNMP" against a live snmpd on loopback, through a relay that reads the bulk size
// of every GetBulk request on its way.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "checks/host/performance.h"
#include "core/settings.h"
#include "support/peer_daemon.h"
#include "support/udp_script.h"
#include "unit/checks/devices/device_test_util.h"

namespace orvik {
namespace {

// The max-repetitions field of a GetBulk request (SNMPv2c), or -1.
int MaxRepetitions(const std::string& bytes) {
  size_t at = 0;
  auto length = [&](size_t& len) {
    if (at >= bytes.size()) return false;
    uint8_t first = static_cast<uint8_t>(bytes[at++]);
    if (first < 0x80) {
      len = first;
      return true;
    }
    len = 0;
    for (int n = first & 0x7F; n > 0; --n) {
      if (at >= bytes.size()) return false;
      len = len << 8 | static_cast<uint8_t>(bytes[at++]);
    }
    return true;
  };
  // Enters a constructed item of the tag, or skips a primitive one, returning its value.
  auto item = [&](uint8_t tag, bool enter, long* value) {
    if (at >= bytes.size() || static_cast<uint8_t>(bytes[at++]) != tag) return false;
    size_t len = 0;
    if (!length(len) || len > bytes.size() - at) return false;
    if (enter) return true;
    if (value) {
      *value = 0;
      for (size_t i = 0; i < len; ++i) *value = *value << 8 | static_cast<uint8_t>(bytes[at + i]);
    }
    at += len;
    return true;
  };
  long repetitions = -1;
  if (item(0x30, true, nullptr) && item(0x02, false, nullptr) && item(0x04, false, nullptr) &&
      item(0xA5, true, nullptr) && item(0x02, false, nullptr) && item(0x02, false, nullptr) &&
      item(0x02, false, &repetitions)) {
    return static_cast<int>(repetitions);
  }
  return -1;
}

class ProcListSnmp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { snmpd_ = std::make_unique<test::PeerDaemon>("snmpd"); }
  static void TearDownTestSuite() { snmpd_.reset(); }
  void SetUp() override { ASSERT_TRUE(snmpd_->Started()) << "snmpd did not start"; }
  void TearDown() override { PublishAgentSettings(TAgentSettings()); }

  // Passes each request to snmpd and its answer back, noting the bulk sizes asked for.
  std::vector<test::ScriptedDatagram> Relay(const std::string& request) {
    {
      std::lock_guard<std::mutex> lock(seenLock_);
      seen_.insert(MaxRepetitions(request));
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(snmpd_->Port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    std::vector<test::ScriptedDatagram> answer;
    if (poll(&p, 1, 5000) == 1) {
      char buffer[65536];
      ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got > 0) answer.push_back({std::string(buffer, static_cast<size_t>(got))});
    }
    close(fd);
    return answer;
  }

  std::string Params(uint16_t port, const std::string& bulk) {
    TSnmpToolRec rec;
    rec.Host = "127.0.0.1";
    rec.Port = port;
    rec.Timeout = 3000;
    rec.Retries = 2;
    rec.SnmpVer = 1;
    rec.Community = "orvikRO";
    return test::SnmpBlock(rec) + bulk + "\n";
  }

  static std::unique_ptr<test::PeerDaemon> snmpd_;
  std::mutex seenLock_;
  std::set<int> seen_;
};

std::unique_ptr<test::PeerDaemon> ProcListSnmp::snmpd_;

TEST_F(ProcListSnmp, ListsTheHostsProcessesWithTheBulkSizeOfTheRequest) {
  test::UdpScript relay([this](const std::string& request) { return Relay(request); });
  struct Case {
    const char* line;
    int bulk;
  } cases[] = {{"1", 2}, {"1000", 512}, {"x", 20}, {"64", 64}};
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(seenLock_);
      seen_.clear();
    }
    std::string reply;
    HandleGetProcListSNMP(reply, Params(relay.Port(), c.line));
    ASSERT_EQ(reply.rfind("200\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("snmpd%0D%0A"), std::string::npos) << reply;
    std::lock_guard<std::mutex> lock(seenLock_);
    EXPECT_EQ(seen_, std::set<int>{c.bulk}) << c.line;
  }
}

TEST_F(ProcListSnmp, FailuresAndBadParameters) {
  std::string reply;
  // Nothing answers on a port of our own that drops every request.
  test::UdpScript silent([](const std::string&) { return std::vector<test::ScriptedDatagram>{}; });
  std::string params = Params(silent.Port(), "20");
  params.replace(params.find("\n3000\n"), 6, "\n200\n");
  HandleGetProcListSNMP(reply, params);
  EXPECT_EQ(reply.rfind("301\nCannot retrieve information\r\n", 0), 0u) << reply;
  EXPECT_GT(reply.size(), std::string("301\nCannot retrieve information\r\n").size());

  HandleGetProcListSNMP(reply, "127.0.0.1\nport\n");
  EXPECT_EQ(reply, "501\nWrong parameter");

  TAgentSettings off;
  off.Tests.Process = false;
  PublishAgentSettings(off);
  HandleGetProcListSNMP(reply, Params(snmpd_->Port(), "20"));
  EXPECT_EQ(reply, "600\noperation is not allowed");
}

}  // namespace
}  // namespace orvik
