#include "platform/neighbours.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace orvik::platform {

namespace {

class TFd {
 public:
  explicit TFd(int fd) : FFd(fd) {}
  ~TFd() {
    if (FFd >= 0) close(FFd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }

 private:
  int FFd;
};

// NLMSG_OK with the length kept signed, so that a short remainder never wraps.
bool MessageFits(const nlmsghdr* h, int left) {
  return left >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
         h->nlmsg_len <= static_cast<unsigned>(left);
}

// One dump of the IPv4 neighbour table; true when it holds a usable entry for ipNet.
bool LookUp(std::uint32_t ipNet, TMacAddress& mac) {
  TFd sock(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (sock.Get() < 0) return false;
  timeval tv{1, 0};
  setsockopt(sock.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  struct {
    nlmsghdr hdr;
    ndmsg nd;
  } req{};
  req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
  req.hdr.nlmsg_type = RTM_GETNEIGH;
  req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.hdr.nlmsg_seq = 1;
  req.nd.ndm_family = AF_INET;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(sock.Get(), &req, req.hdr.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof(kernel)) < 0)
    return false;
  std::vector<char> buf(64 * 1024);
  bool found = false;
  // A dump ends with NLMSG_DONE; the number of reads is bounded all the same.
  for (int reads = 0; reads < 4096; ++reads) {
    const ssize_t n = recv(sock.Get(), buf.data(), buf.size(), 0);
    if (n <= 0) return found;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); MessageFits(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return found;
      if (h->nlmsg_type != RTM_NEWNEIGH || h->nlmsg_len < static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof(ndmsg)))) continue;
      const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(h));
      if (nd->ndm_family != AF_INET) continue;
      if (nd->ndm_state & (NUD_INCOMPLETE | NUD_FAILED | NUD_NOARP)) continue;
      int attrLen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
      bool sameIp = false;
      TMacAddress lladdr{};
      bool hasMac = false;
      for (auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(const_cast<ndmsg*>(nd)) +
                                               NLMSG_ALIGN(sizeof(ndmsg)));
           RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
        if (a->rta_type == NDA_DST && RTA_PAYLOAD(a) == 4) {
          std::uint32_t dst = 0;
          std::memcpy(&dst, RTA_DATA(a), 4);
          sameIp = dst == ipNet;
        } else if (a->rta_type == NDA_LLADDR && RTA_PAYLOAD(a) == 6) {
          std::memcpy(lladdr.data(), RTA_DATA(a), 6);
          hasMac = true;
        }
      }
      if (sameIp && hasMac) {
        mac = lladdr;
        found = true;
      }
    }
  }
  return found;
}

// Makes the kernel resolve the address: an empty datagram to the discard port.
void Provoke(std::uint32_t ipNet) {
  TFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.Get() < 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = ipNet;
  sendto(sock.Get(), "", 0, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

}  // namespace

bool NeighbourMac(std::uint32_t ip, TMacAddress& mac, int waitMs) {
  const std::uint32_t ipNet = htonl(ip);
  if (LookUp(ipNet, mac)) return true;
  Provoke(ipNet);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  // The kernel's own resolution runs in the background; its table is polled until then.
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (LookUp(ipNet, mac)) return true;
  }
  return false;
}

}  // namespace orvik::platform
