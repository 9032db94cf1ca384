#include "ssh/ssh_client.h"

#include <algorithm>
#include <chrono>

#include "common/text.h"
#include "ssh/ssh_kex.h"
#include "ssh/ssh_known_hosts.h"

namespace orvik {

namespace {

std::string CodeText(int code) {
  switch (code) {
    case -5:
      return "Init error";
    case -4:
      return "Protocol error";
    case -3:
      return "SSH Protocol version is not supported";
    case -2:
      return "Your username or password is incorrect";
    case -1:
      return "User name is required";
    case 0:
      return "Connection refused by server";
    default:
      return "Error";
  }
}

}  // namespace

EZtSSHError::EZtSSHError(int libError, const std::string& description)
    : EOrvikError(CodeText(libError) + (description.empty() ? "" : ". " + description)),
      SSHLibError(libError) {}

int ParseProtocolVersion(const std::string& line) {
  if (line.rfind("SSH-", 0) != 0) return -1;
  // "1.99" marks a server that speaks both; the newer protocol is the one to use.
  if (line.rfind("SSH-2.", 0) == 0 || line.rfind("SSH-1.99-", 0) == 0) return 2;
  if (line.rfind("SSH-1.", 0) == 0) return 1;
  return -1;
}

TZtSSHSock::TZtSSHSock(const std::string& targetHost, std::uint16_t targetPort)
    : TSyncSocket(kSockStream, true),
      FMainHost(targetHost),
      FMainPort(targetPort),
      InternalBuf(1024) {
  SetUseMsgPeek(true);
}

TZtSSHSock::~TZtSSHSock() {
  if (session && !session->Closed) {
    try {
      SSHDisconnect();
    } catch (const std::exception&) {
      // The connection is going away in any case.
    }
  }
  session.reset();
  Disconnect();
}

int TZtSSHSock::MySend(const std::uint8_t* data, int len) {
  SendBuf(data, len, static_cast<int>(FReadTimeout));
  return 0;
}

void TZtSSHSock::AddData(const std::uint8_t* data, int len) { InternalBuf.Add(data, len); }

void TZtSSHSock::DoTriggerSSHSessionConnected(int) {
  WriteLog("Logged in successfully.");
  FIsLoggedIn = true;
}

void TZtSSHSock::DoTriggerSSHCommandExecuted(int) {
  WriteLog("Command executed successfully.");
  FIsExecuted = true;
}

void TZtSSHSock::CheckHostKey(const std::string& keyBlob) {
  CheckPinnedHostKey(FMainHost, FMainPort, keyBlob);
  CheckWaitNotOver();
}

void TZtSSHSock::CheckWaitNotOver() const {
  if (std::chrono::steady_clock::now() >= FWaitEnd)
    throw EZtSSHError(-4, "The time-out of " + std::to_string(FWaitTimeout) +
                              " ms passed before the credentials were sent");
}

void TZtSSHSock::ReadIdentification() {
  // The server's first line must be its identification line; any other first line (a mail or
  // FTP greeting, a text page) is answered at once with that line. A first line is read up to
  // its line end, within a bound on its bytes and the time; the bytes after it already belong
  // to the first packet.
  const auto deadline = FWaitEnd;
  std::string pending;
  // The line's bytes before its line end (LF or CR LF) are bounded, however the bytes arrive.
  const auto tooLong = [](std::size_t lineBytes) {
    return lineBytes > static_cast<std::size_t>(kMaxPreambleBytes);
  };
  for (;;) {
    const std::size_t eol = pending.find('\n');
    if (eol != std::string::npos) {
      const std::size_t lineBytes = eol > 0 && pending[eol - 1] == '\r' ? eol - 1 : eol;
      if (tooLong(lineBytes)) throw EZtSSHError(-3, TrimText(pending.substr(0, 255)));
      const std::string line = TrimText(pending.substr(0, eol));
      if (line.rfind("SSH-", 0) != 0) throw EZtSSHError(-3, line);
      protocolString = line;
      session.reset();
      InternalBuf.Reset();
      // Whatever came after the line goes to the packet reader.
      pendingAfterLine = pending.substr(eol + 1);
      return;
    }
    // Without a line end yet, a last CR may still belong to it.
    const bool crLast = !pending.empty() && pending.back() == '\r';
    if (tooLong(crLast ? pending.size() - 1 : pending.size()))
      throw EZtSSHError(-3, TrimText(pending.substr(0, 255)));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // A first line begun and not ended within the time is not an identification line either.
    try {
      if (left <= 0) RaiseError(-5, 10060);
      pending += ReadString(static_cast<int>(left), kDefaultReadSize);
    } catch (const EZtSyncSockError&) {
      if (pending.empty()) throw;
      throw EZtSSHError(-3, TrimText(pending.substr(0, 255)));
    }
  }
}

void TZtSSHSock::ProcessPackets() {
  // Whatever fails while packets are processed, a failed send included, is a protocol error.
  try {
    session->OnData();
  } catch (const EZtSSHError& e) {
    if (e.SSHLibError == -4) throw;
    throw EZtSSHError(-4, e.what());
  } catch (const std::exception& e) {
    throw EZtSSHError(-4, e.what());
  }
}

void TZtSSHSock::ProcessState(std::uint32_t timeout) {
  FWaitTimeout = timeout;
  FWaitEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  switch (state) {
    case TSSHSockState::dsBeforeSession:
      state = TSSHSockState::dsSockVersion;
      return;
    case TSSHSockState::dsSockVersion: {
      ReadIdentification();
      protocolVersion = ParseProtocolVersion(protocolString);
      WriteLog("Server Version: " + protocolString);
      WriteLog("Protocol Version: " + std::to_string(protocolVersion));
      std::string clientLine;
      if (protocolVersion == 1) {
        session = std::make_unique<TSSH1Session>();
        clientLine = "SSH-1.5-ZT_SSH";
      } else if (protocolVersion == 2) {
        auto s2 = std::make_unique<TSSH2Session>();
        clientLine = "SSH-2.0-ZT_SSH";
        s2->KeyEx->SetServerVersion(protocolString);
        s2->KeyEx->SetClientVersion(clientLine);
        session = std::move(s2);
      } else {
        throw EZtSSHError(-3, protocolString);
      }
      session->OnUserPrompt = [this](TSSHSession&, std::string& user, bool&) {
        if (sshuser.empty()) throw EZtSSHError(-1, "");
        CheckWaitNotOver();
        user = sshuser;
      };
      session->OnPassPrompt = [this](TSSHSession&, std::string& pass, bool&) {
        if (!FirstPass || sshpass.empty()) throw EZtSSHError(-2, "");
        CheckWaitNotOver();
        pass = sshpass;
        FirstPass = false;
      };
      session->OnSessionLog = [this](const std::string& line) { WriteLog(line); };
      SendString(clientLine + "\n", static_cast<int>(FReadTimeout));
      session->Sock = this;
      state = TSSHSockState::dsSockSession;
      if (!pendingAfterLine.empty()) {
        session->InBuffer.Add(pendingAfterLine.data(), static_cast<int>(pendingAfterLine.size()));
        pendingAfterLine.clear();
        ProcessPackets();
      }
      return;
    }
    case TSSHSockState::dsSockSession: {
      TSSHBuffer& in = session->InBuffer;
      try {
        in.Ensure(5000);
      } catch (const ESSHError& e) {
        throw EZtSSHError(-4, e.what());
      }
      const int n = ReadBuff(in.WritePos(), 5000, static_cast<int>(timeout));
      if (n > 0) {
        fNullLenCounter = 0;
        in.Increase(n);
        ProcessPackets();
        // Until the login the work on what a wait brought counts against its time-out.
        if (!FIsLoggedIn) CheckWaitNotOver();
      } else {
        WriteLog("Packet len 0");
        if (++fNullLenCounter > 10)
          throw EZtSSHError(-4, "Communication failed. Probably firewall issue.");
      }
      return;
    }
  }
}

void TZtSSHSock::Login() {
  FirstPass = true;
  WriteLog("Communication started.");
  try {
    Connect(FMainHost, FMainPort, kFamilyIPv4,
            static_cast<int>(std::min<std::uint32_t>(FReadTimeout, 20000)));
    while (!FIsLoggedIn) ProcessState(FReadTimeout);
  } catch (...) {
    // The error that ended the login is the one reported; a failing disconnect on a
    // connection that is already broken must not replace it.
    try {
      SSHDisconnect();
    } catch (const std::exception&) {
    }
    throw;
  }
}

void TZtSSHSock::ExecuteSSHCommand(const std::string& sshCommand) {
  try {
    if (FIsLoggedIn && session) {
      session->ExecCMD(sshCommand);
      while (!FIsExecuted) ProcessState(FReadTimeout);
    }
    FCMDOutput = InternalBuf.AsString();
  } catch (...) {
    try {
      SSHDisconnect();
    } catch (const std::exception&) {
    }
    throw;
  }
}

void TZtSSHSock::SSHDisconnect() {
  if (!session) return;
  session->Disconnect("end");
  WriteLog("Communication finished.");
}

}  // namespace orvik
