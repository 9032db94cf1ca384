// A scripted management controller on 127.0.0.1 for the IPMI client tests: RMCP presence pong,
// RMCP+ session set-up (RAKP-HMAC-SHA1 and -SHA256), HMAC-SHA1-96 and HMAC-SHA256-128
// integrity, AES-CBC-128, and IPMI commands answered by a small repository model or by the
// test's own command function. Its crypto is OpenSSL's, independent of the agent's.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/udp_script.h"

namespace orvik::test {

inline std::string Le16(uint16_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
inline std::string Le32(uint32_t v) {
  return Le16(static_cast<uint16_t>(v)) + Le16(static_cast<uint16_t>(v >> 16));
}
inline uint32_t GetLe32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

// A full sensor record (type 1): M = 1, B = 0 unless given, 8-bit ID string.
struct SdrRecordFields {
  uint8_t number = 1, type = 1, readingType = 1;
  std::string name = "Temp";
  uint16_t thresholdMask = 0x3838;  // readable and used: UNC, UCR, UNR
  uint8_t unr = 0, ucr = 0, unc = 0, lnr = 0, lcr = 0, lnc = 0;
  uint8_t m = 1, rbExp = 0, unitsFormat = 0;
  bool compact = false;
};

inline std::string BuildRecord(uint16_t id, const SdrRecordFields& s) {
  std::string r(s.compact ? 31 : 47, '\0');
  r[0] = static_cast<char>(id & 0xFF), r[1] = static_cast<char>(id >> 8);
  r[2] = 0x51;
  r[3] = s.compact ? 2 : 1;
  r[5] = 0x20, r[7] = static_cast<char>(s.number), r[8] = 3, r[9] = 1;
  r[12] = static_cast<char>(s.type), r[13] = static_cast<char>(s.readingType);
  if (!s.compact) {
    r[18] = static_cast<char>(s.thresholdMask & 0xFF),
    r[19] = static_cast<char>(s.thresholdMask >> 8);
    r[20] = static_cast<char>(s.unitsFormat), r[21] = 1;
    r[24] = static_cast<char>(s.m), r[29] = static_cast<char>(s.rbExp);
    r[36] = static_cast<char>(s.unr), r[37] = static_cast<char>(s.ucr),
    r[38] = static_cast<char>(s.unc);
    r[39] = static_cast<char>(s.lnr), r[40] = static_cast<char>(s.lcr),
    r[41] = static_cast<char>(s.lnc);
  }
  r += static_cast<char>(0xC0 | s.name.size());
  r += s.name;
  r[4] = static_cast<char>(r.size() - 5);
  return r;
}

class RmcpResponder {
 public:
  struct Sensor {
    uint8_t reading = 0, state = 0xC0;
    uint16_t bits = 0;
    // Thresholds the controller reports live: readable mask, LNC, LCR, LNR, UNC, UCR, UNR.
    std::optional<std::string> thresholds;
  };
  // Answers one command: completion code followed by the data; nullopt uses the model below.
  using Command = std::function<std::optional<std::string>(uint8_t netfn, uint8_t cmd,
                                                           const std::string& data)>;

  std::string user = "admin", password = "secret";
  std::string guid =
      std::string("\xA1\x23\x45\x67\x89\xAB\xCD\xEF\xA1\x23\x45\x67\x89\xAB\xCD\xEF", 16);
  // Algorithms the controller chooses (nullopt: what was asked for).
  std::optional<uint8_t> chooseAuth, chooseIntegr, chooseConf;
  std::optional<uint8_t> osrStatus;   // the Open Session answer's status (refusal) byte
  uint8_t rakp4Status = 0;            // 15 for a wrong password is also sent on a bad RAKP 3 code
  bool rakp4WithoutIcv = false;       // a RAKP 4 of 24 bytes
  bool badPadding = false;            // encrypted answers claim their whole text as pad
  bool strayAnswerFirst = false;      // each answer is preceded by one with another rqSeq
  std::vector<std::string> records;   // the repository, record bytes
  std::map<uint8_t, Sensor> sensors;  // by sensor number
  std::function<bool(uint16_t id)> selfPointing;  // last record's next ID is its own
  int maxRead = 255;                              // larger partial reads get 0xCA
  int cancelReservations = 0;                     // the first n partial reads get 0xC5
  uint8_t chassis[4] = {0x01, 0, 0, 0};
  Command command;
  std::atomic<int> getSdrCalls{0};
  std::vector<int> readSizes;  // count of every partial read (offset > 0)

  RmcpResponder() : udp_([this](const std::string& r) { return Answer(r); }) {}
  uint16_t Port() const { return udp_.Port(); }

  void AddRecord(const SdrRecordFields& fields) {
    records.push_back(BuildRecord(static_cast<uint16_t>(records.size() + 1), fields));
  }
  std::string SeenUser() {
    std::lock_guard<std::mutex> g(mu_);
    return roleUser_.size() > 2 ? roleUser_.substr(2) : "";
  }
  std::vector<uint8_t> SeenRqSeq() {
    std::lock_guard<std::mutex> g(mu_);
    return rqSeqs_;
  }
  std::vector<int> ReadSizes() {
    std::lock_guard<std::mutex> g(mu_);
    return readSizes;
  }

 private:
  using Datagrams = std::vector<ScriptedDatagram>;

  std::string Hmac(bool sha256, const std::string& key, const std::string& data) const {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(sha256 ? EVP_sha256() : EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
  }
  std::string Aes(bool enc, const std::string& key, const std::string& iv,
                  const std::string& in) const {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr,
                      reinterpret_cast<const unsigned char*>(key.data()),
                      reinterpret_cast<const unsigned char*>(iv.data()), enc ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::string out(in.size() + 16, '\0');
    int n = 0, m = 0;
    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                     reinterpret_cast<const unsigned char*>(in.data()),
                     static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
  }
  std::string Pswd() const {
    return (password.substr(0, 20) + std::string(20, '\0')).substr(0, 20);
  }
  static std::string Header(uint8_t type, uint32_t sid, uint32_t seq, size_t len) {
    return std::string("\x06\x00\xFF\x07\x06", 5) + static_cast<char>(type) + Le32(sid) +
           Le32(seq) + Le16(static_cast<uint16_t>(len));
  }

  Datagrams Answer(const std::string& r) {
    std::lock_guard<std::mutex> g(mu_);
    if (r.size() >= 9 && r.compare(0, 4, "\x06\x00\xFF\x06", 4) == 0 &&
        static_cast<uint8_t>(r[8]) == 0x80) {
      std::string pong("\x06\x00\xFF\x06\x00\x00\x11\xBE\x40", 9);
      pong += r[9];
      pong += std::string("\x00\x10", 2) + std::string(16, '\0');
      return {{pong}};
    }
    if (r.size() < 16) return {};
    const uint8_t type = static_cast<uint8_t>(r[5]) & 0x3F;
    const size_t len = static_cast<uint8_t>(r[14]) | (static_cast<uint8_t>(r[15]) << 8);
    std::string p = r.substr(16, len);
    switch (type) {
      case 0x10:
        return OpenSession(p);
      case 0x12:
        return Rakp1(p);
      case 0x14:
        return Rakp3(p);
      case 0x00:
        return Session(r, len);
      default:
        return {};
    }
  }

  Datagrams OpenSession(const std::string& p) {
    consoleSid_ = GetLe32(p, 4);
    auth_ = chooseAuth.value_or(static_cast<uint8_t>(p[12]));
    integr_ = chooseIntegr.value_or(static_cast<uint8_t>(p[20]));
    conf_ = chooseConf.value_or(static_cast<uint8_t>(p[28]));
    std::string a = std::string("\x48\x00\x04\x00", 4) + Le32(consoleSid_) + Le32(bmcSid_);
    if (osrStatus) a[1] = static_cast<char>(*osrStatus);
    a += std::string("\x00\x00\x00\x08", 4) + static_cast<char>(auth_) + std::string(3, '\0');
    a += std::string("\x01\x00\x00\x08", 4) + static_cast<char>(integr_) + std::string(3, '\0');
    a += std::string("\x02\x00\x00\x08", 4) + static_cast<char>(conf_) + std::string(3, '\0');
    return {{Header(0x11, 0, 0, a.size()) + a}};
  }

  Datagrams Rakp1(const std::string& p) {
    rm_ = p.substr(8, 16);
    roleUser_ = p.substr(24, 1) + p.substr(27, 1) + p.substr(28, static_cast<uint8_t>(p[27]));
    rc_.assign(16, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(rc_.data()), 16);
    std::string a = std::string("\x48\x00\x00\x00", 4) + Le32(consoleSid_) + rc_ + guid;
    if (auth_ != 0) {
      a += Hmac(auth_ == 3, Pswd(),
                Le32(consoleSid_) + Le32(bmcSid_) + rm_ + rc_ + guid + roleUser_);
      sik_ = Hmac(auth_ == 3, Pswd(), rm_ + rc_ + roleUser_);
      k1_ = Hmac(auth_ == 3, sik_, std::string(20, '\x01'));
      k2_ = Hmac(auth_ == 3, sik_, std::string(20, '\x02')).substr(0, 16);
    }
    return {{Header(0x13, 0, 0, a.size()) + a}};
  }

  Datagrams Rakp3(const std::string& p) {
    uint8_t status = rakp4Status;
    if (auth_ != 0 &&
        p.substr(8) != Hmac(auth_ == 3, Pswd(), rc_ + Le32(consoleSid_) + roleUser_)) {
      status = 15;
    }
    std::string a = std::string("\x48", 1) + static_cast<char>(status) + std::string(2, '\0') +
                    Le32(consoleSid_);
    if (auth_ != 0 && status == 0 && !rakp4WithoutIcv) {
      a += Hmac(auth_ == 3, sik_, rm_ + Le32(bmcSid_) + guid).substr(0, auth_ == 3 ? 16 : 12);
    }
    return {{Header(0x15, 0, 0, a.size()) + a}};
  }

  Datagrams Session(const std::string& r, size_t len) {
    std::string payload = r.substr(16, len);
    if (conf_ == 1) {
      std::string plain = Aes(false, k2_, payload.substr(0, 16), payload.substr(16));
      const size_t pad = static_cast<uint8_t>(plain.back());
      payload = plain.substr(0, plain.size() - pad - 1);
    }
    const uint8_t netfn = static_cast<uint8_t>(payload[1]) >> 2,
                  cmd = static_cast<uint8_t>(payload[5]);
    const std::string data = payload.substr(6, payload.size() - 7);
    rqSeqs_.push_back(static_cast<uint8_t>(payload[4]));
    std::string result;
    if (command) {
      if (auto answer = command(netfn, cmd, data)) result = *answer;
    }
    if (result.empty()) result = Model(netfn, cmd, data);
    Datagrams out;
    if (strayAnswerFirst) out.push_back({Wrap(payload[4] + 1, payload, "\xC1")});
    out.push_back({Wrap(payload[4], payload, result)});
    return out;
  }

  std::string Wrap(char rqSeq, const std::string& request, const std::string& result) {
    std::string m;
    m += '\x81';
    m += static_cast<char>(((static_cast<uint8_t>(request[1]) >> 2) + 1) << 2);
    m += '\0';
    m += '\x20';
    m += rqSeq;
    m += request[5];
    m += result;
    m += '\0';
    std::string body = m;
    if (conf_ == 1) {
      size_t pad = (16 - (body.size() + 1) % 16) % 16;
      for (size_t i = 1; i <= pad; ++i) body += static_cast<char>(i);
      body += static_cast<char>(badPadding ? body.size() : pad);
      std::string iv(16, '\0');
      RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), 16);
      body = iv + Aes(true, k2_, iv, body);
    }
    uint8_t type = 0;
    if (conf_ != 0) type |= 0x80;
    if (integr_ != 0) type |= 0x40;
    std::string packet = Header(type, consoleSid_, ++outSeq_, body.size()) + body;
    if (integr_ != 0) {
      const size_t pad = (4 - (body.size() + 14) % 4) % 4;
      packet += std::string(pad, '\xFF');
      packet += static_cast<char>(pad);
      packet += '\x07';
      packet += Hmac(integr_ == 4, k1_, packet.substr(4)).substr(0, integr_ == 4 ? 16 : 12);
    }
    return packet;
  }

  std::string Model(uint8_t netfn, uint8_t cmd, const std::string& data) {
    if (netfn == 0x06 && cmd == 0x01) {  // Get Device ID, manufacturer 0x1291
      return std::string("\x00\x23\x09\x08\x01\x51\x9F\x91\x12\x00\x02\x0F\x00\x00\x00\x00", 16);
    }
    if (netfn == 0x06 && cmd == 0x3C) return std::string(1, '\0');
    if (netfn == 0x00 && cmd == 0x01)
      return std::string(1, '\0') + std::string(reinterpret_cast<char*>(chassis), 4);
    if (netfn == 0x0A && cmd == 0x20) {
      return std::string(1, '\0') + "\x51" + Le16(static_cast<uint16_t>(records.size())) +
             Le16(0x1000) + Le32(100) + Le32(0) + std::string(1, '\0');
    }
    if (netfn == 0x0A && cmd == 0x22) return std::string(1, '\0') + Le16(0x4242);
    if (netfn == 0x0A && cmd == 0x23) return GetSdr(data);
    if (netfn == 0x04 && cmd == 0x2D) {
      const Sensor& s = sensors[static_cast<uint8_t>(data[0])];
      return std::string(1, '\0') + static_cast<char>(s.reading) + static_cast<char>(s.state) +
             Le16(s.bits);
    }
    if (netfn == 0x04 && cmd == 0x27) {
      const Sensor& s = sensors[static_cast<uint8_t>(data[0])];
      return std::string(1, '\0') + s.thresholds.value_or(std::string(7, '\0'));
    }
    return "\xC1";
  }

  std::string GetSdr(const std::string& data) {
    ++getSdrCalls;
    const uint16_t id =
        static_cast<uint16_t>(static_cast<uint8_t>(data[2]) | (static_cast<uint8_t>(data[3]) << 8));
    const size_t offset = static_cast<uint8_t>(data[4]), count = static_cast<uint8_t>(data[5]);
    const size_t index = id == 0 ? 0 : id - 1u;
    if (index >= records.size()) return "\xCB";
    if (offset > 0) {
      readSizes.push_back(static_cast<int>(count));
      if (cancelReservations > 0) {
        --cancelReservations;
        return "\xC5";
      }
      if (static_cast<int>(count) > maxRead) return "\xCA";
    }
    uint16_t next = index + 1 < records.size() ? static_cast<uint16_t>(index + 2) : 0xFFFF;
    if (next == 0xFFFF && selfPointing && selfPointing(static_cast<uint16_t>(index + 1))) {
      next = static_cast<uint16_t>(index + 1);
    }
    const std::string& rec = records[index];
    return std::string(1, '\0') + Le16(next) +
           (offset < rec.size() ? rec.substr(offset, count) : "");
  }

  std::mutex mu_;
  uint32_t consoleSid_ = 0, bmcSid_ = 0x0BADF00D, outSeq_ = 0;
  uint8_t auth_ = 0, integr_ = 0, conf_ = 0;
  std::string rm_, rc_, roleUser_, sik_, k1_, k2_;
  std::vector<uint8_t> rqSeqs_;
  UdpScript udp_;
};

}  // namespace orvik::test
