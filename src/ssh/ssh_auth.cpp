#include "ssh/ssh_auth.h"

#include "ssh/ssh_session.h"

namespace orvik {

void TSSH2PASSWDAUTH::SendPassword() {
  TSSHPacketSender& out = Session.OutPacket();
  out.StartPacket(50);
  out.AddString(user);
  out.AddString("ssh-connection");
  out.AddString("password");
  out.AddByte(0);
  out.AddString(pass);
  out.Write();
}

void TSSH2PASSWDAUTH::OpenMainChannel() {
  state = TSSH2PASSWDAuthState::AUTH_COMPLETE;
  TSSH2Channel& chn = Session.AddChannel(std::make_unique<TSSH2Channel>(
      Session, kSshMainChannel, kSshLocalWindow, kSshLocalMaxPacket));
  Session.MainChan = &chn;
  TSSHPacketSender& out = Session.OutPacket();
  out.StartPacket(90);
  out.AddString("session");
  out.AddInteger(kSshMainChannel);
  out.AddInteger(kSshLocalWindow);
  out.AddInteger(kSshLocalMaxPacket);
  out.Write();
}

bool TSSH2PASSWDAUTH::OnPacket(TSSHPacketReceiver& packet) {
  const int type = packet.PacketType();
  switch (state) {
    case TSSH2PASSWDAuthState::BEGIN_AUTH: {
      TSSHPacketSender& out = Session.OutPacket();
      out.StartPacket(5);
      out.AddString("ssh-userauth");
      out.Write();
      state = TSSH2PASSWDAuthState::AUTH_SRVREQ_SENT;
      return true;
    }
    case TSSH2PASSWDAuthState::AUTH_SRVREQ_SENT: {
      if (type != 6) throw ESSHError("Server rejected auth request");
      if (!Session.AskUser(user)) {
        Session.Disconnect("user cancelled");
        return true;
      }
      TSSHPacketSender& out = Session.OutPacket();
      out.StartPacket(50);
      out.AddString(user);
      out.AddString("ssh-connection");
      out.AddString("none");
      out.Write();
      state = TSSH2PASSWDAuthState::AUTH_USERNAME_SENT;
      return true;
    }
    case TSSH2PASSWDAuthState::AUTH_USERNAME_SENT:
      if (type == 52) {
        OpenMainChannel();
      } else if (type == 53) {
        // A banner before the server's answer.
      } else if (type == 51) {
        const std::string methods = packet.GetString();
        if (methods.find("password") == std::string::npos)
          throw ESSHError("Server does not support password auth");
        if (!Session.AskPass(pass)) {
          Session.Disconnect("user cancelled");
          return true;
        }
        SendPassword();
        state = TSSH2PASSWDAuthState::AUTH_PASS_SENT;
      } else {
        throw ESSHError("Faint");
      }
      return true;
    case TSSH2PASSWDAuthState::AUTH_PASS_SENT:
      if (type == 52) {
        OpenMainChannel();
      } else if (type == 51) {
        if (AuthTries == 0) throw ESSHError("Too many tries");
        if (!Session.AskPass(pass)) {
          Session.Disconnect("user cancelled");
          return true;
        }
        SendPassword();
        --AuthTries;
      } else {
        throw ESSHError("faint");
      }
      return true;
    case TSSH2PASSWDAuthState::AUTH_COMPLETE: {
      if (type == 80) {
        packet.GetString();
        return false;
      }
      if (type != 91) throw ESSHError("server refuses open channel");
      auto* main = static_cast<TSSH2Channel*>(Session.MainChan);
      const std::uint32_t recipient = packet.GetInteger();
      if (!main || recipient != static_cast<std::uint32_t>(main->LocalChannelID))
        throw ESSHError("server refuses open channel");
      main->RemoteChannelID = static_cast<std::int32_t>(packet.GetInteger());
      main->RemoteWinSize = static_cast<std::int32_t>(packet.GetInteger());
      main->RemoteMaxPkt = static_cast<std::int32_t>(packet.GetInteger());
      TSSHSocketLink* sock = Session.Sock;
      auto toOutput = [sock](const std::uint8_t* data, int len) {
        if (sock) sock->AddData(data, len);
      };
      main->OnDataAvalible = toOutput;
      main->OnExtDataAvalible = toOutput;
      state = TSSH2PASSWDAuthState::CONN_LOOP;
      Session.DoTriggerSSHSessionConnected(0);
      return false;
    }
    case TSSH2PASSWDAuthState::CONN_LOOP: {
      if (type != 93) return false;
      const std::uint32_t recipient = packet.GetInteger();
      TSSH2Channel* chn = Session.FindChannel(static_cast<int>(recipient));
      if (!chn) return false;
      const std::uint32_t add = packet.GetInteger();
      // The window never grows past what a 32-bit count holds.
      const long long win = static_cast<long long>(chn->RemoteWinSize) + add;
      chn->RemoteWinSize = static_cast<std::int32_t>(win > 0x7FFFFFFF ? 0x7FFFFFFF : win);
      chn->Flush();
      return true;
    }
  }
  return false;
}

bool TSSH1PASSWDAUTH::OnPacket(TSSHPacketReceiver& packet) {
  const int type = packet.PacketType();
  switch (state) {
    case TSSH1PASSWDAuthState::BEFORE_AUTH: {
      TSSHPacketSender& out = Session.OutPacket();
      out.StartPacket(4);
      Session.AskUser(user);
      out.AddString(user);
      out.Write();
      state = TSSH1PASSWDAuthState::USER_SENT;
      return true;
    }
    case TSSH1PASSWDAuthState::USER_SENT:
    case TSSH1PASSWDAuthState::PASS_SENT:
      if (type == 14) {
        state = TSSH1PASSWDAuthState::AUTH_OK;
        Session.DoTriggerSSHSessionConnected(0);
        return false;
      }
      if (type == 15) {
        Session.AskPass(pass);
        TSSHPacketSender& out = Session.OutPacket();
        out.StartPacket(9);
        out.AddString(pass);
        out.Write();
        return true;
      }
      throw ESSHError("strange response from server");
    case TSSH1PASSWDAuthState::AUTH_OK:
      return false;
  }
  return false;
}

}  // namespace orvik
