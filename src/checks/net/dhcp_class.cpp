#include "checks/net/dhcp_class.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "checks/net/net_util.h"
#include "common/name_resolution.h"
#include "common/text.h"
#include "core/sync_socket.h"
#include "core/request_text.h"
#include "platform/winsock_errors.h"

namespace orvik {

namespace {

constexpr uint32_t kMagicCookie = 0x63825363;
constexpr int kReplyBuffer = 8192;

// A transaction ID below 0xAAAAAAAA from the system's random source.
uint32_t NewXid() {
  uint32_t xid;
  do {
    NetRandomBytes(&xid, sizeof xid);
  } while (xid >= 0xAAAAAAAAu);
  return xid;
}

void AddAddress(TNetPacket& p, uint32_t networkOrder) {
  p.AddBytes(&networkOrder, 4);
}

}  // namespace

void BuildDhcpPacket(TNetPacket& packet, uint8_t messageType, uint32_t xid, uint32_t server,
                     uint32_t client, const TMacAddress& mac) {
  packet = TNetPacket{};
  packet.AddBE(1, 1);
  packet.AddBE(1, 1);
  packet.AddBE(6, 1);
  packet.AddBE(0, 1);
  packet.AddBE(xid, 4);
  packet.AddBE(0, 4);
  AddAddress(packet, messageType == kDhcpRequest ? 0 : client);
  packet.AddBE(0, 4);
  packet.AddBE(0, 4);
  packet.AddBE(0, 4);
  packet.AddBytes(mac.data(), 6);
  packet.Count = static_cast<uint16_t>(packet.Count + 10 + 64 + 128);  // zeroed already
  packet.AddBE(kMagicCookie, 4);
  packet.AddBE(53, 1);
  packet.AddBE(1, 1);
  packet.AddBE(messageType, 1);
  packet.AddBE(61, 1);
  packet.AddBE(7, 1);
  packet.AddBE(1, 1);
  packet.AddBytes(mac.data(), 6);
  if (messageType == kDhcpRequest) {
    packet.AddBE(50, 1);
    packet.AddBE(4, 1);
    AddAddress(packet, client);
  }
  if (messageType == kDhcpInform) {
    const std::string name = GetLocalHostName().substr(0, 255);
    packet.AddBE(12, 1);
    packet.AddBE(name.size(), 1);
    packet.AddText(name);
  } else {
    packet.AddBE(54, 1);
    packet.AddBE(4, 1);
    AddAddress(packet, server);
  }
  packet.AddBE(60, 1);
  packet.AddBE(8, 1);
  packet.AddText("MSFT 5.0");
  if (messageType != kDhcpRelease) {
    const uint8_t wanted[] = {55, 6, 1, 3, 6, 12, 15, 54};
    packet.AddBytes(wanted, sizeof wanted);
  }
  packet.AddBE(255, 1);
}

bool CheckDhcpReply(const uint8_t* data, size_t length, uint32_t xid, uint8_t& messageType) {
  messageType = 0;
  if (length < 240 || data[0] != 2) return false;
  const uint32_t got = static_cast<uint32_t>(data[4]) << 24 | data[5] << 16 | data[6] << 8 | data[7];
  const uint32_t cookie =
      static_cast<uint32_t>(data[236]) << 24 | data[237] << 16 | data[238] << 8 | data[239];
  if (got != xid || cookie != kMagicCookie) return false;
  // The message type is option 53 wherever it stands; options are walked within the datagram.
  size_t at = 240;
  while (at < length && data[at] != 255) {
    if (data[at] == 0) {
      ++at;
      continue;
    }
    if (at + 1 >= length) break;
    const size_t len = data[at + 1];
    if (at + 2 + len > length) break;
    if (data[at] == 53 && len >= 1) {
      messageType = data[at + 2];
      break;
    }
    at += 2 + len;
  }
  return true;
}

TDHCPClass::TDHCPClass(const std::string& host, uint16_t port)
    : FDHCPHost(host), FDHCPPort(port), FXid(NewXid()) {}

TDHCPClass::~TDHCPClass() = default;

bool TDHCPClass::SetMacAddrs(const std::string& text) {
  const char sep = text.find(':') != std::string::npos ? ':' : '-';
  const std::string part = text.substr(0, 17);
  size_t start = 0;
  for (size_t i = 0; i < FMACAddr.size() && start <= part.size(); ++i) {
    size_t end = part.find(sep, start);
    if (end == std::string::npos) end = part.size();
    const std::string group = part.substr(start, end - start);
    if (!group.empty()) {
      const int high = HexDigitValue(group[0]);
      const int low = group.size() > 1 ? HexDigitValue(group[1]) : 0;
      FMACAddr[i] = static_cast<uint8_t>(high << 4 | low);
    }
    start = end + 1;
  }
  return text.size() <= 17;
}

void TDHCPClass::SetDefTimeout(int ms) {
  FReadTimeout = ms;
  LiveIntervalMs = static_cast<double>(2 * ms / 1000) * 1000.0;
}

bool TDHCPClass::ReadReply(int fd, const sockaddr_in& server, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  uint8_t buffer[kReplyBuffer];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw EZtSyncSockError(IPLIB_READ, platform::WinsockErrorFromErrno(errno), "");
    if (r == 0) return false;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) continue;
    // Only the server's own port counts; anything else on port 68 is dropped.
    if (from.sin_addr.s_addr != server.sin_addr.s_addr || from.sin_port != server.sin_port) {
      continue;
    }
    const double since = std::chrono::duration<double, std::milli>(
                             std::chrono::steady_clock::now() - StTime)
                             .count();
    if (since <= LiveIntervalMs) {
      FDHCPStatus = 2;
      uint8_t type = 0;
      if (CheckDhcpReply(buffer, static_cast<size_t>(n), FXid, type)) {
        FIsConfirmed = true;
        FDHCPStatus = 0;
        FRetMessageCode = type;
      }
    } else {
      FDHCPStatus = 1;
      FRetMessageCode = kDhcpNak;
      FIsConfirmed = true;
    }
    return true;
  }
}

void TDHCPClass::SendDHCPRequestPacket() {
  // An unconnected socket on the client port: a connected one would take no broadcast answer.
  TSocketFd sock;
  try {
    const uint32_t server = ResolveIPv4(FDHCPHost);
    if (server == 0xFFFFFFFFu) throw EZtSyncSockError(IPLIB_RESOLVE, 0, "");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = server;
    to.sin_port = htons(FDHCPPort);
    sock.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock.fd < 0) {
      throw EZtSyncSockError(IPLIB_CREATE, platform::WinsockErrorFromErrno(errno), "");
    }
    const int one = 1;
    setsockopt(sock.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(68);
    if (bind(sock.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      throw EZtSyncSockError(IPLIB_BIND, platform::WinsockErrorFromErrno(errno), "");
    }
    const uint32_t client = !ClientIP.empty() && PacketType == pRequest ? ResolveIPv4(ClientIP)
                                                                      : GetLocalIP();
    TNetPacket packet;
    auto send = [&] {
      if (sendto(sock.fd, packet.Data.data(), packet.Count, MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
        throw EZtSyncSockError(IPLIB_SEND, platform::WinsockErrorFromErrno(errno), "");
      }
    };
    BuildDhcpPacket(packet, PacketType == pInform ? kDhcpInform : kDhcpRequest, FXid, server,
                    client, FMACAddr);
    send();
    StTime = std::chrono::steady_clock::now();
    while (!FIsConfirmed) {
      if (!ReadReply(sock.fd, to, FReadTimeout)) throw EZtSyncSockError(IPLIB_READ, 0, "");
    }
    if (PacketType == pRequest && FRetMessageCode == kDhcpAck && FDHCPStatus == 0) {
      BuildDhcpPacket(packet, kDhcpRelease, FXid, server, client, FMACAddr);
      send();
    }
  } catch (const EZtSyncSockError& e) {
    if (e.IPLibError == IPLIB_READ && std::string(e.what()) == "Cannot read data") {
      FLastErrorText = "Confirmation packet was not received";
    } else {
      FLastErrorText = e.what();
    }
    if (e.IPLibError == IPLIB_RESOLVE) FDHCPStatus = 3;
  } catch (const std::exception& e) {
    FLastErrorText = e.what();
  }
}

void HandleDHCP(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!NetTestEnabled("DHCP")) {
    reply = kNotAllowedReply;
    return;
  }
  auto field = [&](int n) { return GetLineN(params, n, true); };
  const std::string server = field(1);
  int32_t timeout = 0, kind = 0;
  if (!IntField(field(2), timeout)) {
    reply = kWrongParamReply;
    return;
  }
  if (!IntField(field(4), kind)) kind = 0;
  int status = 3;
  std::string detail;
  TElapsed elapsed;
  try {
    TDHCPClass probe(server, 67);
    probe.PacketType = kind == 1 ? pInform : pRequest;
    probe.ClientIP = field(3);
    if (timeout > 0) probe.SetDefTimeout(timeout);
    probe.SendDHCPRequestPacket();
    static const int kStatus[] = {1, 2, 8, 4};
    status = probe.DHCPStatus() < 4 ? kStatus[probe.DHCPStatus()] : 3;
    if (status == 1 || status == 8) detail = std::to_string(elapsed.Ms()) + " ms";
  } catch (const std::exception& e) {
    detail = e.what();
  }
  reply = "200\n" + std::to_string(status) + "\n" + detail;
  SetTestHost(host, server, status == 1 || status == 8);
}

}  // namespace orvik
