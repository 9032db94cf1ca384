// The requests of the README's "Trying a check by hand", sent as written there with the test
// peer's command line to a passive agent, each against a real server on loopback (nginx,
// dnsmasq, snmpd) or this machine, and compared with the reply the README shows. The section's
// "```sh" blocks are run where they stand, and a "<name>" of a request is the value the same
// "<name>" stood for in an earlier reply, as a reader carries it from one request to the next.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/passive_agent_test.h"
#include "support/peer_daemon.h"
#include "support/proc.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// One block of the section: a request and its reply, or shell commands.
struct ReadmeStep {
  std::string request;  // as the README writes it, with the escapes the peer reads
  std::string reply;    // the peer's "reply ..." line as the README shows it
  std::string shell;    // the commands of a "```sh" block (request and reply empty)
};

// The "```request" blocks (a request line and its reply line each) and the "```sh" blocks of
// the README's section, in their order.
std::vector<ReadmeStep> StepsOfTheReadme() {
  const std::string readme = test::FileContents(std::string(ORVIK_SOURCE_DIR) + "/README.md");
  const auto section = readme.find("\n## Trying a check by hand\n");
  const auto end = readme.find("\n## ", section + 1);
  std::vector<ReadmeStep> found;
  if (section == std::string::npos) return found;
  const std::string text = readme.substr(section, end - section);
  const std::string request = "```request\n", shell = "```sh\n";
  for (auto at = text.find("```"); at != std::string::npos; at = text.find("```", at + 3)) {
    ReadmeStep step;
    if (text.compare(at, request.size(), request) == 0) {
      std::istringstream block(text.substr(at + request.size()));
      std::getline(block, step.request);
      std::getline(block, step.reply);
      found.push_back(step);
    } else if (text.compare(at, shell.size(), shell) == 0) {
      const auto from = at + shell.size();
      step.shell = text.substr(from, text.find("```", from) - from);
      found.push_back(step);
    }
    at = text.find("```", at + 3);  // past the block's closing fence
    if (at == std::string::npos) break;
  }
  return found;
}

// The README's reply as a pattern: "<name>" is a value without a line break (the escaped text
// holds no backslash there), kept in values under its name; a final "..." the rest of the
// reply.
bool ReplyMatches(const std::string& shown, const std::string& actual,
                  std::map<std::string, std::string>& values) {
  std::size_t a = 0;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown.compare(i, std::string::npos, "...") == 0) return true;
    if (shown[i] == '<') {
      const auto close = shown.find('>', i);
      if (close != std::string::npos) {
        const std::size_t from = a;
        while (a < actual.size() && actual[a] != '\\') ++a;
        values[shown.substr(i + 1, close - i - 1)] = actual.substr(from, a - from);
        i = close;
        continue;
      }
    }
    if (a >= actual.size() || actual[a] != shown[i]) return false;
    ++a;
  }
  return a == actual.size();
}

// The request with each "<name>" replaced by its value from an earlier reply; false (and the
// name in missing) when a name has none.
bool FillValues(std::string& request, const std::map<std::string, std::string>& values,
                std::string& missing) {
  for (auto open = request.find('<'); open != std::string::npos; open = request.find('<', open)) {
    const auto close = request.find('>', open);
    if (close == std::string::npos) break;
    const auto value = values.find(request.substr(open + 1, close - open - 1));
    if (value == values.end()) {
      missing = request.substr(open, close - open + 1);
      return false;
    }
    request.replace(open, close - open + 1, value->second);
    open += value->second.size();
  }
  return true;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

class ReadmeRequests : public test::PassiveAgentTest {};

TEST_F(ReadmeRequests, EachRequestGetsTheReplyTheReadmeShows) {
  const std::vector<ReadmeStep> steps = StepsOfTheReadme();
  // TCP, URL, DNS, ping, file, the text log's four runs and its three changes of the log,
  // process, service, event action and check, SNMP get, external program.
  ASSERT_EQ(steps.size(), 18u) << "the README's requests were not found";

  test::TempDir web("readme-nginx");
  const int http = test::FreeLoopbackPort(SOCK_STREAM);
  const int https = test::FreeLoopbackPort(SOCK_STREAM);
  // Stopped however the test ends, also after a start that failed half way.
  struct NginxStop {
    std::string dir;
    ~NginxStop() {
      test::RunProgram({std::string(ORVIK_SOURCE_DIR) + "/scripts/peers/nginx", "stop", dir}, 30s);
    }
  } nginxStop{web.Path()};
  std::string out;
  ASSERT_EQ(test::RunProgram({std::string(ORVIK_SOURCE_DIR) + "/scripts/peers/nginx", "start",
                              web.Path(), std::to_string(http), std::to_string(https)},
                             30s, &out),
            0)
      << out;
  test::PeerDaemon dns("dnsmasq");
  ASSERT_TRUE(dns.Started());
  test::PeerDaemon snmp("snmpd");
  ASSERT_TRUE(snmp.Started());

  // The service "cron" as a service file of the agent's own service layer.
  ASSERT_EQ(::mkdir(folder.File("services.d").c_str(), 0755), 0);
  folder.Write("services.d/cron.service", "DisplayName=cron\nCommand=/bin/sleep 1000\n");
  StartAgent({.Settings =
                  [](TAgentSettings& s) {
                    s.Tests.Ping = s.Tests.TCP = s.Tests.TextLog = s.Tests.External = true;
                    s.Actions.LogEvent = true;
                  },
              .Ini = {{"Services", "Backend", "files"}}});

  // The text log the README makes in /tmp is made in the agent's folder.
  const std::string textLog = folder.File("app.log");
  std::map<std::string, std::string> values;
  for (const ReadmeStep& r : steps) {
    if (!r.shell.empty()) {
      SCOPED_TRACE(r.shell);
      // The shell gets the log's path as its first argument, not pasted into the commands.
      std::string commands = r.shell;
      ReplaceAll(commands, "/tmp/app.log", "\"$1\"");
      out.clear();
      EXPECT_EQ(test::RunProgram({"/bin/sh", "-ec", commands, "sh", textLog}, 30s, &out), 0) << out;
      continue;
    }
    SCOPED_TRACE(r.request);
    std::string request = r.request, reply = r.reply, missing;
    ASSERT_TRUE(FillValues(request, values, missing)) << missing << " comes from no reply before";
    ReplaceAll(request, "\\n80\\n", "\\n" + std::to_string(http) + "\\n");
    ReplaceAll(request, "http://127.0.0.1/", "http://127.0.0.1:" + std::to_string(http) + "/");
    ReplaceAll(request, "\\n53\\n", "\\n" + std::to_string(dns.Port()) + "\\n");
    ReplaceAll(request, "\\n161\\n", "\\n" + std::to_string(snmp.Port()) + "\\n");
    ReplaceAll(request, "\\npublic\\n", "\\norvikRO\\n");
    ReplaceAll(request, "/tmp/app.log", textLog);
    ReplaceAll(reply, "/tmp/app.log", textLog);
    std::string output;
    test::ChildOptions options;
    options.Env["ORVIK_PEER_PASSWORD"] = kAgentPassword;
    options.MergeStderr = true;
    test::ChildProcess peer;
    ASSERT_TRUE(peer.Start({std::string(ORVIK_BIN_DIR) + "/orvik_peer", "passive", "--port",
                            std::to_string(port), "--timeout", "60000", request},
                           options))
        << peer.Error();
    const int status = peer.Wait(90s);
    output = peer.Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << output;
    if (!output.empty() && output.back() == '\n') output.pop_back();
    EXPECT_TRUE(ReplyMatches(reply, output, values))
        << "README: " << reply << "\nagent:  " << output;
  }

  // A family that is off answers 600, and the log names the key that switches it on.
  EXPECT_EQ(Ask("TEST-UDP\n127.0.0.1\n53\n1000\nx\n0\n"), "600\noperation is not allowed\n\r");
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        return test::FileContents(folder.File("log.txt"))
                   .find(
                       "\"TEST-UDP\" is switched off (600): UDP=1 in [EnabledTests] of "
                       "orvik.ini turns it on") != std::string::npos;
      },
      10s))
      << test::FileContents(folder.File("log.txt"));
}

}  // namespace
}  // namespace orvik
