// The server side of the passive agent, for tests: a client that connects to the agent's port
// (optionally from a chosen loopback source address), sends one request in mode 2, 3, 5 or 6
// with cipher byte 18 or 19, reads the enciphered replies, and can keep the connection for
// further frames (the discovery exchange). Crypto comes from peer_crypto.h, never from the
// agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "peer/peer_crypto.h"

namespace orvik::peer {

struct PassiveRequest {
  int mode = 5;          // 2, 3, 5 or 6 (others written as given, for refusal tests)
  int cipher = kAes;     // 18 or 19; mode 2 is always built with 19 and then patched
  std::string password;  // Windows-1252, as the agent stores it
  std::string text;      // the request text ("orvikIdle", "GetInfo\n", ...)
};

// Builds the request packet; sessionKey receives the key of modes 3, 5 and 6.
std::string BuildPassiveRequest(const PassiveRequest& request, std::string* sessionKey = nullptr);

class PassiveClient {
 public:
  PassiveClient() = default;
  ~PassiveClient();
  PassiveClient(const PassiveClient&) = delete;
  PassiveClient& operator=(const PassiveClient&) = delete;

  // Connects to host:port over IPv4, first binding the source address when one is given.
  bool Connect(int port, const std::string& host = "127.0.0.1", const std::string& bindAddress = "",
               std::string* error = nullptr);
  bool Connected() const { return fd_ >= 0; }

  // Sends a request packet and remembers the cipher of its replies.
  bool Send(const PassiveRequest& request);
  // Builds the packet and remembers its reply cipher without sending it (for split sends).
  std::string Prepare(const PassiveRequest& request);
  // Sends bytes as they are.
  bool SendRaw(std::string_view bytes);
  // Sends a further frame on the connection, sealed with the reply cipher (discovery).
  bool SendFrame(std::string_view text);
  // Text sealed with the reply cipher but without a length (an upload's digest trailer).
  std::string SealBare(std::string_view text) const;

  // Reads one reply frame and opens it. nullopt on time-out, close or a frame that does not
  // open; the reason in *error.
  std::optional<std::string> ReadReply(int timeoutMs = 5000, std::string* error = nullptr);
  // True when the agent closes the connection within the time (bytes received meanwhile are
  // kept for ReadReply).
  bool WaitClosed(int timeoutMs = 5000);
  // Ends the connection in both directions; a reader in another thread sees the close.
  void Shutdown();
  void Close();

 private:
  bool Fill(int timeoutMs, std::string* error);

  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
  int cipher_ = kAes;
  std::string password_;
  std::string sessionKey_;
};

// One request and its reply on a new connection.
std::optional<std::string> PassiveExchange(int port, const PassiveRequest& request,
                                           const std::string& bindAddress = "",
                                           std::string* error = nullptr, int timeoutMs = 5000);

// The command-line front end:
//   passive --port P [--host H] [--bind A] [--mode M] [--cipher C] [--timeout MS]
//           [--hold] REQUEST
// The password comes from the environment variable ORVIK_PEER_PASSWORD (or --password PW).
// A mode and cipher the agent refuses (mode 2 takes cipher 19 only; modes 3, 5 and 6 take 18 or
// 19) end it with 2 and the reason, before it connects. The password, REQUEST and the lines sent
// with --hold are UTF-8 text and go out as Windows-1252; text that is not UTF-8 or holds a
// character Windows-1252 lacks ends it with 2 and the reason. In REQUEST and the lines a letter
// followed by combining marks goes out as the code page's composed letter; a mark that composes
// with nothing there is a character the code page lacks (in a password every mark is, as
// orvik_password takes it). REQUEST then takes the escapes
// \n \r \t \xHH (the byte HH as sent). Prints "reply " and the reply (EscapeWindows1252), or
// "no reply: WHY" (exit 1). With --hold the connection stays open and each further line of
// standard input is sent as a frame; every frame that arrives is printed as "recv " and its text.
int PassiveClientMain(int argc, char** argv);

}  // namespace orvik::peer
