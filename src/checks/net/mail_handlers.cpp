#include "checks/net/mail_handlers.h"

#include "checks/net/tools_email.h"
#include "checks/net/tools_pop3imap.h"
#include "checks/net/tools_smtp.h"
#include "core/handlers.h"

namespace orvik {

void RegisterMailHandlers() {
  RegisterTestHandler(23, HandleSMTP);
  RegisterTestHandler(24, HandlePOP3);
  RegisterTestHandler(25, HandleIMAP);
  RegisterTestHandler(49, HandleEMail);  // also the service request "TEST-EMail"
}

}  // namespace orvik
