// The URL test with a search text through the running passive agent: build/bin/orvik
// "/service" is asked "TEST-URL2" over the wire (mode 5) for a 64 MiB text page served by
// nginx on loopback, in each search mode, interleaved in the same run with
//   curl -s URL | grep -F -c TEXT
// on the same page. Prints the median seconds of each and the ratio agent / tool; the goal is
// at most 2 for every mode. Run it from the build folder (the peer scripts are found from there).
//
//   url_search [--runs N] [--orvik PATH]
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_agent.h"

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
  std::string binary = orvik::bench::PassiveAgentBinary();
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
  // The passive agent in a folder of its own, stopped at the end.
  orvik::bench::TPassiveAgent agent("orvik-urlsearch", kPassword, [](orvik::TAgentSettings& s) {
    s.AccessMethod = 1;
    s.CheckInternetConnection = false;
  });
  if (!agent.Spawn(binary) || !agent.WaitAnswering(10s, 50ms)) {
    return Fail("the agent does not answer");
  }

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
      const std::string reply = agent.Ask(modes[m].request, 120000).value_or("");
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
