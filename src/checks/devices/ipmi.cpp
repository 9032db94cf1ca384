#include "checks/devices/ipmi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/hmac.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "checks/devices/ipmi_sdr.h"
#include "common/server_vocabulary.h"
#include "common/dates.h"
#include "common/text.h"
#include "core/answer_watch.h"
#include "core/sync_socket.h"

namespace orvik {

namespace {

constexpr uint8_t kTag = 0x48;
constexpr uint8_t kPtIpmi = 0x00, kPtOpenReq = 0x10, kPtOpenResp = 0x11, kPtRakp1 = 0x12,
                  kPtRakp2 = 0x13, kPtRakp3 = 0x14, kPtRakp4 = 0x15;
constexpr const char* kNotEnough = "Not enough data received";
constexpr const char* kInvalidData = "Invalid data received";
constexpr const char* kSignature = "ZtVrISdr";
constexpr uint16_t kFileVersion = 16;
// Scrambles the identity strings of the cache files. It hides them from a casual look only:
// the files are the agent's own (mode 0600) and hold no password.
constexpr const char* kFileKey = "Qm7Rk2Vx9Lp4Tz8Hc3Nw6Jd1Fs5Gb0Ya7Ue2Oi9Pr4Wt8Ek3Xn6Mv1Zq5";
static_assert(std::char_traits<char>::length(kFileKey) == 57);

void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t LE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t LE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
std::string LE32Text(uint32_t v) {
  uint8_t b[4];
  PutLE32(b, v);
  return std::string(reinterpret_cast<char*>(b), 4);
}

uint8_t IpmiChecksum(const uint8_t* p, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + p[i]);
  return static_cast<uint8_t>(-sum);
}

// Clears the buffer and writes the RMCP+ header of a set-up message (session 0, sequence 0).
void BuildSetupHeader(uint8_t* buf, uint8_t payloadType, uint32_t sid, uint32_t& counter,
                      uint16_t payloadLen) {
  std::memset(buf, 0, TIPMIClass::kBufSize);
  const uint8_t head[] = {0x06, 0x00, 0xFF, 0x07, 0x06};
  std::memcpy(buf, head, sizeof head);
  buf[5] = payloadType;
  PutLE32(buf + 6, sid);
  PutLE32(buf + 10, counter++);
  PutLE16(buf + 14, payloadLen);
}

bool CheckSetupHeader(const uint8_t* buf, uint8_t payloadType, uint32_t sid) {
  const uint8_t head[] = {0x06, 0x00, 0xFF, 0x07, 0x06};
  if (std::memcmp(buf, head, sizeof head) != 0 || buf[5] != payloadType) return false;
  return sid == 0 || LE32(buf + 6) == sid;
}

bool ModesSupported(uint8_t a, uint8_t i, uint8_t c) {
  if (a != 0 && a != 1 && a != 3) return false;
  if (i != 0 && i != 1 && i != 4) return false;
  if (c > 1) return false;
  return !(a == 0 && (i != 0 || c != 0));
}

std::string Bytes(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// The sensor types whose readings are state bits.
bool IsDiscreteType(uint8_t type) { return (type >= 5 && type <= 44) || type >= 192; }

// Closes a file descriptor when it goes out of scope.
struct TFd {
  int fd = -1;
  explicit TFd(int f) : fd(f) {}
  ~TFd() {
    if (fd >= 0) ::close(fd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
};

}  // namespace

bool IpmiRandomBytes(void* buffer, size_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    const ssize_t n = ::getrandom(p, count, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Presence ping

int32_t RmcpPing(const std::string& host, uint16_t port, int timeoutMs) {
  uint8_t tag = 0;
  IpmiRandomBytes(&tag, 1);  // the tag is not examined; any value will do
  const uint8_t ping[12] = {0x06, 0x00, 0xFF, 0x06, 0x00,
                            0x00, 0x11, 0xBE, 0x80, static_cast<uint8_t>(tag % 250),
                            0x00, 0x00};
  uint8_t answer[32];
  std::string error;
  const int seconds = std::max(1, timeoutMs / 1000);
  const int n = UdpRequest(host, port, seconds, ping, answer, sizeof ping, sizeof answer, error);
  if (n <= 0) return n;
  const uint8_t pongHead[] = {0x06, 0x00, 0xFF, 0x06};
  return n >= 9 && std::memcmp(answer, pongHead, 4) == 0 && answer[8] == 0x40 ? 1 : 0;
}

int32_t RmcpPingHost(const sockaddr_storage& address, int timeoutMs) {
  char text[INET6_ADDRSTRLEN] = {0};
  uint16_t port = 0;
  if (address.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &a6.sin6_addr, text, sizeof text);
    port = ntohs(a6.sin6_port);
  } else {
    const auto& a4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &a4.sin_addr, text, sizeof text);
    port = ntohs(a4.sin_port);
  }
  return RmcpPing(text, port, timeoutMs);
}

// ---------------------------------------------------------------------------------------------
// Records

void Tsdr_repo_info_rs::Decode(const uint8_t* b) {
  version = b[0];
  count = LE16(b + 1);
  free = LE16(b + 3);
  add_stamp = LE32(b + 5);
  erase_stamp = LE32(b + 9);
  op_support = b[13];
}

void Tsdr_repo_info_rs::Encode(uint8_t* b) const {
  b[0] = version;
  PutLE16(b + 1, count);
  PutLE16(b + 3, free);
  PutLE32(b + 5, add_stamp);
  PutLE32(b + 9, erase_stamp);
  b[13] = op_support;
}

void TSdrEntry::Decode(const uint8_t* b) {
  recID = LE16(b);
  retries = LE16(b + 2);
  dataLen = std::min<uint16_t>(LE16(b + 4), kMaxRecord);
  std::memcpy(data.data(), b + 6, data.size());
}

void TSdrEntry::Encode(uint8_t* b) const {
  PutLE16(b, recID);
  PutLE16(b + 2, retries);
  PutLE16(b + 4, dataLen);
  std::memcpy(b + 6, data.data(), data.size());
}

std::string SdrCacheFileName(const std::string& hostText) {
  std::string name;
  for (char ch : hostText) {
    if (ch >= 'A' && ch <= 'Z') {
      name += static_cast<char>(ch - 'A' + 'a');
    } else if (ch == ',' || ch == '.' || ch == '/' || ch == ':' || ch == '\\') {
      name += '-';
    } else {
      name += ch;
    }
  }
  return DataFolder() + "h" + name + ".sdr";
}

// ---------------------------------------------------------------------------------------------
// Object

TIPMIClass::TIPMIClass(const std::string& aHost, const std::string& aUser, const std::string& aPswd,
                       uint16_t aPort, uint8_t aPrivileges, uint8_t aAuthMode, uint8_t aIntegrMode,
                       uint8_t aEncrMode)
    : host(aHost),
      user(aUser.substr(0, 16)),
      pswd(aPswd.substr(0, 20)),
      Privileges(aPrivileges),
      FAuthMode(aAuthMode),
      FIntegrMode(aIntegrMode),
      FEncrMode(aEncrMode),
      port(aPort),
      Socket(std::make_unique<TSyncSocket>(TSyncSocket::kSockDgram, true)) {
  pswd.resize(20, '\0');
}

TIPMIClass::~TIPMIClass() {
  if (FSessionOpened) CloseSession();
}

void TIPMIClass::SetConsoleState(uint32_t localSid, const std::string& rm) {
  LocalSID = localSid;
  Rm = rm;
}

std::string TIPMIClass::Hmac(const std::string& key, const std::string& data) const {
  const auto* k = reinterpret_cast<const uint8_t*>(key.data());
  const auto* d = reinterpret_cast<const uint8_t*>(data.data());
  if (FAuthMode == 3) {
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, key.size(), k);
    hmac_sha256_update(&ctx, data.size(), d);
    uint8_t out[SHA256_DIGEST_SIZE];
    hmac_sha256_digest(&ctx, sizeof out, out);
    return Bytes(out, sizeof out);
  }
  hmac_sha1_ctx ctx;
  hmac_sha1_set_key(&ctx, key.size(), k);
  hmac_sha1_update(&ctx, data.size(), d);
  uint8_t out[SHA1_DIGEST_SIZE];
  hmac_sha1_digest(&ctx, sizeof out, out);
  return Bytes(out, sizeof out);
}

std::string TIPMIClass::IntegrityCode(const uint8_t* data, size_t len) const {
  const auto* k = reinterpret_cast<const uint8_t*>(K1hash.data());
  if (FIntegrMode == 4) {
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, K1hash.size(), k);
    hmac_sha256_update(&ctx, len, data);
    uint8_t out[SHA256_DIGEST_SIZE];
    hmac_sha256_digest(&ctx, sizeof out, out);
    return Bytes(out, 16);
  }
  hmac_sha1_ctx ctx;
  hmac_sha1_set_key(&ctx, K1hash.size(), k);
  hmac_sha1_update(&ctx, len, data);
  uint8_t out[SHA1_DIGEST_SIZE];
  hmac_sha1_digest(&ctx, sizeof out, out);
  return Bytes(out, 12);
}

void TIPMIClass::CheckModes(const char* format) const {
  if (!ModesSupported(FAuthMode, FIntegrMode, FEncrMode)) {
    char text[96];
    std::snprintf(text, sizeof text, format, FAuthMode, FIntegrMode, FEncrMode);
    throw EIpmiError(text);
  }
}

std::string TIPMIClass::RoleAndUser() const {
  std::string s;
  s += static_cast<char>(Privileges | 0x10);
  s += static_cast<char>(user.size());
  return s + user;
}

void TIPMIClass::SetupKeysFromSik(const std::string& sik) {
  SIK = sik;
  DeriveKeys();
}

void TIPMIClass::DeriveKeys() {
  if (SIK.empty()) {
    K1hash.clear();
    K2hash.clear();
    K2_128.clear();
    return;
  }
  // K1 and K2 come from the session integrity key with the MAC of the key exchange.
  K1hash = Hmac(SIK, std::string(20, '\x01'));
  K2hash = Hmac(SIK, std::string(20, '\x02'));
  K2_128 = K2hash.substr(0, 16);
}

// ---------------------------------------------------------------------------------------------
// Packets

int TIPMIClass::WrapRmcpPlus(uint8_t* buf, uint8_t payloadType, const std::string& payload) {
  std::memset(buf, 0, kBufSize);
  uint8_t type = payloadType;
  if (FEncrMode != 0) type |= 0x80;
  if (FIntegrMode != 0) type |= 0x40;
  uint32_t counter = seqNum;
  BuildSetupHeader(buf, type, hostSID, counter, 0);
  seqNum = counter;
  CheckModes("Such ciphermode mode not implemented (%d/%d/%d)");
  std::string body = payload;
  if (FEncrMode == 1) {
    const size_t pad = (16 - (body.size() + 1) % 16) % 16;
    for (size_t i = 1; i <= pad; ++i) body += static_cast<char>(i);
    body += static_cast<char>(pad);
    uint8_t iv[16];
    if (!IpmiRandomBytes(iv, sizeof iv)) throw EIpmiError("Cannot get random bytes");
    std::string out = Bytes(iv, 16);
    out.resize(16 + body.size());
    aes128_ctx ctx;
    aes128_set_encrypt_key(&ctx, reinterpret_cast<const uint8_t*>(K2_128.data()));
    cbc_encrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(aes128_encrypt), AES_BLOCK_SIZE, iv,
                body.size(), reinterpret_cast<uint8_t*>(out.data()) + 16,
                reinterpret_cast<const uint8_t*>(body.data()));
    body = std::move(out);
  }
  if (body.size() > kMaxPayload) throw EIpmiError("too large payload");
  const auto n = static_cast<uint16_t>(body.size());
  PutLE16(buf + 14, n);
  std::memcpy(buf + 16, body.data(), n);
  int len = 16 + n;
  if (FIntegrMode == 1 || FIntegrMode == 4) {
    const int pad = (4 - (n + 14) % 4) % 4;
    std::memset(buf + len, 0xFF, static_cast<size_t>(pad));
    len += pad;
    buf[len++] = static_cast<uint8_t>(pad);
    buf[len++] = 0x07;
    const std::string code = IntegrityCode(buf + 4, static_cast<size_t>(len - 4));
    std::memcpy(buf + len, code.data(), code.size());
    len += static_cast<int>(code.size());
  }
  return len;
}

int TIPMIClass::UnwrapRmcpPlus(uint8_t* buf, int received, uint8_t expectedType) {
  if (received < 16) throw EIpmiError(kNotEnough);
  int n = LE16(buf + 14);
  if (n == 0) return 0;
  if (n > kMaxPayload) throw EIpmiError("too large payload received");
  if (FIntegrMode == 1 || FIntegrMode == 4) {
    const int pad = (4 - (n + 14) % 4) % 4;
    const int codeAt = 16 + n + pad + 2;
    const int codeLen = FIntegrMode == 4 ? 16 : 12;
    if (codeAt + codeLen > received) throw EIpmiError(kNotEnough);
    const std::string code = IntegrityCode(buf + 4, static_cast<size_t>(codeAt - 4));
    if (std::memcmp(code.data(), buf + codeAt, code.size()) != 0) {
      throw EIpmiError("Invalid integrity hash");
    }
  } else if (FIntegrMode != 0) {
    CheckModes("Such ciphermode mode not implemented (%d/%d/%d)");
  } else if (16 + n > received) {
    throw EIpmiError(kNotEnough);
  }
  if (FEncrMode == 1) {
    if (n < 32) throw EIpmiError("Too small AES128 block received");
    if (n % 16 != 0) throw EIpmiError("Invalid AES128 size");
    const int plainLen = n - 16;
    uint8_t iv[16];
    std::memcpy(iv, buf + 16, 16);
    uint8_t plain[kBufSize];
    aes128_ctx ctx;
    aes128_set_decrypt_key(&ctx, reinterpret_cast<const uint8_t*>(K2_128.data()));
    cbc_decrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(aes128_decrypt), AES_BLOCK_SIZE, iv,
                static_cast<size_t>(plainLen), plain, buf + 32);
    const int c = plain[plainLen - 1];
    if (c + 1 >= plainLen) throw EIpmiError("Malformed payload padding");
    for (int i = 0; i < c; ++i) {
      if (plain[plainLen - 1 - c + i] != i + 1) throw EIpmiError("Malformed payload padding");
    }
    n = plainLen - c - 1;
    std::memcpy(buf + 16, plain, static_cast<size_t>(n));
    PutLE16(buf + 14, static_cast<uint16_t>(n));
  } else if (FEncrMode != 0) {
    CheckModes("Such ciphermode mode not implemented (%d/%d/%d)");
  }
  uint8_t type = expectedType;
  if (FEncrMode != 0) type |= 0x80;
  if (FIntegrMode != 0) type |= 0x40;
  if (!CheckSetupHeader(buf, type, LocalSID)) throw EIpmiError(kInvalidData);
  return n;
}

void TIPMIClass::EndIfCallerGone() {
  if (!FClosing && AnswerGone()) throw EIpmiError(kAnswerGoneAnsiText);
}

int TIPMIClass::ReadAnswer(uint8_t* buf, int timeoutMs) {
  // The wait ends at once when the request's caller goes; what came before still counts.
  if (CurrentAnswerWatch() != nullptr) {
    const TAnswerWait wait = WaitForDeviceAnswer(Socket->Socket(), timeoutMs);
    if (wait == TAnswerWait::Gone) throw EIpmiError(kAnswerGoneAnsiText);
    // The time-out has been waited: the read takes what is there, without a wait of its own. A
    // failed wait is left to the read, which reports it.
    if (wait == TAnswerWait::TimedOut) timeoutMs = -1;
  }
  return Socket->ReadBuff(buf, kBufSize, timeoutMs);
}

int TIPMIClass::Exchange(uint8_t* buf, int sendLen) {
  int received = 0;
  for (int attempt = 1; attempt <= Retries; ++attempt) {
    EndIfCallerGone();
    Socket->SendBuf(buf, sendLen, EffectiveTimeout());
    try {
      received = ReadAnswer(buf, EffectiveTimeout());
      break;
    } catch (const EZtSyncSockError&) {
      if (attempt == Retries) throw;
    }
  }
  return received;
}

int TIPMIClass::SendIpmiCommand(uint8_t* answer, std::string message) {
  if (message.size() < 6) throw EIpmiError("invalid IPMI command");
  auto* m = reinterpret_cast<uint8_t*>(message.data());
  m[2] = IpmiChecksum(m, 2);
  m[3] = 0x81;
  m[4] = seq2;
  seq2 = static_cast<uint8_t>(seq2 + 4);
  m[message.size() - 1] = IpmiChecksum(m + 3, message.size() - 4);
  uint8_t packet[kBufSize + 32];
  const int len = WrapRmcpPlus(packet, kPtIpmi, message);
  for (int attempt = 1; attempt <= Retries; ++attempt) {
    // Nothing more goes to the controller for a request whose caller has gone.
    EndIfCallerGone();
    Socket->SendBuf(packet, len, EffectiveTimeout());
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(EffectiveTimeout());
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      int received = 0;
      try {
        received = ReadAnswer(answer, static_cast<int>(std::max<int64_t>(1, left)));
      } catch (const EZtSyncSockError&) {
        if (attempt == Retries) throw;
        break;
      }
      if (received < 8) throw EIpmiError(kNotEnough);
      const int n = UnwrapRmcpPlus(answer, received, kPtIpmi);
      // An answer to another request (a late one of an earlier attempt, a stray packet) is
      // dropped; the wait goes on.
      if (n >= 6 && (answer[20] != m[4] || answer[21] != m[5])) {
        if (std::chrono::steady_clock::now() >= deadline) {
          if (attempt == Retries) throw EZtSyncSockError(IPLIB_READ, 0, "");
          break;
        }
        continue;
      }
      return (FIntegrMode != 0 && n > 0) ? n + 16 : (FEncrMode != 0 ? n + 16 : received);
    }
  }
  throw EIpmiError(kNotEnough);  // Retries below 1: nothing was sent
}

// ---------------------------------------------------------------------------------------------
// Session set-up

void TIPMIClass::CheckOpenSessionAnswer(const uint8_t* buf, int len) {
  if (len < 18) throw EIpmiError(kNotEnough);
  const uint8_t* p = buf + 16;
  if (!CheckSetupHeader(buf, kPtOpenResp, 0) || p[0] != kTag) throw EIpmiError(kInvalidData);
  if (p[1] != 0) throw EIpmiError("Host error (OSR): " + RmcpPlusStatusText(p[1]));
  if (len < 52) throw EIpmiError(kNotEnough);
  if (LE32(p + 4) != LocalSID) throw EIpmiError("Invalid SID");
  hostSID = LE32(p + 8);
  const uint8_t a = p[16], i = p[24], c = p[32];
  // The controller may only confirm what was asked for: another choice would silently weaken
  // (or change) the protection of the session.
  if (!ModesSupported(a, i, c) || a != FAuthMode || i != FIntegrMode || c != FEncrMode) {
    throw EIpmiError("Such auth/integrity/confideality mode not implemented (" + std::to_string(a) +
                     "/" + std::to_string(i) + "/" + std::to_string(c) + ")");
  }
}

void TIPMIClass::CheckRakp2Answer(const uint8_t* buf, int len) {
  if (len < 18) throw EIpmiError(kNotEnough);
  const uint8_t* p = buf + 16;
  if (!CheckSetupHeader(buf, kPtRakp2, 0) || p[0] != kTag) throw EIpmiError(kInvalidData);
  if (p[1] != 0) throw EIpmiError("Host error (RAKP2): " + RmcpPlusStatusText(p[1]));
  if (len < 56) throw EIpmiError(kNotEnough);
  if (LE32(p + 4) != LocalSID) throw EIpmiError("Invalid SID");
  Rc = Bytes(p + 8, 16);
  hostGUID = Bytes(p + 24, 16);
  SIK.clear();
  if (FAuthMode == 0) return;
  // With authentication the controller must prove it knows the password.
  const int codeLen = len - 56;
  if (codeLen != (FAuthMode == 3 ? 32 : 20)) {
    throw EIpmiError("Invalid key exchange code(2a) " + std::to_string(codeLen));
  }
  const std::string expected =
      Hmac(pswd, LE32Text(LocalSID) + LE32Text(hostSID) + Rm + Rc + hostGUID + RoleAndUser());
  if (expected != Bytes(p + 40, static_cast<size_t>(codeLen))) {
    throw EIpmiError("Invalid key exchange code(2)");
  }
  SIK = Hmac(pswd, Rm + Rc + RoleAndUser());
}

void TIPMIClass::CheckRakp4Answer(const uint8_t* buf, int len) {
  if (len < 24) throw EIpmiError(kNotEnough);
  const uint8_t* p = buf + 16;
  if (!CheckSetupHeader(buf, kPtRakp4, 0) || p[0] != kTag) throw EIpmiError(kInvalidData);
  if (p[1] != 0) {
    throw EIpmiError(std::string(p[1] == 15 ? "Invalid password? " : "") +
                     "Host error (RAKP4): " + RmcpPlusStatusText(p[1]));
  }
  if (LE32(p + 4) != LocalSID) throw EIpmiError("Invalid SID");
  if (FAuthMode == 0) return;
  const int valueLen = len - 24;
  if (FAuthMode == 1 && valueLen != 12) {
    throw EIpmiError("Invalid key exchange code(4a) " + std::to_string(valueLen));
  }
  if (valueLen < 16 && FAuthMode == 3) {
    throw EIpmiError(valueLen == 0 ? "Invalid key exchange code(4a) 0"
                                   : "Invalid key exchange code(4)");
  }
  const size_t cmp = FAuthMode == 3 ? 16 : 12;
  const std::string expected = Hmac(SIK, Rm + LE32Text(hostSID) + hostGUID).substr(0, cmp);
  if (expected != Bytes(p + 8, cmp)) throw EIpmiError("Invalid key exchange code(4)");
}

bool TIPMIClass::OpenSession() {
  ErrMsg.clear();
  FSessionOpened = false;
  hostSID = 0;
  seqNum = 0;
  FDeviceID = TIPMIDeviceID();
  FVendorID = 0;
  SIK.clear();
  DeriveKeys();
  try {
    uint8_t rm[16];
    if (!IpmiRandomBytes(rm, sizeof rm)) throw EIpmiError("Cannot get random bytes");
    Rm = Bytes(rm, sizeof rm);
    LocalSID = static_cast<uint32_t>(::gettid());
    // Any combination is offered: the controller's answer is judged, so that its own refusal
    // reaches the caller, and a choice this side cannot carry is refused there.
    Socket->Connect(host, port, 0, EffectiveTimeout());
    uint8_t buf[kBufSize + 32];

    // Open Session Request
    uint32_t counter = 0;
    BuildSetupHeader(buf, kPtOpenReq, 0, counter, 32);
    uint8_t* p = buf + 16;
    p[0] = kTag;
    p[1] = Privileges;
    PutLE32(p + 4, LocalSID);
    p[8] = 0, p[11] = 8, p[12] = FAuthMode;
    p[16] = 1, p[19] = 8, p[20] = FIntegrMode;
    p[24] = 2, p[27] = 8, p[28] = FEncrMode;
    CheckOpenSessionAnswer(buf, Exchange(buf, 16 + 32));

    // RAKP message 1
    counter = 0;
    const std::string roleUser = RoleAndUser();
    BuildSetupHeader(buf, kPtRakp1, 0, counter, static_cast<uint16_t>(28 + user.size()));
    p[0] = kTag;
    PutLE32(p + 4, hostSID);
    std::memcpy(p + 8, Rm.data(), 16);
    p[24] = static_cast<uint8_t>(roleUser[0]);
    p[27] = static_cast<uint8_t>(user.size());
    std::memcpy(p + 28, user.data(), user.size());
    CheckRakp2Answer(buf, Exchange(buf, 16 + 28 + static_cast<int>(user.size())));

    // RAKP message 3
    counter = 0;
    std::string code;
    if (FAuthMode != 0) code = Hmac(pswd, Rc + LE32Text(LocalSID) + roleUser);
    BuildSetupHeader(buf, kPtRakp3, 0, counter, static_cast<uint16_t>(8 + code.size()));
    p[0] = kTag;
    p[1] = 0;
    PutLE32(p + 4, hostSID);
    std::memcpy(p + 8, code.data(), code.size());
    CheckRakp4Answer(buf, Exchange(buf, 16 + 8 + static_cast<int>(code.size())));

    seqNum = counter;
    FSessionOpened = true;
    seq2 = 4;
    if (FIntegrMode != 0 || FEncrMode != 0) DeriveKeys();
  } catch (const std::exception& e) {
    ErrMsg = e.what();
    FSessionOpened = false;
    return false;
  }
  GetDeviceID();
  return true;
}

bool TIPMIClass::GetDeviceID() {
  try {
    uint8_t ans[kBufSize];
    const int r = SendIpmiCommand(ans, std::string("\x20\x18\0\0\0\x01\0", 7));
    if (r < 35) throw EIpmiError("Cannot retrive device ID");
    if (ans[22] != 0) throw EIpmiError(CompletionCodeText(ans[22]));
    const uint8_t* d = ans + 23;
    FDeviceID.device_id = d[0];
    FDeviceID.device_revision = d[1];
    FDeviceID.fw_rev1 = d[2];
    FDeviceID.fw_rev2 = d[3];
    FDeviceID.ipmi_version = d[4];
    FDeviceID.adtl_device_support = d[5];
    std::memcpy(FDeviceID.manufacturer_id, d + 6, 3);
    FDeviceID.product_id = LE16(d + 9);
    FDeviceID.aux_fw_rev = r >= 23 + 15 ? LE32(d + 11) : 0;
    FVendorID = d[6] | (d[7] << 8) | (d[8] << 16);
    return true;
  } catch (const std::exception& e) {
    ErrMsg = e.what();
    return false;
  }
}

bool TIPMIClass::GetChassisStatus(TIPMIChassisStatus& st) {
  try {
    uint8_t ans[kBufSize];
    SendIpmiCommand(ans, std::string("\x20\x18\0\0\0\x01\0", 7));
    const int r = SendIpmiCommand(ans, std::string("\x20\x00\0\0\0\x01\0", 7));
    if (r > 22 && ans[22] != 0) {
      ErrMsg = "Cannot retrive chassis status: " + CompletionCodeText(ans[22]);
      return false;  // the session itself is still good
    }
    if (r < 26) throw EIpmiError(kNotEnough);
    const uint8_t b0 = ans[23], b2 = ans[25];
    st.PowerOn = b0 & 1;
    st.PowerOverload = b0 & 2;
    st.PowerInterlock = b0 & 4;
    st.PowerMainFault = b0 & 8;
    st.PowerControlFault = b0 & 16;
    st.PowerRestorePolicy = (b0 >> 5) & 3;
    st.LastPowerEvent = ans[24];
    st.ChassisIntrusion = b2 & 1;
    st.FrontPanelLockout = b2 & 2;
    st.DriveFault = b2 & 4;
    st.FanFault = b2 & 8;
    st.FrontPanelControl = r > 27 ? ans[26] : 0;
    return true;
  } catch (const std::exception& e) {
    ErrMsg = e.what();
    FSessionOpened = false;
    return false;
  }
}

bool TIPMIClass::CloseSession() {
  bool ok = false;
  if (FSessionOpened) {
    // A controller has few sessions: an open one is closed even for a caller that has gone,
    // so that it does not hold one until the controller's own time-out. Its answer is then not
    // waited for: the wait ends at once, as any wait for such a caller.
    FClosing = true;
    try {
      uint8_t ans[kBufSize];
      std::string msg("\x20\x18\0\0\0\x3C", 6);
      msg += LE32Text(hostSID);
      msg += '\0';
      const int r = SendIpmiCommand(ans, msg);
      ok = r > 22 && ans[22] == 0;
    } catch (const std::exception& e) {
      ErrMsg = e.what();
    }
    FClosing = false;
  }
  FSessionOpened = false;
  K1hash.clear();
  K2hash.clear();
  K2_128.clear();
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Repository

bool TIPMIClass::GetSDRInfo(Tsdr_repo_info_rs& sdr) {
  try {
    uint8_t ans[kBufSize];
    const int r = SendIpmiCommand(ans, std::string("\x20\x28\0\0\0\x20\0", 7));
    if (r < 37) throw EIpmiError("Cannot retrive SDR info");
    if (ans[22] != 0) throw EIpmiError(CompletionCodeText(ans[22]));
    sdr.Decode(ans + 23);
    FSdrInfo = sdr;
    return true;
  } catch (const std::exception& e) {
    ErrMsg = e.what();
    return false;
  }
}

bool TIPMIClass::ReserveSdrRepository(bool force) {
  if (FReserveID != 0 && !force) return true;
  try {
    uint8_t ans[kBufSize];
    const int r = SendIpmiCommand(ans, std::string("\x20\x28\0\0\0\x22\0", 7));
    if (r > 22 && ans[22] != 0) {
      ErrMsg = CompletionCodeText(ans[22]);
      return false;
    }
    if (r <= 24) return false;
    FReserveID = LE16(ans + 23);
    return true;
  } catch (const std::exception& e) {
    ErrMsg = e.what();
    return false;
  }
}

namespace {

std::string GetSdrMessage(uint16_t reservation, uint16_t recordId, uint8_t offset, uint8_t count) {
  std::string m("\x20\x28\0\0\0\x23", 6);
  m += static_cast<char>(reservation & 0xFF);
  m += static_cast<char>(reservation >> 8);
  m += static_cast<char>(recordId & 0xFF);
  m += static_cast<char>(recordId >> 8);
  m += static_cast<char>(offset);
  m += static_cast<char>(count);
  m += '\0';
  return m;
}

}  // namespace

void TIPMIClass::WaitAfterCancelledReservation() {
  uint8_t r = 0;
  IpmiRandomBytes(&r, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(70 * (1 + r % 3)));
}

bool TIPMIClass::GetSDRRecords(int initCount) {
  const int savedRetries = Retries;
  if (Retries < 2) Retries = 3;
  FSdrArr.clear();
  FSdrArr.reserve(static_cast<size_t>(
      std::min(initCount != 0 ? initCount : (FSdrInfo.count != 0 ? FSdrInfo.count : 128), 4096)));
  bool ok = false;
  uint16_t nextId = 0;
  try {
    uint8_t ans[kBufSize];
    // Record IDs are 16 bits wide: more reads than that means the chain goes round.
    for (int guard = 0; nextId != 0xFFFF; ++guard) {
      const uint16_t requested = nextId;
      if (guard > 0xFFFF) throw EIpmiError("Invalid SDR rec " + std::to_string(requested));
      int r = SendIpmiCommand(ans, GetSdrMessage(0, requested, 0, 5));
      if (r > 22 && ans[22] != 0)
        throw EIpmiError("Get SDR failed: " + CompletionCodeText(ans[22]));
      if (r < 29) throw EIpmiError("Invalid SDR rec " + std::to_string(requested));
      nextId = LE16(ans + 23);
      const uint8_t* head = ans + 25;
      if (head[2] != 0x51) throw EIpmiError("Unknown SDR version: " + std::to_string(head[2]));
      uint16_t ownId = LE16(head);
      if (requested != 0 && ownId != requested && ownId != 0xFFFF) ownId = requested;
      const uint8_t type = head[3];
      if (type == 1 || type == 2) {
        TSdrEntry entry;
        entry.recID = ownId;
        const int got = std::min(r - 26, TSdrEntry::kMaxRecord);
        std::memcpy(entry.data.data(), head, static_cast<size_t>(std::max(got, 0)));
        entry.dataLen = static_cast<uint16_t>(std::max(got, 0));
        int wanted = std::min(head[4] + 5, TSdrEntry::kMaxRecord);
        int reads = 0;
        while (entry.dataLen < wanted && reads < 20) {
          ++reads;
          ReserveSdrRepository(false);
          const int count = std::min<int>(SDRMaxRead, wanted - entry.dataLen);
          r = SendIpmiCommand(
              ans, GetSdrMessage(FReserveID, requested, static_cast<uint8_t>(entry.dataLen),
                                 static_cast<uint8_t>(count)));
          if (r <= 22) continue;
          const uint8_t cc = ans[22];
          if ((cc == 0xC8 || cc == 0xCA) && entry.dataLen > 8) {
            if (SDRMaxRead > wanted - entry.dataLen) {
              --wanted;
            } else {
              wanted = entry.dataLen + SDRMaxRead - 1;
            }
          } else if (cc == 0) {
            const int more = std::min(r - 26, TSdrEntry::kMaxRecord - entry.dataLen);
            if (more <= 0) break;
            std::memcpy(entry.data.data() + entry.dataLen, ans + 25, static_cast<size_t>(more));
            entry.dataLen = static_cast<uint16_t>(entry.dataLen + more);
          } else if ((cc == 0xCA || cc == 0xFF) && entry.dataLen < 8) {
            SDRMaxRead = static_cast<uint16_t>(SDRMaxRead / 2 + SDRMaxRead % 2);
            if (SDRMaxRead < 6) break;
          } else if (cc == 0xC5) {
            FReserveID = 0;
            WaitAfterCancelledReservation();
          } else {
            break;
          }
        }
        entry.retries = static_cast<uint16_t>(reads);
        FSdrArr.push_back(entry);
      }
      if (nextId == ownId) break;  // a last record that points to itself
    }
    ok = true;
  } catch (const std::exception& e) {
    ErrMsg = e.what();
  }
  FSdrCount = static_cast<int>(FSdrArr.size());
  FSdrArr.shrink_to_fit();
  Retries = savedRetries;
  return ok;
}

const TSdrEntry* TIPMIClass::Usable(int sensIdx) const {
  if (sensIdx < 0 || sensIdx >= FSdrCount) return nullptr;
  const TSdrEntry& e = FSdrArr[static_cast<size_t>(sensIdx)];
  return e.dataLen >= e.data[4] - 16 ? &e : nullptr;
}

bool TIPMIClass::RequestSensorThresholds(int sensIdx) {
  const TSdrEntry* e = Usable(sensIdx);
  if (e == nullptr || e->data[3] != 1) return false;
  try {
    uint8_t ans[kBufSize];
    std::string msg("\x20\x10\0\0\0\x27", 6);
    msg += static_cast<char>(e->data[7]);
    msg += '\0';
    const int r = SendIpmiCommand(ans, msg);
    if (r < 30 || ans[22] != 0) return false;
    auto& data = FSdrArr[static_cast<size_t>(sensIdx)].data;
    const uint8_t mask = ans[23];
    // Readable bits 0..5 (LNC, LCR, LNR, UNC, UCR, UNR) to record bytes 41 down to 36.
    for (int bit = 0; bit < 6; ++bit) {
      if (mask & (1 << bit)) data[static_cast<size_t>(41 - bit)] = ans[24 + bit];
    }
    return true;
  } catch (const std::exception& ex) {
    ErrMsg = ex.what();
    return false;
  }
}

bool TIPMIClass::GetSensorRaw(uint8_t sensNumber, uint8_t& reading, uint8_t& state,
                              uint16_t& flags) {
  ErrMsg.clear();
  try {
    uint8_t ans[kBufSize];
    std::string msg("\x20\x10\0\0\0\x2D", 6);
    msg += static_cast<char>(sensNumber);
    msg += '\0';
    const int r = SendIpmiCommand(ans, msg);
    if (r < 27) return false;
    if (ans[22] != 0) {
      ErrMsg = CompletionCodeText(ans[22]);
      return false;
    }
    reading = ans[23];
    state = ans[24];
    flags = LE16(ans + 25);
    const bool unavailable =
        (state & 0x20) || (state & 0xC0) == 0 || (FVendorID == 674 && !(state & 0x40));
    if (!unavailable) return true;
    if (state & 0x20) ErrMsg += " Init state.";
    if (!(state & 0x40)) ErrMsg += " Scanning disabled.";
    if (!(state & 0x80)) ErrMsg += " Event messages disabled.";
    return false;
  } catch (const std::exception& e) {
    ErrMsg = e.what();
    return false;
  }
}

int TIPMIClass::GetSensorType(int sensIdx) const {
  const TSdrEntry* e = Usable(sensIdx);
  if (e == nullptr || (e->data[3] != 1 && e->data[3] != 2)) return -1;
  return e->data[12];
}

bool TIPMIClass::GetSensorName(int sensIdx, std::string& sname, std::string& stype) const {
  const TSdrEntry* e = Usable(sensIdx);
  if (e == nullptr || (e->data[3] != 1 && e->data[3] != 2)) return false;
  const auto& d = e->data;
  stype = SensorTypeName(d[12]);
  const size_t at = d[3] == 1 ? 47 : 31;
  const uint8_t typeLen = d[at];
  const int chars = typeLen & 0x1F;
  const std::string raw = Bytes(d.data() + at + 1, 16);
  switch (typeLen >> 6) {
    case 1:
      sname = BcdPlusToText(chars, raw);
      break;
    case 2:
      sname = chars == 0 ? "" : "*6bit";
      break;
    default:
      sname = raw.substr(0, static_cast<size_t>(std::min(chars, 16)));
      break;
  }
  sname = TrimText(sname);
  return true;
}

bool TIPMIClass::isSensorAnalog(int sensIdx) const {
  const TSdrEntry* e = Usable(sensIdx);
  return e != nullptr && e->data[3] == 1 && !IsDiscreteType(e->data[12]);
}

bool TIPMIClass::GetSensorRec(int sensIdx, double& dval, std::string& sname, std::string& stype,
                              std::string& sunit) {
  sname.clear();
  stype.clear();
  sunit.clear();
  const TSdrEntry* e = Usable(sensIdx);
  if (e == nullptr || (e->data[3] != 1 && e->data[3] != 2)) return false;
  const auto& d = e->data;
  if (d[5] & 1) {
    ErrMsg = " System sensor (not readable)";
    return false;
  }
  uint8_t reading = 0, state = 0;
  uint16_t flags = 0;
  if (!GetSensorRaw(d[7], reading, state, flags)) return false;
  if (IsDiscreteType(d[12]) || d[3] == 2) {
    dval = flags;
    sunit = SensorSpecificEventText(FVendorID, d[12], d[13], flags);
  } else {
    dval = ConvertSensorReading(reading, d.data());
    sunit = SensorUnitName(d[21]);
    if (d[20] & 1) sunit += " %";
  }
  GetSensorName(sensIdx, sname, stype);
  return true;
}

void TIPMIClass::GetSensorThresholds(int sensIdx, uint16_t& usedthresholds, double& unr,
                                     double& ucr, double& unc, double& lnr, double& lcr,
                                     double& lnc) const {
  usedthresholds = 0;
  const TSdrEntry* e = Usable(sensIdx);
  if (e == nullptr || e->data[3] != 1) return;
  const auto& d = e->data;
  usedthresholds = LE16(d.data() + 18);
  double* const outs[] = {&unr, &ucr, &unc, &lnr, &lcr, &lnc};
  const uint16_t bits[] = {0x2000, 0x1000, 0x0800, 0x0400, 0x0200, 0x0100};
  for (int k = 0; k < 6; ++k) {
    if (usedthresholds & bits[k])
      *outs[k] = ConvertSensorReading(d[static_cast<size_t>(36 + k)], d.data());
  }
}

void TIPMIClass::PrepareSdr(const std::string& hostText) {
  if (!OpenSession()) throw EIpmiError(ErrMsg + " (session)");
  Tsdr_repo_info_rs info;
  if (!GetSDRInfo(info)) throw EIpmiError(ErrMsg + " (sdr)");
  const std::string file = SdrCacheFileName(hostText);
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && LoadSDRFromFile(file, true, false) && FSdrCount > 5) {
    return;
  }
  if (!GetSDRRecords(0)) throw EIpmiError(ErrMsg + " (sdrlist)");
  // A caller that goes while the thresholds are read leaves them unread: such records are not
  // written to the cache file.
  for (int i = 0; i < FSdrCount; ++i) {
    EndIfCallerGone();
    RequestSensorThresholds(i);
  }
  EndIfCallerGone();
  SaveSDRToFile(file, 0);
}

// ---------------------------------------------------------------------------------------------
// Cache file

void TIPMIClass::SaveToStream(TStreamEx& s, double timeStamp) {
  const std::string savedKey = s.EncryptionKey;
  try {
    s.WriteString(kSignature, 0xFFFF);
    s.WriteValue<uint16_t>(kFileVersion);
    s.WriteValue<double>(timeStamp);
    s.EncryptionKey = kFileKey;
    s.WriteString(user, 0xFFFF);
    s.WriteString(hostGUID, 0xFFFF);
    s.WriteString("", 0xFFFF);
    s.WriteString("", 0xFFFF);
    s.WriteString(host, 0xFFFF);
    s.WriteValue<uint8_t>(FAuthMode);
    s.WriteValue<uint8_t>(FIntegrMode);
    s.WriteValue<uint8_t>(FEncrMode);
    s.WriteValue<uint16_t>(port);
    s.WriteValue<int32_t>(Timeout);
    s.WriteValue<int32_t>(Retries);
    s.WriteValue<uint16_t>(SDRMaxRead);
    const uint8_t reserved[24] = {};
    s.Write(reserved, sizeof reserved);
    uint8_t info[Tsdr_repo_info_rs::kSize];
    FSdrInfo.Encode(info);
    s.Write(info, sizeof info);
    s.WriteValue<int32_t>(FSdrCount);
    uint8_t entry[TSdrEntry::kSize];
    for (int i = 0; i < FSdrCount; ++i) {
      FSdrArr[static_cast<size_t>(i)].Encode(entry);
      s.Write(entry, sizeof entry);
    }
  } catch (...) {
    s.EncryptionKey = savedKey;
    throw;
  }
  s.EncryptionKey = savedKey;
}

bool TIPMIClass::LoadFromStream(TStreamEx& s, bool checkTimeStamps, bool loadConnectionParams) {
  const std::string savedKey = s.EncryptionKey;
  bool taken = false;
  try {
    if (s.ReadString(0xFFFF) != kSignature) {
      throw EIpmiError("File is corrupt, or is not a SDR file");
    }
    const uint16_t version = s.ReadWord();
    if (version > kFileVersion) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%04X", version);
      throw EIpmiError(std::string("Unsupported file version: ") + hex +
                       "\r\nPlease download the latest version of the software");
    }
    s.ReadValue<double>();
    s.EncryptionKey = kFileKey;
    const std::string fUser = s.ReadString(0xFFFF);
    const std::string fGuid = s.ReadString(0xFFFF);
    s.ReadString(0xFFFF);
    s.ReadString(0xFFFF);
    const std::string fHost = s.ReadString(0xFFFF);
    if (loadConnectionParams) {
      host = fHost;
      user = fUser.substr(0, 16);
      FAuthMode = s.ReadValue<uint8_t>();
      FIntegrMode = s.ReadValue<uint8_t>();
      FEncrMode = s.ReadValue<uint8_t>();
      port = s.ReadValue<uint16_t>();
      Timeout = s.ReadValue<int32_t>();
      Retries = s.ReadValue<int32_t>();
      SDRMaxRead = s.ReadValue<uint16_t>();
      uint8_t reserved[24];
      if (s.Read(reserved, sizeof reserved) != sizeof reserved) {
        throw EStreamUnexpectedEnd("Unexpected end of file/stream.");
      }
    } else {
      uint8_t skipped[39];
      if (s.Read(skipped, sizeof skipped) != sizeof skipped) {
        throw EStreamUnexpectedEnd("Unexpected end of file/stream.");
      }
    }
    uint8_t infoBytes[Tsdr_repo_info_rs::kSize];
    if (s.Read(infoBytes, sizeof infoBytes) != sizeof infoBytes) {
      throw EStreamUnexpectedEnd("Unexpected end of file/stream.");
    }
    Tsdr_repo_info_rs info;
    info.Decode(infoBytes);
    const bool refused = checkTimeStamps && (!(info == FSdrInfo) || fGuid != hostGUID);
    if (!refused) {
      const int32_t n = s.ReadValue<int32_t>();
      if (n > 0) {
        if (s.Size() - s.Position() < static_cast<int64_t>(n) * TSdrEntry::kSize) {
          throw EIpmiError("SDR file may be corrupt");
        }
        std::vector<TSdrEntry> entries(static_cast<size_t>(n));
        uint8_t bytes[TSdrEntry::kSize];
        for (auto& e : entries) {
          if (s.Read(bytes, sizeof bytes) != sizeof bytes)
            throw EIpmiError("SDR file may be corrupt");
          e.Decode(bytes);
        }
        FSdrArr = std::move(entries);
        FSdrCount = n;
        FSdrInfo = info;
        taken = true;
      }
    }
  } catch (...) {
    s.EncryptionKey = savedKey;
    FSdrArr.clear();
    FSdrCount = 0;
    throw;
  }
  s.EncryptionKey = savedKey;
  if (!taken) {
    FSdrArr.clear();
    FSdrCount = 0;
  }
  return taken;
}

bool TIPMIClass::LoadSDRFromFile(const std::string& fname, bool checkTimeStamps,
                                 bool loadConnectionParams) {
  try {
    // The data folder may belong to the monitoring server: read only a regular file of this
    // user's that no one else may change, and never through a link.
    TFd fd(::open(fname.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.fd < 0) throw EIpmiError("Cannot open file \"" + fname + "\". " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      throw EIpmiError("Cache file refused (not a file of this user's alone): " + fname);
    }
    constexpr off_t kMaxFile = 8 << 20;  // 65536 full entries fit well below this
    if (st.st_size > kMaxFile) throw EIpmiError("SDR file may be corrupt");
    std::string content(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < content.size()) {
      const ssize_t n = ::read(fd.fd, content.data() + got, content.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    content.resize(got);
    auto mem = std::make_unique<TMemoryStream>();
    mem->Write(content.data(), static_cast<int32_t>(content.size()));
    mem->Seek(0, platform::soFromBeginning);
    TStreamEx stream(std::move(mem));
    LoadFromStream(stream, checkTimeStamps, loadConnectionParams);
    return true;
  } catch (const std::exception& e) {
    ErrMsg = e.what();
    FSdrArr.clear();
    FSdrCount = 0;
    return false;
  }
}

bool TIPMIClass::SaveSDRToFile(const std::string& fname, double newstamp) {
  std::string temp;
  try {
    auto mem = std::make_unique<TMemoryStream>();
    TMemoryStream* raw = mem.get();
    TStreamEx stream(std::move(mem));
    SaveToStream(stream, newstamp < 0.9 ? NowLocal() : newstamp);
    // Written beside the target under a private name, then renamed into place: a reader never
    // sees half a file, and a link planted at the name is replaced, not followed.
    temp = fname + ".XXXXXX";
    TFd fd(::mkstemp(temp.data()));
    if (fd.fd < 0) {
      temp.clear();
      throw EIpmiError("Cannot create file \"" + fname + "\". " + std::strerror(errno));
    }
    ::fchmod(fd.fd, 0600);
    const char* p = raw->Memory();
    size_t left = static_cast<size_t>(raw->Size());
    while (left > 0) {
      const ssize_t n = ::write(fd.fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw EIpmiError(std::string("Stream write error. ") + std::strerror(errno));
      p += n;
      left -= static_cast<size_t>(n);
    }
    if (::rename(temp.c_str(), fname.c_str()) != 0) {
      throw EIpmiError("Cannot create file \"" + fname + "\". " + std::strerror(errno));
    }
    return true;
  } catch (const std::exception& e) {
    ErrMsg = e.what();
    if (!temp.empty()) ::unlink(temp.c_str());
    return false;
  }
}

}  // namespace orvik
