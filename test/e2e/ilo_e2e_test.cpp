// iLO health through the active agent: "TEST-ILO" mode 0 against a scripted HTTPS controller
// with a self-signed certificate, which records the RIBCL request it was sent.
#include <gtest/gtest.h>

#include <string>

#include "support/active_agent_test.h"
#include "support/https_script.h"
#include "support/test_certs.h"

namespace orvik {
namespace {

const char kHealthReply[] =
    "<?xml version=\"1.0\"?>\r\n<RIBCL VERSION=\"2.23\">\r\n<RESPONSE STATUS=\"0x0000\" "
    "MESSAGE='No error' />\r\n<GET_EMBEDDED_HEALTH_DATA>\r\n<HEALTH_AT_A_GLANCE>\r\n"
    "<BIOS_HARDWARE STATUS= \"OK\"/>\r\n<FANS STATUS= \"Degraded\"/>\r\n"
    "<NETWORK STATUS= \"Link Down\"/>\r\n</HEALTH_AT_A_GLANCE>\r\n</GET_EMBEDDED_HEALTH_DATA>\r\n"
    "</RIBCL>\r\n";

class IloE2E : public test::ActiveAgentTest {};

TEST_F(IloE2E, HealthThroughTheActiveAgent) {
  test::HttpsScript controller([](const std::string& body) {
    test::HttpsScript::Answer a;
    a.body =
        body.find("<LOGIN USER_LOGIN=\"ops\" PASSWORD=\"s&amp;&lt;cret\">") != std::string::npos
            ? kHealthReply
            : "<RIBCL VERSION=\"2.23\"><RESPONSE STATUS=\"0x005F\" MESSAGE='Login failed.' "
              "/></RIBCL>";
    return a;
  });
  ASSERT_TRUE(controller.Ok()) << controller.Error();
  StartAgent("ilo-agent", "ilo-Pass1", "[Proxy]\r\nAccessMethod=1\r\n");
  const std::string target = "127.0.0.1:" + std::to_string(controller.Port());

  std::string reply = RunTest(1, "TEST-ILO", "0\n" + target + "\nops\ns&<cret\n20000\n0\n");
  const std::string expected =
      "200\nFANS: Degraded\nBIOS HARDWARE: OK%0D%0AFANS: Degraded%0D%0ANETWORK: Link Down\n";
  ASSERT_EQ(reply.substr(0, expected.size()), expected) << reply << agent.ReadLog();
  // Then the elapsed milliseconds of the check.
  std::string elapsed = reply.substr(expected.size());
  while (!elapsed.empty() && (elapsed.back() == '\n' || elapsed.back() == '\r')) elapsed.pop_back();
  EXPECT_FALSE(elapsed.empty());
  EXPECT_EQ(elapsed.find_first_not_of("0123456789"), std::string::npos) << elapsed;

  EXPECT_EQ(RunTest(2, "TEST-ILO", "0\n" + target + "\nops\nwrong\n20000\n1\n"),
            "301\nLogin failed.");
  ASSERT_EQ(controller.Bodies().size(), 2u);
  EXPECT_EQ(controller.Bodies()[0],
            "<RIBCL VERSION=\"2.21\"><LOGIN USER_LOGIN=\"ops\" PASSWORD=\"s&amp;&lt;cret\">"
            "<SERVER_INFO MODE=\"read\"> <GET_EMBEDDED_HEALTH> <GET_ALL_HEALTH_STATUS/> "
            "</GET_EMBEDDED_HEALTH></SERVER_INFO>  </LOGIN></RIBCL>");
}

TEST_F(IloE2E, AnOlderControllerWithA1024BitKeyIsReached) {
  // Older controllers ship a self-signed certificate with a 1024-bit RSA key, too weak for the
  // security level: the check accepts any authority, so it reaches them (and pins the key).
  test::TempDir dir("ilo-weak");
  test::TestCert weak;
  std::string e;
  ASSERT_TRUE(test::MakeTestCert(dir, "weak", "127.0.0.1", "IP:127.0.0.1", -1, 30, nullptr, false,
                                 weak, &e, 1024))
      << e;
  test::HttpsScript controller(
      [](const std::string&) { return test::HttpsScript::Answer{kHealthReply}; }, weak.Cert,
      weak.Key);
  ASSERT_TRUE(controller.Ok()) << controller.Error();
  StartAgent("ilo-agent", "ilo-Pass1", "[Proxy]\r\nAccessMethod=1\r\n");
  const std::string target = "127.0.0.1:" + std::to_string(controller.Port());
  const std::string reply = RunTest(1, "TEST-ILO", "0\n" + target + "\nops\npw\n20000\n0\n");
  EXPECT_EQ(reply.rfind("200\nFANS: Degraded\n", 0), 0u) << reply << agent.ReadLog();
  ASSERT_EQ(controller.Bodies().size(), 1u);
}

}  // namespace
}  // namespace orvik
