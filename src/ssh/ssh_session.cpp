#include "ssh/ssh_session.h"

#include <algorithm>

#include "ssh/ssh_auth.h"
#include "ssh/ssh_cipher.h"
#include "ssh/ssh_kex.h"
#include "ssh/ssh_mac.h"

namespace orvik {

// --- channels --------------------------------------------------------------------------------

void TSSHChannel::Send(const std::uint8_t* data, int len) {
  SendDefer(data, len);
  Flush();
}

TSSH2Channel::TSSH2Channel(TSSHSession& session, int localId, int localWindow, int localMaxPkt)
    : TSSHChannel(session),
      LocalWinSize(localWindow),
      LocalMaxPkt(localMaxPkt),
      LocalChannelID(localId) {}

void TSSH2Channel::Flush() {
  while (OutBuffer.Length() > 0 && RemoteWinSize > 0) {
    int n = std::min(OutBuffer.Length(), RemoteWinSize);
    if (RemoteMaxPkt > 0) n = std::min(n, RemoteMaxPkt);
    TSSHPacketSender& out = Session.OutPacket();
    out.StartPacket(94);
    out.AddInteger(static_cast<std::uint32_t>(RemoteChannelID));
    out.AddInteger(static_cast<std::uint32_t>(n));
    out.AddBuffer(OutBuffer.Data(), n);
    out.Write();
    OutBuffer.Consume(n);
    RemoteWinSize -= n;
  }
  OutBuffer.Shrink(OutBuffer.Length() + 512);
}

void TSSH1Channel::Send(const std::uint8_t* data, int len) {
  while (len > 0) {
    const int n = std::min(len, 512);
    TSSHChannel::Send(data, n);
    data += n;
    len -= n;
  }
}

void TSSH1Channel::Flush() {
  while (OutBuffer.Length() > 0) {
    const int n = std::min(OutBuffer.Length(), 512);
    TSSHPacketSender& out = Session.OutPacket();
    out.StartPacket(16);
    out.AddInteger(static_cast<std::uint32_t>(n));
    out.AddBuffer(OutBuffer.Data(), n);
    out.Write();
    OutBuffer.Consume(n);
  }
  OutBuffer.Shrink(std::max(4096, OutBuffer.Length()));
}

// --- base ------------------------------------------------------------------------------------

TSSHSession::TSSHSession() : InBuffer(1000), OutBuffer(1000) {}

TSSHSession::~TSSHSession() = default;

void TSSHSession::Write(const std::uint8_t* data, int len) {
  if (!Sock) return;
  if (OutBuffer.Length() > 0) {
    Sock->MySend(OutBuffer.Data(), OutBuffer.Length());
    OutBuffer.Reset();
  }
  Sock->MySend(data, len);
}

void TSSHSession::DoTriggerSSHSessionConnected(int error) {
  if (Sock) Sock->DoTriggerSSHSessionConnected(error);
}

bool TSSHSession::AskUser(std::string& user) {
  bool canceled = false;
  if (OnUserPrompt) OnUserPrompt(*this, user, canceled);
  return !canceled;
}

bool TSSHSession::AskPass(std::string& pass) {
  bool canceled = false;
  if (OnPassPrompt) OnPassPrompt(*this, pass, canceled);
  return !canceled;
}

// --- second protocol -------------------------------------------------------------------------

TSSH2Session::TSSH2Session() : In(*this), Out(*this) {
  KeyEx = std::make_unique<TSSH2DHGSHA1Kex>(*this);
  Auth = std::make_unique<TSSH2PASSWDAUTH>(*this);
}

TSSH2Session::~TSSH2Session() {
  // Channels go before the key exchange that owns the ciphers.
  MainChan = nullptr;
  Channels.clear();
}

TSSH2Channel& TSSH2Session::AddChannel(std::unique_ptr<TSSH2Channel> chn) {
  if (FindChannel(chn->LocalChannelID)) throw ESSHError("duplicate channel?");
  Channels.push_back(std::move(chn));
  return *Channels.back();
}

TSSH2Channel* TSSH2Session::FindChannel(int id) {
  for (auto& c : Channels) {
    if (c->LocalChannelID == id) return c.get();
  }
  return nullptr;
}

void TSSH2Session::CloseChannel(int chnid) {
  auto it = std::find_if(Channels.begin(), Channels.end(),
                         [chnid](const auto& c) { return c->LocalChannelID == chnid; });
  if (it == Channels.end()) return;
  if (MainChan == it->get()) MainChan = nullptr;
  Channels.erase(it);
  if (Channels.empty()) Disconnect("session close");
}

void TSSH2Session::Disconnect(const std::string& reason) {
  Out.StartPacket(1);
  Out.AddInteger(11);
  Out.AddString(reason);
  Out.Write();
  Closed = true;
}

void TSSH2Session::ExecCMD(const std::string& command) {
  auto* main = static_cast<TSSH2Channel*>(MainChan);
  if (!main) throw ESSHError("server refuses open channel");
  Out.StartPacket(98);
  Out.AddInteger(static_cast<std::uint32_t>(main->RemoteChannelID));
  Out.AddString("exec");
  Out.AddByte(1);
  Out.AddString(command);
  Out.Write();
  TSSHSocketLink* sock = Sock;
  main->OnExitCode = [sock](int code) {
    if (sock) sock->SetExitCode(code);
  };
  state = TSSH2ServiceState::REQCMD_SENT2;
}

void TSSH2Session::ChangeWindowSize(int col, int row) {
  auto* main = static_cast<TSSH2Channel*>(MainChan);
  if (!main) return;
  Out.StartPacket(98);
  Out.AddInteger(static_cast<std::uint32_t>(main->RemoteChannelID));
  Out.AddString("window-change");
  Out.AddByte(0);
  Out.AddInteger(static_cast<std::uint32_t>(col));
  Out.AddInteger(static_cast<std::uint32_t>(row));
  Out.AddInteger(0);
  Out.AddInteger(0);
  Out.Write();
}

void TSSH2Session::OnPacket(TSSHPacketReceiver& packet) {
  if (KeyEx->OnPacket(packet)) return;
  if (Auth->OnPacket(packet)) return;
  OwnPacket(packet);
}

void TSSH2Session::OwnPacket(TSSHPacketReceiver& packet) {
  switch (state) {
    case TSSH2ServiceState::BEGIN_SERVICE2:
    case TSSH2ServiceState::REQPTY_SENT2:
      return;
    case TSSH2ServiceState::REQCMD_SENT2:
      if (packet.PacketType() != 99) throw ESSHError("Server refuses shell request");
      state = TSSH2ServiceState::SERVICE_OK2;
      return;
    case TSSH2ServiceState::SERVICE_OK2:
      break;
  }
  int n = 0;
  TSSH2Channel* c = nullptr;
  const int type = packet.PacketType();
  auto channelOf = [&]() { return FindChannel(static_cast<int>(packet.GetInteger())); };
  switch (type) {
    case 80: {
      packet.GetString();
      if (packet.GetByte() == 1) {
        Out.StartPacket(82);
        Out.Write();
      }
      break;
    }
    case 90: {
      packet.GetString();
      const std::uint32_t sender = packet.GetInteger();
      Out.StartPacket(92);
      Out.AddInteger(sender);
      Out.AddInteger(2);
      Out.AddString("not supported");
      Out.AddString("en");
      Out.Write();
      break;
    }
    case 94: {
      c = channelOf();
      if (c) {
        const std::uint32_t len = packet.GetInteger();
        if (len > static_cast<std::uint32_t>(packet.Remaining()))
          throw ESSHError("bad packet format");
        std::string data(len, '\0');
        packet.GetBuffer(data.data(), static_cast<int>(len));
        c->OnDataAvalible(reinterpret_cast<const std::uint8_t*>(data.data()),
                          static_cast<int>(len));
        n = static_cast<int>(len);
      }
      break;
    }
    case 95: {
      c = channelOf();
      if (c) {
        const std::uint32_t dataType = packet.GetInteger();
        const std::uint32_t len = packet.GetInteger();
        if (len > static_cast<std::uint32_t>(packet.Remaining()))
          throw ESSHError("bad packet format");
        if (dataType == 1) {
          std::string data(len, '\0');
          packet.GetBuffer(data.data(), static_cast<int>(len));
          c->OnExtDataAvalible(reinterpret_cast<const std::uint8_t*>(data.data()),
                               static_cast<int>(len));
        }
        n = static_cast<int>(len);
      }
      break;
    }
    case 96: {
      c = channelOf();
      if (c && c != MainChan) {
        Out.StartPacket(97);
        Out.AddInteger(static_cast<std::uint32_t>(c->RemoteChannelID));
        Out.Write();
      }
      c = nullptr;
      break;
    }
    case 97: {
      c = channelOf();
      if (c) CloseChannel(c->LocalChannelID);
      c = nullptr;
      if (Sock) Sock->DoTriggerSSHCommandExecuted(0);
      break;
    }
    case 98: {
      c = channelOf();
      if (!c) {
        Disconnect("faint");
        return;
      }
      const std::string name = packet.GetString();
      const std::uint8_t wantReply = packet.GetByte();
      // Only the command's exit status sets the exit code; a signal that ended it gives -1.
      if (!FExitCodeSet && (name == "exit-status" || name == "exit-signal")) {
        const int code = name == "exit-status" ? static_cast<int>(packet.GetInteger()) : -1;
        FExitCodeSet = true;
        if (MainChan && MainChan->OnExitCode) MainChan->OnExitCode(code);
      }
      if (wantReply == 1) {
        Out.StartPacket(100);
        Out.AddInteger(static_cast<std::uint32_t>(c->RemoteChannelID));
        Out.Write();
      }
      c = nullptr;
      break;
    }
    default:
      break;
  }
  if (n > 0 && c) {
    Out.StartPacket(93);
    Out.AddInteger(static_cast<std::uint32_t>(c->RemoteChannelID));
    Out.AddInteger(static_cast<std::uint32_t>(n));
    Out.Write();
  }
  if (MainChan) MainChan->Flush();
}

// --- older protocol --------------------------------------------------------------------------

TSSH1Session::TSSH1Session() : In(*this), Out(*this) {
  KeyEx = std::make_unique<TSSH1Kex>(*this);
  Auth = std::make_unique<TSSH1PASSWDAUTH>(*this);
}

TSSH1Session::~TSSH1Session() {
  MainChan = nullptr;
  Main.reset();
}

void TSSH1Session::Disconnect(const std::string& reason) {
  if (Closed) return;
  Out.StartPacket(1);
  Out.AddString(reason);
  Out.Write();
  Closed = true;
}

void TSSH1Session::ExecCMD(const std::string& command) {
  Out.StartPacket(13);
  Out.AddString(command);
  Out.Write();
  Main = std::make_unique<TSSH1Channel>(*this);
  TSSHSocketLink* sock = Sock;
  Main->OnDataAvalible = [sock](const std::uint8_t* data, int len) {
    if (sock) sock->AddData(data, len);
  };
  Main->OnExitCode = [sock](int code) {
    if (sock) sock->SetExitCode(code);
  };
  MainChan = Main.get();
  SrvState = TSSH1ServiceState::SERVICE_OK;
}

void TSSH1Session::OnPacket(TSSHPacketReceiver& packet) {
  if (KeyEx->OnPacket(packet)) return;
  if (Auth->OnPacket(packet)) return;
  OwnPacket(packet);
}

void TSSH1Session::OwnPacket(TSSHPacketReceiver& packet) {
  if (SrvState != TSSH1ServiceState::SERVICE_OK) return;
  switch (packet.PacketType()) {
    case 14:
    case 15:
      return;
    case 17:
    case 18: {
      const std::uint32_t len = packet.GetInteger();
      if (len > static_cast<std::uint32_t>(packet.Remaining()))
        throw ESSHError("bad packet format");
      std::string data(len, '\0');
      packet.GetBuffer(data.data(), static_cast<int>(len));
      if (MainChan)
        MainChan->OnDataAvalible(reinterpret_cast<const std::uint8_t*>(data.data()),
                                 static_cast<int>(len));
      return;
    }
    case 20: {
      const int code = static_cast<int>(packet.GetInteger());
      if (MainChan && MainChan->OnExitCode) MainChan->OnExitCode(code);
      if (Sock) Sock->DoTriggerSSHCommandExecuted(0);
      Out.StartPacket(33);
      Out.Write();
      Disconnect("end");
      Closed = true;
      return;
    }
    case 27:
    case 29:
    case 31: {
      const std::uint32_t remote = packet.GetInteger();
      Out.StartPacket(22);
      Out.AddInteger(remote);
      Out.Write();
      return;
    }
    default:
      throw ESSHError("unimplemented message");
  }
}

}  // namespace orvik
