#include "checks/net/mailbox_checks.h"

#include <cmath>

#include "checks/net/mail_client.h"
#include "checks/net/net_util.h"
#include "checks/net/target_host.h"
#include "common/dates.h"
#include "common/text.h"
#include "core/request_text.h"
#include "core/settings.h"

namespace orvik {

namespace {

constexpr double kSecondsPerDay = 86400.0;

TMailServer MakeServer(const std::string& host, const std::string& user,
                       const std::string& password, int32_t port, int32_t timeoutSec,
                       int32_t sslMode, int32_t protocols, uint16_t plainPort, uint16_t tlsPort) {
  TMailServer s;
  s.Host = host;
  s.User = user;
  s.Password = password;
  // Port 0 means the protocol's usual port.
  s.Port = port != 0 ? static_cast<uint16_t>(port) : (sslMode == 1 ? tlsPort : plainPort);
  s.TimeoutSec = timeoutSec;
  s.SslMode = sslMode;
  s.TlsProtocols = static_cast<uint32_t>(protocols);
  return s;
}

// Turns a failure into the test's status: unresolved 4, unreachable 2 (the text stays as it
// was), refused by the server 8 with its text, anything else 3 with its text.
void Fail(const std::exception& failure, TMailboxTestResult& r) {
  const auto* mail = dynamic_cast<const EMailError*>(&failure);
  if (mail == nullptr) {
    r.Status = hsUnknown;
    r.Text = failure.what();
    return;
  }
  switch (mail->Kind) {
    case TMailFailure::Resolve:
      r.Status = hsNotResolved;
      break;
    case TMailFailure::Unreachable:
      r.Status = hsDead;
      break;
    case TMailFailure::Server:
      r.Status = hsBad;
      r.Text = mail->Message().empty() ? "Error" : mail->Message();
      break;
    case TMailFailure::Other:
      r.Status = hsUnknown;
      r.Text = mail->Message();
      break;
  }
}

std::string Kilobytes(int64_t bytes) {
  return std::to_string(static_cast<int64_t>(std::nearbyint(static_cast<double>(bytes) / 1024.0))) +
         " Kb";
}

// What the counting of found messages needs: the filter's date rules, and the totals.
struct TImapCounter {
  TIMAPFilter Filter = imfAll;
  int32_t RecentInterval = 0;
  bool CheckOld = false;
  int32_t MinAge = 0;
  int32_t MsgCnt = 0;
  int64_t MsgSize = 0;

  // Counts one found message unless the date rules skip it.
  void Count(const TImapMessageInfo& m, TDateTime now) {
    const TDateTime date = ParseRfc822Date(m.Date);
    // The recent filter goes by the message's own date header; no date is not recent.
    if (Filter == imfRecent && date < now - RecentInterval / kSecondsPerDay) return;
    // No date counts as old.
    if (CheckOld && date >= now - MinAge * 60.0 / kSecondsPerDay) return;
    ++MsgCnt;
    MsgSize += m.Size;
  }

  void Search(TImapClient& imap, const std::string& criteria) {
    const TDateTime now = NowLocal();
    for (const TImapMessageInfo& m : imap.FetchInfo(imap.Search(criteria))) Count(m, now);
  }

  void SearchByFilter(TImapClient& imap) {
    const std::string criteria =
        Filter == imfRecent
            ? "SINCE " + DateToDayMonYear(NowLocal() - RecentInterval / kSecondsPerDay - 1)
            : std::string(IMAPFilterNames[Filter]);
    Search(imap, criteria);
  }

  void SumAllMessageSizes(TImapClient& imap) {
    std::vector<int32_t> all;
    for (int32_t i = 1; i <= imap.MessageCount(); ++i) all.push_back(i);
    for (const TImapMessageInfo& m : imap.FetchInfo(all)) {
      MsgSize += m.Size;
      ++MsgCnt;
    }
  }
};

}  // namespace

TMailboxTestResult PopTest(const std::string& host, const std::string& user,
                           const std::string& password, int32_t port, int32_t timeoutSec,
                           int32_t sslMode, bool checkCount, bool checkSize, int32_t countLimit,
                           int64_t sizeLimit) {
  const TElapsed elapsed;
  TMailboxTestResult r;
  try {
    TPop3Client pop(MakeServer(host, user, password, port, timeoutSec, sslMode,
                               AgentSettings()->sslProto_POP3, 110, 995));
    pop.Connect();
    r.Status = hsAlive;
    if (!checkCount && !checkSize) {
      r.Text = std::to_string(elapsed.Ms()) + " ms";
    } else {
      int32_t count = 0;
      int64_t size = 0;
      pop.Stat(count, size);
      if (checkCount && count > countLimit) r.Status = hsBad;
      if (checkSize && size > sizeLimit) r.Status = hsBad;
      r.Text = checkSize ? Kilobytes(size) : std::to_string(count);
    }
    pop.QuietQuit();
  } catch (const std::exception& e) {
    Fail(e, r);
  }
  return r;
}

TMailboxTestResult ImapTest(const TImapTestRequest& q) {
  const TElapsed elapsed;
  TMailboxTestResult r;
  TImapCounter counter;
  counter.Filter = q.Filter;
  counter.RecentInterval = q.RecentInterval < 0 ? 0 : q.RecentInterval;
  counter.CheckOld = q.CheckOld;
  counter.MinAge = q.MinAgeMinutes;
  try {
    TImapClient imap(MakeServer(q.Host, q.User, q.Password, q.Port, q.TimeoutSec, q.SslMode,
                                AgentSettings()->sslProto_IMAP, 143, 993));
    imap.Connect();
    if (!q.OpenMailbox) {
      r.Status = hsAlive;
      r.Text = std::to_string(elapsed.Ms()) + " ms";
      imap.QuietLogout();
      return r;
    }
    imap.Examine(q.Mailbox);
    // Without any check the login and the open mailbox are the result.
    r.Status = hsAlive;
    if (q.CheckCount) {
      counter.MsgCnt = 0;
      counter.MsgSize = 0;
      int64_t count = imap.MessageCount();
      if (q.Filter != imfAll) {
        counter.SearchByFilter(imap);
        count = counter.MsgCnt;
      }
      r.Text = std::to_string(count);
      r.Status = count > q.CountLimit ? hsBad : hsAlive;
    }
    if (q.CheckSize) {
      counter.MsgCnt = 0;
      counter.MsgSize = 0;
      if (q.Filter == imfAll) {
        counter.SumAllMessageSizes(imap);
      } else {
        counter.SearchByFilter(imap);
      }
      r.Text = Kilobytes(counter.MsgSize);
      r.Status = counter.MsgSize > q.SizeLimit ? hsBad : hsAlive;
    }
    if (q.CheckOld) {
      counter.MsgCnt = 0;
      counter.MsgSize = 0;
      const TDateTime date = NowLocal() - q.MinAgeMinutes * 60.0 / kSecondsPerDay + 1;
      std::string criteria = "BEFORE " + DateToDayMonYear(date);
      criteria = (q.Filter == imfAll || q.Filter == imfRecent ? std::string("ALL")
                                                              : std::string(IMAPFilterNames[q.Filter])) +
                 " " + criteria;
      counter.Search(imap, criteria);
      r.Text = std::to_string(counter.MsgCnt);
      r.Status = counter.MsgCnt > 0 ? hsBad : hsAlive;
    }
    imap.QuietLogout();
  } catch (const std::exception& e) {
    Fail(e, r);
  }
  return r;
}

namespace {

// Lines 1 to 7 of both requests: host, user, password, port, time-out, SSL mode, SSL flags (the
// flags mean nothing to this client and are only checked to parse).
bool ParseServerLines(const std::string& params, std::string& host, std::string& user,
                      std::string& password, int32_t& port, int32_t& timeout, int32_t& sslMode) {
  host = GetLineN(params, 1, true);
  user = GetLineN(params, 2, true);
  password = GetLineN(params, 3, true);
  int64_t flags = 0;
  return IntField(GetLineN(params, 4, true), port) && port >= 0 && port <= 65535 &&
         IntField(GetLineN(params, 5, true), timeout) &&
         IntField(GetLineN(params, 6, true), sslMode) &&
         StrToIntStrict(GetLineN(params, 7, true), flags);
}

void Finish(std::string& reply, TTestHostRec& host, const TMailboxTestResult& r, int64_t ms,
            const std::string& target, const std::string& user, const std::string& password) {
  reply = "200\n" + std::to_string(r.Status) + "\n" + EscapeCRLF(r.Text) + "\n" +
          std::to_string(ms) + "\n";
  host.Fhost = target;
  host.FUser = user;
  host.FPswd = password;
  host.NewIP = ResolveTargetHost(host.Fhost);
  host.hostOk = r.Status == hsAlive || r.Status == hsOk || r.Status == hsBad;
}

}  // namespace

void HandlePOP3(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!NetTestEnabled("POP3")) {
    reply = kNotAllowedReply;
    return;
  }
  std::string target, user, password;
  int32_t port = 0, timeout = 0, sslMode = 0, countLimit = 0;
  int64_t sizeLimit = 0;
  if (!ParseServerLines(params, target, user, password, port, timeout, sslMode) ||
      !IntField(GetLineN(params, 10, true), countLimit) ||
      !StrToIntStrict(GetLineN(params, 11, true), sizeLimit)) {
    reply = kWrongParamReply;
    return;
  }
  const bool checkCount = GetLineN(params, 8, true) == "1";
  const bool checkSize = GetLineN(params, 9, true) == "1";
  const TElapsed elapsed;
  const TMailboxTestResult r = PopTest(target, user, password, port, timeout, sslMode,
                                       checkCount, checkSize, countLimit, sizeLimit);
  Finish(reply, host, r, elapsed.Ms(), target, user, password);
}

void HandleIMAP(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!NetTestEnabled("IMAP")) {
    reply = kNotAllowedReply;
    return;
  }
  TImapTestRequest q;
  if (!ParseServerLines(params, q.Host, q.User, q.Password, q.Port, q.TimeoutSec, q.SslMode)) {
    reply = kWrongParamReply;
    return;
  }
  q.OpenMailbox = GetLineN(params, 8, true) == "1";
  if (q.OpenMailbox) {
    int32_t filter = 0;
    q.Mailbox = GetLineN(params, 9, true);
    if (!IntField(GetLineN(params, 10, true), q.RecentInterval) ||
        !IntField(GetLineN(params, 11, true), filter) || filter < 0 || filter > 7 ||
        !IntField(GetLineN(params, 13, true), q.CountLimit) ||
        !StrToIntStrict(GetLineN(params, 15, true), q.SizeLimit) ||
        !IntField(GetLineN(params, 17, true), q.MinAgeMinutes)) {
      reply = kWrongParamReply;
      return;
    }
    q.Filter = static_cast<TIMAPFilter>(filter);
    q.CheckCount = GetLineN(params, 12, true) == "1";
    q.CheckSize = GetLineN(params, 14, true) == "1";
    q.CheckOld = GetLineN(params, 16, true) == "1";
  }
  const TElapsed elapsed;
  const TMailboxTestResult r = ImapTest(q);
  Finish(reply, host, r, elapsed.Ms(), q.Host, q.User, q.Password);
}

}  // namespace orvik
