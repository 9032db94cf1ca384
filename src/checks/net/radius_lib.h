// "TEST-RADIUS": one Access-Request (RFC 2865) with a user name and a hidden password; the code
// of the server's answer is the result.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/exceptions.h"
#include "core/handlers.h"

namespace orvik {

class ERadiusException : public EOrvikError {
 public:
  using EOrvikError::EOrvikError;
};

inline constexpr int kRadiusBuffer = 4096;

class TRadiusClient {
 public:
  TRadiusClient();

  // Starts a packet of the code: a random identifier and request authenticator.
  void Init(uint8_t code, const std::string& secret);
  // valType 0: text; 1: 32-bit integer, big-endian; 2: 4 raw bytes (an address in network
  // order). Raises ERadiusException for another type or a packet that would outgrow 4095
  // bytes.
  void AddAttribute(uint8_t attrType, const std::string& value, int valType);
  void AddAttribute(uint8_t attrType, uint32_t value);
  // The User-Password value: the password in 16-byte blocks, each XORed with the MD5 of the
  // secret and the previous block (the request authenticator for the first).
  std::string EncryptPassword(const std::string& password) const;
  // Sends the packet and waits for one answer from the server; LastErrCode and LastErrMsg get
  // the exchange's result.
  void SendRequest();

  const unsigned char* Packet() const { return FBuffer.data(); }
  int PackSize() const { return FPackSize; }
  const unsigned char* Reply() const { return FReply.data(); }
  uint8_t Identifier() const { return FBuffer[1]; }
  const unsigned char* Authenticator() const { return FBuffer.data() + 4; }
  const std::string& Secret() const { return FSecret; }

  std::string Server;
  int32_t Port = 1812;
  int32_t TimeOut = 5;  // seconds
  int32_t LastErrCode = 0;
  std::string LastErrMsg;

 private:
  void Append(uint8_t attrType, const void* value, size_t length);

  std::array<unsigned char, kRadiusBuffer> FBuffer{};
  int FPackSize = 20;
  std::string FSecret;
  std::array<unsigned char, kRadiusBuffer> FReply{};
};

// Judges an answer of `length` bytes to the request with the identifier and authenticator:
// its code when it has at least 20 bytes, the request's identifier, a Length field inside what
// arrived and a response authenticator that verifies with the secret; otherwise -201 with
// "incorrect reply packet".
int CheckRadiusReply(const unsigned char* data, int length, uint8_t identifier,
                     const unsigned char* requestAuth, const std::string& secret,
                     std::string& errorText);

// Access-Request of user and password to server:port; the answer's code, or 0 / a negative
// code with errorText.
int RadiusAccessTest(const std::string& server, uint16_t port, int timeoutSec,
                     const std::string& user, const std::string& password,
                     const std::string& secret, std::string& errorText);

void HandleRADIUS(std::string& reply, const std::string& params, TTestHostRec& host);

}  // namespace orvik
