#include "core/upgrade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "common/server_vocabulary.h"
#include "common/text.h"
#include "core/agent_log.h"
#include "core/service_mode.h"
#include "platform/os_process.h"

namespace orvik {

namespace {

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string WithoutExe(const std::string& name) {
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0)
    return name.substr(0, name.size() - 4);
  return name;
}

// Line n (from 1) of LF-separated text; the last line runs to the end.
std::string LineOf(const std::string& text, int n, bool trim) {
  std::size_t start = 0;
  for (int i = 1; i < n; ++i) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string::npos) return {};
    start = lf + 1;
  }
  std::size_t end = text.find('\n', start);
  std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  return trim ? TrimText(line) : line;
}

// A 64-bit decimal (optional sign and digits only); -1 when malformed or out of range.
std::int64_t ParseSize(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i >= text.size() || text.size() - i > 18) return -1;
  std::int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return negative ? -v : v;
}

std::string ErrnoText(int error) { return std::strerror(error); }

// A local date-time (days since 1899-12-30) as a time_t.
std::time_t LocalDateTimeToTime(double dateTime) {
  double seconds = std::floor((dateTime - 25569.0) * 86400.0 + 0.5);
  std::time_t asUtc = static_cast<std::time_t>(seconds);
  std::tm fields{};
  gmtime_r(&asUtc, &fields);
  fields.tm_isdst = -1;
  return std::mktime(&fields);
}

// Removes a stale file of ours; a symbolic link or anything but a regular file is refused.
void RemoveStale(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw std::runtime_error("Cannot create file " + path + ": " + ErrnoText(errno));
  }
  if (!S_ISREG(st.st_mode))
    throw std::runtime_error("Cannot create file " + path + ": not a regular file");
  if (::unlink(path.c_str()) != 0)
    throw std::runtime_error("Cannot create file " + path + ": " + ErrnoText(errno));
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes a new file (stale one removed, never through a link) and renames it into place when
// finalPath is set; mode is applied to the new file.
bool WriteNewFile(const std::string& path, const std::string& content, mode_t mode,
                  std::string& error) {
  try {
    RemoveStale(path);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    error = ErrnoText(errno);
    return false;
  }
  bool ok = WriteAll(fd, content.data(), content.size()) && ::fchmod(fd, mode) == 0;
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    error = ErrnoText(saved);
    ::unlink(path.c_str());
  }
  return ok;
}

}  // namespace

std::string FileNameOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string CheckUploadCommand(const std::string& command, const std::string& params,
                               const std::string& programName, bool trimLines,
                               TUploadRequest& request) {
  request.Cfg = command == "UpgradeOrvikCfg";
  const std::string expected = LowerAscii(request.Cfg ? kConfigProgramName : programName);
  try {
    request.Size = ParseSize(LineOf(params, 1, trimLines));
    request.Date = StampToDateTime(LineOf(params, 2, trimLines));
  } catch (const std::exception& e) {
    return "300\n" + std::string(e.what());
  }
  const std::string name = LowerAscii(LineOf(params, 3, trimLines));
  if (WithoutExe(name) != WithoutExe(expected))
    return "501\nInvalid file name. Expected " + expected;
  if (request.Size < kMinUploadSize || request.Size > kMaxUploadSize)
    return "501\nWrong FileSize value";
  return {};
}

// ---------------------------------------------------------------------------------------------
// TUploadFile

TUploadFile::TUploadFile(std::string folder, std::string name) : FFolder(std::move(folder)) {
  if (!FFolder.empty() && FFolder.back() != '/') FFolder += '/';
  FPath = FFolder + name;
}

TUploadFile::~TUploadFile() { Close(); }

void TUploadFile::Close() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

void TUploadFile::Begin(const TUploadRequest& request) {
  Close();
  FRequest = request;
  FWritten = 0;
  RemoveStale(FPath);
  FFd = ::open(FPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (FFd < 0) throw std::runtime_error("Cannot create file " + FPath + ": " + ErrnoText(errno));
  md5_init(&FDigest);
}

bool TUploadFile::Feed(std::string& buffer) {
  if (buffer.empty() || Complete()) return Complete();
  if (FFd < 0) throw std::runtime_error("The upload file is not open");
  const std::size_t m = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), FRequest.Size - FWritten));
  if (!WriteAll(FFd, buffer.data(), m))
    throw std::runtime_error("Cannot write file " + FPath + ": " + ErrnoText(errno));
  md5_update(&FDigest, m, reinterpret_cast<const std::uint8_t*>(buffer.data()));
  FWritten += static_cast<std::int64_t>(m);
  buffer.erase(0, m);
  return Complete();
}

std::string TUploadFile::Finish() {
  if (FFd >= 0) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = LocalDateTimeToTime(FRequest.Date);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::futimens(FFd, times);  // a time stamp that cannot be set does not spoil the upload
    Close();
  }
  std::string digest(MD5_DIGEST_SIZE, '\0');
  md5_digest(&FDigest, MD5_DIGEST_SIZE, reinterpret_cast<std::uint8_t*>(digest.data()));
  return digest;
}

void TUploadFile::Discard() {
  Close();
  ::unlink(FPath.c_str());
}

// ---------------------------------------------------------------------------------------------
// Install

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string InstallScriptText(const TInstallPlan& plan) {
  const std::string upload = ShellQuote(plan.Folder + plan.UploadName);
  const std::string program = ShellQuote(plan.ProgramPath);
  std::string command = "exec " + program;
  for (const std::string& arg : plan.Args) command += " " + ShellQuote(arg);
  std::string text;
  text += "#!/bin/sh\n";
  text += "# Installs an uploaded program once the running agent has ended.\n";
  text += "cd " + ShellQuote(plan.Folder) + " || exit 1\n";
  text += "[ -f " + upload + " ] || exit 0\n";
  text += "n=0\n";
  text += "while kill -0 " + std::to_string(plan.WaitPid) + " 2>/dev/null; do\n";
  text += "  n=$((n + 1))\n";
  text += "  [ \"$n\" -le 1200 ] || exit 1\n";
  text += "  sleep 0.1\n";
  text += "done\n";
  text += "mv -f -- " + upload + " " + program + " || exit 1\n";
  text += command + "\n";
  return text;
}

namespace {

// The new program keeps the old one's mode bits and is executable by its owner in any case.
bool MakeExecutableLike(const std::string& path, const std::string& model, std::string& error) {
  mode_t mode = 0755;
  struct stat st {};
  if (::stat(model.c_str(), &st) == 0) mode = (st.st_mode & 07777) | S_IXUSR;
  mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  if (::chmod(path.c_str(), mode) != 0) {
    error = ErrnoText(errno);
    return false;
  }
  return true;
}

}  // namespace

bool InstallInPlace(const std::string& uploadPath, const std::string& programPath,
                    std::string& error) {
  if (!MakeExecutableLike(uploadPath, programPath, error)) return false;
  if (::rename(uploadPath.c_str(), programPath.c_str()) != 0) {
    error = ErrnoText(errno);
    return false;
  }
  return true;
}

bool StartInstall(const TInstallPlan& plan, std::string& error) {
  if (!MakeExecutableLike(plan.Folder + plan.UploadName, plan.ProgramPath, error)) return false;
  const std::string script = plan.Folder + plan.ScriptName;
  if (!WriteNewFile(script, InstallScriptText(plan), 0700, error)) return false;
  platform::TSpawnOptions options;
  options.FFolder = plan.Folder;
  options.FNewSession = true;
  pid_t pid = 0;
  int rc = platform::SpawnProcess({"/bin/sh", script}, options, pid);
  if (rc != 0) {
    error = ErrnoText(rc);
    return false;
  }
  platform::ReapInBackground(pid);
  return true;
}

bool ReplaceConfigProgram(const std::string& folder, const std::string& uploadName,
                          std::string& error) {
  const std::string source = folder + uploadName;
  const std::string target = folder + kConfigProgramName;
  const std::string temp = target + ".new";
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    error = "cannot read " + source;
    return false;
  }
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!WriteNewFile(temp, content, 0755, error)) return false;
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    error = ErrnoText(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

std::vector<std::string> CurrentArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::string CompleteUpload(TUploadFile& file, const std::string& trailer,
                           const std::string& scriptName, bool serviceMode,
                           TUploadOutcome& outcome) {
  outcome = TUploadOutcome::None;
  const std::string digest = file.Finish();
  if (trailer != digest) {
    file.Discard();
    return "300\nWrong CRC\n\r";
  }
  const std::string uploadName = FileNameOf(file.Path());
  std::string error;
  if (file.Request().Cfg) {
    if (!ReplaceConfigProgram(file.Folder(), uploadName, error))
      return "300\nCannot update file orvik_cfg.exe. Probably file is in use\n\r";
    return "200\n\r";
  }
  const std::string programPath = ProgramPath();
  if (programPath.empty()) {
    error = "the program's path is unknown";
  } else if (serviceMode) {
    if (InstallInPlace(file.Path(), programPath, error)) {
      outcome = TUploadOutcome::Restart;
      return "200\n\r";
    }
  } else {
    TInstallPlan plan;
    plan.Folder = file.Folder();
    plan.UploadName = uploadName;
    plan.ScriptName = scriptName;
    plan.ProgramPath = programPath;
    plan.Args = CurrentArguments();
    plan.WaitPid = ::getpid();
    if (StartInstall(plan, error)) {
      outcome = TUploadOutcome::Quit;
      return "200\n\r";
    }
  }
  return "300\nFile transferred. Cannot create tmp file: " + error + "\n\r";
}

}  // namespace orvik
