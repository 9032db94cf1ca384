// Synchronous sockets: TSyncSocket, the blocking TCP or UDP client socket with time-outs in
// milliseconds, IPv4 and IPv6 and optional TLS through a provider object, and the one-shot
// routines (UDP request and reply, TCP connect with time-out, TCP port check, TCP request and
// reply).
//
// Failures of the object raise EZtSyncSockError with a library code (0 .. -11) and the
// Windows socket error number with its text; the one-shot routines return the library code
// and an error text instead of raising.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/exceptions.h"
#include "core/tls_provider.h"

namespace orvik {

// Library codes of EZtSyncSockError and of the one-shot routines.
enum IPLibCode : int {
  IPLIB_TIMEOUT = 0,
  IPLIB_INIT = -1,
  IPLIB_RESOLVE = -2,
  IPLIB_CREATE = -3,
  IPLIB_SEND = -4,
  IPLIB_READ = -5,
  IPLIB_CONNECT = -6,
  IPLIB_WINSOCK = -7,
  IPLIB_BIND = -8,
  IPLIB_PROTOCOL = -9,
  IPLIB_SSL_INIT = -10,
  IPLIB_SSL_HANDSHAKE = -11,
};

// Base text of a library code ("Timeout", "Cannot init WinSock", ...); empty for other codes.
std::string IPLibErrorText(int code);

// Address families as the agents number them.
constexpr std::uint8_t kFamilyAny = 0;
constexpr std::uint8_t kFamilyIPv4 = 2;
constexpr std::uint8_t kFamilyIPv6 = 23;

class EZtSyncSockError : public EOrvikError {
 public:
  // The message is the code's text, followed by ". " and winErrText when winErr is not 0 and
  // the text is not empty.
  EZtSyncSockError(int libErr, int winErr, const std::string& winErrText);

  int IPLibError;
  int WinErrorCode;
  std::string WinErrorText;
};

class TSyncSocket {
 public:
  static constexpr int kSockStream = 1;
  static constexpr int kSockDgram = 2;
  static constexpr int kDefaultReadSize = 20480;
  static constexpr int kMaxReadSize = 131072;

  // sockType 1 = TCP, 2 = UDP. No socket is made yet.
  TSyncSocket(int sockType, bool initWinsock);
  virtual ~TSyncSocket();
  TSyncSocket(const TSyncSocket&) = delete;
  TSyncSocket& operator=(const TSyncSocket&) = delete;

  // Resolves hostaddress (with "::ipv4"/"::ipv6" when the suffix switch is on and ipVer is 0),
  // makes a socket of the family found and connects, waiting up to timeout ms for TCP when
  // timeout is not 0. Raises -2, -3, -6, -7 or -8.
  void Connect(const std::string& hostaddress, std::uint16_t port, std::uint8_t ipVer, int timeout);
  // Starts TLS on the connected socket through the process's provider class; does nothing
  // while that is TSSLNone. Raises -10 or -11. The handshake waits for the peer at most the
  // time-out of the last Connect (without limit when that was 0).
  void EnableSSL(TSSLType sslType, const std::string& tlsHostName);
  // As above, the provider first taking the settings of `settings` (Assign): verification,
  // authorities, own certificate and key, ciphers.
  void EnableSSL(TSSLType sslType, const std::string& tlsHostName, const TCustomSSL& settings);
  // Sets the time the next EnableSSL's handshake may take in place of the last Connect's
  // time-out, for a caller that keeps one deadline over several steps (0: without limit).
  void SetHandshakeTimeout(int timeout) { FConnectTimeout = timeout; }
  void Disconnect();
  // Whether the connection is still up. threadSafeMode only asks how many bytes wait and may
  // be used from another thread.
  bool Connected(bool threadSafeMode);

  // Waits for readability / writability. 0 waits without limit, -1 does not wait.
  bool CanRead(int timeout);
  bool CanWrite(int timeout);

  // Sends all len bytes; raises -7 without a socket and -4 on failure.
  void SendBuf(const void* data, int len, int timeout);
  void SendString(const std::string& data, int timeout);
  // One chunk of at most bufSize bytes (20480 when outside 1..131072). Raises -5 on a time-out,
  // a closed peer or an error.
  std::string ReadString(int timeout, int bufSize = kDefaultReadSize);
  // One receive of at most len bytes; 0 when the peer has closed.
  int ReadBuff(void* data, int len, int timeout);
  // Exactly len bytes, each chunk waited for with timeout; raises -5 otherwise.
  void ReadBuffFixedSize(void* data, int len, int timeout);
  // One line with its CR LF, or empty when none is complete within timeout or the peer closed.
  std::string ReadLine(int timeout);

  std::string LastErrorText() const;
  TSSLType SSLType() const;
  bool SSLEnabled() const;
  TCustomSSL* SSL() const { return FSSL.get(); }

  int Socket() const { return FSocket; }
  int SockType() const { return FSockType; }
  int LastErrorCode() const { return FLastError; }
  int LibError() const { return FLibError; }
  std::uint16_t LocalPort() const { return FLocalPort; }
  void SetLocalPort(std::uint16_t port) { FLocalPort = port; }
  std::uint8_t IPVersion() const { return FIPVersion; }
  bool UseMsgPeek() const { return FUseMsgPeek; }
  void SetUseMsgPeek(bool on) { FUseMsgPeek = on; }

 protected:
  // Stores the codes, takes LastErrorText and raises.
  [[noreturn]] void RaiseError(int libErr, int winErr);

  bool FConnected = false;
  int FSocket = -1;
  int FSockType;
  int FLibError = 0;
  int FLastError = 0;
  bool NonBlockingMode = false;
  bool WinsockInitialized = false;
  std::uint16_t FLocalPort = 0;
  std::uint8_t FIPVersion = 0;
  std::unique_ptr<TCustomSSL> FSSL;
  std::string readBuffer;
  bool FUseMsgPeek = false;

 private:
  bool WaitFor(short events, int timeout);
  void StartTls(TSSLType sslType, const std::string& tlsHostName, const TCustomSSL* settings);
  // One receive through TLS or the socket; raises -5 on an error. Returns the count.
  int RecvOnce(char* buf, int len, int timeout);
  int FConnectTimeout = 0;
};

// Closes a socket handle that TcpConnect left open (no-op for -1).
void CloseSocketHandle(int socket);

// One datagram to host:port from an ephemeral port and at most one datagram back within
// timeoutSec seconds. Returns the received length, 0 for a time-out ("Timeout"), or a negative
// library code with errorText. With recvCapacity below 1 it only sends and returns the number
// of bytes sent.
int UdpRequest(const std::string& host, std::uint16_t port, int timeoutSec, const void* sendBuf,
               void* recvBuf, int sendLen, int recvCapacity, std::string& errorText,
               std::uint8_t family = kFamilyAny);
// As UdpRequest, sending from localPort (bound with address reuse) when it is not 0.
int UdpRequestFromPort(const std::string& host, std::uint16_t port, std::uint16_t localPort,
                       int timeoutSec, const void* sendBuf, void* recvBuf, int sendLen,
                       int recvCapacity, std::string& errorText, std::uint8_t family = kFamilyAny);
// 1 connected (the socket is left open in socket), 0 time-out, or a negative library code.
int TcpConnect(int& socket, const std::string& host, std::uint16_t port, int timeoutMs,
               std::string& errorText, std::uint8_t family = kFamilyAny);
// As TcpConnect, the socket always closed again.
int TcpPortCheck(const std::string& host, std::uint16_t port, int timeoutMs, std::string& errorText,
                 std::uint8_t family = kFamilyAny);
// Connects, sends sendLen bytes once and receives once at most recvCapacity bytes. Returns the
// count received (0 also when the peer closed), 1 when no reply was asked for, 0 for a
// time-out, or a negative library code.
int TcpRequest(const std::string& host, std::uint16_t port, int timeoutMs, const void* sendBuf,
               void* recvBuf, int sendLen, int recvCapacity, std::string& errorText,
               std::uint8_t family = kFamilyAny);
// As TcpRequest with TLS of sslType when that is not LT_SSLNone and a provider is bound.
int TcpRequestEx(const std::string& host, std::uint16_t port, int timeoutMs, const void* sendBuf,
                 void* recvBuf, int sendLen, int recvCapacity, std::string& errorText,
                 TSSLType sslType, std::uint8_t family = kFamilyAny);

}  // namespace orvik
