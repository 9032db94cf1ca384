#include "ssh/ssh_command.h"

#include <libssh2.h>

#include <memory>

#include "common/text.h"
#include "core/sync_socket.h"
#include "platform/ssh2_lib.h"
#include "ssh/libssh2_login.h"
#include "ssh/ssh_client.h"
#include "ssh/ssh_crypto_lib.h"

namespace orvik {

using namespace platform::ssh2_lib;

namespace {

struct TChannelFree {
  void operator()(LIBSSH2_CHANNEL* c) const { libssh2_channel_free(c); }
};

// The libssh2 road. Throws EOrvikError with the library's text; ok tells whether the output
// had been taken when it threw.
void RunLibSsh2(const std::string& host, const std::string& user, const std::string& password,
                const std::string& command, int port, int timeoutMs, int& exitCode,
                std::string& output, bool& ok) {
  TLibSsh2Login login(host, port, user, password, LibSshTimeoutSeconds(timeoutMs),
                      kLibSshClientVersion);
  // Each libssh2 call is armed first, so that its waits keep within the deadline.
  std::unique_ptr<LIBSSH2_CHANNEL, TChannelFree> channel(
      libssh2_channel_open_session(login.Session()));
  if (!channel) throw EOrvikError(login.LastError("Cannot open a channel"));
  LIBSSH2_CHANNEL* c = channel.get();
  // Standard error joins standard output in arrival order.
  libssh2_channel_handle_extended_data2(c, LIBSSH2_CHANNEL_EXTENDED_DATA_MERGE);
  login.Arm();
  if (libssh2_channel_exec(c, command.c_str()) != 0)
    throw EOrvikError(login.LastError("Cannot run the command"));
  std::string collected;
  char buf[16384];
  for (;;) {
    login.Arm();
    const ssize_t n = libssh2_channel_read(c, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) throw EOrvikError(login.LastError("Cannot read the command's output"));
    if (collected.size() + static_cast<std::size_t>(n) > static_cast<std::size_t>(kSshMaxOutput))
      throw EOrvikError("Buffer too large");
    collected.append(buf, static_cast<std::size_t>(n));
  }
  // Closing waits for the server's close, after which the exit status or signal is known.
  login.Arm();
  libssh2_channel_close(c);
  login.Arm();
  libssh2_channel_wait_closed(c);
  char* signal = nullptr;
  std::size_t signalLen = 0;
  libssh2_channel_get_exit_signal(c, &signal, &signalLen, nullptr, nullptr, nullptr, nullptr);
  if (signal) {
    exitCode = -1;
    libssh2_free(login.Session(), signal);
  } else {
    exitCode = libssh2_channel_get_exit_status(c);
  }
  // Servers send UTF-8; replies carry the ANSI code page.
  output = Utf8ToCodePage(TrimText(collected), kCpAcp);
  ok = true;
  channel.reset();
}

void RunOwnEngine(const std::string& host, const std::string& user, const std::string& password,
                  const std::string& command, int port, int timeoutMs, int& exitCode,
                  std::string& output, bool& ok) {
  struct TCleanup {
    ~TCleanup() { SshThreadCleanup(); }
  } cleanup;
  TZtSSHSock sock(host, static_cast<std::uint16_t>(port));
  sock.sshuser = user;
  sock.sshpass = password;
  if (timeoutMs > 0) sock.SetConnectionTimeout(static_cast<std::uint32_t>(timeoutMs));
  if (!SshCryptoReady()) {
    std::string err;
    if (!BindSshCrypto(err)) throw EOrvikError("Crypto engine error: " + err);
  }
  if (const std::string missing = SshCryptoMissing(); !missing.empty())
    throw EOrvikError("Crypto engine error: " + missing);
  sock.Login();
  if (sock.IsLoggedIn()) {
    sock.ExecuteSSHCommand(command);
    exitCode = sock.cmdExitCode();
    output = TrimText(sock.cmdOutput());
    ok = true;
    sock.SSHDisconnect();
  }
}

}  // namespace

int LibSshTimeoutSeconds(int timeoutMs) {
  if (timeoutMs > 1000) return timeoutMs / 1000;
  if (timeoutMs > 0) return 1;
  return kLibSshDefaultTimeout;
}

bool RunSshCommand(const std::string& host, const std::string& user, const std::string& password,
                   const std::string& command, int port, int timeoutMs, int engine, int& exitCode,
                   std::string& output, std::string& error) {
  output.clear();
  error.clear();
  bool ok = false;
  int code = 0;
  std::string out;
  try {
    if (engine == 0) {
      RunOwnEngine(host, user, password, command, port, timeoutMs, code, out, ok);
    } else {
      RunLibSsh2(host, user, password, command, port, timeoutMs, code, out, ok);
    }
  } catch (const std::exception& e) {
    if (!ok) error = e.what();
  }
  if (ok) {
    exitCode = code;
    output = out;
    error.clear();
  }
  return ok;
}

}  // namespace orvik
