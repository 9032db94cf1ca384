// Windows socket error numbers and their texts on top of POSIX errno values.
//
// The agents show socket failures the way the Windows socket library words them ("Connection
// error. No connection could be made because ...") and the server side matches on those
// numbers and texts, so every errno a socket call returns here is turned into the Windows
// number first and the text is taken from that number.
#pragma once

#include <string>

namespace orvik::platform {

// The Windows socket error numbers the agents can meet.
enum WinsockError : int {
  kWsaNoError = 0,
  kWsaNotEnoughMemory = 8,
  kWsaInterrupted = 10004,
  kWsaBadHandle = 10009,
  kWsaAccess = 10013,
  kWsaFault = 10014,
  kWsaInvalid = 10022,
  kWsaTooManySockets = 10024,
  kWsaWouldBlock = 10035,
  kWsaInProgress = 10036,
  kWsaAlready = 10037,
  kWsaNotSocket = 10038,
  kWsaDestAddrRequired = 10039,
  kWsaMsgSize = 10040,
  kWsaProtoType = 10041,
  kWsaNoProtoOpt = 10042,
  kWsaProtoNoSupport = 10043,
  kWsaSockTypeNoSupport = 10044,
  kWsaOpNotSupported = 10045,
  kWsaPfNoSupport = 10046,
  kWsaAfNoSupport = 10047,
  kWsaAddrInUse = 10048,
  kWsaAddrNotAvail = 10049,
  kWsaNetDown = 10050,
  kWsaNetUnreach = 10051,
  kWsaNetReset = 10052,
  kWsaConnAborted = 10053,
  kWsaConnReset = 10054,
  kWsaNoBufs = 10055,
  kWsaIsConn = 10056,
  kWsaNotConn = 10057,
  kWsaShutdown = 10058,
  kWsaTimedOut = 10060,
  kWsaConnRefused = 10061,
  kWsaNameTooLong = 10063,
  kWsaHostDown = 10064,
  kWsaHostUnreach = 10065,
  kWsaSysNotReady = 10091,  // also the agents' marker of a TLS failure
  kWsaVerNotSupported = 10092,
  kWsaNotInitialised = 10093,
  kWsaDisconnected = 10101,
  kWsaTypeNotFound = 10109,
  kWsaHostNotFound = 11001,
  kWsaTryAgain = 11002,
  kWsaNoRecovery = 11003,
  kWsaNoData = 11004,
};

// Windows number for an errno value of a socket call; 0 for 0. An errno without a Windows
// counterpart becomes kUnmappedErrnoBase + errno, whose text is the C library's.
constexpr int kUnmappedErrnoBase = 20000;
int WinsockErrorFromErrno(int err);

// Windows number for a getaddrinfo/getnameinfo result (EAI_...); 0 for 0. EAI_SYSTEM is
// mapped through errno as it stands when this is called.
int WinsockErrorFromGai(int gaiResult);

// The Windows text of a number from this table, without a trailing line break. A number
// outside the table gives "Cannot retrieve error description (error #" + number + ")".
std::string WinsockErrorText(int code);

// errno of the calling thread as a Windows number (WinsockErrorFromErrno(errno)).
int LastWinsockError();

}  // namespace orvik::platform
