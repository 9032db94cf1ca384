// The certificate test ("TEST-Cert"): connects to a TLS service, optionally after an SMTP
// STARTTLS exchange, and reports the validity period, subject and issuer of the certificate the
// server presents.
#pragma once

#include <cstdint>
#include <string>

#include "core/handlers.h"

namespace orvik {

// Reads the server's certificate. False with error set when the four values could not be read.
bool ProbeCertificate(const std::string& host, int32_t port, int32_t timeout, bool smtp,
                      double& notBefore, double& notAfter, std::string& subject,
                      std::string& issuer, std::u16string& error);

// Lines: host, port, time-out (ms), SMTP flag.
void HandleCert(std::string& reply, const std::string& params, TTestHostRec& host);

// The certificate test, the SIP test and the certificate list join the handler tables.
void RegisterTlsCheckHandlers();

}  // namespace orvik
