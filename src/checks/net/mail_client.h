// A small POP3 and IMAP client over the synchronous socket, for the mailbox and e-mail checks.
//
// Both clients speak plain TCP, TLS from the first byte (implicit) or switch a plain connection
// to TLS with STLS / STARTTLS (explicit). Credentials go only to a server the TLS trust rule
// accepts (tls_trust.h), and only over a TLS version at least the lowest one the settings bits
// name. Every command, with its whole answer, must finish within the time-out; every line,
// literal and answer has a fixed size cap, so a stalled or babbling server ends the call.
//
// Failures raise EMailError, whose kind tells the checks which status to report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/exceptions.h"

namespace orvik {

class TSyncSocket;

// Caps on what a server may send.
inline constexpr std::size_t kMailMaxLine = 1u << 20;       // one protocol line
inline constexpr std::size_t kMailMaxLiteral = 1u << 20;    // one IMAP literal
inline constexpr std::size_t kMailMaxAnswer = 4u << 20;     // one whole answer
inline constexpr std::size_t kMailMaxSearchIds = 1000000;   // ids of one SEARCH answer
inline constexpr int kMailMaxNesting = 64;                  // IMAP list depth

enum class TMailFailure {
  Resolve,      // the host name could not be resolved
  Unreachable,  // refused connection or time-out
  Server,       // the server answered with an error (-ERR, NO, BAD, refused login)
  Other,        // anything else: broken answers, closed connections, TLS trust, bad input
};

class EMailError : public EOrvikError {
 public:
  EMailError(TMailFailure kind, const std::string& text) : EOrvikError(text), Kind(kind) {}
  TMailFailure Kind;
};

// Gives the next received bytes (never empty) or raises EMailError.
using TMailRecv = std::function<std::string()>;

// Buffered reader of lines and counted bytes over a TMailRecv.
class TMailReader {
 public:
  explicit TMailReader(TMailRecv recv) : FRecv(std::move(recv)) {}
  // One line without its line end (CR LF, or a lone LF); raises Other beyond kMailMaxLine.
  std::string ReadLine();
  // Exactly count bytes.
  std::string ReadBytes(std::size_t count);
  // Whether received bytes wait unread.
  bool Pending() const { return FPos < FBuffer.size(); }

 private:
  void Fill();
  TMailRecv FRecv;
  std::string FBuffer;
  std::size_t FPos = 0;
};

// ---- POP3 answers -------------------------------------------------------------------------

struct TPop3Status {
  bool Ok = false;   // "+OK"
  std::string Text;  // what follows the status word
};

// One status line; raises Other when it is neither "+OK" nor "-ERR".
TPop3Status ReadPop3Status(TMailReader& reader);
// The lines of a multi-line answer up to the lone ".", dot-stuffing removed, each line ended
// with CR LF; raises Other beyond kMailMaxAnswer.
std::string ReadPop3Lines(TMailReader& reader);

// ---- IMAP answers -------------------------------------------------------------------------

struct TImapValue {
  enum TKind { Atom, String, Nil, List } Kind = Atom;
  std::string Text;               // atom or string (literal or quoted) contents
  std::vector<TImapValue> Items;  // list members
};

struct TImapResponse {
  std::string Tag;   // "*", "+" or the command's tag
  std::string Kind;  // upper-cased: "OK", "NO", "BAD", "BYE", "PREAUTH", "FETCH", "SEARCH",
                     // "EXISTS", "CAPABILITY", ...
  int64_t Number = -1;  // the number in front of FETCH, EXISTS, EXPUNGE, RECENT; else -1
  std::string Text;     // status responses: the text after the status word
  std::vector<TImapValue> Items;  // data responses: the values after the kind
  std::string Raw;                // the whole response as received (literals inline)
};

// Reads one whole response (following literals) and parses it; raises Other when it is broken
// or over a cap.
TImapResponse ReadImapResponse(TMailReader& reader);
// Parses a response held in raw (literals inline, "{n}" CR LF and n bytes).
TImapResponse ParseImapResponse(const std::string& raw);

// ---- Connection settings ------------------------------------------------------------------

struct TMailServer {
  std::string Host;  // may carry "::ipv4" / "::ipv6"
  uint16_t Port = 0;
  std::string User;
  std::string Password;
  int TimeoutSec = 60;    // each command with its answer; below 1 means 60
  int SslMode = 0;        // 1 TLS from the start, 2 STLS / STARTTLS, else none
  uint32_t TlsProtocols = 0;  // settings protocol bits; the lowest TLS version named is the
                              // minimum accepted; 0 accepts any
};

class TMailConnection;

// ---- POP3 ---------------------------------------------------------------------------------

class TPop3Client {
 public:
  explicit TPop3Client(const TMailServer& server);
  ~TPop3Client();
  TPop3Client(const TPop3Client&) = delete;
  TPop3Client& operator=(const TPop3Client&) = delete;

  // Connects, reads the greeting, switches to TLS when asked, and logs in with USER and PASS.
  void Connect();
  // STAT: number of messages and their total size in bytes.
  void Stat(int32_t& count, int64_t& size);
  // LIST n: the message's size in bytes.
  int64_t MessageSize(int32_t n);
  // UIDL n: the server's unique id of the message.
  std::string Uidl(int32_t n);
  // TOP n lines: the headers and at most lines body lines (0: headers only), CR LF lines.
  std::string Top(int32_t n, int32_t lines);
  // RETR n: the whole message, CR LF lines.
  std::string Retrieve(int32_t n);
  // DELE n: marks the message; the server removes it at QUIT.
  void Delete(int32_t n);
  // QUIT and close. Errors are raised (a failed QUIT may leave marked messages in place).
  void Quit();
  // QUIT and close once the check's answer is known and no deletion waits for the QUIT: a
  // failing goodbye changes nothing.
  void QuietQuit();

 private:
  std::string Command(const std::string& line, bool multiLine);
  std::unique_ptr<TMailConnection> FConn;
  TMailServer FServer;
};

// ---- IMAP ---------------------------------------------------------------------------------

struct TImapMessageInfo {
  int32_t Id = 0;              // sequence number
  int64_t Size = 0;            // RFC822.SIZE
  std::string InternalDate;    // as the server gives it
  std::vector<std::string> Flags;
  // Header fields, unfolded and not decoded ("" when missing).
  std::string Date, From, To, Cc, Subject, MessageId;
};

// One leaf part of a message's structure.
struct TImapPart {
  std::string Id;        // "1", "2", "1.2", ...
  std::string Type;      // lower-case, "text"
  std::string Subtype;   // lower-case, "plain"
  std::string Charset;   // lower-case parameter, "" when none
  std::string Encoding;  // lower-case Content-Transfer-Encoding, "7bit", "base64", ...
  std::string Name;      // name or filename parameter, "" when none
  int64_t Size = 0;      // octets as transferred
};

class TImapClient {
 public:
  explicit TImapClient(const TMailServer& server);
  ~TImapClient();
  TImapClient(const TImapClient&) = delete;
  TImapClient& operator=(const TImapClient&) = delete;

  // Connects, reads the greeting, switches to TLS when asked, and logs in with LOGIN.
  void Connect();
  // Opens a mailbox read-only (EXAMINE) or read-write (SELECT); returns its message count.
  int32_t Examine(const std::string& mailbox);
  int32_t Select(const std::string& mailbox);
  int32_t MessageCount() const { return FExists; }
  // SEARCH with the criteria text as it is sent (printable ASCII only, else Other is raised
  // and nothing is sent); the matching sequence numbers in ascending order.
  std::vector<int32_t> Search(const std::string& criteria);
  // Size, internal date, flags and the main header fields of one message (seen flag untouched).
  TImapMessageInfo FetchInfo(int32_t id);
  // The same for many messages at once (a few round trips); in the order of ids, a message the
  // server does not describe left out.
  std::vector<TImapMessageInfo> FetchInfo(const std::vector<int32_t>& ids);
  // The whole header block of a message.
  std::string FetchHeaders(int32_t id);
  // The leaf parts of a message's structure (a single-part message gives one part "1").
  std::vector<TImapPart> FetchStructure(int32_t id);
  // One part's contents as transferred (not decoded).
  std::string FetchPart(int32_t id, const std::string& part);
  // The body after the header block, as transferred.
  std::string FetchText(int32_t id);
  // The whole message.
  std::string FetchMessage(int32_t id);
  // Marks the messages of a set ("3", "1,4,7") deleted; Expunge removes them.
  void DeleteMessages(const std::string& set);
  void Expunge();
  // CLOSE the open mailbox (also expunges a read-write one).
  void Close();
  // LOGOUT and close.
  void Logout();
  // LOGOUT and close once the check's answer is known: a failing goodbye changes nothing.
  void QuietLogout();

 private:
  int32_t Open(const char* command, const std::string& mailbox);
  std::vector<TImapResponse> Command(const std::string& line);
  std::string FetchOne(int32_t id, const std::string& item, const std::string& answerPrefix);
  std::unique_ptr<TMailConnection> FConn;
  TMailServer FServer;
  int32_t FTagCounter = 0;
  int32_t FExists = 0;
};

// ---- Header helpers -----------------------------------------------------------------------

// The first header field of that name (case-insensitive) in a header block, unfolded and
// trimmed; "" when missing.
std::string MailHeaderField(const std::string& headers, const std::string& name);
// The bare addresses of an address-list field ("A <a@x>, b@y" gives a@x and b@y).
std::vector<std::string> MailAddresses(const std::string& value);
// Flattens a BODYSTRUCTURE value into its leaf parts.
std::vector<TImapPart> ImapLeafParts(const TImapValue& structure);

}  // namespace orvik
