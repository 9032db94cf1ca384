// Name lookups behind a replaceable resolver, so that tests can feed IPv6-only names, unknown
// names and failures without touching the system's configuration.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

namespace orvik::platform {

// One address of a lookup's answer.
struct TResolvedAddr {
  sockaddr_storage FAddr{};
  socklen_t FLen = 0;
};

class TResolver {
 public:
  virtual ~TResolver() = default;

  // Forward lookup as getaddrinfo: `family` is AF_UNSPEC, AF_INET or AF_INET6, `sockType` and
  // `flags` as for getaddrinfo hints. An empty host asks for this machine's own addresses.
  // Returns 0 and fills `out` (never empty on success), or an EAI_ code.
  virtual int GetAddrInfo(const std::string& host, const std::string& service, int family,
                          int sockType, int flags, std::vector<TResolvedAddr>& out) = 0;

  // Reverse lookup as getnameinfo into a buffer of NI_MAXHOST bytes. Returns 0 and sets
  // `host`, or an EAI_ code.
  virtual int GetNameInfo(const sockaddr* addr, socklen_t len, int flags, std::string& host) = 0;

  // This machine's name (gethostname); empty when it has none.
  virtual std::string HostName() = 0;

  // The canonical name a forward lookup of `host` reports (its fully qualified name); empty
  // when none answers. This default knows none.
  virtual std::string CanonicalName(const std::string& host);

  // Every address of this machine's interfaces, loopback included. This default takes the
  // answer of GetAddrInfo for the empty host.
  virtual std::vector<TResolvedAddr> InterfaceAddresses();

  // The text of the hosts file (addresses and the names it gives them); empty when there is
  // none. This default knows none.
  virtual std::string HostsFileText();
};

// The system's resolver. For the empty host it answers with the addresses of the interfaces
// that are up, others before loopback, in the order the system lists them; loopback only when
// there is nothing else.
class TSystemResolver : public TResolver {
 public:
  int GetAddrInfo(const std::string& host, const std::string& service, int family, int sockType,
                  int flags, std::vector<TResolvedAddr>& out) override;
  int GetNameInfo(const sockaddr* addr, socklen_t len, int flags, std::string& host) override;
  std::string HostName() override;
  std::string CanonicalName(const std::string& host) override;
  // The addresses of every interface the system lists, up or down.
  std::vector<TResolvedAddr> InterfaceAddresses() override;
  // /etc/hosts, its first megabyte; read again only when the file has changed.
  std::string HostsFileText() override;
};

// The process-wide resolver; SetResolver(nullptr) restores the system's.
std::shared_ptr<TResolver> GetResolver();
void SetResolver(std::shared_ptr<TResolver> resolver);

}  // namespace orvik::platform
