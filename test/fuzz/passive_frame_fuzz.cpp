// Bytes from a caller of the passive agent, through a connection thread: length checks, the
// request decoders of every mode, the command split and the dispatch. The caller's side of a
// socket pair receives the input and is then shut for writing, so every run ends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/agent_log.h"
#include "core/settings.h"
#include "core/status_record.h"
#include "passive/agent_thread.h"
#include "passive/passive_settings.h"
#include "support/program_folder.h"

namespace {

bool Setup() {
  // Removed when the fuzzer ends by exit, as after -max_total_time or -runs; an end by a finding
  // leaves it.
  static const orvik::test::TempProgramFolder folder("passive-fuzz-");
  if (folder.Path().empty()) return false;
  orvik::SetProgramFolder(folder.Path());
  orvik::SetSettingsLayout(orvik::PassiveSettingsLayout());
  orvik::InitAgentStatus(false);
  orvik::TAgentSettings s = *orvik::AgentSettings();
  s.Password = "fuzz-pass";
  s.LogFails = false;
  s.Timeout = 0;
  orvik::PublishAgentSettings(s);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = Setup();
  if (!ready || size > 60000) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int buf = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  auto thread = std::make_shared<orvik::TAgentThread>(std::make_shared<orvik::TPassiveHost>());
  thread->RunConnection(std::make_shared<orvik::TClientSocket>(fds[0], "127.0.0.1"));
  ::close(fds[1]);
  return 0;
}
