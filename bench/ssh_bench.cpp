// Wall time of one SSH run (connect, log in, run "true") with each engine, beside OpenSSH's
// own client on the same key exchange, cipher and MAC. Needs root: the sshd peer script makes
// a throwaway user. Goal: each engine at most 1.5 times the client's time.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <libssh2.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "core/sync_socket.h"
#include "core/upgrade.h"
#include "ssh/ssh_command.h"
#include "ssh/ssh_crypto_lib.h"
#include "ssh/ssh_known_hosts.h"

namespace {

using namespace orvik;

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One sshd started by the peer script for the whole program.
struct Sshd {
  explicit Sshd(const std::string& mode) {
    char tmpl[] = "/tmp/orvik-ssh-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    port = FreePort();
    script = orvik::ShellQuote(std::string(ORVIK_SOURCE_DIR) + "/scripts/peers/sshd");
    ok = std::system(
             (script + " start " + dir + " " + std::to_string(port) + " " + mode).c_str()) == 0;
    user = FirstLine(dir + "/user");
    pass = FirstLine(dir + "/password");
    std::ofstream(dir + "/askpass") << "#!/bin/sh\necho '" << pass << "'\n";
    ::chmod((dir + "/askpass").c_str(), 0755);
  }
  ~Sshd() {
    std::system((script + " stop " + dir).c_str());
    std::system(("rm -rf " + dir).c_str());
  }
  std::string dir, script, user, pass;
  int port = 0;
  bool ok = false;
};

Sshd& Stock() {
  static Sshd s("stock");
  return s;
}
Sshd& Legacy() {
  static Sshd s("legacy");
  return s;
}

// The algorithms libssh2 settles on with a server: key exchange, host key, cipher, MAC.
struct Algorithms {
  std::string kex, hostKey, cipher, mac;
};

Algorithms LibSsh2Choice(Sshd& d) {
  InitLibSsh2();
  TSyncSocket sock(TSyncSocket::kSockStream, true);
  sock.Connect("127.0.0.1", static_cast<std::uint16_t>(d.port), kFamilyIPv4, 5000);
  LIBSSH2_SESSION* s = libssh2_session_init();
  Algorithms a;
  if (libssh2_session_handshake(s, sock.Socket()) == 0) {
    a.kex = libssh2_session_methods(s, LIBSSH2_METHOD_KEX);
    a.hostKey = libssh2_session_methods(s, LIBSSH2_METHOD_HOSTKEY);
    a.cipher = libssh2_session_methods(s, LIBSSH2_METHOD_CRYPT_CS);
    a.mac = libssh2_session_methods(s, LIBSSH2_METHOD_MAC_CS);
  }
  libssh2_session_disconnect(s, "end");
  libssh2_session_free(s);
  return a;
}

void RunEngine(benchmark::State& state, Sshd& d, int engine) {
  if (!d.ok) {
    state.SkipWithError("sshd did not start");
    return;
  }
  std::string err;
  BindSshCrypto(err);
  SetSshKnownHostsFile(d.dir + "/known_hosts");
  for (auto _ : state) {
    int code = 0;
    std::string out;
    if (!RunSshCommand("127.0.0.1", d.user, d.pass, "true", d.port, 10000, engine, code, out,
                       err)) {
      state.SkipWithError(err.c_str());
      return;
    }
  }
}

void RunClient(benchmark::State& state, Sshd& d, const Algorithms& a) {
  if (!d.ok || a.kex.empty()) {
    state.SkipWithError("sshd did not start");
    return;
  }
  const std::string cmd =
      "SSH_ASKPASS='" + d.dir + "/askpass' SSH_ASKPASS_REQUIRE=force ssh -q -p " +
      std::to_string(d.port) + " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null" +
      " -o PreferredAuthentications=password -o PubkeyAuthentication=no" +
      " -o KexAlgorithms=" + a.kex + " -o HostKeyAlgorithms=" + a.hostKey +
      " -o Ciphers=" + a.cipher + " -o MACs=" + a.mac + " " + d.user + "@127.0.0.1 true </dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("ssh client failed");
      return;
    }
  }
}

void BM_LibSsh2Engine(benchmark::State& state) { RunEngine(state, Stock(), 1); }
void BM_OpenSshClientLikeLibSsh2(benchmark::State& state) {
  static const Algorithms a = LibSsh2Choice(Stock());
  RunClient(state, Stock(), a);
}
void BM_OwnEngine(benchmark::State& state) { RunEngine(state, Legacy(), 0); }
void BM_OpenSshClientLikeOwnEngine(benchmark::State& state) {
  RunClient(state, Legacy(),
            Algorithms{"diffie-hellman-group14-sha1", "ssh-dss", "aes256-cbc", "hmac-sha1"});
}

BENCHMARK(BM_LibSsh2Engine)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenSshClientLikeLibSsh2)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OwnEngine)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenSshClientLikeOwnEngine)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
