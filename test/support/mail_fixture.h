// Mail peers for the tests: dovecot (IMAP and POP3, plain with STARTTLS / STLS and TLS from the
// first byte) on four free loopback ports, and Maildir seeding with crafted messages.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "checks/net/tls_trust.h"
#include "support/peer_daemon.h"
#include "support/proc.h"

namespace orvik::test {

class DovecotPeer {
 public:
  DovecotPeer();  // starts it (check Started())
  bool Started() const { return daemon_ && daemon_->Started(); }
  const std::string& Dir() const { return daemon_->Dir(); }
  uint16_t ImapPort() const { return imap_; }
  uint16_t ImapsPort() const { return imaps_; }
  uint16_t Pop3Port() const { return pop3_; }
  uint16_t Pop3sPort() const { return pop3s_; }

  // Writes one message into the user's Maildir folder ("" is INBOX, else the folder's name)
  // with Maildir flags ("S" seen, "F" flagged, "R" answered; "SF" both) and the received time
  // (the IMAP internal date; 0 keeps now). Returns the file's path.
  std::string Seed(const std::string& user, const std::string& folder, const std::string& message,
                   const std::string& flags = "", std::time_t received = 0) const;
  // Removes every message of the folder.
  void Clear(const std::string& user, const std::string& folder = "") const;

 private:
  std::unique_ptr<PeerDaemon> daemon_;
  uint16_t imap_ = 0, imaps_ = 0, pop3_ = 0, pop3s_ = 0;
};

// One dovecot, and one aiosmtpd when smtpd is given, for a whole test binary, with a TLS pin file
// of its own in place of the data folder's. SetUp stores the started peers in *dovecot and
// *smtpd, TearDown clears them. Register it once per binary with
// ::testing::AddGlobalTestEnvironment.
class MailPeersEnvironment : public ::testing::Environment {
 public:
  explicit MailPeersEnvironment(DovecotPeer** dovecot, PeerDaemon** smtpd = nullptr)
      : dovecotOut_(dovecot), smtpdOut_(smtpd) {}

  void SetUp() override {
    pins_ = std::make_unique<TempDir>("mail-pins");
    SetTlsPinFile(pins_->File("tlspins.txt"));
    dovecot_ = std::make_unique<DovecotPeer>();
    ASSERT_TRUE(dovecot_->Started()) << "dovecot did not start";
    *dovecotOut_ = dovecot_.get();
    if (!smtpdOut_) return;
    smtpd_ = std::make_unique<PeerDaemon>("aiosmtpd", SOCK_STREAM);
    ASSERT_TRUE(smtpd_->Started()) << "aiosmtpd did not start";
    *smtpdOut_ = smtpd_.get();
  }
  void TearDown() override {
    *dovecotOut_ = nullptr;
    if (smtpdOut_) *smtpdOut_ = nullptr;
    dovecot_.reset();
    smtpd_.reset();
    SetTlsPinFile("");
    pins_.reset();
  }

 private:
  DovecotPeer** dovecotOut_;
  PeerDaemon** smtpdOut_;
  std::unique_ptr<DovecotPeer> dovecot_;
  std::unique_ptr<PeerDaemon> smtpd_;
  std::unique_ptr<TempDir> pins_;
};

// Users the peer has: kMailUser, and "box1" ... "box9" (spare mailboxes for test groups that
// need one of their own), all with kMailPassword; "otheruser" / "otherpass".
inline constexpr const char* kMailUser = "mailuser";
inline constexpr const char* kMailPassword = "mailpass";

// A message with LF line ends: the given headers (each "Name: value"), then a blank line and
// the body.
std::string MailText(const std::vector<std::string>& headers, const std::string& body);
// An RFC 2822 date text for a time (UTC, "+0000").
std::string MailDate(std::time_t t);

// The crafted set the mail tests look at, each with what its decoded subject and body hold.
struct CraftedMail {
  std::string Name;     // short label
  std::string Text;     // the message as stored
  std::string Subject;  // the decoded subject, UTF-8
  std::string BodyHas;  // a piece of the decoded body, UTF-8 ("" for none)
};
// Base64 UTF-8, quoted-printable Latin-1, plain UTF-8, KOI8-R, RFC 2047 subjects (B and Q),
// and a multipart message with a small text part and a 200,000-byte attachment. Dated t.
std::vector<CraftedMail> CraftedMails(std::time_t t);

}  // namespace orvik::test
