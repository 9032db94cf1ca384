// The POP3 and IMAP mailbox tests: log in, and optionally compare the message count, the total
// size or the age of messages with limits.
#pragma once

#include <cstdint>
#include <string>

#include "common/server_vocabulary.h"
#include "core/handlers.h"

namespace orvik {

struct TMailboxTestResult {
  uint8_t Status = 0;  // THostStatus
  std::string Text;
};

// Logs in to a POP3 server; with the checks, status 8 when a limit is exceeded. sslMode 1 is TLS
// from the start, 2 STLS. Never throws.
TMailboxTestResult PopTest(const std::string& host, const std::string& user,
                           const std::string& password, int32_t port, int32_t timeoutSec,
                           int32_t sslMode, bool checkCount, bool checkSize, int32_t countLimit,
                           int64_t sizeLimit);

struct TImapTestRequest {
  std::string Host, User, Password;
  int32_t Port = 0, TimeoutSec = 0, SslMode = 0;
  bool OpenMailbox = false;
  std::string Mailbox;
  int32_t RecentInterval = 0;  // seconds
  TIMAPFilter Filter = imfAll;
  bool CheckCount = false;
  int32_t CountLimit = 0;
  bool CheckSize = false;
  int64_t SizeLimit = 0;
  bool CheckOld = false;
  int32_t MinAgeMinutes = 0;
};

// Logs in to an IMAP server and runs the asked checks on one mailbox opened read-only. Never
// throws.
TMailboxTestResult ImapTest(const TImapTestRequest& request);

void HandlePOP3(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleIMAP(std::string& reply, const std::string& params, TTestHostRec& host);

}  // namespace orvik
