// Name lookups behind a replaceable resolver, so that tests can feed IPv6-only names, unknown
// names and failures without touching the system's configuration.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::platform {

// One address of a lookup's answer.
struct TResolvedAddr {
  sockaddr_storage FAddr{};
  socklen_t FLen = 0;
};

// A hosts file, parsed once: the address of each line and the names it gives it, found by name
// without a scan of the file. Lines without a valid address, or with the unspecified one
// (0.0.0.0 or ::, which ad-blocking files give the names they block and which is no machine's
// address), are left out; "#" starts a comment.
class THostsFile {
 public:
  THostsFile() = default;
  explicit THostsFile(std::string_view text);
  THostsFile(const THostsFile&) = delete;
  THostsFile& operator=(const THostsFile&) = delete;

  // The lines that give `name` (ASCII letters in lower case), in the file's order.
  std::vector<uint32_t> LinesOf(std::string_view name) const;
  // The address of a line, port 0.
  sockaddr_storage Address(uint32_t line) const;
  // The first name of a line (ASCII letters in lower case): the canonical name the system's
  // lookup reports for every name of the line.
  std::string_view FirstName(uint32_t line) const {
    return std::string_view(text_).substr(lines_.at(line).first, lines_.at(line).firstSize);
  }
  bool Empty() const { return names_.empty(); }

 private:
  struct TLine {
    sa_family_t family = AF_UNSPEC;
    in6_addr bytes{};    // an IPv4 address in its first four bytes
    uint32_t first = 0;  // the first name, in text_
    uint32_t firstSize = 0;
  };
  struct TName {
    uint32_t offset = 0;  // in text_
    uint32_t size = 0;
    uint32_t line = 0;
  };
  std::string_view NameOf(const TName& name) const {
    return std::string_view(text_).substr(name.offset, name.size);
  }
  std::string text_;  // the names, ASCII letters in lower case, one after the other
  std::vector<TLine> lines_;
  std::vector<TName> names_;  // sorted by name, then line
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

  // The hosts file, parsed; never null. This default parses HostsFileText again only when the
  // text has changed.
  virtual std::shared_ptr<const THostsFile> HostsFile();

 private:
  std::mutex FHostsLock;
  std::string FHostsText;
  std::shared_ptr<const THostsFile> FHosts;
};

// Reads a hosts file again only when a stat shows it changed (device, inode, size, modification
// and change times), as the C library's own lookups do. Only a regular file is read, opened
// without blocking, so a FIFO or device under the name never holds a caller: it counts as no
// file. The file is read whole up to kMaxHostsFileBytes; past that, the lines that end within
// the bound are taken, the rest (the line cut by the bound included) is left out, and the report
// of SetHostsFileReport says so, once for each change of the file.
class THostsFileReader {
 public:
  static constexpr std::size_t kMaxHostsFileBytes = std::size_t{64} << 20;
  explicit THostsFileReader(std::string path, std::size_t bound = kMaxHostsFileBytes)
      : FPath(std::move(path)), FBound(bound) {}
  // The file as last read; never null.
  std::shared_ptr<const THostsFile> Read();

 private:
  const std::string FPath;
  const std::size_t FBound;
  std::mutex FLock;
  struct stat FSeen {};
  std::shared_ptr<const THostsFile> FFile = std::make_shared<THostsFile>();
};

// Where the hosts file's readers report what they leave out; nothing is reported until it is
// set. Both agents send it to their log.
void SetHostsFileReport(std::function<void(const std::string& line)> report);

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
  // /etc/hosts, read and parsed again only when the file has changed (see ReadHostsFile).
  std::shared_ptr<const THostsFile> HostsFile() override;

 private:
  THostsFileReader FHosts{"/etc/hosts"};
};

// The process-wide resolver; SetResolver(nullptr) restores the system's.
std::shared_ptr<TResolver> GetResolver();
void SetResolver(std::shared_ptr<TResolver> resolver);

}  // namespace orvik::platform
