#include "checks/net/radius_lib.h"

#include <nettle/md5.h>

#include <algorithm>
#include <cstring>

#include "checks/net/net_util.h"
#include "common/name_resolution.h"
#include "core/request_text.h"

namespace orvik {

namespace {

constexpr int kMaxPacket = 4095;
constexpr const char* kIncorrectReply = "incorrect reply packet";

void Md5(const std::string& a, const unsigned char* b, size_t bLen, unsigned char* digest) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, a.size(), reinterpret_cast<const uint8_t*>(a.data()));
  md5_update(&ctx, bLen, b);
  md5_digest(&ctx, MD5_DIGEST_SIZE, digest);
}

// A user name and a hidden password must each fit one attribute (253 bytes of value).
bool RadiusFieldsFit(const std::string& user, const std::string& password) {
  return user.size() <= 253 && (password.size() + 15) / 16 * 16 <= 253;
}

}  // namespace

TRadiusClient::TRadiusClient() = default;

void TRadiusClient::Init(uint8_t code, const std::string& secret) {
  FPackSize = 20;
  FBuffer.fill(0);
  FBuffer[0] = code;
  // Identifier and authenticator straight from the system's random source: the authenticator
  // hides the password and must not be guessable.
  NetRandomBytes(FBuffer.data() + 1, 1);
  NetRandomBytes(FBuffer.data() + 4, 16);
  FSecret = secret;
}

void TRadiusClient::Append(uint8_t attrType, const void* value, size_t length) {
  if (length > 253 || FPackSize + static_cast<int>(length) + 2 > kMaxPacket) {
    throw ERadiusException("Packet size cannot exceed 4086 bytes");
  }
  FBuffer[static_cast<size_t>(FPackSize)] = attrType;
  FBuffer[static_cast<size_t>(FPackSize) + 1] = static_cast<unsigned char>(length + 2);
  if (length > 0) std::memcpy(FBuffer.data() + FPackSize + 2, value, length);
  FPackSize += static_cast<int>(length) + 2;
}

void TRadiusClient::AddAttribute(uint8_t attrType, const std::string& value, int valType) {
  switch (valType) {
    case 0:
      Append(attrType, value.data(), value.size());
      return;
    case 2:
      if (value.size() != 4) throw ERadiusException("wrong value type");
      Append(attrType, value.data(), 4);
      return;
    default:
      throw ERadiusException("wrong value type");
  }
}

void TRadiusClient::AddAttribute(uint8_t attrType, uint32_t value) {
  unsigned char be[4] = {static_cast<unsigned char>(value >> 24),
                         static_cast<unsigned char>(value >> 16),
                         static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
  Append(attrType, be, 4);
}

std::string TRadiusClient::EncryptPassword(const std::string& password) const {
  const size_t blocks = password.empty() ? 1 : (password.size() + 15) / 16;
  std::string out(blocks * 16, '\0');
  const unsigned char* previous = Authenticator();
  for (size_t b = 0; b < blocks; ++b) {
    unsigned char mask[MD5_DIGEST_SIZE];
    Md5(FSecret, previous, 16, mask);
    for (size_t i = 0; i < 16; ++i) {
      size_t at = b * 16 + i;
      unsigned char p = at < password.size() ? static_cast<unsigned char>(password[at]) : 0;
      out[at] = static_cast<char>(p ^ mask[i]);
    }
    previous = reinterpret_cast<const unsigned char*>(out.data() + b * 16);
  }
  return out;
}

void TRadiusClient::SendRequest() {
  FBuffer[2] = static_cast<unsigned char>(FPackSize >> 8);
  FBuffer[3] = static_cast<unsigned char>(FPackSize & 0xFF);
  TUdpExchange x;
  x.Host = Server;
  x.Port = static_cast<uint16_t>(Port);
  x.TimeoutMs = std::max(TimeOut, 0) * 1000;
  x.Send = FBuffer.data();
  x.SendLen = FPackSize;
  x.Recv = FReply.data();
  x.RecvCapacity = kRadiusBuffer;
  LastErrCode = UdpExchange(x, LastErrMsg);
}

int CheckRadiusReply(const unsigned char* data, int length, uint8_t identifier,
                     const unsigned char* requestAuth, const std::string& secret,
                     std::string& errorText) {
  errorText = kIncorrectReply;
  if (length < 20 || data[1] != identifier) return -201;
  const int declared = data[2] << 8 | data[3];
  if (declared < 20 || declared > length) return -201;
  // Response authenticator: MD5(code, identifier, length, request authenticator, attributes,
  // secret).
  std::string head(reinterpret_cast<const char*>(data), 4);
  head.append(reinterpret_cast<const char*>(requestAuth), 16);
  head.append(reinterpret_cast<const char*>(data) + 20, static_cast<size_t>(declared - 20));
  unsigned char digest[MD5_DIGEST_SIZE];
  Md5(head, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest);
  if (std::memcmp(digest, data + 4, 16) != 0) return -201;
  errorText.clear();
  return data[0];
}

int RadiusAccessTest(const std::string& server, uint16_t port, int timeoutSec,
                     const std::string& user, const std::string& password,
                     const std::string& secret, std::string& errorText) {
  errorText.clear();
  try {
    TRadiusClient client;
    client.Init(1, secret);
    client.AddAttribute(1, user, 0);
    client.AddAttribute(2, client.EncryptPassword(password), 0);
    const uint32_t nas = GetLocalIP();
    client.AddAttribute(4, std::string(reinterpret_cast<const char*>(&nas), 4), 2);
    client.Server = server;
    client.Port = port;
    client.TimeOut = timeoutSec;
    client.SendRequest();
    errorText = client.LastErrMsg;
    if (client.LastErrCode <= 0) return client.LastErrCode;
    return CheckRadiusReply(client.Reply(), client.LastErrCode, client.Identifier(),
                            client.Authenticator(), secret, errorText);
  } catch (const std::exception& e) {
    errorText = e.what();
    return -200;
  }
}

void HandleRADIUS(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!NetTestEnabled("RADIUS")) {
    reply = kNotAllowedReply;
    return;
  }
  auto field = [&](int n) { return GetLineN(params, n, true); };
  const std::string server = field(1);
  int32_t port = 0, timeout = 0;
  if (!IntField(field(2), port) || !IntField(field(3), timeout) || port < 1 || timeout < 1 ||
      server.empty() || !RadiusFieldsFit(field(4), field(5))) {
    reply = kWrongParamReply;
    return;
  }
  std::string errorText;
  TElapsed elapsed;
  int result = RadiusAccessTest(server, static_cast<uint16_t>(port), timeout, field(4), field(5),
                                field(6), errorText);
  reply = "200\n" + std::to_string(result) + "\n" + EscapeCRLF(errorText) + "\n" +
          std::to_string(elapsed.Ms());
  SetTestHost(host, server, result != 0);
}

}  // namespace orvik
