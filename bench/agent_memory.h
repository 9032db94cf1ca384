// What the memory and start-up benchmarks of the agents share: where the agent programs are,
// the fields the system keeps for a process, and the resident (Rss) and proportional (Pss, shared
// pages divided among the processes that map them) memory of a process or of a process and all its
// descendants.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvik::bench {

// The folder of the agent programs: ORVIK_BENCH_BIN_DIR when set (to measure other builds of
// the agents), otherwise bin/ beside this benchmark's own folder.
inline std::string AgentBinDir() {
  if (const char* dir = std::getenv("ORVIK_BENCH_BIN_DIR"); dir != nullptr && *dir != 0) {
    return dir;
  }
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string path(self, n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::string folder = path.substr(0, path.rfind('/'));
  return folder.substr(0, folder.rfind('/')) + "/bin";
}

struct TMemoryUse {
  long RssKiB = 0;
  long PssKiB = 0;
  int Processes = 0;

  double RssMiB() const { return static_cast<double>(RssKiB) / 1024.0; }
  double PssMiB() const { return static_cast<double>(PssKiB) / 1024.0; }
};

// Rss and Pss of one process from /proc/<pid>/smaps_rollup; Processes 0 when it is gone.
inline TMemoryUse ProcessMemory(pid_t pid) {
  TMemoryUse use;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Rss:", 0) == 0) {
      use.RssKiB = std::atol(line.c_str() + 4);
      use.Processes = 1;
    } else if (line.rfind("Pss:", 0) == 0) {
      use.PssKiB = std::atol(line.c_str() + 4);
    }
  }
  return use;
}

// The fields of /proc/<pid>/stat after the program's name: state(0) ppid(1) ... utime(11)
// stime(12) ...; none when the process is gone.
inline std::vector<std::string> ProcessStatFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  const auto close = text.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// The parent of a process (0 when unknown).
inline pid_t ParentOf(pid_t pid) {
  const std::vector<std::string> fields = ProcessStatFields(pid);
  return fields.size() > 1 ? static_cast<pid_t>(std::atol(fields[1].c_str())) : 0;
}

// The sum over a process and all its descendants (a forking daemon's workers).
inline TMemoryUse ProcessTreeMemory(pid_t root) {
  std::vector<pid_t> tree{root};
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
      if (pid > 0) all.emplace_back(pid, ParentOf(pid));
    }
    ::closedir(d);
  }
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, parent] : all) {
      if (parent == tree[i]) tree.push_back(pid);
    }
  }
  TMemoryUse sum;
  for (pid_t pid : tree) {
    const TMemoryUse one = ProcessMemory(pid);
    sum.RssKiB += one.RssKiB;
    sum.PssKiB += one.PssKiB;
    sum.Processes += one.Processes;
  }
  return sum;
}

}  // namespace orvik::bench
