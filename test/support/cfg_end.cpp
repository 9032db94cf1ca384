#include "support/cfg_end.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/proc.h"

namespace orvik::test {
namespace {

sockaddr_un Address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

}  // namespace

CfgEnd::CfgEnd(const std::string& folder, const std::string& ownName,
               const std::string& agentSocket)
    : path_(folder + "/" + ownName), agent_(folder + "/" + agentSocket) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = Address(path_);
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  timeval tv{0, 100000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

CfgEnd::~CfgEnd() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

bool CfgEnd::Send(std::int32_t code, std::int32_t param) {
  char b[8];
  std::memcpy(b, &code, 4);  // the test machine is little-endian, like the format
  std::memcpy(b + 4, &param, 4);
  sockaddr_un a = Address(agent_);
  return ::sendto(fd_, b, 8, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == 8;
}

std::optional<std::string> CfgEnd::WaitFor(std::int32_t code, std::chrono::milliseconds timeout) {
  std::optional<std::string> found;
  WaitUntil(
      [&] {
        char buf[1024];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        std::int32_t c = 0;
        if (n >= 8) std::memcpy(&c, buf, 4);
        if (n >= 8 && c == code) found = std::string(buf, static_cast<std::size_t>(n));
        return found.has_value();
      },
      timeout, std::chrono::milliseconds(1));
  return found;
}

}  // namespace orvik::test
