#include "peer/peer_netdata.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace orvik::peer {

namespace {

class Out {
 public:
  explicit Out(std::string_view key) : key_(key) {}
  template <class T>
  void Num(T v) {
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));  // this machine is little-endian, as the format
    bytes_.append(reinterpret_cast<const char*>(b), sizeof(T));
  }
  void Byte(bool v) { Num<std::uint8_t>(v ? 1 : 0); }
  void Raw(const void* p, std::size_t n) { bytes_.append(static_cast<const char*>(p), n); }
  // Length, then the body; body byte n (from 1) is XORed with key byte n mod length.
  void Str(std::string_view s) {
    Num<std::int32_t>(static_cast<std::int32_t>(s.size()));
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (!key_.empty()) c = static_cast<char>(c ^ key_[(i + 1) % key_.size()]);
      bytes_.push_back(c);
    }
  }
  std::string& Bytes() { return bytes_; }

 private:
  std::string_view key_;
  std::string bytes_;
};

void PutHost(Out& o, const NetHost& h) {
  o.Num<std::uint32_t>(h.ip);
  o.Num<std::int64_t>(0);
  o.Num<std::int32_t>(h.agent);
  o.Byte(h.adInfo);
  o.Byte(h.hostOk);
  for (const std::string* s : {&h.hostname, &h.descr, &h.contact, &h.location, &h.os}) o.Str(*s);
  o.Num<std::int32_t>(h.roles);
  o.Num<std::int32_t>(h.pingTime);
  for (std::size_t i = 0; i < 16; ++i) o.Num<std::int32_t>(i < h.ports.size() ? h.ports[i] : 0);
  o.Num<std::int32_t>(h.tcpCount >= 0 ? h.tcpCount
                                      : static_cast<std::int32_t>(std::min<std::size_t>(
                                            h.ports.size(), 16)));
  o.Num<std::int32_t>(h.uptime);
  o.Num<std::int32_t>(h.snmpFails);
  o.Num<std::int32_t>(h.interfaces);
  o.Num<std::uint8_t>(h.snmpVer);
  o.Num<std::uint8_t>(h.authType);
  o.Byte(h.useFloat);
  for (const std::string* s : {&h.community, &h.authPswd, &h.context, &h.wmiName, &h.wmiPswd,
                               &h.rpcName, &h.rpcPswd})
    o.Str(*s);
  for (double d : {h.updated, h.changed, h.statusCh, h.replied}) o.Num<double>(d);
  o.Raw(h.mac, 6);
  const char res[6] = {};
  o.Raw(res, 6);
}

void PutLan(Out& o, const NetLan& l) {
  o.Byte(l.active);
  o.Num<double>(l.modified);
  o.Num<std::int32_t>(l.agent);
  o.Num<std::uint32_t>(l.lowIP);
  o.Num<std::uint32_t>(l.highIP);
  o.Num<std::int32_t>(l.schedule);
  for (bool b : {l.ifName, l.ifPing, l.ifTCP}) o.Byte(b);
  for (std::int32_t n : {l.ifPort, l.ifTimeout, l.snmpPort}) o.Num<std::int32_t>(n);
  for (bool b : {l.checkSNMP, l.checkTCP, l.checkRPC, l.checkWMI}) o.Byte(b);
  o.Num<std::int32_t>(l.snmpAccID);
  o.Str(l.portList);
  o.Num<std::int32_t>(l.id);
  o.Str(l.description);
  o.Num<std::int32_t>(0);
  o.Num<std::int32_t>(l.testTime);
  o.Num<double>(l.started);
  o.Num<double>(l.finished);
  o.Num<std::int32_t>(l.threadsUsed);
}

class In {
 public:
  explicit In(std::string_view b) : b_(b) {}
  template <class T>
  bool Num(T& v) {
    if (b_.size() - pos_ < sizeof(T)) return false;
    std::memcpy(&v, b_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }
  bool Str(std::string& s) {
    std::int32_t n = 0;
    if (!Num(n) || n < 0 || static_cast<std::size_t>(n) > b_.size() - pos_) return false;
    s.assign(b_.substr(pos_, static_cast<std::size_t>(n)));
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  bool Skip(std::size_t n) {
    if (b_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  bool AtEnd() const { return pos_ == b_.size(); }

 private:
  std::string_view b_;
  std::size_t pos_ = 0;
};

}  // namespace

std::uint32_t NetIp(std::string_view dotted) {
  in_addr a{};
  if (inet_pton(AF_INET, std::string(dotted).c_str(), &a) != 1) return 0;
  return ntohl(a.s_addr);
}

std::string NetLanRecord(const NetLan& lan, std::string_view key) {
  Out o(key);
  PutLan(o, lan);
  return o.Bytes();
}

std::string NetHostRecord(const NetHost& host, std::string_view key) {
  Out o(key);
  PutHost(o, host);
  return o.Bytes();
}

std::string NetDataStream(const NetStreamHeader& header, const std::vector<NetLan>& lans,
                          std::string_view key) {
  Out head({});
  head.Str(header.signature);
  head.Num<std::uint16_t>(header.version);
  head.Num<double>(header.timeStamp);
  head.Num<std::int32_t>(header.maxID);
  head.Num<std::int32_t>(0);
  head.Num<std::int32_t>(header.lanCount.value_or(static_cast<std::int32_t>(lans.size())));
  Out body(key);
  for (const NetLan& lan : lans) {
    PutLan(body, lan);
    body.Byte(lan.hostSection);
    if (!lan.hostSection) continue;
    body.Byte(lan.replaceHosts);
    body.Num<std::int32_t>(static_cast<std::int32_t>(lan.hosts.size()));
    for (const NetHost& h : lan.hosts) PutHost(body, h);
  }
  return head.Bytes() + body.Bytes();
}

std::optional<NetHostResult> DecodeNetHostResult(std::string_view m) {
  const std::string_view prefix = "orviknetHostRes\n";
  if (m.substr(0, prefix.size()) != prefix || m.empty() || m.back() != '\r') return std::nullopt;
  m.remove_prefix(prefix.size());
  m.remove_suffix(1);
  std::string lines[3];
  for (auto& line : lines) {
    std::size_t lf = m.find('\n');
    if (lf == std::string_view::npos) return std::nullopt;
    line.assign(m.substr(0, lf));
    m.remove_prefix(lf + 1);
  }
  NetHostResult r;
  try {
    r.lanId = std::stoi(lines[0]);
    r.byteCount = std::stoul(lines[2]);
  } catch (...) {
    return std::nullopt;
  }
  r.stamp = lines[1];
  if (r.stamp.size() != 16 || m.size() != r.byteCount) return std::nullopt;
  In in(m);
  std::uint8_t replace = 0, ok = 0, ad = 0;
  std::int64_t ip6 = 0;
  std::string skip;
  if (!in.Num(replace) || !in.Num(r.count) || !in.Num(r.ip) || !in.Num(ip6) || !in.Num(r.agent) ||
      !in.Num(ad) || !in.Num(ok) || !in.Str(r.hostname))
    return std::nullopt;
  r.replace = replace != 0;
  r.hostOk = ok != 0;
  if (!in.Str(r.descr)) return std::nullopt;
  for (int i = 0; i < 3; ++i)
    if (!in.Str(skip)) return std::nullopt;
  if (!in.Num(r.roles) || !in.Skip(4 + 64 + 16 + 3) || !in.Str(r.community) ||
      !in.Str(r.authPswd) || !in.Str(skip) || !in.Str(r.wmiName) || !in.Str(r.wmiPswd) ||
      !in.Str(r.rpcName) || !in.Str(r.rpcPswd) || !in.Skip(8) || !in.Num(r.changed) ||
      !in.Skip(16))
    return std::nullopt;
  for (std::uint8_t& b : r.mac)
    if (!in.Num(b)) return std::nullopt;
  if (!in.Skip(6) || !in.AtEnd())
    return std::nullopt;
  return r;
}

}  // namespace orvik::peer
