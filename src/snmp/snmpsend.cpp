#include "snmp/snmpsend.h"

#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/cfb.h>
#include <nettle/des.h>
#include <nettle/hmac.h>
#include <nettle/md5.h>
#include <nettle/memops.h>
#include <nettle/sha1.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <random>
#include <string_view>
#include <utility>

#include "common/text.h"
#include "core/answer_watch.h"
#include "core/sync_socket.h"
#include "platform/winsock_errors.h"
#include "snmp/asn1util.h"

namespace orvik {

namespace {

constexpr int kPasswordToKeyLength = 1048576;
constexpr size_t kReceiveCapacity = 8192;

// Decimal text to a number of type T; false when it is not one or does not fit.
template <typename T>
bool ParseDecimal(std::string_view text, T& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

int32_t ToInt32Def(const std::string& text, int32_t def) {
  int32_t v;
  return ParseDecimal(text, v) ? v : def;
}

// A Counter32, Gauge32, TimeTicks or UInteger32 value: 0 to 4294967295, or a negative 32-bit
// number standing for 2^32 + the number; anything else gives 0.
uint32_t ToUnsigned32(const std::string& text) {
  uint32_t u;
  if (ParseDecimal(text, u)) return u;
  int32_t s;
  if (ParseDecimal(text, s)) return static_cast<uint32_t>(s);
  return 0;
}

uint64_t ToUnsigned64(const std::string& text) {
  uint64_t u;
  if (ParseDecimal(text, u)) return u;
  int64_t s;
  if (ParseDecimal(text, s)) return static_cast<uint64_t>(s);
  return 0;
}

std::string Be32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  return out;
}

std::string IpAddressOctets(const std::string& text) {
  std::string out(4, '\0');
  std::string_view rest = text;
  for (int i = 0; i < 4 && !rest.empty(); ++i) {
    const size_t dot = rest.find('.');
    int64_t v = 0;
    if (!ParseDecimal(rest.substr(0, dot), v)) v = 0;
    out[i] = static_cast<char>(v & 0xFF);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return out;
}

std::string EncodeValue(const TSNMPMib& mib) {
  switch (mib.FValueType) {
    case ASN1_INT:
      return EncodeBerInteger(ToInt32Def(mib.FValue, 0));
    case ASN1_COUNTER:
    case ASN1_GAUGE:
    case ASN1_TIMETICKS:
    case ASN1_UINT32:
      return EncodeBerUnsigned(ToUnsigned32(mib.FValue));
    case ASN1_COUNTER64:
      return EncodeBerUnsigned64(ToUnsigned64(mib.FValue));
    case ASN1_OBJID:
      return OidToBer(mib.FValue);
    case ASN1_IPADDR:
      return IpAddressOctets(mib.FValue);
    case ASN1_NULL:
      return {};
    default:
      return mib.FValue;
  }
}

std::string PadTo(std::string key, size_t n) {
  if (key.size() < n) key.resize(n, '\0');
  return key;
}

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* U8(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

uint32_t NextSaltCounter(int32_t& counter) {
  const uint32_t used = static_cast<uint32_t>(counter);
  counter = static_cast<int32_t>(used + 1);
  return used;
}

int32_t RandomSaltStart() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<int32_t>(0, 2147483646)(gen);
}

// The message ID in the header of a version-3 datagram, read without its digest or
// decryption; false when the datagram does not start as a version-3 message.
bool PeekV3MessageId(const std::string& datagram, int32_t& msgId) {
  if (datagram.size() < 2 || (static_cast<uint8_t>(datagram[0]) & 0x20) == 0) return false;
  try {
    int32_t pos = 2;
    DecodeBerLength(pos, datagram);
    int32_t t = 0;
    if (ToInt32Def(DecodeBerItem(pos, datagram, t), -1) != 3) return false;
    StepBerItem(pos, datagram, t);  // enter msgGlobalData
    if (t != ASN1_SEQ) return false;
    const std::string id = DecodeBerItem(pos, datagram, t);
    return t == ASN1_INT && ParseDecimal(id, msgId);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// The UDP side of the exchanges: a datagram socket connected to the agent, so that only
// datagrams from the address that was queried are delivered. A send is one call; a wait for
// an answer is one poll and one receive, as the socket stays open for the next exchange.
class TSnmpUdpLink {
 public:
  TSnmpUdpLink() : socket_(TSyncSocket::kSockDgram, true), buffer_(kReceiveCapacity, '\0') {}

  // 0 on success, else a negative library code with its text.
  int Open(const std::string& host, uint16_t port, std::u16string& err) {
    try {
      socket_.Connect(host, port, kFamilyAny, 0);
      return 0;
    } catch (const EZtSyncSockError& e) {
      err = e.IPLibError == IPLIB_RESOLVE
                ? u"Cannot resolve server name to IP address"
                : AnsiToWide(e.WinErrorText.empty() ? std::string(e.what()) : e.WinErrorText);
      return e.IPLibError;
    }
  }

  // 0 when the datagram went out, else a negative library code with its text.
  int Send(const std::string& data, int timeoutMs, std::u16string& err) {
    const int fd = socket_.Socket();
    for (;;) {
      if (::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return 0;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, std::max(1, timeoutMs));
        if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
        err = ErrorText(platform::kWsaTimedOut);
        return IPLIB_SEND;
      }
      err = ErrorText(platform::LastWinsockError());
      return IPLIB_SEND;
    }
  }

  // Waits until the deadline for one datagram: 1 received (in out), 0 time-out ("Timeout"),
  // negative for a receive failure (an agent's port reported unreachable among them), and
  // kGone as soon as the watch of the request says its caller has gone.
  int Receive(std::chrono::steady_clock::time_point deadline, std::string& out,
              std::u16string& err) {
    const int fd = socket_.Socket();
    for (;;) {
      switch (WaitForDeviceAnswer(fd, deadline)) {
        case TAnswerWait::Ready:
          break;
        case TAnswerWait::TimedOut:
          err = u"Timeout";
          return 0;
        case TAnswerWait::Gone:
          // The exchange asked the watch before it sent, so a wait that brings datagrams needs
          // no further question.
          err = kAnswerGoneText;
          return kGone;
        case TAnswerWait::Failed:
          err = ErrorText(platform::LastWinsockError());
          return -5;
      }
      // A datagram longer than the buffer is the message-size error, not a cut answer.
      const ssize_t got = ::recv(fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT | MSG_TRUNC);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        err = ErrorText(platform::LastWinsockError());
        return -5;
      }
      if (static_cast<size_t>(got) > buffer_.size()) {
        err = ErrorText(platform::kWsaMsgSize);
        return -5;
      }
      if (got == 0) continue;  // an empty datagram is no answer
      out.assign(buffer_.data(), static_cast<size_t>(got));
      return 1;
    }
  }

  static constexpr int kGone = -7;

 private:
  static std::u16string ErrorText(int code) { return AnsiToWide(platform::WinsockErrorText(code)); }

  TSyncSocket socket_;
  std::string buffer_;
};

uint32_t SnmpTickCount() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  const uint32_t tick = static_cast<uint32_t>(ms);
  return tick == 0 ? 1 : tick;
}

namespace {
thread_local uint64_t tPasswordDigests = 0;
}  // namespace

uint64_t SnmpPasswordDigestsOfThread() { return tPasswordDigests; }

std::string SnmpPasswordDigest(const std::string& password, TV3Auth mode) {
  if (password.empty()) return {};
  ++tPasswordDigests;
  // 64 octets of the repeated password at a time; 1,048,576 is a multiple of 64.
  uint8_t block[64];
  size_t index = 0;
  auto fill = [&]() {
    for (uint8_t& b : block) b = static_cast<uint8_t>(password[index++ % password.size()]);
  };
  std::string out;
  if (mode == TV3Auth::AuthSHA1) {
    sha1_ctx ctx;
    sha1_init(&ctx);
    for (int done = 0; done < kPasswordToKeyLength; done += 64) {
      fill();
      sha1_update(&ctx, sizeof block, block);
    }
    out.resize(SHA1_DIGEST_SIZE);
    sha1_digest(&ctx, out.size(), U8(out));
  } else {
    md5_ctx ctx;
    md5_init(&ctx);
    for (int done = 0; done < kPasswordToKeyLength; done += 64) {
      fill();
      md5_update(&ctx, sizeof block, block);
    }
    out.resize(MD5_DIGEST_SIZE);
    md5_digest(&ctx, out.size(), U8(out));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// TSNMPRec

TSNMPRec::TSNMPRec() {
  Clear();
  FAuthMode = TV3Auth::AuthMD5;
  FPassword.clear();
  FPrivMode = TV3Priv::PrivDES;
  FPrivPassword.clear();
  FID = static_cast<int32_t>(static_cast<uint32_t>(::gettid()) & 0xFFFFFF);
  FMaxSize = 1472;
}

void TSNMPRec::Clear() {
  FVersion = 0;
  FCommunity = "public";
  FUserName.clear();
  FPDUType = 0;
  FErrorStatus = 0;
  FErrorIndex = 0;
  FSNMPMibList.clear();
  FOldTrapEnterprise.clear();
  FOldTrapHost.clear();
  FOldTrapGen = 0;
  FOldTrapSpec = 0;
  FOldTrapTimeTicks = 0;
  FFlags = TV3Flags::NoAuthNoPriv;
  FFlagReportable = false;
  FContextEngineID.clear();
  FContextName.clear();
  FAuthEngineID.clear();
  FAuthEngineBoots = 0;
  FAuthEngineTime = 0;
  FAuthEngineTimeStamp = 0;
  FAuthKey.clear();
  FPrivKey.clear();
  FPrivSalt.clear();
  FPrivSaltCounter = RandomSaltStart();
  FMsgID = 0;
  FAuthVerified = false;
  FAuthRefused = false;
}

void TSNMPRec::MIBAdd(std::string oid, std::string value, int32_t valueType) {
  FSNMPMibList.push_back(TSNMPMib{std::move(oid), std::move(value), valueType});
}

void TSNMPRec::MIBDelete(int index) {
  if (index >= 0 && index < MIBCount()) FSNMPMibList.erase(FSNMPMibList.begin() + index);
}

TSNMPMib* TSNMPRec::MIBByIndex(int index) {
  return index >= 0 && index < MIBCount() ? &FSNMPMibList[static_cast<size_t>(index)] : nullptr;
}

const TSNMPMib* TSNMPRec::MIBByIndex(int index) const {
  return index >= 0 && index < MIBCount() ? &FSNMPMibList[static_cast<size_t>(index)] : nullptr;
}

int TSNMPRec::IndexByOID(const std::string& oid) const {
  for (int i = 0; i < MIBCount(); ++i) {
    if (FSNMPMibList[static_cast<size_t>(i)].FOID == oid) return i;
  }
  return -1;
}

std::string TSNMPRec::Digest(const std::string& data) const {
  std::string out;
  if (FAuthMode == TV3Auth::AuthSHA1) {
    sha1_ctx ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, data.size(), U8(data));
    out.resize(SHA1_DIGEST_SIZE);
    sha1_digest(&ctx, out.size(), U8(out));
  } else {
    md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, data.size(), U8(data));
    out.resize(MD5_DIGEST_SIZE);
    md5_digest(&ctx, out.size(), U8(out));
  }
  return out;
}

std::string TSNMPRec::Hmac96(const std::string& key, const std::string& data) const {
  std::string out(12, '\0');
  if (FAuthMode == TV3Auth::AuthSHA1) {
    hmac_sha1_ctx ctx;
    hmac_sha1_set_key(&ctx, key.size(), U8(key));
    hmac_sha1_update(&ctx, data.size(), U8(data));
    hmac_sha1_digest(&ctx, out.size(), U8(out));
  } else {
    hmac_md5_ctx ctx;
    hmac_md5_set_key(&ctx, key.size(), U8(key));
    hmac_md5_update(&ctx, data.size(), U8(data));
    hmac_md5_digest(&ctx, out.size(), U8(out));
  }
  return out;
}

std::string TSNMPRec::LocalizedKey(const std::string& password) {
  if (password.empty()) throw ESnmpError("SNMPv3 error: empty password");
  std::string ku;
  if (password == FPassword) {
    ku = FAuthHash;
  } else if (password == FPrivPassword) {
    ku = FPrivHash;
  }
  if (ku.empty()) ku = DerivedKu(password);
  return Digest(ku + FAuthEngineID + ku);
}

std::string TSNMPRec::DerivedKu(const std::string& password) {
  // Ku costs a 1 MiB hash: each one derived is kept with its password and protocol, so that
  // every later message of the request (and the decoding of its answers) reuses it. Three
  // places: the two passwords and the second half of an extended triple-DES key.
  for (const TDerivedKu& d : FDerived) {
    if (d.Mode == FAuthMode && d.Password == password) return d.Ku;
  }
  if (FDerived.size() == 3) FDerived.erase(FDerived.begin());
  FDerived.push_back({password, FAuthMode, SnmpPasswordDigest(password, FAuthMode)});
  return FDerived.back().Ku;
}

void TSNMPRec::CopySecurity(const TSNMPRec& from) {
  FAuthMode = from.FAuthMode;
  FPassword = from.FPassword;
  FPrivMode = from.FPrivMode;
  FPrivPassword = from.FPrivPassword;
  FAuthHash = from.FAuthHash;
  FPrivHash = from.FPrivHash;
  FDerived = from.FDerived;
}

std::string TSNMPRec::EncryptScopedPDU(const std::string& data) {
  return EncryptScopedPDUAt(data, FAuthEngineTime);
}

std::string TSNMPRec::EncryptScopedPDUAt(const std::string& data, int32_t engineTime) {
  FPrivKey.clear();
  if (FFlags != TV3Flags::AuthPriv) return data;
  std::string key;
  std::string salt;
  std::string iv;
  std::string cipher;
  switch (FPrivMode) {
    case TV3Priv::PrivAES: {
      key = PadTo(LocalizedKey(FPrivPassword), 16);
      salt = Be32(0) + Be32(NextSaltCounter(FPrivSaltCounter));
      iv = Be32(static_cast<uint32_t>(FAuthEngineBoots)) + Be32(static_cast<uint32_t>(engineTime)) +
           salt;
      aes128_ctx ctx;
      aes128_set_encrypt_key(&ctx, U8(key));
      cipher.resize(data.size());
      cfb_encrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(aes128_encrypt), AES_BLOCK_SIZE,
                  U8(iv), data.size(), U8(cipher), U8(data));
      break;
    }
    case TV3Priv::Priv3DES: {
      const std::string k1 = LocalizedKey(FPrivPassword);
      key = PadTo(k1 + LocalizedKey(k1), 32);
      salt =
          Be32(static_cast<uint32_t>(FAuthEngineBoots)) + Be32(NextSaltCounter(FPrivSaltCounter));
      iv = key.substr(24, 8);
      for (int i = 0; i < 8; ++i) iv[i] = static_cast<char>(iv[i] ^ salt[i]);
      std::string padded = data;
      padded.resize((data.size() + 7) / 8 * 8, '\0');
      des3_ctx ctx;
      des3_set_key(&ctx, U8(key));
      cipher.resize(padded.size());
      cbc_encrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(des3_encrypt), DES3_BLOCK_SIZE,
                  U8(iv), padded.size(), U8(cipher), U8(padded));
      break;
    }
    default: {
      key = PadTo(LocalizedKey(FPrivPassword), 16);
      salt =
          Be32(static_cast<uint32_t>(FAuthEngineBoots)) + Be32(NextSaltCounter(FPrivSaltCounter));
      iv = key.substr(8, 8);
      for (int i = 0; i < 8; ++i) iv[i] = static_cast<char>(iv[i] ^ salt[i]);
      std::string padded = data;
      padded.resize((data.size() + 7) / 8 * 8, '\0');
      des_ctx ctx;
      des_set_key(&ctx, U8(key));
      cipher.resize(padded.size());
      cbc_encrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(des_encrypt), DES_BLOCK_SIZE, U8(iv),
                  padded.size(), U8(cipher), U8(padded));
      break;
    }
  }
  FPrivSalt = salt;
  FPrivKey = key;
  return BerObject(cipher, ASN1_OCTSTR);
}

std::string TSNMPRec::DecryptScopedPDU(const std::string& data) {
  FPrivKey.clear();
  if (FFlags != TV3Flags::AuthPriv) return data;
  const std::string salt = PadTo(FPrivSalt.substr(0, 8), 8);
  std::string key;
  std::string iv;
  std::string plain;
  switch (FPrivMode) {
    case TV3Priv::PrivAES: {
      key = PadTo(LocalizedKey(FPrivPassword), 16);
      iv = Be32(static_cast<uint32_t>(FAuthEngineBoots)) +
           Be32(static_cast<uint32_t>(FAuthEngineTime)) + salt;
      aes128_ctx ctx;
      aes128_set_encrypt_key(&ctx, U8(key));
      plain.resize(data.size());
      cfb_decrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(aes128_encrypt), AES_BLOCK_SIZE,
                  U8(iv), data.size(), U8(plain), U8(data));
      break;
    }
    case TV3Priv::Priv3DES: {
      const std::string k1 = LocalizedKey(FPrivPassword);
      key = PadTo(k1 + LocalizedKey(k1), 32);
      iv = key.substr(24, 8);
      for (int i = 0; i < 8; ++i) iv[i] = static_cast<char>(iv[i] ^ salt[i]);
      // CBC works on whole blocks only; a trailing partial block cannot be decrypted.
      const size_t whole = data.size() / 8 * 8;
      des3_ctx ctx;
      des3_set_key(&ctx, U8(key));
      plain.resize(whole);
      cbc_decrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(des3_decrypt), DES3_BLOCK_SIZE,
                  U8(iv), whole, U8(plain), U8(data));
      break;
    }
    default: {
      key = PadTo(LocalizedKey(FPrivPassword), 16);
      iv = key.substr(8, 8);
      for (int i = 0; i < 8; ++i) iv[i] = static_cast<char>(iv[i] ^ salt[i]);
      const size_t whole = data.size() / 8 * 8;
      des_ctx ctx;
      des_set_key(&ctx, U8(key));
      plain.resize(whole);
      cbc_decrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(des_decrypt), DES_BLOCK_SIZE, U8(iv),
                  whole, U8(plain), U8(data));
      break;
    }
  }
  FPrivKey = key;
  return plain;
}

std::string TSNMPRec::EncodeBuf() {
  std::string bindings;
  for (const TSNMPMib& mib : FSNMPMibList) {
    bindings += BerObject(
        BerObject(OidToBer(mib.FOID), ASN1_OBJID) + BerObject(EncodeValue(mib), mib.FValueType),
        ASN1_SEQ);
  }
  bindings = BerObject(bindings, ASN1_SEQ);

  std::string body;
  if (FPDUType == PDUTrap) {
    body = BerObject(OidToBer(FOldTrapEnterprise), ASN1_OBJID) +
           BerObject(IpAddressOctets(FOldTrapHost), ASN1_IPADDR) +
           BerObject(EncodeBerInteger(FOldTrapGen), ASN1_INT) +
           BerObject(EncodeBerInteger(FOldTrapSpec), ASN1_INT) +
           BerObject(EncodeBerUnsigned(static_cast<uint32_t>(FOldTrapTimeTicks)), ASN1_TIMETICKS) +
           bindings;
  } else {
    body = BerObject(EncodeBerInteger(FID), ASN1_INT) +
           BerObject(EncodeBerInteger(FErrorStatus), ASN1_INT) +
           BerObject(EncodeBerInteger(FErrorIndex), ASN1_INT) + bindings;
  }
  const std::string pdu = BerObject(body, FPDUType);

  std::string result;
  if (FVersion != 3) {
    result = BerObject(
        BerObject(EncodeBerInteger(FVersion), ASN1_INT) + BerObject(FCommunity, ASN1_OCTSTR) + pdu,
        ASN1_SEQ);
  } else {
    if (FContextEngineID.empty()) FContextEngineID = FAuthEngineID;
    // The time sent is the synchronised time plus the whole seconds since it was taken; the
    // privacy IV of AES must use the same value as the header, or the agent cannot decrypt.
    uint32_t timeSent = static_cast<uint32_t>(FAuthEngineTime);
    if (FAuthEngineTimeStamp != 0) timeSent += (SnmpTickCount() - FAuthEngineTimeStamp) / 1000;
    const std::string scoped =
        EncryptScopedPDUAt(BerObject(BerObject(FContextEngineID, ASN1_OCTSTR) +
                                         BerObject(FContextName, ASN1_OCTSTR) + pdu,
                                     ASN1_SEQ),
                           static_cast<int32_t>(timeSent));
    char flags = 0;
    if (FFlags == TV3Flags::AuthNoPriv) flags = 1;
    if (FFlags == TV3Flags::AuthPriv) flags = 3;
    if (FFlagReportable) flags |= 4;
    const std::string header = BerObject(EncodeBerInteger(3), ASN1_INT) +
                               BerObject(BerObject(EncodeBerInteger(FID), ASN1_INT) +
                                             BerObject(EncodeBerInteger(FMaxSize), ASN1_INT) +
                                             BerObject(std::string(1, flags), ASN1_OCTSTR) +
                                             BerObject(EncodeBerInteger(3), ASN1_INT),
                                         ASN1_SEQ);
    const std::string usmStart =
        BerObject(FAuthEngineID, ASN1_OCTSTR) +
        BerObject(EncodeBerInteger(FAuthEngineBoots), ASN1_INT) +
        BerObject(EncodeBerInteger(static_cast<int32_t>(timeSent)), ASN1_INT) +
        BerObject(FUserName, ASN1_OCTSTR);
    auto message = [&](const std::string& authParams) {
      return BerObject(header +
                           BerObject(BerObject(usmStart + BerObject(authParams, ASN1_OCTSTR) +
                                                   BerObject(FPrivSalt, ASN1_OCTSTR),
                                               ASN1_SEQ),
                                     ASN1_OCTSTR) +
                           scoped,
                       ASN1_SEQ);
    };
    if (FFlags == TV3Flags::AuthNoPriv || FFlags == TV3Flags::AuthPriv) {
      FAuthKey = Hmac96(LocalizedKey(FPassword), message(std::string(12, '\0')));
    }
    result = message(FAuthKey);
  }
  FID = static_cast<int32_t>(static_cast<uint32_t>(FID) + 1);
  return result;
}

bool TSNMPRec::DecodeBuf(const std::string& buffer) {
  Clear();
  if (buffer.size() < 2 || (static_cast<uint8_t>(buffer[0]) & 0x20) == 0) return false;
  std::string buf = buffer;
  int32_t pos = 2;
  int32_t outerLen = DecodeBerLength(pos, buf);
  if (static_cast<int64_t>(buf.size()) < static_cast<int64_t>(outerLen) + 2) return false;
  int32_t t = 0;
  FVersion = ToInt32Def(DecodeBerItem(pos, buf, t), 0);

  if (FVersion == 3) {
    StepBerItem(pos, buf, t);  // enter msgGlobalData
    FMsgID = ToInt32Def(DecodeBerItem(pos, buf, t), 0);
    FMaxSize = ToInt32Def(DecodeBerItem(pos, buf, t), 0);
    const std::string flagText = DecodeBerItem(pos, buf, t);
    const uint8_t flags = flagText.empty() ? 0 : static_cast<uint8_t>(flagText[0]);
    FFlagReportable = (flags & 4) != 0;
    switch (flags & 3) {
      case 1:
        FFlags = TV3Flags::AuthNoPriv;
        break;
      case 3:
        FFlags = TV3Flags::AuthPriv;
        break;
      default:
        FFlags = TV3Flags::NoAuthNoPriv;
    }
    const int32_t model = ToInt32Def(DecodeBerItem(pos, buf, t), 0);
    int32_t paramsType = 0;
    const std::string params = DecodeBerItem(pos, buf, paramsType);
    // Offset (0-based) in buf of the authentication parameters' content, -1 when unknown. Only
    // a primitive parameters element lies in buf just before pos.
    int64_t authOffset = -1;
    if (model == 3 && !params.empty()) {
      const int64_t paramsStart = paramsType == ASN1_OCTSTR
                                      ? static_cast<int64_t>(pos) - 1 - params.size()
                                      : std::numeric_limits<int32_t>::min();
      int32_t p = 1;
      StepBerItem(p, params, t);  // enter the security parameters
      FAuthEngineID = DecodeBerItem(p, params, t);
      FAuthEngineBoots = ToInt32Def(DecodeBerItem(p, params, t), 0);
      FAuthEngineTime = ToInt32Def(DecodeBerItem(p, params, t), 0);
      FAuthEngineTimeStamp = SnmpTickCount();
      FUserName = DecodeBerItem(p, params, t);
      const int32_t before = p;
      FAuthKey = DecodeBerItem(p, params, t);
      if (t == ASN1_OCTSTR && p - before >= static_cast<int32_t>(FAuthKey.size()) + 2) {
        authOffset = paramsStart + (p - 1) - static_cast<int64_t>(FAuthKey.size());
      }
      FPrivSalt = DecodeBerItem(p, params, t);
    }
    // A message that claims authentication is taken only when its digest verifies.
    if (FFlags != TV3Flags::NoAuthNoPriv && !FPassword.empty()) {
      bool ok = false;
      if (authOffset >= 0 && FAuthKey.size() == 12 &&
          authOffset + 12 <= static_cast<int64_t>(buffer.size())) {
        std::string zeroed = buffer;
        std::fill_n(zeroed.begin() + authOffset, 12, '\0');
        const std::string expect = Hmac96(LocalizedKey(FPassword), zeroed);
        ok = nettle_memeql_sec(expect.data(), FAuthKey.data(), 12) != 0;
      }
      if (!ok) {
        FAuthRefused = true;
        return false;
      }
      FAuthVerified = true;
    }
    if (FFlags == TV3Flags::AuthPriv) {
      const int32_t start = pos;
      if (static_cast<int64_t>(start) + 1 > static_cast<int64_t>(buf.size())) return false;
      if (static_cast<uint8_t>(buf[static_cast<size_t>(start - 1)]) != ASN1_OCTSTR) return false;
      int32_t p = start + 1;
      const int32_t n = DecodeBerLength(p, buf);
      if (static_cast<int64_t>(p) + n - 1 > static_cast<int64_t>(buf.size())) return false;
      const std::string plain =
          DecryptScopedPDU(buf.substr(static_cast<size_t>(p - 1), static_cast<size_t>(n)));
      buf.replace(static_cast<size_t>(start - 1), static_cast<size_t>(p - start + n), plain);
      pos = start;
      if (static_cast<int64_t>(buf.size()) < outerLen) outerLen = static_cast<int32_t>(buf.size());
    }
    StepBerItem(pos, buf, t);  // enter the scoped PDU
    FContextEngineID = DecodeBerItem(pos, buf, t);
    FContextName = DecodeBerItem(pos, buf, t);
  } else {
    FCommunity = DecodeBerItem(pos, buf, t);
  }

  StepBerItem(pos, buf, FPDUType);  // enter the PDU
  if (FPDUType == PDUTrap) {
    FOldTrapEnterprise = DecodeBerItem(pos, buf, t);
    FOldTrapHost = DecodeBerItem(pos, buf, t);
    FOldTrapGen = ToInt32Def(DecodeBerItem(pos, buf, t), 0);
    FOldTrapSpec = ToInt32Def(DecodeBerItem(pos, buf, t), 0);
    FOldTrapTimeTicks = ToInt32Def(DecodeBerItem(pos, buf, t), 0);
  } else {
    FID = ToInt32Def(DecodeBerItem(pos, buf, t), 0);
    FErrorStatus = ToInt32Def(DecodeBerItem(pos, buf, t), 0);
    FErrorIndex = ToInt32Def(DecodeBerItem(pos, buf, t), 0);
  }

  StepBerItem(pos, buf, t);  // enter the binding list
  try {
    while (pos < outerLen) {
      const int32_t start = pos;
      StepBerItem(pos, buf, t);  // enter one binding
      std::string name = DecodeBerItem(pos, buf, t);
      int32_t valueType = ASN1_NULL;
      std::string value = DecodeBerItem(pos, buf, valueType);
      if (pos == start) {
        throw ESnmpError("DecodeBuf error: " + std::to_string(static_cast<int32_t>(FFlags)) + "/" +
                         std::to_string(pos) + "/" + std::to_string(outerLen) + "/" +
                         std::to_string(buf.size()));
      }
      if (!name.empty()) MIBAdd(std::move(name), std::move(value), valueType);
    }
  } catch (const std::exception&) {
    if (FSNMPMibList.empty()) throw;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// TSNMPSend

TSNMPSend::TSNMPSend() {
  FQuery.Clear();
  FReply.Clear();
}

TSNMPSend::~TSNMPSend() = default;

bool TSNMPSend::Exchange(TSNMPRec& query, TSNMPRec& reply) {
  try {
    const int32_t sentId = query.FID;
    const bool v3 = query.FVersion == 3;
    const bool authenticated = v3 && query.FFlags != TV3Flags::NoAuthNoPriv;
    FBuffer = query.EncodeBuf();
    // Taken after the encoding, with the digests it derived.
    reply.CopySecurity(query);
    if (FRetries <= 0) return false;
    const int seconds = std::max(1, FTimeout / 1000);
    const std::string sent = FBuffer;

    const int32_t port = FTargetPort & 0xFFFF;
    if (!FLink || FLinkHost != FTargetHost || FLinkPort != port) {
      FLink.reset();
      auto link = std::make_unique<TSnmpUdpLink>();
      // Resolution and socket failures end every round the same way.
      if (link->Open(FTargetHost, static_cast<uint16_t>(port), FErrMsg) != 0) return false;
      FLink = std::move(link);
      FLinkHost = FTargetHost;
      FLinkPort = port;
    }
    TSnmpUdpLink& link = *FLink;
    for (int round = 0; round < FRetries; ++round) {
      // Nothing more is sent for a request whose caller has gone.
      if (AnswerGone()) {
        FErrMsg = kAnswerGoneText;
        return false;
      }
      if (link.Send(sent, FTimeout, FErrMsg) != 0) continue;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      std::string datagram;
      int got;
      while ((got = link.Receive(deadline, datagram, FErrMsg)) > 0) {
        // A version-3 answer to another message (a copy of an earlier answer, a late answer
        // to an earlier request) is dropped before it is decoded: it may be encrypted for a
        // message of other settings.
        int32_t msgId = 0;
        if (v3 && PeekV3MessageId(datagram, msgId) && msgId != sentId) continue;
        FBuffer = datagram;
        // Decoded aside into a record the request object keeps, so that a datagram that is no
        // answer leaves the reply as it was; an answer is moved into the reply.
        TSNMPRec& candidate = FCandidate;
        candidate.CopySecurity(reply);
        const bool decoded = candidate.DecodeBuf(FBuffer);
        if (!decoded && candidate.FAuthRefused) continue;  // forged or corrupted: not a result
        if (!decoded) {
          reply = std::move(candidate);
          FErrMsg = u"Invalid response from SNMP agent";
          return false;
        }
        // Only an answer to this request counts: the same message form and IDs, a response
        // or report PDU, and for an authenticated request an authenticated response. A
        // report may carry request-id 0 when the agent could not read the request's PDU.
        // Anything else (a copy of an earlier answer, a late answer to an earlier request)
        // is dropped and the wait goes on.
        const bool isAnswer =
            candidate.FPDUType == PDUGetResponse || candidate.FPDUType == PDUReport;
        const bool sameRequestId = candidate.FID == sentId ||
                                   (v3 && candidate.FPDUType == PDUReport && candidate.FID == 0);
        const bool sameId =
            sameRequestId && (v3 ? (candidate.FVersion == 3 && candidate.FMsgID == sentId)
                                 : candidate.FVersion != 3);
        const bool authOk =
            !authenticated || candidate.FPDUType == PDUReport || candidate.FAuthVerified;
        if (isAnswer && sameId && authOk) {
          reply = std::move(candidate);
          return true;
        }
      }
      if (got == TSnmpUdpLink::kGone) return false;
    }
    return false;
  } catch (const std::exception& e) {
    throw ESnmpError(std::string("SNMP send error") + e.what());
  }
}

bool TSNMPSend::ExchangeInSequence(TSNMPRec& msg) {
  msg.FID = FQuery.FID;
  const bool ok = Exchange(msg, FReply);
  FQuery.FID = msg.FID;
  return ok;
}

std::string TSNMPSend::DiscoverEngineID() {
  TSNMPRec msg;
  msg.FVersion = 3;
  msg.FUserName.clear();
  msg.FFlagReportable = true;
  msg.FPDUType = PDUGetRequest;
  msg.FFlags = TV3Flags::NoAuthNoPriv;
  return ExchangeInSequence(msg) ? FReply.FAuthEngineID : std::string();
}

TV3Sync TSNMPSend::SyncEngine() {
  TV3Sync sync;
  sync.EngineID = DiscoverEngineID();
  sync.EngineBoots = FReply.FAuthEngineBoots;
  sync.EngineTime = FReply.FAuthEngineTime;
  sync.EngineStamp = FReply.FAuthEngineTimeStamp;
  if (sync.EngineTime == 0) {
    TSNMPRec msg;
    msg.FVersion = 3;
    msg.FUserName = FQuery.FUserName;
    msg.FFlags = FQuery.FFlags;
    msg.CopySecurity(FQuery);
    msg.FFlagReportable = true;
    msg.FPDUType = PDUGetRequest;
    msg.FAuthEngineID = FReply.FAuthEngineID;
    const bool answered = ExchangeInSequence(msg);
    FQuery.CopySecurity(msg);  // the digests its encoding derived
    if (answered) {
      sync.EngineBoots = FReply.FAuthEngineBoots;
      sync.EngineTime = FReply.FAuthEngineTime;
      sync.EngineStamp = FReply.FAuthEngineTimeStamp;
    }
  }
  return sync;
}

bool TSNMPSend::SendRequest() {
  if (FQuery.FVersion == 3) {
    const TV3Sync sync = SyncEngine();
    FQuery.FAuthEngineID = sync.EngineID;
    FQuery.FAuthEngineBoots = sync.EngineBoots;
    FQuery.FAuthEngineTime = sync.EngineTime;
    FQuery.FAuthEngineTimeStamp = sync.EngineStamp;
  }
  return Exchange(FQuery, FReply);
}

}  // namespace orvik
