#include "checks/net/mail_client.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "checks/net/tls_trust.h"
#include "common/server_vocabulary.h"
#include "core/sync_socket.h"
#include "core/ssl_openssl.h"
#include "core/tls_provider.h"

namespace orvik {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Broken(const std::string& what) {
  throw EMailError(TMailFailure::Other, what);
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Printable ASCII only: what may go into a command line unchanged.
bool PlainAscii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F;
  });
}

bool HasLineBreakOrNul(const std::string& s) {
  return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// The minimum TLS version the settings bits allow, as OpenSSL names it, by rank; 0 any.
int MinTlsRank(uint32_t bits) {
  static const struct {
    uint32_t Mask;
    int Rank;
  } kVersions[] = {{kSslProtoSsl2, 1},  {kSslProtoSsl3, 2},  {kSslProtoTls10, 3},
                   {kSslProtoTls11, 4}, {kSslProtoTls12, 5}, {kSslProtoTls13, 6}};
  for (const auto& v : kVersions)
    if (bits & v.Mask) return v.Rank;
  return 0;
}

int TlsVersionRank(const std::string& name) {
  if (name == "SSLv2") return 1;
  if (name == "SSLv3") return 2;
  if (name == "TLSv1") return 3;
  if (name == "TLSv1.1") return 4;
  if (name == "TLSv1.2") return 5;
  if (name == "TLSv1.3") return 6;
  return 0;
}

}  // namespace

// ---- Reader -------------------------------------------------------------------------------

void TMailReader::Fill() {
  if (FPos > 0 && FPos == FBuffer.size()) {
    FBuffer.clear();
    FPos = 0;
  } else if (FPos > 65536) {
    FBuffer.erase(0, FPos);
    FPos = 0;
  }
  std::string chunk = FRecv();
  if (chunk.empty()) Broken("Connection closed by the server");
  FBuffer += chunk;
}

std::string TMailReader::ReadLine() {
  std::size_t scanned = FPos;
  for (;;) {
    const std::size_t lf = FBuffer.find('\n', scanned);
    if (lf != std::string::npos) {
      std::size_t end = lf;
      if (end > FPos && FBuffer[end - 1] == '\r') --end;
      if (end - FPos > kMailMaxLine) Broken("The server sent a line that is too long");
      std::string line = FBuffer.substr(FPos, end - FPos);
      FPos = lf + 1;
      return line;
    }
    if (FBuffer.size() - FPos > kMailMaxLine) Broken("The server sent a line that is too long");
    scanned = FBuffer.size();
    const std::size_t before = FPos;
    Fill();
    scanned -= before - FPos;  // Fill may have moved the unread bytes to the front
  }
}

std::string TMailReader::ReadBytes(std::size_t count) {
  while (FBuffer.size() - FPos < count) Fill();
  std::string out = FBuffer.substr(FPos, count);
  FPos += count;
  return out;
}

// ---- POP3 answers -------------------------------------------------------------------------

TPop3Status ReadPop3Status(TMailReader& reader) {
  const std::string line = reader.ReadLine();
  TPop3Status s;
  auto rest = [&](std::size_t n) {
    std::string t = line.substr(n);
    const std::size_t b = t.find_first_not_of(' ');
    return b == std::string::npos ? std::string() : t.substr(b);
  };
  if (line.compare(0, 3, "+OK") == 0) {
    s.Ok = true;
    s.Text = rest(3);
  } else if (line.compare(0, 4, "-ERR") == 0) {
    s.Text = rest(4);
  } else {
    Broken("Not a POP3 answer: " + line.substr(0, 80));
  }
  return s;
}

std::string ReadPop3Lines(TMailReader& reader) {
  std::string out;
  for (;;) {
    std::string line = reader.ReadLine();
    if (line == ".") return out;
    if (!line.empty() && line[0] == '.') line.erase(0, 1);
    if (out.size() + line.size() + 2 > kMailMaxAnswer) Broken("The server's answer is too long");
    out += line;
    out += "\r\n";
  }
}

// ---- IMAP answers -------------------------------------------------------------------------

namespace {

// A literal announcement "{n}" or "{n+}" at the end of a line: its length, or -1.
int64_t TrailingLiteral(const std::string& line) {
  if (line.empty() || line.back() != '}') return -1;
  const std::size_t open = line.rfind('{');
  if (open == std::string::npos) return -1;
  std::size_t end = line.size() - 1;
  if (end > open + 1 && line[end - 1] == '+') --end;
  if (end == open + 1 || end - open - 1 > 10) return -1;
  int64_t n = 0;
  for (std::size_t i = open + 1; i < end; ++i) {
    if (line[i] < '0' || line[i] > '9') return -1;
    n = n * 10 + (line[i] - '0');
  }
  return n;
}

class TImapParser {
 public:
  explicit TImapParser(const std::string& raw) : FRaw(raw) {}

  bool AtEnd() {
    SkipSpaces();
    return FPos >= FRaw.size() || FRaw[FPos] == '\r' || FRaw[FPos] == '\n';
  }

  // The next space-delimited word of the first line (tag, kind, number).
  std::string Word() {
    SkipSpaces();
    const std::size_t start = FPos;
    while (FPos < FRaw.size() && FRaw[FPos] != ' ' && FRaw[FPos] != '\r' && FRaw[FPos] != '\n')
      ++FPos;
    return FRaw.substr(start, FPos - start);
  }

  // What is left of the current line.
  std::string RestOfLine() {
    SkipSpaces();
    std::size_t end = FRaw.find_first_of("\r\n", FPos);
    if (end == std::string::npos) end = FRaw.size();
    std::string s = FRaw.substr(FPos, end - FPos);
    FPos = end;
    return s;
  }

  TImapValue Value(int depth) {
    if (depth > kMailMaxNesting) Broken("The server's answer nests too deeply");
    SkipSpaces();
    if (FPos >= FRaw.size()) Broken("The server's answer ends too early");
    const char c = FRaw[FPos];
    TImapValue v;
    if (c == '(') {
      v.Kind = TImapValue::List;
      ++FPos;
      for (;;) {
        SkipSpaces();
        if (FPos >= FRaw.size()) Broken("The server's answer ends inside a list");
        if (FRaw[FPos] == ')') {
          ++FPos;
          return v;
        }
        v.Items.push_back(Value(depth + 1));
      }
    }
    if (c == '"') {
      v.Kind = TImapValue::String;
      ++FPos;
      for (;;) {
        if (FPos >= FRaw.size() || FRaw[FPos] == '\r' || FRaw[FPos] == '\n')
          Broken("The server's answer ends inside a string");
        char d = FRaw[FPos++];
        if (d == '"') return v;
        if (d == '\\') {
          if (FPos >= FRaw.size()) Broken("The server's answer ends inside a string");
          d = FRaw[FPos++];
        }
        v.Text += d;
      }
    }
    if (c == '{') {
      v.Kind = TImapValue::String;
      const std::size_t close = FRaw.find('}', FPos);
      if (close == std::string::npos) Broken("A broken literal in the server's answer");
      const int64_t n = TrailingLiteral(FRaw.substr(FPos, close + 1 - FPos));
      if (n < 0 || FRaw.compare(close + 1, 2, "\r\n") != 0 ||
          static_cast<uint64_t>(n) > FRaw.size() - (close + 3))
        Broken("A broken literal in the server's answer");
      v.Text = FRaw.substr(close + 3, static_cast<std::size_t>(n));
      FPos = close + 3 + static_cast<std::size_t>(n);
      return v;
    }
    if (c == ')') Broken("An unexpected \")\" in the server's answer");
    // An atom; a "[...]" section inside it (BODY[HEADER.FIELDS (DATE)]) may hold blanks and
    // parentheses.
    const std::size_t start = FPos;
    int bracket = 0;
    while (FPos < FRaw.size()) {
      const char d = FRaw[FPos];
      if (d == '\r' || d == '\n') break;
      if (bracket == 0 && (d == ' ' || d == '(' || d == ')' || d == '"' || d == '{')) break;
      if (d == '[') ++bracket;
      if (d == ']' && bracket > 0) --bracket;
      ++FPos;
    }
    if (bracket != 0) Broken("An unclosed \"[\" in the server's answer");
    if (FPos == start) Broken("A broken line in the server's answer");
    v.Text = FRaw.substr(start, FPos - start);
    if (Upper(v.Text) == "NIL") v.Kind = TImapValue::Nil;
    return v;
  }

 private:
  void SkipSpaces() {
    while (FPos < FRaw.size() && FRaw[FPos] == ' ') ++FPos;
  }
  const std::string& FRaw;
  std::size_t FPos = 0;
};

bool IsStatusKind(const std::string& k) {
  return k == "OK" || k == "NO" || k == "BAD" || k == "BYE" || k == "PREAUTH";
}

bool AllDigits(const std::string& s) {
  return !s.empty() && s.size() <= 18 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

TImapResponse ParseImapResponse(const std::string& raw) {
  TImapParser p(raw);
  TImapResponse r;
  r.Raw = raw;
  r.Tag = p.Word();
  if (r.Tag.empty()) Broken("An empty line from the server");
  if (r.Tag == "+") {
    r.Text = p.RestOfLine();
    return r;
  }
  std::string word = p.Word();
  if (r.Tag == "*" && AllDigits(word)) {
    r.Number = std::stoll(word);
    word = p.Word();
  }
  r.Kind = Upper(word);
  if (r.Kind.empty()) Broken("A response without a kind from the server");
  if (IsStatusKind(r.Kind)) {
    r.Text = p.RestOfLine();
    return r;
  }
  while (!p.AtEnd()) r.Items.push_back(p.Value(0));
  return r;
}

TImapResponse ReadImapResponse(TMailReader& reader) {
  std::string raw = reader.ReadLine();
  for (;;) {
    const int64_t n = TrailingLiteral(raw);
    if (n < 0) break;
    if (static_cast<uint64_t>(n) > kMailMaxLiteral) Broken("The server sent a literal that is too long");
    if (raw.size() + static_cast<std::size_t>(n) > kMailMaxAnswer)
      Broken("The server's answer is too long");
    raw += "\r\n";
    raw += reader.ReadBytes(static_cast<std::size_t>(n));
    raw += reader.ReadLine();
    if (raw.size() > kMailMaxAnswer) Broken("The server's answer is too long");
  }
  return ParseImapResponse(raw);
}

// ---- Connection ---------------------------------------------------------------------------

class TMailConnection {
 public:
  explicit TMailConnection(const TMailServer& server)
      : FServer(server),
        FTimeoutMs((server.TimeoutSec < 1 ? 60 : std::min(server.TimeoutSec, 86400)) * 1000),
        FSocket(TSyncSocket::kSockStream, false),
        FReader([this] { return Receive(); }) {}

  ~TMailConnection() {
    try {
      FSocket.Disconnect();
    } catch (...) {
    }
  }

  void Open() {
    Arm();
    try {
      FSocket.Connect(FServer.Host, FServer.Port, 0, FTimeoutMs);
    } catch (const EZtSyncSockError& e) {
      if (e.IPLibError == IPLIB_RESOLVE) throw EMailError(TMailFailure::Resolve, e.Message());
      if (e.IPLibError == IPLIB_CONNECT || e.IPLibError == IPLIB_TIMEOUT)
        throw EMailError(TMailFailure::Unreachable, e.Message());
      throw EMailError(TMailFailure::Other, e.Message());
    }
    if (FServer.SslMode == 1) StartTls();
  }

  void StartTls() {
    // Plain bytes sent after the server's go-ahead would be taken as if they came over TLS.
    if (FReader.Pending()) Broken("The server sent data before the TLS handshake");
    std::string error;
    if (!UseOpenSslTlsProvider(error)) Broken("Cannot load OpenSSL. " + error);
    TCustomSSL settings(kNoSocketHandle);
    PrepareTrustCheck(settings);
    try {
      FSocket.EnableSSL(LT_all, FServer.Host, settings);
    } catch (const EZtSyncSockError& e) {
      Broken("TLS handshake failed. " + e.Message());
    }
    if (!ServerTrusted(FSocket, FServer.Host, FServer.Port, true, error)) Broken(error);
    const int min = MinTlsRank(FServer.TlsProtocols);
    const std::string version = FSocket.SSL() ? FSocket.SSL()->GetSSLVersion() : std::string();
    if (min > 0 && TlsVersionRank(version) < min)
      Broken("The server's TLS version (" + version + ") is below the allowed minimum");
  }

  bool TlsOn() const { return FSocket.SSLEnabled(); }

  // Starts the time-out of one command and its answer.
  void Arm() { FDeadline = Clock::now() + std::chrono::milliseconds(FTimeoutMs); }

  void Send(const std::string& data) {
    try {
      FSocket.SendString(data, Left());
    } catch (const EZtSyncSockError& e) {
      Broken(e.Message());
    }
  }

  TMailReader& Reader() { return FReader; }

  // Closes the connection at once.
  void Drop() {
    try {
      FSocket.Disconnect();
    } catch (...) {
    }
  }

 private:
  int Left() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(FDeadline - Clock::now()).count();
    return static_cast<int>(std::max<int64_t>(left, 1));
  }

  std::string Receive() {
    const auto now = Clock::now();
    if (now >= FDeadline || !FSocket.CanRead(Left())) {
      throw EMailError(TMailFailure::Unreachable, "Timeout: the server did not answer in time");
    }
    try {
      return FSocket.ReadString(Left());
    } catch (const EZtSyncSockError&) {
      Broken("Connection closed by the server");
    }
  }

  TMailServer FServer;
  int FTimeoutMs;
  TSyncSocket FSocket;
  TMailReader FReader;
  Clock::time_point FDeadline{};
};

// ---- POP3 ---------------------------------------------------------------------------------

TPop3Client::TPop3Client(const TMailServer& server)
    : FConn(std::make_unique<TMailConnection>(server)), FServer(server) {}

TPop3Client::~TPop3Client() = default;

std::string TPop3Client::Command(const std::string& line, bool multiLine) {
  FConn->Arm();
  FConn->Send(line + "\r\n");
  const TPop3Status s = ReadPop3Status(FConn->Reader());
  if (!s.Ok) throw EMailError(TMailFailure::Server, s.Text.empty() ? "-ERR" : s.Text);
  return multiLine ? ReadPop3Lines(FConn->Reader()) : s.Text;
}

void TPop3Client::Connect() {
  if (HasLineBreakOrNul(FServer.User) || HasLineBreakOrNul(FServer.Password))
    Broken("The user name or password holds a line break");
  FConn->Open();
  const TPop3Status greeting = ReadPop3Status(FConn->Reader());
  if (!greeting.Ok) throw EMailError(TMailFailure::Server, greeting.Text);
  if (FServer.SslMode == 2) {
    Command("STLS", false);
    FConn->StartTls();
  }
  Command("USER " + FServer.User, false);
  Command("PASS " + FServer.Password, false);
}

namespace {

// The first number of an answer text; raises Other when there is none.
int64_t LeadingNumber(const std::string& text, std::size_t& pos) {
  while (pos < text.size() && text[pos] == ' ') ++pos;
  const std::size_t start = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 18) ++pos;
  if (pos == start) Broken("The server's answer holds no number: " + text.substr(0, 80));
  return std::stoll(text.substr(start, pos - start));
}

}  // namespace

void TPop3Client::Stat(int32_t& count, int64_t& size) {
  const std::string t = Command("STAT", false);
  std::size_t pos = 0;
  const int64_t n = LeadingNumber(t, pos);
  size = LeadingNumber(t, pos);
  count = static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
}

int64_t TPop3Client::MessageSize(int32_t n) {
  const std::string t = Command("LIST " + std::to_string(n), false);
  std::size_t pos = 0;
  LeadingNumber(t, pos);
  return LeadingNumber(t, pos);
}

std::string TPop3Client::Uidl(int32_t n) {
  const std::string t = Command("UIDL " + std::to_string(n), false);
  std::size_t pos = 0;
  LeadingNumber(t, pos);
  while (pos < t.size() && t[pos] == ' ') ++pos;
  std::size_t end = t.find(' ', pos);
  return t.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

std::string TPop3Client::Top(int32_t n, int32_t lines) {
  return Command("TOP " + std::to_string(n) + " " + std::to_string(std::max(lines, 0)), true);
}

std::string TPop3Client::Retrieve(int32_t n) { return Command("RETR " + std::to_string(n), true); }

void TPop3Client::Delete(int32_t n) { Command("DELE " + std::to_string(n), false); }

void TPop3Client::Quit() {
  Command("QUIT", false);
  FConn->Drop();
}

void TPop3Client::QuietQuit() {
  try {
    Quit();
  } catch (const EMailError&) {
  }
}

// ---- IMAP ---------------------------------------------------------------------------------

namespace {

// An IMAP string argument: quoted when it is printable ASCII, else refused (the callers only
// send names and criteria; 8-bit credentials go as literals, see Login).
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

const TImapValue* FetchItem(const TImapResponse& r, const std::string& prefix) {
  if (r.Kind != "FETCH" || r.Items.empty() || r.Items[0].Kind != TImapValue::List) return nullptr;
  const auto& items = r.Items[0].Items;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    const std::string key = Upper(items[i].Text);
    if (key.compare(0, prefix.size(), prefix) == 0) return &items[i + 1];
  }
  return nullptr;
}

}  // namespace

TImapClient::TImapClient(const TMailServer& server)
    : FConn(std::make_unique<TMailConnection>(server)), FServer(server) {}

TImapClient::~TImapClient() = default;

std::vector<TImapResponse> TImapClient::Command(const std::string& line) {
  const std::string tag = "A" + std::to_string(++FTagCounter);
  FConn->Arm();
  FConn->Send(tag + " " + line + "\r\n");
  std::vector<TImapResponse> untagged;
  std::size_t total = 0;
  for (;;) {
    TImapResponse r = ReadImapResponse(FConn->Reader());
    total += r.Raw.size();
    if (total > kMailMaxAnswer) Broken("The server's answer is too long");
    if (r.Tag == tag) {
      if (r.Kind == "OK") return untagged;
      throw EMailError(TMailFailure::Server, r.Text.empty() ? r.Kind : r.Text);
    }
    if (r.Tag == "*" && r.Kind == "BYE") throw EMailError(TMailFailure::Server, r.Text);
    if (r.Tag == "*" && r.Kind == "EXISTS" && r.Number >= 0)
      FExists = static_cast<int32_t>(std::min<int64_t>(r.Number, INT32_MAX));
    if (r.Tag != "*") Broken("An unexpected answer from the server: " + r.Raw.substr(0, 80));
    r.Raw.clear();  // keep only the parsed form
    untagged.push_back(std::move(r));
  }
}

void TImapClient::Connect() {
  if (HasLineBreakOrNul(FServer.User) || HasLineBreakOrNul(FServer.Password))
    Broken("The user name or password holds a line break");
  FConn->Open();
  FConn->Arm();
  const TImapResponse greeting = ReadImapResponse(FConn->Reader());
  if (greeting.Tag != "*" || (greeting.Kind != "OK" && greeting.Kind != "PREAUTH"))
    throw EMailError(greeting.Kind == "BYE" ? TMailFailure::Server : TMailFailure::Other,
                     "Not an IMAP greeting: " + greeting.Raw.substr(0, 80));
  if (FServer.SslMode == 2) {
    Command("STARTTLS");
    FConn->StartTls();
  }
  // Credentials that are not printable ASCII travel as literals, each sent after the
  // server's "+" invitation.
  if (PlainAscii(FServer.User) && PlainAscii(FServer.Password)) {
    Command("LOGIN " + Quoted(FServer.User) + " " + Quoted(FServer.Password));
    return;
  }
  const std::string tag = "A" + std::to_string(++FTagCounter);
  FConn->Arm();
  std::string pending = tag + " LOGIN";
  for (const std::string* s : {&FServer.User, &FServer.Password}) {
    pending += " ";
    if (PlainAscii(*s)) {
      pending += Quoted(*s);
      continue;
    }
    FConn->Send(pending + "{" + std::to_string(s->size()) + "}\r\n");
    pending.clear();
    const TImapResponse r = ReadImapResponse(FConn->Reader());
    if (r.Tag != "+") {
      if (r.Tag == tag) throw EMailError(TMailFailure::Server, r.Text);
      Broken("The server did not accept a literal");
    }
    FConn->Send(*s);
  }
  FConn->Send(pending + "\r\n");
  for (;;) {
    const TImapResponse r = ReadImapResponse(FConn->Reader());
    if (r.Tag == tag) {
      if (r.Kind != "OK") throw EMailError(TMailFailure::Server, r.Text.empty() ? r.Kind : r.Text);
      return;
    }
  }
}

int32_t TImapClient::Open(const char* command, const std::string& mailbox) {
  if (!PlainAscii(mailbox)) Broken("The mailbox name is not printable ASCII");
  FExists = 0;
  Command(std::string(command) + " " + Quoted(mailbox));
  return FExists;
}

int32_t TImapClient::Examine(const std::string& mailbox) { return Open("EXAMINE", mailbox); }

int32_t TImapClient::Select(const std::string& mailbox) { return Open("SELECT", mailbox); }

std::vector<int32_t> TImapClient::Search(const std::string& criteria) {
  if (criteria.empty() || !PlainAscii(criteria))
    Broken("The search text is empty or not printable ASCII");
  std::vector<int32_t> ids;
  for (const TImapResponse& r : Command("SEARCH " + criteria)) {
    if (r.Kind != "SEARCH") continue;
    for (const TImapValue& v : r.Items) {
      if (!AllDigits(v.Text)) Broken("A broken SEARCH answer from the server");
      if (ids.size() >= kMailMaxSearchIds) Broken("The SEARCH answer holds too many messages");
      ids.push_back(static_cast<int32_t>(std::min<int64_t>(std::stoll(v.Text), INT32_MAX)));
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::string TImapClient::FetchOne(int32_t id, const std::string& item,
                                  const std::string& answerPrefix) {
  for (const TImapResponse& r : Command("FETCH " + std::to_string(id) + " (" + item + ")")) {
    if (r.Number != id) continue;
    if (const TImapValue* v = FetchItem(r, answerPrefix)) return v->Text;
  }
  Broken("The server did not return " + answerPrefix + " of message " + std::to_string(id));
}

namespace {

// Fills info from one FETCH answer; false when it carries no size.
bool ReadInfo(const TImapResponse& r, TImapMessageInfo& info) {
  bool sized = false;
  info.Id = static_cast<int32_t>(r.Number);
  if (const TImapValue* v = FetchItem(r, "RFC822.SIZE")) {
    if (!AllDigits(v->Text)) Broken("A broken message size from the server");
    info.Size = std::stoll(v->Text);
    sized = true;
  }
  if (const TImapValue* v = FetchItem(r, "INTERNALDATE")) info.InternalDate = v->Text;
  if (const TImapValue* v = FetchItem(r, "FLAGS")) {
    info.Flags.clear();
    for (const TImapValue& f : v->Items) info.Flags.push_back(f.Text);
  }
  if (const TImapValue* v = FetchItem(r, "BODY[")) {
    info.Date = MailHeaderField(v->Text, "Date");
    info.From = MailHeaderField(v->Text, "From");
    info.To = MailHeaderField(v->Text, "To");
    info.Cc = MailHeaderField(v->Text, "Cc");
    info.Subject = MailHeaderField(v->Text, "Subject");
    info.MessageId = MailHeaderField(v->Text, "Message-ID");
  }
  return sized;
}

constexpr const char* kInfoItems =
    " (RFC822.SIZE INTERNALDATE FLAGS BODY.PEEK[HEADER.FIELDS (DATE FROM TO CC SUBJECT "
    "MESSAGE-ID)])";

}  // namespace

TImapMessageInfo TImapClient::FetchInfo(int32_t id) {
  std::vector<TImapMessageInfo> infos = FetchInfo(std::vector<int32_t>{id});
  if (infos.empty()) Broken("The server did not describe message " + std::to_string(id));
  return infos.front();
}

std::vector<TImapMessageInfo> TImapClient::FetchInfo(const std::vector<int32_t>& ids) {
  std::vector<TImapMessageInfo> out;
  out.reserve(ids.size());
  constexpr std::size_t kBatch = 500;  // keeps one answer well under the answer cap
  for (std::size_t from = 0; from < ids.size(); from += kBatch) {
    const std::size_t to = std::min(ids.size(), from + kBatch);
    std::string set;
    for (std::size_t i = from; i < to; ++i) set += (i > from ? "," : "") + std::to_string(ids[i]);
    std::vector<TImapMessageInfo> got;
    for (const TImapResponse& r : Command("FETCH " + set + kInfoItems)) {
      TImapMessageInfo info;
      if (r.Number > 0 && ReadInfo(r, info)) got.push_back(std::move(info));
    }
    for (std::size_t i = from; i < to; ++i) {
      const auto it = std::find_if(got.begin(), got.end(),
                                   [&](const TImapMessageInfo& m) { return m.Id == ids[i]; });
      if (it != got.end()) out.push_back(*it);
    }
  }
  return out;
}

std::string TImapClient::FetchHeaders(int32_t id) {
  return FetchOne(id, "BODY.PEEK[HEADER]", "BODY[HEADER]");
}

std::vector<TImapPart> TImapClient::FetchStructure(int32_t id) {
  for (const TImapResponse& r : Command("FETCH " + std::to_string(id) + " (BODYSTRUCTURE)")) {
    if (r.Number != id) continue;
    if (const TImapValue* v = FetchItem(r, "BODYSTRUCTURE")) return ImapLeafParts(*v);
  }
  Broken("The server did not return the structure of message " + std::to_string(id));
}

std::string TImapClient::FetchPart(int32_t id, const std::string& part) {
  if (part.empty() || part.find_first_not_of("0123456789.") != std::string::npos)
    Broken("Not a part id: " + part.substr(0, 40));
  return FetchOne(id, "BODY.PEEK[" + part + "]", "BODY[" + part + "]");
}

std::string TImapClient::FetchText(int32_t id) {
  return FetchOne(id, "BODY.PEEK[TEXT]", "BODY[TEXT]");
}

std::string TImapClient::FetchMessage(int32_t id) {
  return FetchOne(id, "BODY.PEEK[]", "BODY[]");
}

void TImapClient::DeleteMessages(const std::string& set) {
  if (set.empty() || set.find_first_not_of("0123456789,:*") != std::string::npos)
    Broken("Not a message set: " + set.substr(0, 40));
  Command("STORE " + set + " +FLAGS.SILENT (\\Deleted)");
}

void TImapClient::Expunge() { Command("EXPUNGE"); }

void TImapClient::Close() { Command("CLOSE"); }

void TImapClient::Logout() {
  const std::string tag = "A" + std::to_string(++FTagCounter);
  FConn->Arm();
  FConn->Send(tag + " LOGOUT\r\n");
  for (;;) {
    const TImapResponse r = ReadImapResponse(FConn->Reader());
    if (r.Tag == tag) break;
  }
  FConn->Drop();
}

void TImapClient::QuietLogout() {
  try {
    Logout();
  } catch (const EMailError&) {
  }
}

// ---- Header helpers -----------------------------------------------------------------------

std::string MailHeaderField(const std::string& headers, const std::string& name) {
  const std::string want = Lower(name) + ":";
  std::size_t pos = 0;
  while (pos < headers.size()) {
    std::size_t end = headers.find('\n', pos);
    if (end == std::string::npos) end = headers.size();
    std::string line = headers.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;  // end of the header block
    if (Lower(line.substr(0, want.size())) == want) {
      std::string value = line.substr(want.size());
      pos = end + 1;
      // Folded continuation lines start with a blank or a tab.
      while (pos < headers.size() && (headers[pos] == ' ' || headers[pos] == '\t')) {
        std::size_t e = headers.find('\n', pos);
        if (e == std::string::npos) e = headers.size();
        std::string more = headers.substr(pos, e - pos);
        if (!more.empty() && more.back() == '\r') more.pop_back();
        value += more;
        pos = e + 1;
      }
      const std::size_t b = value.find_first_not_of(" \t");
      const std::size_t l = value.find_last_not_of(" \t");
      return b == std::string::npos ? std::string() : value.substr(b, l - b + 1);
    }
    pos = end + 1;
  }
  return {};
}

std::vector<std::string> MailAddresses(const std::string& value) {
  std::vector<std::string> out;
  std::string item;
  bool quoted = false;
  int angle = 0, comment = 0;
  auto flush = [&] {
    std::string a = item;
    const std::size_t lt = a.rfind('<');
    const std::size_t gt = a.rfind('>');
    if (lt != std::string::npos && gt != std::string::npos && gt > lt) a = a.substr(lt + 1, gt - lt - 1);
    const std::size_t b = a.find_first_not_of(" \t");
    const std::size_t l = a.find_last_not_of(" \t");
    if (b != std::string::npos) out.push_back(a.substr(b, l - b + 1));
    item.clear();
  };
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted) {
      if (c == '\\' && i + 1 < value.size()) {
        ++i;
        continue;
      }
      if (c == '"') quoted = false;
      continue;  // display names are dropped
    }
    if (comment > 0) {
      if (c == '(') ++comment;
      if (c == ')') --comment;
      continue;
    }
    if (c == '"') {
      quoted = true;
      continue;
    }
    if (c == '(') {
      ++comment;
      continue;
    }
    if (c == '<') ++angle;
    if (c == '>' && angle > 0) --angle;
    if ((c == ',' || c == ';') && angle == 0) {
      flush();
      continue;
    }
    item += c;
  }
  flush();
  // A group name ("undisclosed-recipients:") is not an address.
  for (std::string& a : out) {
    const std::size_t colon = a.find(':');
    if (colon != std::string::npos && a.find('@') > colon) a = a.substr(colon + 1);
  }
  out.erase(std::remove_if(out.begin(), out.end(),
                           [](std::string& a) {
                             const std::size_t b = a.find_first_not_of(" \t");
                             a = b == std::string::npos ? std::string() : a.substr(b);
                             return a.empty();
                           }),
            out.end());
  return out;
}

namespace {

std::string NString(const TImapValue& v) {
  return v.Kind == TImapValue::Nil ? std::string() : v.Text;
}

// The value of a parameter in a body parameter list ("charset" "utf-8" ...), lower-cased name.
std::string Parameter(const TImapValue& list, const char* name) {
  if (list.Kind != TImapValue::List) return {};
  for (std::size_t i = 0; i + 1 < list.Items.size(); i += 2)
    if (Lower(list.Items[i].Text) == name) return NString(list.Items[i + 1]);
  return {};
}

void Leaves(const TImapValue& v, const std::string& id, int depth, std::vector<TImapPart>& out) {
  if (depth > kMailMaxNesting || v.Kind != TImapValue::List || v.Items.empty()) return;
  if (v.Items[0].Kind == TImapValue::List) {
    // A multipart: its sub-parts, then the subtype and extensions.
    int n = 0;
    for (const TImapValue& sub : v.Items) {
      if (sub.Kind != TImapValue::List) break;
      ++n;
      Leaves(sub, id.empty() ? std::to_string(n) : id + "." + std::to_string(n), depth + 1, out);
    }
    return;
  }
  if (v.Items.size() < 7) return;
  TImapPart p;
  p.Id = id.empty() ? "1" : id;
  p.Type = Lower(NString(v.Items[0]));
  p.Subtype = Lower(NString(v.Items[1]));
  p.Charset = Lower(Parameter(v.Items[2], "charset"));
  p.Name = Parameter(v.Items[2], "name");
  p.Encoding = Lower(NString(v.Items[5]));
  p.Size = AllDigits(v.Items[6].Text) ? std::stoll(v.Items[6].Text) : 0;
  // The disposition's filename, when the part gives one (extension data).
  if (p.Name.empty()) {
    const bool text = p.Type == "text";
    const std::size_t dispIndex = text ? 9 : 8;
    if (v.Items.size() > dispIndex && v.Items[dispIndex].Kind == TImapValue::List &&
        v.Items[dispIndex].Items.size() >= 2)
      p.Name = Parameter(v.Items[dispIndex].Items[1], "filename");
  }
  out.push_back(std::move(p));
}

}  // namespace

std::vector<TImapPart> ImapLeafParts(const TImapValue& structure) {
  std::vector<TImapPart> out;
  Leaves(structure, "", 0, out);
  return out;
}

}  // namespace orvik
