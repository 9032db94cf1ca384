// A stand-in Vireon server or Orvik Manager on loopback for the active agent's links. It accepts
// one connection at a time, checks the agent's login message against the configured password,
// answers with its first reply (or refuses), then deciphers every frame the agent sends and can
// send any request back. Built on the peer's own crypto, never on the agent's code.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvik::peer {

enum class LoginAnswer {
  kAccept,      // send the first reply
  kCloseOnly,   // close the connection without a word
  kErrorReply,  // send refuseReply enciphered under the session key, then close
};

struct PeerServerOptions {
  bool manager = false;    // Orvik Manager (first reply "orvikManIdle") or Vireon server
  std::string password;    // Windows-1252, as the agent stores it
  std::string agentName;   // when set, a login with another name is refused
  std::uint16_t port = 0;  // 0: any free port
  LoginAnswer answer = LoginAnswer::kAccept;
  std::string firstReply;  // empty: "orvikIdle\n" + a stamp, or "orvikManIdle\n" for a manager
  std::string refuseReply = "602\nWrong Password";
  std::size_t maxFrame = 64u << 20;  // larger or negative length fields drop the connection
};

struct PeerLogin {
  bool ok = false;
  std::string error;  // why the login was refused
  std::string agentName;
  std::string initText;
  std::string sessionKey;
};

struct PeerMessage {
  std::string text;
  std::size_t connection = 0;  // 1 for the first accepted connection
  std::size_t readNo = 0;      // which recv() completed the frame (frames of one send share it)
  std::chrono::steady_clock::time_point at;
};

class PeerServer {
 public:
  explicit PeerServer(PeerServerOptions options);
  ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  std::uint16_t Port() const { return port_; }
  void SetAnswer(LoginAnswer answer);

  // Logins seen so far (accepted and refused), oldest first.
  std::vector<PeerLogin> Logins() const;
  std::size_t AcceptedLogins() const;
  // Waits until at least n logins were accepted; false on time-out.
  bool WaitAcceptedLogins(std::size_t n, std::chrono::milliseconds timeout);
  bool WaitLogins(std::size_t n, std::chrono::milliseconds timeout);

  // Sends a request on the current connection (enciphered frame); false when none is open.
  bool Send(std::string_view text);
  // Sends bytes as they are (for malformed frames).
  bool SendRaw(std::string_view bytes);
  // The raw part of an upload, after the agent accepted it: the file bytes, then the MD5
  // digest of digestOf (of the file when empty) as an AES envelope under the link key, without a
  // length. With splitTrailer the trailer goes in a send of its own a moment later.
  bool SendUpload(std::string_view file, std::string_view digestOf = {}, bool splitTrailer = false);
  // Closes the current connection.
  void Drop();
  bool Connected() const;
  // Number of connections the agent closed or that were dropped.
  std::size_t ClosedConnections() const;
  bool WaitClosed(std::size_t n, std::chrono::milliseconds timeout);

  std::vector<PeerMessage> Messages() const;
  // Waits for the first message, from index `from` on, that satisfies pred.
  std::optional<PeerMessage> WaitMessage(const std::function<bool(const std::string&)>& pred,
                                         std::chrono::milliseconds timeout, std::size_t from = 0);
  // Called for every message as it arrives (in the peer's thread).
  void OnMessage(std::function<void(const PeerMessage&)> fn);

 private:
  void AcceptLoop();
  void Serve(int fd, std::size_t connNo);

  PeerServerOptions options_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool stop_ = false;
  int connFd_ = -1;
  std::string linkKey_;
  std::vector<PeerLogin> logins_;
  std::vector<PeerMessage> messages_;
  std::size_t closed_ = 0;
  std::function<void(const PeerMessage&)> onMessage_;
};

// Request and result texts of the link.
// "TESTWrap1" request: id (4, LE), one unused byte, host IPv4 (4, LE), name, LF, parameters.
std::string TestRequest(std::int32_t id, std::uint32_t hostIp, std::string_view name,
                        std::string_view params);
struct TestResult {
  std::int32_t id = 0;
  std::string reply;
};
// Decodes "orvikcTestResults\n" + 1, length, id (LE 32-bit each) + reply + "\n\r".
std::optional<TestResult> DecodeTestResult(std::string_view message);
// A request time stamp "DDMMYYYYHHNNSS" of the current local time.
std::string NowStamp();
// Visible form of a message: CR, LF, TAB and bytes outside 0x20..0x7E as \r, \n, \t and \xHH.
std::string Escape(std::string_view text);
// Inverse of Escape for \n, \r, \t, \\ and \xHH.
std::string Unescape(std::string_view text);

}  // namespace orvik::peer
