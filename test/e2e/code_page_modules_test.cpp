// The passive agent on a system without the C library's code-page conversion modules (a
// stripped image): the agent runs in a mount namespace of its own in which an empty folder
// hides the modules' folder. Windows-1252, the code page of the agent's 8-bit text, needs none
// of them.
#include <gtest/gtest.h>
#include <iconv.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "peer/peer_passive_client.h"
#include "support/passive_agent_test.h"
#include "support/proc.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// The folder of the C library's conversion modules: where the module that it loads for
// Windows-1252 lies.
std::string ModulesFolder() {
  iconv_t cd = iconv_open("UTF-16LE", "CP1252");
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::ifstream maps("/proc/self/maps");
  std::string line, folder;
  while (folder.empty() && std::getline(maps, line)) {
    const auto at = line.find("/CP1252.so");
    const auto start = line.find('/');
    if (at != std::string::npos && start < at) folder = line.substr(start, at - start);
  }
  iconv_close(cd);
  return folder;
}

class CodePageModulesTest : public test::PassiveAgentTest {
 protected:
  // The command that runs its arguments with the modules' folder empty.
  std::vector<std::string> WithoutModules() const {
    const char* script = "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"";
    return {"unshare", "-m", "--propagation", "private", "sh", "-c", script, empty.Path(), modules};
  }

  test::TempDir empty{"no-gconv"};
  std::string modules = ModulesFolder();
};

TEST_F(CodePageModulesTest, Windows1252TextNeedsNoConversionModule) {
  ASSERT_FALSE(modules.empty());
  // Inside the namespace the C library cannot convert Windows-1252 at all.
  std::vector<std::string> probe = WithoutModules();
  for (const char* arg : {"iconv", "-f", "CP1252", "-t", "UTF-8", "/dev/null"})
    probe.push_back(arg);
  std::string said;
  EXPECT_NE(test::RunProgram(probe, 30s, &said), 0) << said;

  const std::string password = "Gr\xFC\xDF\x65";  // "Grüße" in Windows-1252
  StartAgent({.Settings = [&](TAgentSettings& s) { s.Password = password; },
              .Launcher = WithoutModules()});
  auto ask = [&](int mode, const std::string& pw, const std::string& text) {
    peer::PassiveRequest request;
    request.mode = mode;
    request.password = pw;
    request.text = text;
    std::string error;
    auto reply = peer::PassiveExchange(port, request, "", &error, 60000);
    return reply ? *reply : "no reply: " + error;
  };

  // A mode-2 request is keyed by the UTF-8 form of the stored Windows-1252 password.
  EXPECT_EQ(ask(2, password, "GetInfo\n").substr(0, 4), "200\n");

  // A name in a request is Windows-1252 text and the file system's UTF-8.
  folder.Write("Gr\u00FC\u00DFe.txt", "12345");
  const std::string path = folder.Path() + "/Gr\xFC\xDF\x65.txt";
  const std::vector<std::string> lines =
      test::ReplyLines(ask(5, password, "TEST-FileExists\n" + path + "\n\n\n\n\n\n0\n10\n"));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2], "200");
  EXPECT_EQ(lines[3], "5");

  // The log is written.
  EXPECT_EQ(ask(5, "wrong", "GetInfo\n"), "no reply: connection closed");
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        return test::FileContents(folder.File("log.txt")).find("(wrong password?)") !=
               std::string::npos;
      },
      30s))
      << agent.Output();
}

// The test peer's passive client, as the README runs it, on such a system: the password and the
// request typed as UTF-8 go out as the agent's Windows-1252 text, in mode 2 as in mode 5, and the
// reply is printed as UTF-8. A letter typed as a base letter and a combining mark ("u" and
// U+0308) goes out as the code page's composed letter.
TEST_F(CodePageModulesTest, TheReadmesClientNeedsNoConversionModule) {
  ASSERT_FALSE(modules.empty());
  StartAgent({.Settings = [](TAgentSettings& s) { s.Password = "Gr\xFC\xDF\x65"; }});
  folder.Write("Gr\u00FC\u00DFe.txt", "12345");
  const struct {
    const char* name;
    const char* mode;
    std::string typed;  // the file's name as the request spells it
  } cases[] = {{"mode 2", "2", "Gr\u00FC\u00DFe.txt"},
               {"mode 5", "5", "Gr\u00FC\u00DFe.txt"},
               {"mode 5, u and U+0308", "5", "Gru\u0308\u00DFe.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request =
        "TEST-FileExists\\n" + folder.Path() + "/" + c.typed + "\\n\\n\\n\\n\\n\\n0\\n10\\n";
    std::vector<std::string> argv = WithoutModules();
    for (const std::string& arg :
         {std::string(ORVIK_BIN_DIR) + "/orvik_peer", std::string("passive"), std::string("--port"),
          std::to_string(port), std::string("--mode"), std::string(c.mode),
          std::string("--timeout"), std::string("60000"), request}) {
      argv.push_back(arg);
    }
    test::ChildOptions options;
    options.Env["ORVIK_PEER_PASSWORD"] = "Gr\u00FC\u00DFe";
    test::ChildProcess peer;
    ASSERT_TRUE(peer.Start(argv, options)) << peer.Error();
    EXPECT_EQ(peer.Wait(90s), 0) << peer.Output();
    const std::string out = peer.Output();
    EXPECT_EQ(out.rfind("reply 201\\n", 0), 0u) << out;
    EXPECT_NE(out.find("\\n200\\n5\\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\\nGr\u00FC\u00DFe.txt\\n"), std::string::npos) << out;  // its name
  }
}

}  // namespace
}  // namespace orvik
