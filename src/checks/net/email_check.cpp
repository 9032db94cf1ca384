#include "checks/net/email_check.h"

#include <algorithm>
#include <vector>

#include "checks/net/mail_client.h"
#include "checks/net/mail_decode.h"
#include "checks/net/mail_filter.h"
#include "checks/net/net_util.h"
#include "checks/net/target_host.h"
#include "common/dates.h"
#include "common/exceptions.h"
#include "common/text.h"
#include "core/request_text.h"
#include "core/settings.h"

namespace orvik {

namespace {

constexpr TDateTime kOneSecond = 1.0 / 86400;

TMailServer ServerOf(const TEmailTestRec& p, int32_t tlsProtocols) {
  TMailServer s;
  s.Host = p.Host;
  s.Port = p.Port;
  s.User = p.Username;
  s.Password = p.Password;
  s.TimeoutSec = p.Timeout;
  s.SslMode = p.SSLMode;
  s.TlsProtocols = static_cast<uint32_t>(tlsProtocols);
  return s;
}

void Later(TDateTime& date, TDateTime candidate) {
  if (candidate > date) date = candidate;
}

std::string Kept(const std::string& body) { return body.substr(0, kMailBodyKept); }

// One message's match against one filter, with the body fetched only when the filter checks
// it and only once for both filters.
struct TMessageText {
  std::string Sender, Subject;
  std::vector<std::string> Recipients;
  std::string Body;
  bool BodyFetched = false;
};

// The outcome of one filter on one message: its body line and XML value.
struct TFilterMatch {
  int LineNo = 0;
  std::string XmlValue;
};

template <typename FetchBody>
bool MessageMatches(const TMailFilter& filter, TMessageText& m, FetchBody fetchBody,
                    TFilterMatch& result) {
  result = {};
  if (!HeadersMatch(filter, m.Sender, m.Recipients, m.Subject)) return false;
  if (!filter.CheckBody) return true;
  if (!m.BodyFetched) {
    m.Body = fetchBody();
    m.BodyFetched = true;
  }
  return BodyMatches(filter, m.Body, result.LineNo, result.XmlValue);
}

// ---- IMAP

std::vector<std::string> RecipientsOf(const TImapMessageInfo& info) {
  std::vector<std::string> list = MailAddresses(info.To);
  for (auto& a : MailAddresses(info.Cc)) list.push_back(std::move(a));
  return list;
}

std::string JoinRecipients(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += "; ";
    out += a;
  }
  return out;
}

// The readable text of an IMAP message. A message within the fetch limit is fetched whole and
// decoded; a larger one part by part, leaving out parts that are not text or are too large.
std::string FetchImapBody(TImapClient& imap, int32_t id, int64_t size) {
  if (size >= 0 && static_cast<uint64_t>(size) <= kMailFetchLimit)
    return DecodeMailMessage(imap.FetchMessage(id));
  std::string body;
  try {
    for (const TImapPart& part : imap.FetchStructure(id)) {
      TMailPartType type{part.Type, part.Subtype, part.Charset, part.Encoding, {}};
      if (!IsMailTextPart(type) || part.Size < 0 ||
          static_cast<uint64_t>(part.Size) > kMailFetchLimit)
        continue;
      const std::string text = DecodeMailPart(type, imap.FetchPart(id, part.Id));
      if (text.empty()) continue;
      body += text;
      if (body.back() != '\n') body += "\r\n";
    }
  } catch (const EMailError& e) {
    // A server that cannot give the parts leaves the large message without a body.
    if (e.Kind != TMailFailure::Server) throw;
    body.clear();
  }
  return body;
}

struct TImapSearch {
  bool MsgFound = false;
  bool isBadMail = true;
  int32_t MailID = 0;
  int32_t count = 0;
  std::vector<int32_t> list;
  bool CheckBodyFlag = false;
  TEmailTestRec TestResults;
  std::string XmlValue;  // of the reported message
};

void RecordImap(TImapSearch& h, const TImapMessageInfo& info, const TMessageText& m,
                TDateTime d) {
  TEmailTestRec& r = h.TestResults;
  r.MailFrom = m.Sender;
  r.MailTo = JoinRecipients(m.Recipients);
  r.MailSubj = m.Subject;
  r.MailDate = d;
  r.MailIUD = info.MessageId;
  h.MsgFound = true;
  h.MailID = info.Id;
  Later(r.LastMailDate, d);
}

TMessageText ImapText(const TImapMessageInfo& info) {
  TMessageText m;
  m.Sender = DecodeSubject(info.From);
  m.Recipients = RecipientsOf(info);
  m.Subject = DecodeSubject(info.Subject);
  return m;
}

// The search of a later run. Returns whether a deletion was asked for and failed.
bool ImapSearchRun(TImapClient& imap, const TEmailTestRec& p, TEmailTestRec& results,
                   bool& found, bool& isBad, int32_t& foundCount, std::string& xmlValue) {
  TImapSearch h;
  h.TestResults = results;
  const bool withGood = p.OkMode == ermOkIfGood;
  h.CheckBodyFlag = p.BadFilter.CheckBody || (withGood && p.GoodFilter.CheckBody);
  const std::vector<int32_t> ids = imap.Search(ImapSearchCriteria(p));

  // Header stage: what the server found, in ascending order.
  for (const int32_t id : ids) {
    const TImapMessageInfo info = imap.FetchInfo(id);
    const TDateTime d = ParseRfc822Date(info.Date);
    if (p.LastMailDate > 1 && d < p.LastMailDate) continue;  // SINCE works on whole days
    TMessageText m = ImapText(info);
    const bool mayMark = !h.MsgFound || p.AlertMode == mamLastEvent;
    bool match = HeadersMatch(p.BadFilter, m.Sender, m.Recipients, m.Subject);
    if (match && mayMark) h.isBadMail = true;
    if (!match && withGood) {
      match = HeadersMatch(p.GoodFilter, m.Sender, m.Recipients, m.Subject);
      if (match && mayMark) h.isBadMail = false;
    }
    if (match && h.CheckBodyFlag) {
      h.list.push_back(id);
      continue;
    }
    if (match) {
      if (mayMark) {
        RecordImap(h, info, m, d);
        h.list.push_back(id);
      }
      ++h.count;
      if (p.AlertMode == mamAllEvents && h.count > 1) break;
    } else if (mayMark && !h.CheckBodyFlag) {
      // With a body stage to come, only the bodies decide which dates were looked at: a later
      // header miss must not move the date past a candidate the stage then leaves unreported.
      Later(h.TestResults.LastMailDate, d);
    }
  }

  // Body stage: the candidates' bodies decide.
  std::vector<int32_t> deletions;
  const bool bodyStage = h.CheckBodyFlag && !h.list.empty();
  if (bodyStage) {
    const std::vector<int32_t> candidates = std::move(h.list);
    h.list.clear();
    for (const int32_t id : candidates) {
      const TImapMessageInfo info = imap.FetchInfo(id);
      const TDateTime d = ParseRfc822Date(info.Date);
      TMessageText m = ImapText(info);
      auto fetch = [&] { return FetchImapBody(imap, id, info.Size); };
      const bool mayRecord = !(h.MsgFound && p.AlertMode == mamAllEvents);
      TFilterMatch fm;
      bool match = MessageMatches(p.BadFilter, m, fetch, fm);
      bool bad = true;
      if (!match && withGood) {
        match = MessageMatches(p.GoodFilter, m, fetch, fm);
        bad = false;
      }
      if (match && mayRecord) {
        h.isBadMail = bad;
        if (!m.BodyFetched) {
          m.Body = fetch();
          m.BodyFetched = true;
        }
        RecordImap(h, info, m, d);
        h.TestResults.MailBody = Kept(m.Body);
        h.TestResults.MailLineNo = fm.LineNo;
        h.XmlValue = fm.XmlValue;
        deletions.push_back(id);
      }
      if (match) {
        ++h.count;
        if (p.AlertMode == mamAllEvents && h.count > 1) break;
      } else if (!(h.MsgFound && p.AlertMode == mamAllEvents)) {
        Later(h.TestResults.LastMailDate, d);
      }
    }
  } else {
    deletions = h.list;
  }

  if (h.MsgFound) {
    results = h.TestResults;
    isBad = h.isBadMail;
    foundCount = h.count;
    found = true;
    xmlValue = h.XmlValue;
    if (!bodyStage) {
      const TImapMessageInfo info = imap.FetchInfo(h.MailID);
      const std::string body = FetchImapBody(imap, h.MailID, info.Size);
      results.MailBody = Kept(body);
      const TMailFilter& f = isBad ? p.BadFilter : p.GoodFilter;
      if (f.CheckBody) BodyMatches(f, body, results.MailLineNo, xmlValue);
    }
  } else {
    Later(results.LastMailDate, h.TestResults.LastMailDate);
  }

  if (p.RemoveMail && !deletions.empty()) {
    std::string set;
    for (const int32_t id : deletions) set += (set.empty() ? "" : ",") + std::to_string(id);
    try {
      imap.DeleteMessages(set);
      imap.Expunge();
    } catch (const EMailError&) {
      return true;
    }
  }
  return false;
}

void ImapRun(const TEmailTestRec& p, TEmailTestRec& results, bool& found, bool& isBad,
             int32_t& foundCount, std::string& xmlValue) {
  TImapClient imap(ServerOf(p, AgentSettings()->sslProto_IMAP));
  imap.Connect();
  const int32_t n = p.RemoveMail ? imap.Select(p.Mailbox) : imap.Examine(p.Mailbox);
  bool deletionFailed = false;
  if (p.LastMailDate <= 1) {
    // First run: only the date of the newest message is taken.
    if (n < 1) {
      results.LastMailDate = NowLocal() - 2;
    } else {
      results.LastMailDate = ParseRfc822Date(imap.FetchInfo(n).Date);
    }
  } else if (n > 0) {
    deletionFailed = ImapSearchRun(imap, p, results, found, isBad, foundCount, xmlValue);
  }
  // A message dated exactly at the returned date is then not reported again.
  if (!p.RemoveMail || deletionFailed) results.LastMailDate += kOneSecond;
  // The verdict is known (deletions were expunged above): a failing goodbye does not change it.
  try {
    imap.Close();
  } catch (const EMailError&) {
  }
  imap.QuietLogout();
}

// ---- POP3

// The readable text of a POP3 message: at most 400 body lines of a message within the fetch
// limit; a larger message is not fetched and has an empty body.
std::string FetchPopBody(TPop3Client& pop, int32_t n) {
  const int64_t size = pop.MessageSize(n);
  if (size < 0 || static_cast<uint64_t>(size) > kMailFetchLimit) return {};
  return DecodeMailMessage(pop.Top(n, 400));
}

// Returns whether a message was marked for deletion.
bool PopScan(TPop3Client& pop, int32_t n, const TEmailTestRec& p, TEmailTestRec& results,
             bool& found, bool& isBad, int32_t& foundCount, std::string& xmlValue) {
  bool deleted = false;
  const bool allEvents = p.AlertMode == mamAllEvents;
  const bool withGood = p.OkMode == ermOkIfGood;
  for (int32_t k = 0; k < n; ++k) {
    const int32_t i = allEvents ? k + 1 : n - k;
    const std::string headers = pop.Top(i, 0);
    const TDateTime d = ParseRfc822Date(MailHeaderField(headers, "Date"));
    TMessageText m;
    m.Sender = DecodeSubject(MailHeaderField(headers, "From"));
    m.Recipients = {DecodeSubject(MailHeaderField(headers, "To"))};
    m.Subject = DecodeSubject(MailHeaderField(headers, "Subject"));
    auto fetch = [&] { return FetchPopBody(pop, i); };
    TFilterMatch fm;
    bool match = false;
    if (!(p.LastMailDate > 1 && d < p.LastMailDate)) {
      match = MessageMatches(p.BadFilter, m, fetch, fm);
      if (match && !found) isBad = true;
      if (!match && withGood) {
        match = MessageMatches(p.GoodFilter, m, fetch, fm);
        if (match && !found) isBad = false;
      }
    }
    if (match) {
      if (!found) {
        if (!m.BodyFetched) m.Body = fetch();
        results.MailFrom = m.Sender;
        results.MailTo = m.Recipients.front();
        results.MailSubj = m.Subject;
        results.MailBody = Kept(m.Body);
        results.MailDate = d;
        results.MailIUD = pop.Uidl(i);
        results.MailLineNo = fm.LineNo;
        xmlValue = fm.XmlValue;
        found = true;
        if (p.RemoveMail) {
          pop.Delete(i);
          deleted = true;
        }
        Later(results.LastMailDate, d);
      } else if (!allEvents && p.RemoveMail) {
        pop.Delete(i);
        deleted = true;
      }
      ++foundCount;
      if ((!allEvents && !p.RemoveMail) || (allEvents && foundCount > 1)) break;
    } else if (!found || !allEvents) {
      Later(results.LastMailDate, d);
    }
  }
  return deleted;
}

void PopRun(const TEmailTestRec& p, TEmailTestRec& results, bool& found, bool& isBad,
            int32_t& foundCount, std::string& xmlValue) {
  TPop3Client pop(ServerOf(p, AgentSettings()->sslProto_POP3));
  pop.Connect();
  int32_t n = 0;
  int64_t total = 0;
  pop.Stat(n, total);
  bool deleted = false;
  if (p.LastMailDate <= 1) {
    const TDateTime d = n < 1 ? 0 : ParseRfc822Date(MailHeaderField(pop.Top(n, 0), "Date"));
    results.LastMailDate = d > 0 ? d : NowLocal() - 2;
  } else if (n > 0) {
    deleted = PopScan(pop, n, p, results, found, isBad, foundCount, xmlValue);
  }
  if (!p.RemoveMail) results.LastMailDate += kOneSecond;
  // Deletions take effect when the session ends: then QUIT must succeed. Otherwise the verdict
  // is known and a failing goodbye does not change it.
  if (deleted) {
    pop.Quit();
  } else {
    pop.QuietQuit();
  }
}

std::string TrimmedLine(const std::string& text, int n) {
  return n < 1 ? std::string() : TrimText(GetLineN(text, n, false));
}

std::string DisplayText(const TEmailTestRec& p, const TEmailTestRec& r, bool found,
                        const std::string& xmlValue, int64_t elapsedMs) {
  if (p.DisplayMode == msmTestTime) return std::to_string(elapsedMs) + " ms";
  if (!found) return {};
  switch (p.DisplayMode) {
    case msmFrom:
      return r.MailFrom;
    case msmTo:
      return r.MailTo;
    case msmSubj:
      return r.MailSubj;
    case msm1stLine:
      return TrimText(ExtractField(r.MailBody, 1, '\n'));
    case msmLastLine: {
      const std::string body = TrimText(r.MailBody);
      const std::size_t lf = body.rfind('\n');
      return lf == std::string::npos ? body : TrimText(body.substr(lf + 1));
    }
    case msmDetectedLine:
      if (r.MailLineNo >= 1) return TrimmedLine(r.MailBody, r.MailLineNo);
      return xmlValue;
    case msmPrevLine:
      return r.MailLineNo >= 1 ? TrimmedLine(r.MailBody, r.MailLineNo - 1) : std::string();
    case msmNextLine:
      return r.MailLineNo >= 1 ? TrimmedLine(r.MailBody, r.MailLineNo + 1) : std::string();
    default:
      return {};
  }
}

std::string Cut(const std::string& text, std::size_t n) { return EscapeCRLF(text.substr(0, n)); }

}  // namespace

uint8_t EmailSearchTest(const TEmailTestRec& params, TEmailTestRec& results, std::string& text,
                        bool& more) {
  const TElapsed elapsed;
  more = false;
  text.clear();
  bool found = false, isBad = true;
  int32_t foundCount = 0;
  std::string xmlValue;
  results.MailFrom.clear();
  results.MailTo.clear();
  results.MailSubj.clear();
  results.MailBody.clear();
  results.MailIUD.clear();
  results.MailLineNo = 0;
  results.MailDate = 0;
  results.LastMailDate = params.LastMailDate;
  try {
    if (params.Proto == mrpIMAP) {
      ImapRun(params, results, found, isBad, foundCount, xmlValue);
    } else {
      PopRun(params, results, found, isBad, foundCount, xmlValue);
    }
  } catch (const EMailError& e) {
    switch (e.Kind) {
      case TMailFailure::Resolve:
        return hsNotResolved;
      case TMailFailure::Unreachable:
        text = TrimText(e.what());
        return hsDead;
      default:
        text = TrimText(e.what());
        return hsUnknown;
    }
  } catch (const std::exception& e) {
    text = TrimText(e.what());
    return hsUnknown;
  }
  uint8_t status;
  switch (params.OkMode) {
    case ermOkIfNoBad:
      status = found ? hsBad : hsOk;
      break;
    case ermOkIfGood:
      status = found ? (isBad ? hsBad : hsOk) : hsNormal;
      break;
    default:
      status = found ? hsBad : hsNormal;
      break;
  }
  text = DisplayText(params, results, found, xmlValue, elapsed.Ms());
  if (params.AlertMode == mamAllEvents) more = foundCount > 1;
  return status;
}

void HandleEMail(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!NetTestEnabled("EmailTest")) {
    reply = kNotAllowedReply;
    return;
  }
  std::string rest = params;
  auto line = [&](int n) { return GetLineN(rest, n, true); };
  TEmailTestRec p;
  int32_t proto = 0, port = 0, sslMode = 0, timeout = 0;
  int64_t sslFlags = 0;  // read for the form; TLS trust follows the trust rule instead
  // A port or time-out outside 0..65535 would wrap into another one: it is refused like any
  // bad line.
  if (!IntField(line(1), proto) || !IntField(line(3), port) || !IntField(line(4), sslMode) ||
      !StrToIntStrict(line(5), sslFlags) || !IntField(line(6), timeout) || line(2).empty() ||
      port < 0 || port > 65535 || timeout < 0 || timeout > 65535) {
    reply = kWrongParamReply;
    return;
  }
  p.Proto = static_cast<TMailRelayProtocol>(proto & 0xFF);
  p.Host = line(2);
  p.Port = static_cast<uint16_t>(port);
  p.SSLMode = static_cast<uint8_t>(sslMode);
  p.Timeout = static_cast<uint16_t>(timeout);
  p.Mailbox = line(7);
  p.Username = line(8);
  p.Password = line(9);
  DeleteFirstLines(rest, 9);
  if (!ParseMailFilter(rest, p.BadFilter)) {
    reply = kWrongParamReply;
    return;
  }
  const bool good = FlagToBool(line(1));
  DeleteFirstLines(rest, 1);
  if (good && !ParseMailFilter(rest, p.GoodFilter)) {
    reply = kWrongParamReply;
    return;
  }
  p.OkMode = good ? ermOkIfGood : ermOkIfNoBad;
  int32_t display = 0, alert = 0;
  const std::string stamp = line(4);
  if (!IntField(line(1), display) || !IntField(line(2), alert) || stamp.size() < 8) {
    reply = kWrongParamReply;
    return;
  }
  p.DisplayMode = static_cast<TMailShowMode>(display & 0xFF);
  p.AlertMode = static_cast<TMailAlertMode>(alert & 0xFF);
  p.RemoveMail = FlagToBool(line(3));
  try {
    p.LastMailDate = StampToDateTime(stamp);
  } catch (const EOrvikError&) {
    reply = kWrongParamReply;
    return;
  }

  const TElapsed elapsed;
  TEmailTestRec r = p;
  std::string text;
  bool more = false;
  const uint8_t status = EmailSearchTest(p, r, text, more);
  reply = "200\n" + std::to_string(status) + "\n" + Cut(text, 1024) + "\n" + (more ? "1" : "0") +
          "\n" + std::to_string(elapsed.Ms()) + "\n" + Cut(r.MailFrom, 1024) + "\n" +
          Cut(r.MailTo, 1024) + "\n" + Cut(r.MailSubj, 1024) + "\n" + Cut(r.MailBody, 2048) +
          "\n" + Cut(r.MailIUD, 2048) + "\n" + std::to_string(r.MailLineNo) + "\n" +
          DateTimeToStamp(r.MailDate) + "\n" + DateTimeToStamp(r.LastMailDate) + "\n";
  host.Fhost = p.Host;
  host.FUser = p.Username;
  host.FPswd = p.Password;
  host.NewIP = ResolveTargetHost(host.Fhost);
  host.hostOk = status == hsAlive || status == hsOk || status == hsBad ||
                status == hsBadContents || status == hsNormal;
}

}  // namespace orvik
