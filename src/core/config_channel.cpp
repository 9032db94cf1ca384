#include "core/config_channel.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/agent_log.h"
#include "core/cmd_processor.h"
#include "core/status_record.h"

namespace orvik {

namespace {

void PutLE32(std::string& out, std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

std::int32_t GetLE32(const char* p) {
  std::uint32_t u = 0;
  for (int i = 3; i >= 0; --i) u = (u << 8) | static_cast<unsigned char>(p[i]);
  return static_cast<std::int32_t>(u);
}

// The socket address of a path; false when the path does not fit.
bool MakeAddress(const std::string& path, sockaddr_un& addr, socklen_t& len) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// True when a process receives on the socket file (a connect is accepted).
bool SocketFileLive(const std::string& path) {
  sockaddr_un addr;
  socklen_t len = 0;
  if (!MakeAddress(path, addr, len)) return false;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  ::close(fd);
  return live;
}

}  // namespace

std::string EncodeCfgMessage(std::int32_t code, std::int32_t param) {
  std::string out;
  PutLE32(out, code);
  PutLE32(out, param);
  return out;
}

std::string EncodeCfgData(std::int32_t id, const void* data, std::size_t size) {
  std::string out;
  PutLE32(out, id);
  PutLE32(out, static_cast<std::int32_t>(size));
  out.append(static_cast<const char*>(data), size);
  return out;
}

bool DecodeCfgMessage(const std::string& datagram, std::int32_t& code, std::int32_t& param) {
  if (datagram.size() != 8) return false;
  code = GetLE32(datagram.data());
  param = GetLE32(datagram.data() + 4);
  return true;
}

std::string AgentMessageBaseName() {
  std::string name = AgentMessageName();
  std::string folder = ProgramFolder();
  if (name.size() >= folder.size() &&
      name.compare(name.size() - folder.size(), folder.size(), folder) == 0) {
    name.resize(name.size() - folder.size());
  }
  return name;
}

TCfgChannel::~TCfgChannel() { Close(); }

bool TCfgChannel::Open(const std::string& folder, const std::string& baseName) {
  Close();
  FInUse = false;
  FFolder = folder;
  if (!FFolder.empty() && FFolder.back() != '/') FFolder += '/';
  FBaseName = baseName;
  FPath = FFolder + baseName;
  sockaddr_un addr;
  socklen_t len = 0;
  if (!MakeAddress(FPath, addr, len)) {
    FError = "socket path too long: " + FPath;
    return false;
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    FError = std::strerror(errno);
    return false;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  if (rc != 0 && errno == EADDRINUSE) {
    struct stat st;
    const bool socketFile = ::lstat(FPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    if (socketFile && !SocketFileLive(FPath)) {
      // Left behind by an agent that ended without removing it.
      ::unlink(FPath.c_str());
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    } else {
      FInUse = socketFile;
      errno = EADDRINUSE;
    }
  }
  if (rc != 0) {
    FError = std::string(std::strerror(errno)) + ": " + FPath;
    ::close(fd);
    return false;
  }
  ::chmod(FPath.c_str(), 0600);
  if (::pipe2(FWake, O_CLOEXEC) != 0) {
    FError = std::strerror(errno);
    ::close(fd);
    ::unlink(FPath.c_str());
    return false;
  }
  FFd = fd;
  FBound = true;
  FError.clear();
  return true;
}

bool TCfgChannel::OpenSendOnly(const std::string& folder, const std::string& baseName) {
  Close();
  FFolder = folder;
  if (!FFolder.empty() && FFolder.back() != '/') FFolder += '/';
  FBaseName = baseName;
  FPath = FFolder + baseName;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    FError = std::strerror(errno);
    return false;
  }
  FFd = fd;
  FBound = false;
  FError.clear();
  return true;
}

void TCfgChannel::Close() {
  if (FWake[1] >= 0) {
    char c = 0;
    (void)!::write(FWake[1], &c, 1);
  }
  if (FReader.joinable()) FReader.join();
  for (int& w : FWake) {
    if (w >= 0) ::close(w);
    w = -1;
  }
  if (FFd >= 0) {
    ::close(FFd);
    FFd = -1;
    if (FBound) ::unlink(FPath.c_str());
    FBound = false;
  }
}

void TCfgChannel::StartReceiving(std::function<void(const TCfgMessage&)> onMessage) {
  if (!Receiving() || FReader.joinable()) return;
  FOnMessage = std::move(onMessage);
  FReader = std::thread([this] { ReaderLoop(); });
}

void TCfgChannel::ReaderLoop() {
  const uid_t self = ::geteuid();
  for (;;) {
    pollfd fds[2] = {{FFd, POLLIN, 0}, {FWake[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;

    char buf[64];
    sockaddr_un from;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got = ::recvmsg(FFd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0) continue;
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) continue;

    const ucred* cred = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
          c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
        cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
      } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        // Descriptors are never expected: close whatever was passed.
        auto* fdsIn = reinterpret_cast<int*>(CMSG_DATA(c));
        std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) ::close(fdsIn[i]);
      }
    }
    if (cred == nullptr || (cred->uid != self && cred->uid != 0)) continue;

    TCfgMessage m;
    if (!DecodeCfgMessage(std::string(buf, static_cast<std::size_t>(got)), m.Code, m.Param)) {
      continue;
    }
    m.SenderUid = cred->uid;
    if (msg.msg_namelen > offsetof(sockaddr_un, sun_path)) {
      m.Sender.assign(reinterpret_cast<const char*>(&from), msg.msg_namelen);
    }
    if (FOnMessage) FOnMessage(m);
  }
}

void TCfgChannel::SetConfigAddress(const std::string& address) {
  std::lock_guard<std::mutex> g(FLock);
  FConfigAddress = address;
}

std::string TCfgChannel::ConfigAddress() const {
  std::lock_guard<std::mutex> g(FLock);
  return FConfigAddress;
}

bool TCfgChannel::SendTo(const std::string& address, const std::string& datagram) {
  if (FFd < 0 || address.size() <= offsetof(sockaddr_un, sun_path) ||
      address.size() > sizeof(sockaddr_un)) {
    return false;
  }
  sockaddr_un addr;
  std::memcpy(&addr, address.data(), address.size());
  return ::sendto(FFd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&addr),
                  static_cast<socklen_t>(address.size())) == static_cast<ssize_t>(datagram.size());
}

bool TCfgChannel::SendToConfig(std::int32_t id, const void* data, std::size_t size) {
  std::string address = ConfigAddress();
  if (address.empty()) return false;
  return SendTo(address, EncodeCfgData(id, data, size));
}

void TCfgChannel::Broadcast(std::int32_t code, std::int32_t param) {
  if (FFd < 0) return;
  const std::string datagram = EncodeCfgMessage(code, param);
  std::string config = ConfigAddress();
  if (!config.empty()) SendTo(config, datagram);
  DIR* dir = ::opendir(FFolder.c_str());
  if (dir == nullptr) return;
  const std::string prefix = FBaseName + ".";
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string path = FFolder + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_un addr;
    socklen_t len = 0;
    if (!MakeAddress(path, addr, len)) continue;
    std::string address(reinterpret_cast<const char*>(&addr), len);
    if (address != config) SendTo(address, datagram);
  }
  ::closedir(dir);
}

TCfgChannel& CfgChannel() {
  static auto* channel = new TCfgChannel();
  return *channel;
}

std::uint32_t RegisterAgentMessage() {
  TCfgChannel& channel = CfgChannel();
  const std::string base = AgentMessageBaseName();
  if (!channel.Open(ProgramFolder(), base) &&
      !(channel.InUse() && channel.OpenSendOnly(ProgramFolder(), base))) {
    return 0;
  }
  SetConfigSender([](int code, const TAgentStatusRec& rec) {
    return CfgChannel().SendToConfig(code, &rec, sizeof rec);
  });
  SetSettingsChangedNotifier([](int code) { CfgChannel().Broadcast(code, 0); });
  // Registered window messages lie in 0xC000..0xFFFF; the value only has to be non-zero here.
  std::uint32_t hash = 0;
  for (unsigned char c : AgentMessageName()) hash = hash * 31 + c;
  return 0xC000u + (hash & 0x3FFFu);
}

}  // namespace orvik
