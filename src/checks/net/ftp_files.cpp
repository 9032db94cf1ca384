#include "checks/net/ftp_files.h"

#include <curl/curl.h>
#include <libssh2.h>
#include <libssh2_sftp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "checks/net/tls_trust.h"
#include "checks/net/url_requests.h"
#include "common/text.h"
#include "common/url_text.h"
#include "core/settings.h"
#include "platform/curl_lib.h"
#include "platform/ssh2_lib.h"
#include "ssh/libssh2_login.h"
#include "ssh/ssh_command.h"

namespace orvik {

using namespace platform::curl_lib;
using namespace platform::ssh2_lib;

namespace {

// Listing lines longer than this are skipped.
constexpr size_t kMaxListLine = 8192;

struct TToken {
  size_t Start, End;
};

std::vector<TToken> Tokens(std::string_view line) {
  std::vector<TToken> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    out.push_back({start, i});
  }
  return out;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ParseSize(std::string_view s, int64_t& size) {
  if (!AllDigits(s) || s.size() > 18) return false;
  size = 0;
  for (char c : s) size = size * 10 + (c - '0');
  return true;
}

bool IsMonthName(std::string_view s) {
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  if (s.size() != 3) return false;
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(c | 0x20);
  return std::find_if(std::begin(kMonths), std::end(kMonths),
                      [&](const char* m) { return lower == m; }) != std::end(kMonths);
}

// "12:34" or "2021".
bool IsClockOrYear(std::string_view s) {
  if (s.size() == 4 && AllDigits(s)) return true;
  const size_t colon = s.find(':');
  return colon != std::string_view::npos && colon > 0 && colon <= 2 &&
         AllDigits(s.substr(0, colon)) && AllDigits(s.substr(colon + 1)) &&
         s.size() - colon - 1 == 2;
}

bool ParseUnixLine(std::string_view line, const std::vector<TToken>& t, TFtpListEntry& e) {
  auto tok = [&](size_t i) { return line.substr(t[i].Start, t[i].End - t[i].Start); };
  const char type = line[t[0].Start];
  if (type != '-' && type != 'd' && type != 'l') return false;
  if (tok(0).size() < 10) return false;
  // The size is the number before the month; owner and group may be missing or hold blanks.
  for (size_t i = 1; i + 4 < t.size(); ++i) {
    if (!ParseSize(tok(i), e.Size) || !IsMonthName(tok(i + 1))) continue;
    const std::string_view day = tok(i + 2), clock = tok(i + 3);
    if (!AllDigits(day) || day.size() > 2 || !IsClockOrYear(clock)) continue;
    std::string name(line.substr(t[i + 4].Start));
    if (type == 'l') {
      const size_t arrow = name.find(" -> ");
      if (arrow != std::string::npos) name.resize(arrow);
    }
    if (name.empty()) return false;
    e.Name = std::move(name);
    e.IsDir = type == 'd';
    e.TimeText = std::string(tok(i + 1)) + " " + std::string(day) + " " + std::string(clock);
    return true;
  }
  return false;
}

// "01-05-21  12:34PM  <DIR>  name" or with the size in place of "<DIR>".
bool ParseDosLine(std::string_view line, const std::vector<TToken>& t, TFtpListEntry& e) {
  auto tok = [&](size_t i) { return line.substr(t[i].Start, t[i].End - t[i].Start); };
  const std::string_view date = tok(0);
  if (date.size() < 6 || !std::all_of(date.begin(), date.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '-' || c == '/' || c == '.';
      }))
    return false;
  if (tok(1).find(':') == std::string_view::npos) return false;
  size_t next = 2;
  std::string clock(tok(1));
  // "12:34 PM" with a blank before the suffix.
  if (t.size() > 4 && (tok(2) == "AM" || tok(2) == "PM" || tok(2) == "am" || tok(2) == "pm")) {
    clock += std::string(tok(2));
    next = 3;
  }
  if (next + 1 >= t.size()) return false;
  const std::string_view what = tok(next);
  if (what == "<DIR>" || what == "<dir>") {
    e.IsDir = true;
    e.Size = 0;
  } else if (ParseSize(what, e.Size)) {
    e.IsDir = false;
  } else {
    return false;
  }
  e.Name = std::string(line.substr(t[next + 1].Start));
  e.TimeText = std::string(date) + " " + clock;
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LocaleLower(c);
  return out;
}

// Percent-encodes a path for a URL, keeping "/" and the unreserved characters.
std::string EncodePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

TDateTime EpochToDateTime(int64_t seconds) {
  return static_cast<double>(seconds) / 86400.0 + 25569.0;
}

struct TUrlParts {
  std::string Scheme, Host, User, Password, Path;
  int32_t Port = 0;
};

// ---- FTP and FTPS over libcurl

struct TCurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Collects a listing line by line and hands each parsed line to the check.
struct TListingReader {
  TFTPTestClass* Test = nullptr;
  std::string Line;
  bool Overlong = false;

  void EndLine() {
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    if (!Overlong) Test->OfferListLine(Line);
    Line.clear();
    Overlong = false;
  }
  static size_t OnData(char* data, size_t size, size_t n, void* user) {
    auto* r = static_cast<TListingReader*>(user);
    const size_t total = size * n;
    for (size_t i = 0; i < total; ++i) {
      if (data[i] == '\n') {
        r->EndLine();
      } else if (r->Line.size() < kMaxListLine) {
        r->Line += data[i];
      } else {
        r->Overlong = true;
      }
    }
    return total;
  }
};

size_t DropData(char*, size_t size, size_t n, void*) { return size * n; }

bool FtpSteps(TFTPTestClass& test, const TUrlParts& u, int timeoutSeconds, std::string& error) {
  static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curlReady) {
    error = "libcurl could not be initialised";
    return false;
  }
  const bool tls = u.Scheme == "ftps";
  const int timeoutMs = std::max(timeoutSeconds, 1) * 1000;
  std::unique_ptr<CURL, TCurlFree> curl(curl_easy_init());
  if (!curl) {
    error = "libcurl could not start a request";
    return false;
  }
  CURL* c = curl.get();
  const bool scan = test.scanmode != fsmSpecific;
  std::string path = u.Path;
  if (scan && !path.empty() && path.back() != '/') path += '/';
  const std::string host = u.Host.find(':') != std::string::npos ? "[" + u.Host + "]" : u.Host;
  const std::string url =
      u.Scheme + "://" + host + ":" + std::to_string(u.Port) + "/" + EncodePath(path);
  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp,ftps");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));
  if (!u.User.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, u.User.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, u.Password.c_str());
  }
  // The password goes only to a server whose certificate verifies or is the one pinned for the
  // control connection's host and port; the rule runs in each handshake (data connections too).
  TCurlTrust trust;
  trust.IgnoreAuthority = trust.IgnoreName = trust.IgnoreDate = true;
  trust.PinUnverified = true;
  trust.PinHost = u.Host;
  trust.PinPort = static_cast<uint16_t>(u.Port);
  if (tls) {
    if (!InstallCurlTrust(c, trust, error)) return false;
    const int32_t bits = AgentSettings()->sslProto_FTPS;
    if (bits != 0)
      curl_easy_setopt(c, CURLOPT_SSLVERSION, SslVersionOption(static_cast<uint32_t>(bits)));
  }
  TListingReader reader;
  reader.Test = &test;
  if (scan) {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &TListingReader::OnData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reader);
  } else {
    // SIZE and MDTM only; no transfer.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_FILETIME, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &DropData);
  }
  const CURLcode rc = curl_easy_perform(c);
  if (scan && !reader.Line.empty()) reader.EndLine();
  if (rc == CURLE_OK && !scan) {
    curl_off_t size = -1, time = -1;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
    curl_easy_getinfo(c, CURLINFO_FILETIME_T, &time);
    if (size < 0) return false;  // a folder, or no file by that name
    test.FileRec.Name = BaseName(u.Path);
    test.FileRec.Size = size;
    // MDTM gives the time in UTC; the check reports local time.
    test.FileRec.Time = time >= 0 ? UtcToLocal(EpochToDateTime(time)) : 0;
    test.foundflag = true;
    return true;
  }
  if (rc == CURLE_OK) return test.foundflag;
  if (rc == CURLE_REMOTE_FILE_NOT_FOUND) return false;
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  if (rc == CURLE_OPERATION_TIMEDOUT && scan && pretransfer > 0) {
    // The listing had begun: what it gave before the time ran out still counts.
    if (test.foundflag) return true;
    error = "The folder listing did not end within " + std::to_string(timeoutMs / 1000) + " s";
    return false;
  }
  if (trust.Refusal != TTlsRefusal::None) {
    error = trust.RefusalText;
  } else if (rc == CURLE_LOGIN_DENIED) {
    error = "Login failed";
  } else {
    error = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
  }
  test.foundflag = false;
  return false;
}

// ---- SFTP over libssh2

struct TSftpFree {
  void operator()(LIBSSH2_SFTP* s) const { libssh2_sftp_shutdown(s); }
};
struct TSftpHandleFree {
  void operator()(LIBSSH2_SFTP_HANDLE* h) const { libssh2_sftp_closedir(h); }
};

int SftpType(const LIBSSH2_SFTP_ATTRIBUTES& a) {
  if (!(a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS)) return -1;
  if (LIBSSH2_SFTP_S_ISDIR(a.permissions)) return 1;
  if (LIBSSH2_SFTP_S_ISREG(a.permissions) || LIBSSH2_SFTP_S_ISLNK(a.permissions)) return 0;
  return -1;
}

bool SftpSteps(TFTPTestClass& test, const TUrlParts& u, int timeoutSeconds, std::string& error) {
  const int seconds = std::max(timeoutSeconds, 1);
  // The login's deadline bounds the whole check, the listing included.
  TLibSsh2Login login(u.Host, u.Port, u.User, u.Password, seconds, kLibSshClientVersion);
  std::unique_ptr<LIBSSH2_SFTP, TSftpFree> sftp(libssh2_sftp_init(login.Session()));
  if (!sftp) throw EOrvikError(login.LastError("Cannot start SFTP"));
  if (test.scanmode == fsmSpecific) {
    LIBSSH2_SFTP_ATTRIBUTES a{};
    const unsigned wanted = LIBSSH2_SFTP_ATTR_SIZE | LIBSSH2_SFTP_ATTR_ACMODTIME;
    login.Arm();
    if (libssh2_sftp_stat_ex(sftp.get(), u.Path.c_str(), static_cast<unsigned>(u.Path.size()),
                             LIBSSH2_SFTP_STAT, &a) != 0 ||
        (a.flags & wanted) != wanted)
      return false;  // no such file, whatever the reason
    test.FileRec.Name = BaseName(u.Path);
    test.FileRec.Size = static_cast<int64_t>(a.filesize);
    test.FileRec.Time = UtcToLocal(EpochToDateTime(static_cast<int64_t>(a.mtime)));
    test.foundflag = true;
    return true;
  }
  login.Arm();
  std::unique_ptr<LIBSSH2_SFTP_HANDLE, TSftpHandleFree> dir(
      libssh2_sftp_open_ex(sftp.get(), u.Path.c_str(), static_cast<unsigned>(u.Path.size()), 0, 0,
                           LIBSSH2_SFTP_OPENDIR));
  if (!dir) throw EOrvikError(login.LastError("Cannot open the folder"));
  std::vector<char> name(4096);
  for (;;) {
    if (login.Expired()) {
      if (test.foundflag) return true;
      error = "The folder listing did not end within " + std::to_string(seconds) + " s";
      return false;
    }
    LIBSSH2_SFTP_ATTRIBUTES a{};
    login.Arm();
    const int n = libssh2_sftp_readdir(dir.get(), name.data(), name.size(), &a);
    if (n == 0) break;
    if (n == LIBSSH2_ERROR_BUFFER_TOO_SMALL) continue;  // a name too long to be one of ours
    if (n < 0) {
      if (test.foundflag) return true;
      if (login.Expired()) continue;  // the listing's own time-out text
      throw EOrvikError(login.LastError("Cannot read the folder"));
    }
    const int64_t size = (a.flags & LIBSSH2_SFTP_ATTR_SIZE) ? static_cast<int64_t>(a.filesize) : 0;
    const TDateTime time = (a.flags & LIBSSH2_SFTP_ATTR_ACMODTIME)
                               ? UtcToLocal(EpochToDateTime(static_cast<int64_t>(a.mtime)))
                               : 0;
    test.Offer(std::string(name.data(), static_cast<size_t>(n)), SftpType(a), size, time);
  }
  return test.foundflag;
}

}  // namespace

bool ParseFtpListLine(std::string_view line, TFtpListEntry& entry) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  const std::vector<TToken> t = Tokens(line);
  if (t.size() < 4) return false;
  TFtpListEntry e;
  if (!ParseDosLine(line, t, e) && !ParseUnixLine(line, t, e)) return false;
  entry = std::move(e);
  return true;
}

void TFTPTestClass::TakeDateFormat(std::string& url) {
  DateFormat = "MDY";
  const size_t blank = url.rfind(' ');
  const std::string last = blank == std::string::npos ? url : url.substr(blank + 1);
  if (last == "[MDY]" || last == "[DMY]" || last == "[YMD]" || last == "[YDM]") {
    DateFormat = last.substr(1, 3);
    url = TrimText(url.substr(0, url.size() - 5));
  }
}

void TFTPTestClass::TakeMacro(std::string& path) {
  // The first macro of this list that the path holds decides.
  static const struct {
    const char* Macro;
    TFtpScanMode Mode;
  } kMacros[] = {{"%newestfolder%", fsmNewestFolder}, {"%oldestfolder%", fsmOldestFolder},
                 {"%newestfile%", fsmNewestFile},     {"%oldestfile%", fsmOldestFile},
                 {"%smallestfile%", fsmSmallestFile}, {"%largestfile%", fsmLargestFile}};
  scanmode = fsmSpecific;
  const std::string lower = Lower(path);
  for (const auto& m : kMacros) {
    const size_t at = lower.find(m.Macro);
    if (at != std::string::npos) {
      scanmode = m.Mode;
      path.resize(at);
      return;
    }
  }
}

bool TFTPTestClass::IsBetter(TDateTime time, int64_t size) const {
  switch (scanmode) {
    case fsmNewestFile:
    case fsmNewestFolder:
      return time >= FileRec.Time;
    case fsmOldestFile:
    case fsmOldestFolder:
      return time < FileRec.Time;
    case fsmSmallestFile:
      return size < FileRec.Size;
    case fsmLargestFile:
      return size > FileRec.Size;
    default:
      return false;
  }
}

void TFTPTestClass::Offer(const std::string& name, int type, int64_t size, TDateTime time) {
  if (name == "." || name == "..") return;
  const bool folderMode = scanmode == fsmNewestFolder || scanmode == fsmOldestFolder;
  if (type < 0 || type > 1 || (type == 1) != folderMode || scanmode == fsmSpecific) return;
  if (!foundflag || IsBetter(time, size)) FileRec = {name, size, time};
  foundflag = true;
}

void TFTPTestClass::OfferListLine(std::string_view line) {
  TFtpListEntry e;
  if (ParseFtpListLine(line, e))
    Offer(e.Name, e.IsDir ? 1 : 0, e.Size, ParseListDate(e.TimeText, DateFormat));
}

bool TFTPTestClass::Scan(const std::string& rawUrl, const std::string& password, int timeoutSeconds,
                         std::string& error) {
  foundflag = false;
  error.clear();
  std::string url = TrimText(rawUrl);
  TakeDateFormat(url);
  TUrlParts u;
  SplitUrl(url, u.Host, u.User, u.Password, u.Path, u.Port);
  if (u.Password.empty()) u.Password = password;
  TakeMacro(u.Path);
  if (url.rfind("sftp://", 0) == 0) {
    u.Scheme = "sftp";
    if (u.Path.empty()) {
      u.Path = "/";
    } else if (u.Path != "/") {
      if (u.Path.back() == '/' || u.Path.back() == '\\') u.Path.pop_back();
      if (u.Path.empty() || u.Path[0] != '/') u.Path.insert(0, "/");
    }
  } else if (url.rfind("ftp://", 0) == 0) {
    u.Scheme = "ftp";
  } else if (url.rfind("ftps://", 0) == 0) {
    u.Scheme = "ftps";
  } else {
    return false;
  }
  try {
    if (u.Scheme == "sftp") return SftpSteps(*this, u, timeoutSeconds, error);
    return FtpSteps(*this, u, timeoutSeconds, error);
  } catch (const ESshLoginRefused&) {
    error = "Login failed";
  } catch (const std::exception& e) {
    error = e.what();
  }
  foundflag = false;
  return false;
}

bool RunFtpTest(const std::string& url, const std::string& password, int timeoutSeconds,
                std::string& fileName, int64_t& size, TDateTime& time, std::string& error) {
  fileName.clear();
  error.clear();
  TFTPTestClass test;
  if (!test.Scan(url, password, timeoutSeconds, error)) return false;
  fileName = test.FileRec.Name;
  size = test.FileRec.Size;
  time = test.FileRec.Time;
  return true;
}

}  // namespace orvik
