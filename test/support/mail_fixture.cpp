#include "support/mail_fixture.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "support/proc.h"

namespace orvik::test {

namespace fs = std::filesystem;

namespace {

// Hands a path to the user the server reads mail as (nobody:nogroup when running as root).
void GiveToMailUser(const fs::path& p) {
  if (::geteuid() != 0) return;
  if (::chown(p.c_str(), 65534, 65534) != 0) {
    // Left to the caller's checks: the server then fails to read it.
  }
}

fs::path FolderPath(const std::string& dir, const std::string& user, const std::string& folder) {
  fs::path p = fs::path(dir) / "mail" / user;
  if (!folder.empty()) p /= "." + folder;
  return p;
}

void MakeMaildir(const fs::path& p) {
  for (const char* sub : {"", "cur", "new", "tmp"}) {
    fs::create_directories(p / sub);
    GiveToMailUser(p / sub);
  }
  GiveToMailUser(p.parent_path());
}

std::string Base64(const std::string& in, size_t lineLen = 76) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out, line;
  size_t i = 0;
  auto put = [&](char c) {
    line += c;
    if (line.size() == lineLen) {
      out += line + "\n";
      line.clear();
    }
  };
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    put(k[v >> 18]);
    put(k[(v >> 12) & 63]);
    put(k[(v >> 6) & 63]);
    put(k[v & 63]);
  }
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    put(k[v >> 18]);
    put(k[(v >> 12) & 63]);
    put(i + 1 < in.size() ? k[(v >> 6) & 63] : '=');
    put('=');
  }
  if (!line.empty()) out += line + "\n";
  return out;
}

}  // namespace

DovecotPeer::DovecotPeer() {
  imaps_ = static_cast<uint16_t>(FreeLoopbackPort(SOCK_STREAM));
  pop3_ = static_cast<uint16_t>(FreeLoopbackPort(SOCK_STREAM));
  pop3s_ = static_cast<uint16_t>(FreeLoopbackPort(SOCK_STREAM));
  daemon_ = std::make_unique<PeerDaemon>(
      "dovecot", SOCK_STREAM,
      std::to_string(imaps_) + " " + std::to_string(pop3_) + " " + std::to_string(pop3s_));
  imap_ = daemon_->Port();
}

std::string DovecotPeer::Seed(const std::string& user, const std::string& folder,
                              const std::string& message, const std::string& flags,
                              std::time_t received) const {
  static std::atomic<int> counter{0};
  const fs::path box = FolderPath(Dir(), user, folder);
  MakeMaildir(FolderPath(Dir(), user, ""));
  MakeMaildir(box);
  if (received == 0) received = std::time(nullptr);
  // Names sort in the order of seeding within the same second, so the server numbers the
  // messages in that order.
  char name[96];
  std::snprintf(name, sizeof name, "%lld.M%06dP%d.orvik:2,%s", static_cast<long long>(received),
                ++counter, static_cast<int>(::getpid()), flags.c_str());
  const fs::path tmp = box / "tmp" / name;
  {
    std::ofstream out(tmp, std::ios::binary);
    out << message;
  }
  utimbuf times{received, received};
  ::utime(tmp.c_str(), &times);
  GiveToMailUser(tmp);
  const fs::path dest = box / "cur" / name;
  fs::rename(tmp, dest);
  return dest.string();
}

void DovecotPeer::Clear(const std::string& user, const std::string& folder) const {
  const fs::path box = FolderPath(Dir(), user, folder);
  for (const char* sub : {"cur", "new"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(box / sub, ec)) fs::remove(e.path(), ec);
  }
}

std::string MailText(const std::vector<std::string>& headers, const std::string& body) {
  std::string out;
  for (const auto& h : headers) out += h + "\n";
  return out + "\n" + body;
}

std::string MailDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

std::vector<CraftedMail> CraftedMails(std::time_t t) {
  const std::string date = "Date: " + MailDate(t);
  std::vector<CraftedMail> m;
  // "Grüße aus Köln" in UTF-8.
  const std::string gruesse = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln";
  m.push_back({"base64-utf8",
               MailText({"From: Alice <alice@example.com>", "To: bob@example.com", date,
                         "Subject: Base64 body", "Message-ID: <b64@example.com>",
                         "MIME-Version: 1.0", "Content-Type: text/plain; charset=utf-8",
                         "Content-Transfer-Encoding: base64"},
                        Base64(gruesse + "\nsecond line\n")),
               "Base64 body", gruesse});
  m.push_back({"qp-latin1",
               MailText({"From: carol@example.com", "To: bob@example.com", date,
                         "Subject: Quoted printable", "Message-ID: <qp@example.com>",
                         "MIME-Version: 1.0", "Content-Type: text/plain; charset=iso-8859-1",
                         "Content-Transfer-Encoding: quoted-printable"},
                        "Caf=E9 cr=E8me, a soft=\n line break\n"),
               "Quoted printable", "Caf\xC3\xA9 cr\xC3\xA8me, a soft line break"});
  m.push_back({"utf8-8bit",
               MailText({"From: dave@example.com", "To: bob@example.com, eve@example.org", date,
                         "Subject: Plain UTF-8", "Message-ID: <u8@example.com>",
                         "MIME-Version: 1.0", "Content-Type: text/plain; charset=utf-8",
                         "Content-Transfer-Encoding: 8bit"},
                        gruesse + "\n"),
               "Plain UTF-8", gruesse});
  // "Привет" in KOI8-R and in UTF-8.
  m.push_back({"koi8r",
               MailText({"From: ivan@example.ru", "To: bob@example.com", date,
                         "Subject: =?koi8-r?B?8NLJ18XU?=", "Message-ID: <koi@example.ru>",
                         "MIME-Version: 1.0", "Content-Type: text/plain; charset=koi8-r",
                         "Content-Transfer-Encoding: 8bit"},
                        "\xF0\xD2\xC9\xD7\xC5\xD4\n"),
               "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
               "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"});
  m.push_back({"rfc2047-q",
               MailText({"From: =?utf-8?Q?J=C3=B6rg?= <joerg@example.de>", "To: bob@example.com",
                         date, "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?= =?utf-8?B?IGF1cyBLw7Zsbg==?=",
                         "Message-ID: <q@example.de>"},
                        "plain ascii body\n"),
               gruesse, "plain ascii body"});
  std::string attachment(200000, '\0');
  for (size_t i = 0; i < attachment.size(); ++i)
    attachment[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  m.push_back({"multipart-attachment",
               MailText({"From: frank@example.com", "To: bob@example.com", date,
                         "Subject: Report with attachment", "Message-ID: <mp@example.com>",
                         "MIME-Version: 1.0",
                         "Content-Type: multipart/mixed; boundary=\"orvik-boundary\""},
                        "This is a multi-part message.\n"
                        "--orvik-boundary\n"
                        "Content-Type: text/plain; charset=utf-8\n"
                        "Content-Transfer-Encoding: quoted-printable\n\n"
                        "The report says =C3=BCber alles.\n"
                        "--orvik-boundary\n"
                        "Content-Type: application/octet-stream; name=\"data.bin\"\n"
                        "Content-Disposition: attachment; filename=\"data.bin\"\n"
                        "Content-Transfer-Encoding: base64\n\n" +
                            Base64(attachment) + "--orvik-boundary--\n"),
               "Report with attachment", "The report says \xC3\xBC" "ber alles."});
  return m;
}

}  // namespace orvik::test
