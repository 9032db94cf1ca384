// The URL test with a search text through the running passive agent: build/bin/orvik
// "/service" is asked "TEST-URL2" over the wire (mode 5) for a 64 MiB text page served by
// nginx on loopback, in each search mode, interleaved in the same run with
//   curl -s URL | grep -F -c TEXT
// on the same page. Prints the median seconds of each and the ratio agent / tool; the goal is
// at most 2 for every mode. Run it from the build folder (the peer scripts are found from there).
//
//   url_search [--runs N] [--orvik PATH]
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_peer.h"
#include "core/agent_log.h"
#include "core/settings.h"
#include "passive/passive_settings.h"
#include "peer/peer_passive_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kPassword = "bench-pass";
const std::string kNeedle = "Needle in the haystack";
constexpr size_t kPageBytes = 64u << 20;

// Says why the run stops; the caller returns, so that the server and the agent are stopped.
int Fail(const std::string& why) {
  std::fprintf(stderr, "url_search: %s\n", why.c_str());
  return 1;
}

std::string AgentPath() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "orvik";
  std::string path(self, static_cast<size_t>(n));
  path = path.substr(0, path.rfind('/'));
  return path.substr(0, path.rfind('/')) + "/bin/orvik";
}

// Text lines with Windows-1252 letters, the search text once near the end.
void WritePage(const std::string& file) {
  std::ofstream out(file, std::ios::binary);
  const std::string line =
      "Zeile mit \xC4rger \xFC"
      "ber die Stra\xDF"
      "e, lorem ipsum dolor sit amet, consectetur\r\n";
  std::string block;
  while (block.size() + line.size() <= (1u << 20)) block += line;
  size_t written = 0;
  while (written + block.size() <= kPageBytes - (1u << 20)) {
    out << block;
    written += block.size();
  }
  out << "the end: " << kNeedle << "\r\n";
}

// The passive agent in a folder of its own, stopped at the end.
class Agent {
 public:
  explicit Agent(const std::string& binary) {
    char tmpl[] = "/tmp/orvik-urlsearch-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    folder_ = tmpl;
    port_ = orvik::bench::FreeLoopbackPort(SOCK_STREAM);
    orvik::SetProgramFolder(folder_);
    orvik::SetSettingsLayout(orvik::PassiveSettingsLayout());
    orvik::TAgentSettings s = *orvik::AgentSettings();
    s.Port = port_;
    s.Password = kPassword;
    s.AccessMethod = 1;
    s.CheckInternetConnection = false;
    orvik::PublishAgentSettings(s);
    orvik::SaveAgentSettings();
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) return;
    if (pid_ == 0) {
      ::setenv("ORVIK_PROGRAM_FOLDER", folder_.c_str(), 1);
      if (std::freopen((folder_ + "/output.txt").c_str(), "w", stdout)) ::dup2(1, 2);
      ::execl(binary.c_str(), binary.c_str(), "/service", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (Ask("orvikIdle", 1000) == "200\n\n\r") {
        ready_ = true;
        break;
      }
    }
  }
  bool Ready() const { return ready_; }
  ~Agent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!folder_.empty()) {
      [[maybe_unused]] int rc = std::system(("rm -rf " + folder_).c_str());
    }
  }
  std::string Ask(const std::string& text, int timeoutMs) const {
    orvik::peer::PassiveRequest r;
    r.password = kPassword;
    r.text = text;
    return orvik::peer::PassiveExchange(port_, r, "", nullptr, timeoutMs).value_or("");
  }

 private:
  std::string folder_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// "TEST-URL2" lines: the URL, 60 s, the search text, its mode, case and whole-word flags.
std::string UrlRequest(const std::string& url, const std::string& search, int compareMode,
                       bool matchCase, bool wholeWord) {
  std::string r = "TEST-URL2\n" + url + "\n60000";
  for (int line = 3; line <= 26; ++line) {
    r += "\n";
    if (line == 11 || line == 12 || line == 26) r += "0";
    if (line == 18) r += search;
    if (line == 19) r += std::to_string(compareMode);
    if (line == 20 && matchCase) r += "1";
    if (line == 21 && wholeWord) r += "1";
  }
  return r;
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::string binary = AgentPath();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--orvik") binary = argv[i + 1];
  }
  struct stat st {};
  if (::stat(binary.c_str(), &st) != 0) return Fail("no agent at " + binary + " (use --orvik)");

  orvik::bench::PeerRun nginx("nginx", SOCK_STREAM,
                              std::to_string(orvik::bench::FreeLoopbackPort(SOCK_STREAM)));
  if (!nginx.Started()) return Fail("nginx did not start (run from the build folder)");
  WritePage(nginx.Dir() + "/www/page.txt");
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.Port()) + "/page.txt";
  Agent agent(binary);
  if (!agent.Ready()) return Fail("the agent does not answer");

  struct Mode {
    const char* name;
    std::string request;
  } modes[] = {
      {"contains, case", UrlRequest(url, kNeedle, 0, true, false)},
      {"contains, no case", UrlRequest(url, kNeedle, 0, false, false)},
      {"whole word, no case", UrlRequest(url, kNeedle, 0, false, true)},
      {"must not contain", UrlRequest(url, kNeedle, 1, false, false)},
      {"expression", UrlRequest(url, "'needle' and not 'error'", 2, false, false)},
  };
  const std::string tool =
      "curl -s --noproxy '*' " + url + " | grep -F -c '" + kNeedle + "' > /dev/null";
  std::vector<double> toolTimes;
  std::vector<std::vector<double>> agentTimes(std::size(modes));
  for (int run = 0; run < runs; ++run) {
    for (size_t m = 0; m < std::size(modes); ++m) {
      auto start = Clock::now();
      if (std::system(tool.c_str()) != 0) return Fail("curl | grep failed");
      toolTimes.push_back(Seconds(start));
      start = Clock::now();
      const std::string reply = agent.Ask(modes[m].request, 120000);
      agentTimes[m].push_back(Seconds(start));
      // The target's address record, then "200" and the status.
      if (reply.find("\n200\n") == std::string::npos) {
        return Fail(std::string("no reply in mode ") + modes[m].name + ": " + reply.substr(0, 200));
      }
    }
  }
  const double toolMedian = Median(toolTimes);
  std::printf("64 MiB page, %d runs, medians; tool: curl -s URL | grep -F -c TEXT\n", runs);
  std::printf("%-22s %9.3f s\n", "curl | grep -F -c", toolMedian);
  for (size_t m = 0; m < std::size(modes); ++m) {
    const double t = Median(agentTimes[m]);
    std::printf("%-22s %9.3f s  ratio %5.2f\n", modes[m].name, t, t / toolMedian);
  }
  return 0;
}
