#include "checks/net/mail_handlers.h"

#include "checks/net/email_check.h"
#include "checks/net/mailbox_checks.h"
#include "checks/net/smtp_check.h"
#include "core/handlers.h"

namespace orvik {

void RegisterMailHandlers() {
  RegisterTestHandler(23, HandleSMTP);
  RegisterTestHandler(24, HandlePOP3);
  RegisterTestHandler(25, HandleIMAP);
  RegisterTestHandler(49, HandleEMail);  // also the service request "TEST-EMail"
}

}  // namespace orvik
