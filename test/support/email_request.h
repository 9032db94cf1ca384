// Builds "TEST-EMail" request texts and reads their replies, for the e-mail test's unit and
// peer tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvik::test {

struct EmailFilter {
  bool From = false;
  std::string ExprFrom;
  bool To = false;
  std::string ExprTo;
  bool Subj = false;
  std::string ExprSubj;
  bool Body = false;
  std::string ExprBody;
  bool WholeSubj = false, WholeBody = false;
  bool PlainFrom = true, PlainTo = true, PlainSubj = true;
  std::string Mode = "0";
  std::string XmlLines;  // the four lines after a mode of 2, each ended with LF
};

struct EmailRequest {
  std::string Proto = "2";
  std::string Host = "127.0.0.1";
  std::string Port = "143";
  std::string Ssl = "0";
  std::string Timeout = "10";
  std::string Mailbox = "INBOX";
  std::string User, Password;
  EmailFilter Bad;
  std::optional<EmailFilter> Good;
  std::string Display = "3";
  std::string Alert = "0";
  bool Remove = false;
  std::string Last = "30121899";  // a first run
};

inline std::string FilterBlock(const EmailFilter& f) {
  auto flag = [](bool b) { return std::string(b ? "1" : "0") + "\n"; };
  std::string s = flag(f.From) + f.ExprFrom + "\n" + flag(f.To) + f.ExprTo + "\n" + flag(f.Subj) +
                  f.ExprSubj + "\n" + flag(f.Body) + f.ExprBody + "\n" + flag(f.WholeSubj) +
                  flag(f.WholeBody) + flag(f.PlainFrom) + flag(f.PlainTo) + flag(f.PlainSubj) +
                  f.Mode + "\n";
  return s + f.XmlLines;
}

inline std::string RequestText(const EmailRequest& r) {
  std::string s = r.Proto + "\n" + r.Host + "\n" + r.Port + "\n" + r.Ssl + "\n0\n" + r.Timeout +
                  "\n" + r.Mailbox + "\n" + r.User + "\n" + r.Password + "\n" +
                  FilterBlock(r.Bad);
  s += r.Good ? "1\n" + FilterBlock(*r.Good) : std::string("0\n");
  return s + r.Display + "\n" + r.Alert + "\n" + (r.Remove ? "1" : "0") + "\n" + r.Last;
}

// The thirteen lines of a "200" reply.
struct EmailReply {
  std::vector<std::string> Lines;
  std::string Code() const { return Lines.empty() ? "" : Lines[0]; }
  std::string At(size_t i) const { return i < Lines.size() ? Lines[i] : "<missing>"; }
  std::string Status() const { return At(1); }
  std::string Text() const { return At(2); }
  std::string More() const { return At(3); }
  std::string From() const { return At(5); }
  std::string To() const { return At(6); }
  std::string Subject() const { return At(7); }
  std::string Body() const { return At(8); }
  std::string Id() const { return At(9); }
  std::string LineNo() const { return At(10); }
  std::string MailDate() const { return At(11); }
  std::string LastDate() const { return At(12); }
};

inline EmailReply ParseEmailReply(const std::string& reply) {
  EmailReply r;
  size_t pos = 0;
  while (pos <= reply.size()) {
    const size_t lf = reply.find('\n', pos);
    if (lf == std::string::npos) {
      if (pos < reply.size()) r.Lines.push_back(reply.substr(pos));
      break;
    }
    r.Lines.push_back(reply.substr(pos, lf - pos));
    pos = lf + 1;
  }
  return r;
}

}  // namespace orvik::test
