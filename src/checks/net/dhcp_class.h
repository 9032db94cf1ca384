// "TEST-DHCP": a DHCPINFORM, or a DHCPREQUEST for a given address, sent from the client port
// straight to the server; a DHCPRELEASE gives an acknowledged address back.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include <netinet/in.h>

#include "checks/net/net_packet.h"
#include "core/handlers.h"

namespace orvik {

using TMacAddress = std::array<uint8_t, 6>;
enum TDHCPPacketType { pRequest = 0, pInform = 1 };

inline constexpr uint8_t kDhcpRequest = 3, kDhcpAck = 5, kDhcpNak = 6, kDhcpRelease = 7,
                         kDhcpInform = 8;

// The message of the type (3 REQUEST, 8 INFORM, 7 RELEASE); addresses in network byte order.
void BuildDhcpPacket(TNetPacket& packet, uint8_t messageType, uint32_t xid, uint32_t server,
                     uint32_t client, const TMacAddress& mac);

// True for a BOOTREPLY with the xid and the magic cookie; messageType gets option 53 wherever
// it stands among the options (0 when it is missing).
bool CheckDhcpReply(const uint8_t* data, size_t length, uint32_t xid, uint8_t& messageType);

class TDHCPClass {
 public:
  TDHCPClass(const std::string& host, uint16_t port);
  ~TDHCPClass();

  // Reads "00:0c:6e:8c:d4:61" or "00-0C-6E-8C-D4-61"; false for a text longer than 17.
  bool SetMacAddrs(const std::string& text);
  void SetDefTimeout(int ms);
  void SendDHCPRequestPacket();

  std::string ClientIP;
  TDHCPPacketType PacketType = pInform;
  uint8_t DHCPStatus() const { return FDHCPStatus; }  // 0 confirmed, 1 none, 2 no match, 3 name
  uint8_t RetMessageCode() const { return FRetMessageCode; }
  const std::string& LastErrorText() const { return FLastErrorText; }
  uint32_t Xid() const { return FXid; }
  const TMacAddress& Mac() const { return FMACAddr; }

 private:
  // Waits up to timeoutMs for one datagram from the server's port 67 and judges it; false when
  // none came in time.
  bool ReadReply(int fd, const sockaddr_in& server, int timeoutMs);
  std::string FDHCPHost;
  uint16_t FDHCPPort;
  TMacAddress FMACAddr{0x00, 0x0c, 0x6e, 0x8c, 0xd4, 0x61};
  uint32_t FXid = 0;
  int FReadTimeout = 5000;
  std::string FLastErrorText;
  bool FIsConfirmed = false;
  uint8_t FRetMessageCode = 0;
  uint8_t FDHCPStatus = 1;
  double LiveIntervalMs = 10000;
  std::chrono::steady_clock::time_point StTime;
};

void HandleDHCP(std::string& reply, const std::string& params, TTestHostRec& host);

}  // namespace orvik
