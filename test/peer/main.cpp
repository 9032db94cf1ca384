// orvik_peer: a stand-in Vireon server or Orvik Manager for the active agent, on loopback.
//
//   orvik_peer server|manager --password PW|--password-file F [--port P] [--agent NAME]
//              [--refuse close|reply] [--refuse-text TEXT] [--first TEXT] [--exec CMDS]
//
// It prints "listening PORT", then one line per event: "login ok agent=NAME", "login refused:
// WHY", "recv TEXT" (escaped: \n \r \t \xHH), "result id=N reply=TEXT" for test results and
// "closed". Commands come from stdin, one per line (or from --exec, separated by ';'):
//   send TEXT               send a request (escapes as above)
//   test ID NAME [PARAMS]   send "TESTWrap1" for test NAME with request id ID
//   getinfo                 send "GetInfo"
//   wait-login [SECONDS]    wait for the next accepted login
//   wait TEXT [SECONDS]     wait for a received message containing TEXT (exit 1 on time-out)
//   drop                    close the connection
//   accept | refuse-close | refuse-reply   how to answer the next logins
//   sleep MS                pause
//   hold                    keep serving until the process is stopped (SIGINT, SIGTERM)
//   quit                    end
//
//   orvik_peer passive --port P [--host H] [--bind A] [--mode M] [--cipher C] [--timeout MS]
//              [--password PW] [--hold] REQUEST
// plays the monitoring server against a passive agent: sends one request, typed as UTF-8, as
// the agent's Windows-1252 text and prints "reply " and the reply as UTF-8 with its line breaks
// escaped (see peer_passive_client.h); the password may also come from ORVIK_PEER_PASSWORD. A
// mode and cipher the agent refuses end it with 2 and the reason.
//
//   orvik_peer encipher-password PW|- [KEYTEXT]
// prints PW (or the first line of standard input for "-") in the form orvik.ini stores it
// ("Data2"), under the agent's default key text or KEYTEXT, and ends.
// --password-file F reads the password from the first line of F, which keeps it off the
// command line. A password is UTF-8 text in every role; the peer uses its Windows-1252 form, as
// the agents store it, and ends with 2 and a reason when it has none.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peer/peer_crypto.h"
#include "peer/peer_passive_client.h"
#include "peer/peer_password.h"
#include "peer/peer_server.h"

using namespace orvik::peer;

namespace {

std::mutex outLock;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> g(outLock);
  std::cout << line << std::endl;
}

int Usage() {
  std::cerr << "usage: orvik_peer server|manager --password PW|--password-file F [--port P]\n"
               "       [--agent NAME]\n"
               "       [--refuse close|reply] [--refuse-text TEXT] [--first TEXT] [--exec CMDS]\n"
               "       orvik_peer passive --port P [--host H] [--bind A] [--mode M] [--cipher C]\n"
               "       [--timeout MS] [--password PW] [--hold] REQUEST\n"
               "       (the password can also come from ORVIK_PEER_PASSWORD)\n"
               "       orvik_peer encipher-password PW [KEYTEXT]\n";
  return 2;
}

// The agent's default key text of the stored password ("Data2").
constexpr const char* kStoredPasswordKeyText = "v7k2m9q4x8r1t6w3z5n0p";

// The outer layer of a stored password: each byte XORed with a fixed 11-byte table (byte i with
// entry i mod 11, counted from 1), written as hex pairs from the last byte to the first.
std::string ScrambleStored(const std::string& bytes) {
  static const unsigned char kTable[11] = {0x5A, 0xC3, 0x17, 0x8E, 0x3B, 0xF1,
                                           0x64, 0x29, 0xB6, 0x0D, 0x9F};
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = bytes.size(); i >= 1; --i) {
    unsigned char b = static_cast<unsigned char>(bytes[i - 1]) ^ kTable[i % 11];
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

int EncipherPassword(int argc, char** argv) {
  if (argc < 3 || argc > 4) return Usage();
  std::string keyText = argc == 4 ? argv[3] : kStoredPasswordKeyText;
  std::string password = argv[2];
  if (password == "-" && !std::getline(std::cin, password)) password.clear();
  if (!ConvertPasswordToStoredText(password)) return 2;
  std::cout << (password.empty() ? std::string()
                                 : ScrambleStored(TwofishSeal(password, keyText, 0)))
            << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  if (std::string(argv[1]) == "encipher-password") return EncipherPassword(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "passive")
    return orvik::peer::PassiveClientMain(argc, argv);
  PeerServerOptions opt;
  std::string role = argv[1];
  if (role != "server" && role != "manager") return Usage();
  opt.manager = role == "manager";
  std::string exec;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--password") {
      opt.password = v;
    } else if (a == "--password-file") {
      std::ifstream in(v);
      if (!in || !std::getline(in, opt.password)) {
        std::cerr << "cannot read " << v << "\n";
        return 2;
      }
    } else if (a == "--port") {
      opt.port = static_cast<std::uint16_t>(std::stoi(v));
    } else if (a == "--agent") {
      opt.agentName = v;
    } else if (a == "--refuse") {
      opt.answer = v == "close" ? LoginAnswer::kCloseOnly : LoginAnswer::kErrorReply;
    } else if (a == "--refuse-text") {
      opt.refuseReply = Unescape(v);
    } else if (a == "--first") {
      opt.firstReply = Unescape(v);
    } else if (a == "--exec") {
      exec = v;
    } else {
      return Usage();
    }
  }
  if (!ConvertPasswordToStoredText(opt.password)) return 2;

  PeerServer peer(opt);
  peer.OnMessage([](const PeerMessage& m) {
    if (auto r = DecodeTestResult(m.text)) {
      Print("result id=" + std::to_string(r->id) + " reply=" + Escape(r->reply));
    } else {
      Print("recv " + Escape(m.text));
    }
  });
  Print("listening " + std::to_string(peer.Port()));

  // Report logins and closed connections as they happen.
  bool done = false;
  std::mutex doneLock;
  std::thread watcher([&] {
    std::size_t logins = 0, closed = 0;
    for (;;) {
      {
        std::lock_guard<std::mutex> g(doneLock);
        if (done) return;
      }
      auto all = peer.Logins();
      for (; logins < all.size(); ++logins) {
        const auto& l = all[logins];
        Print(l.ok ? "login ok agent=" + l.agentName : "login refused: " + l.error);
      }
      for (; closed < peer.ClosedConnections(); ++closed) Print("closed");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  int rc = 0;
  auto run = [&](const std::string& line) -> bool {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    if (cmd.empty()) return true;
    if (cmd == "quit") return false;
    if (cmd == "send") {
      if (!peer.Send(Unescape(rest))) Print("error not connected");
    } else if (cmd == "getinfo") {
      if (!peer.Send("GetInfo\n")) Print("error not connected");
    } else if (cmd == "test") {
      std::istringstream args(rest);
      std::int32_t id = 0;
      std::string name, params;
      args >> id >> name;
      std::getline(args, params);
      if (!params.empty() && params[0] == ' ') params.erase(0, 1);
      if (!peer.Send(TestRequest(id, 0x0100007F, name, Unescape(params))))
        Print("error not connected");
    } else if (cmd == "wait-login") {
      double secs = rest.empty() ? 30 : std::stod(rest);
      std::size_t want = peer.AcceptedLogins() + 1;
      if (!peer.WaitAcceptedLogins(want, std::chrono::milliseconds(int(secs * 1000)))) {
        Print("timeout");
        rc = 1;
        return false;
      }
    } else if (cmd == "wait") {
      std::string text = rest;
      double secs = 30;
      auto sp = rest.rfind(' ');
      if (sp != std::string::npos) {
        try {
          std::size_t used = 0;
          secs = std::stod(rest.substr(sp + 1), &used);
          if (used == rest.size() - sp - 1) text = rest.substr(0, sp);
        } catch (...) {
          secs = 30;
        }
      }
      text = Unescape(text);
      if (!peer.WaitMessage([&](const std::string& m) { return m.find(text) != std::string::npos; },
                            std::chrono::milliseconds(int(secs * 1000)))) {
        Print("timeout");
        rc = 1;
        return false;
      }
    } else if (cmd == "drop") {
      peer.Drop();
    } else if (cmd == "accept") {
      peer.SetAnswer(LoginAnswer::kAccept);
    } else if (cmd == "refuse-close") {
      peer.SetAnswer(LoginAnswer::kCloseOnly);
    } else if (cmd == "refuse-reply") {
      peer.SetAnswer(LoginAnswer::kErrorReply);
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
    } else if (cmd == "hold") {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    } else {
      Print("error unknown command " + cmd);
    }
    return true;
  };

  if (!exec.empty()) {
    std::string cmd;
    std::istringstream cmds(exec);
    while (std::getline(cmds, cmd, ';') && run(cmd)) {
    }
  } else {
    std::string line;
    while (std::getline(std::cin, line) && run(line)) {
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> g(doneLock);
    done = true;
  }
  watcher.join();
  return rc;
}
