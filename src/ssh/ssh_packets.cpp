#include "ssh/ssh_packets.h"

#include <cstring>

#include "ssh/ssh_crypto_lib.h"
#include "ssh/ssh_cipher.h"
#include "ssh/ssh_mac.h"
#include "ssh/ssh_session.h"

namespace orvik {

// --- buffer ----------------------------------------------------------------------------------

TSSHBuffer::TSSHBuffer(int size) : store(static_cast<size_t>(size > 0 ? size : 0)) {}

void TSSHBuffer::Ensure(int len) {
  if (len < 0) throw ESSHError("Buffer too large");
  const long long need = static_cast<long long>(BufSize) + len;
  if (static_cast<long long>(store.size()) < need) {
    if (need > kSshMaxBuffer) throw ESSHError("Buffer too large");
    ReBuffer();
    store.resize(static_cast<size_t>(need));
  } else if (static_cast<long long>(store.size()) - pos < need) {
    ReBuffer();
  }
}

void TSSHBuffer::Increase(int len) { BufSize += len; }

void TSSHBuffer::Add(const void* data, int size) {
  if (size <= 0) return;
  Ensure(size);
  std::memcpy(WritePos(), data, static_cast<size_t>(size));
  BufSize += size;
}

void TSSHBuffer::AddByte(std::uint8_t v) { Add(&v, 1); }

void TSSHBuffer::AddWord(std::uint16_t v) {
  const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  Add(b, 2);
}

void TSSHBuffer::AddInteger(std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  Add(b, 4);
}

void TSSHBuffer::AddString(const void* data, int size) {
  AddInteger(static_cast<std::uint32_t>(size));
  Add(data, size);
}

void TSSHBuffer::AddString(const std::string& s) {
  AddString(s.data(), static_cast<int>(s.size()));
}

void TSSHBuffer::AddSSH1BN(const BIGNUM* bn) {
  const auto& a = SshCrypto();
  const int bits = a.BN_num_bits(bn);
  const int bytes = (bits + 7) / 8;
  std::string mag(static_cast<size_t>(bytes), '\0');
  if (a.BN_bn2bin(bn, reinterpret_cast<unsigned char*>(mag.data())) != bytes)
    throw ESSHError("bn2bin failed!");
  AddWord(static_cast<std::uint16_t>(bits));
  Add(mag.data(), bytes);
}

void TSSHBuffer::AddSSH2BN(const BIGNUM* bn) {
  const auto& a = SshCrypto();
  const int bytes = (a.BN_num_bits(bn) + 7) / 8;
  std::string mag(static_cast<size_t>(bytes) + 1, '\0');
  if (bytes > 0 && a.BN_bn2bin(bn, reinterpret_cast<unsigned char*>(mag.data()) + 1) != bytes)
    throw ESSHError("bn2bin failed");
  const bool lead = bytes > 0 && (static_cast<std::uint8_t>(mag[1]) & 0x80) != 0;
  if (lead) {
    AddString(mag.data(), bytes + 1);
  } else {
    AddString(mag.data() + 1, bytes);
  }
}

bool TSSHBuffer::PeekBuffer(void* data, int size) const {
  if (size < 0 || size > BufSize) return false;
  if (size > 0) std::memcpy(data, Data(), static_cast<size_t>(size));
  return true;
}

bool TSSHBuffer::PeekWord(std::uint16_t& v) const {
  if (BufSize < 2) return false;
  v = static_cast<std::uint16_t>(Data()[0] << 8 | Data()[1]);
  return true;
}

bool TSSHBuffer::PeekInteger(std::uint32_t& v) const {
  if (BufSize < 4) return false;
  const std::uint8_t* p = Data();
  v = static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
      static_cast<std::uint32_t>(p[2]) << 8 | p[3];
  return true;
}

bool TSSHBuffer::GetBuffer(void* data, int size) {
  if (!PeekBuffer(data, size)) return false;
  Consume(size);
  return true;
}

bool TSSHBuffer::GetByte(std::uint8_t& v) { return GetBuffer(&v, 1); }

bool TSSHBuffer::GetInteger(std::uint32_t& v) {
  if (!PeekInteger(v)) return false;
  Consume(4);
  return true;
}

bool TSSHBuffer::GetString(std::string& s) {
  std::uint32_t len = 0;
  if (!PeekInteger(len)) return false;
  if (static_cast<long long>(len) > static_cast<long long>(BufSize)) return false;
  Consume(4);
  if (static_cast<int>(len) > BufSize) throw ESSHError("faint");
  s.assign(reinterpret_cast<const char*>(Data()), len);
  Consume(static_cast<int>(len));
  return true;
}

bool TSSHBuffer::GetSSH1BN(BIGNUM* bn) {
  std::uint16_t bits = 0;
  if (!PeekWord(bits)) return false;
  const int bytes = (bits + 7) / 8;
  if (BufSize < 2 + bytes) return false;
  if (!SshCrypto().BN_bin2bn(Data() + 2, bytes, bn)) throw ESSHError("bin2bn failed");
  Consume(2 + bytes);
  return true;
}

bool TSSHBuffer::GetSSH2BN(BIGNUM* bn) {
  std::uint32_t len = 0;
  if (!PeekInteger(len)) return false;
  if (static_cast<long long>(len) + 4 > static_cast<long long>(BufSize)) return false;
  if (!SshCrypto().BN_bin2bn(Data() + 4, static_cast<int>(len), bn))
    throw ESSHError("bin2bn failed");
  Consume(4 + static_cast<int>(len));
  return true;
}

void TSSHBuffer::Consume(int size) {
  if (size <= 0) return;
  if (size > BufSize) size = BufSize;
  pos += size;
  BufSize -= size;
}

void TSSHBuffer::ReBuffer() {
  if (pos == 0) return;
  if (BufSize > 0) std::memmove(store.data(), store.data() + pos, static_cast<size_t>(BufSize));
  pos = 0;
}

void TSSHBuffer::Reset() {
  pos = 0;
  BufSize = 0;
}

void TSSHBuffer::Shrink(int size) {
  ReBuffer();
  store.resize(static_cast<size_t>(size > BufSize ? size : BufSize));
  store.shrink_to_fit();
}

// --- CRC -------------------------------------------------------------------------------------

std::uint32_t SshCrc32Update(std::uint32_t crc, const void* data, std::size_t len) {
  static const auto table = [] {
    std::vector<std::uint32_t> t(256);
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < len; ++i) crc = (crc >> 8) ^ table[(crc ^ p[i]) & 0xFF];
  return crc;
}

// --- writers ---------------------------------------------------------------------------------

void TSSHPacketSender::StartPacket(std::uint8_t pktType) {
  Buffer.Reset();
  Buffer.AddByte(pktType);
  Session.Log("Send Packet: " + std::to_string(pktType));
}

void TSSHPacketSender::Write() {
  TSSHBuffer out = EncodePacket();
  Session.Write(out.Data(), out.Length());
}

namespace {

int BlockSizeOf(const TSSHCipher* cipher) {
  if (cipher && cipher->BlockSize() >= 9) return cipher->BlockSize();
  return 8;
}

}  // namespace

TSSHBuffer TSSH2PacketSender::EncodePacket() {
  const int b = BlockSizeOf(Session.cscipher);
  const int l = Buffer.Length();
  const int p = ((b - (l + 9) % b) % b) + 4;
  const int macSize = Session.cshmac ? Session.cshmac->MacSize() : 0;
  TSSHBuffer out(4 + 1 + l + p + macSize);
  out.AddInteger(static_cast<std::uint32_t>(1 + l + p));
  out.AddByte(static_cast<std::uint8_t>(p));
  out.Add(Buffer.Data(), l);
  std::uint8_t pad[32];
  SshRandomBytes(pad, static_cast<size_t>(p));
  out.Add(pad, p);
  const int packetLen = out.Length();
  if (Session.cshmac) {
    out.Ensure(macSize);
    Session.cshmac->ComputeMAC(out.Data(), packetLen, out.WritePos(), Session.outseq);
    out.Increase(macSize);
  }
  ++Session.outseq;
  if (Session.cscipher) Session.cscipher->Encrypt(out.Data(), out.Data(), packetLen);
  return out;
}

TSSHBuffer TSSH1PacketSender::EncodePacket() {
  const int n = Buffer.Length() + 4;
  const int p = 8 - n % 8;
  TSSHBuffer out(4 + p + n);
  out.AddInteger(static_cast<std::uint32_t>(n));
  std::uint8_t pad[8];
  SshRandomBytes(pad, static_cast<size_t>(p));
  out.Add(pad, p);
  out.Add(Buffer.Data(), Buffer.Length());
  out.AddInteger(SshCrc32Update(0, out.Data() + 4, static_cast<size_t>(out.Length() - 4)));
  if (Session.cscipher) Session.cscipher->Encrypt(out.Data() + 4, out.Data() + 4, out.Length() - 4);
  return out;
}

// --- readers ---------------------------------------------------------------------------------

int TSSHPacketReceiver::Remaining() const {
  const int r = Buffer.Length() - Tail;
  return r > 0 ? r : 0;
}

void TSSHPacketReceiver::GetBuffer(void* data, int len) {
  if (len < 0 || len > Remaining() || !Buffer.GetBuffer(data, len))
    throw ESSHError("bad packet format");
}

std::uint8_t TSSHPacketReceiver::GetByte() {
  std::uint8_t v = 0;
  GetBuffer(&v, 1);
  return v;
}

std::uint32_t TSSHPacketReceiver::GetInteger() {
  std::uint8_t b[4];
  GetBuffer(b, 4);
  return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
         static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}

std::string TSSHPacketReceiver::GetString() {
  const std::uint32_t len = GetInteger();
  if (len > static_cast<std::uint32_t>(Remaining())) throw ESSHError("bad packet format");
  std::string s(len, '\0');
  GetBuffer(s.data(), static_cast<int>(len));
  return s;
}

void TSSH2PacketReceiver::GetBN(BIGNUM* bn) {
  const std::string mag = GetString();
  if (!SshCrypto().BN_bin2bn(reinterpret_cast<const unsigned char*>(mag.data()),
                             static_cast<int>(mag.size()), bn))
    throw ESSHError("bin2bn failed");
}

void TSSH1PacketReceiver::GetBN(BIGNUM* bn) {
  std::uint8_t w[2];
  GetBuffer(w, 2);
  const int bytes = ((w[0] << 8 | w[1]) + 7) / 8;
  std::string mag(static_cast<size_t>(bytes), '\0');
  GetBuffer(mag.data(), bytes);
  if (!SshCrypto().BN_bin2bn(reinterpret_cast<const unsigned char*>(mag.data()), bytes, bn))
    throw ESSHError("bin2bn failed");
}

namespace {

// Message types the second protocol's reader answers with "unimplemented".
bool Ssh2Unimplemented(int t) {
  return t == 0 || (t >= 7 && t <= 19) || (t >= 22 && t <= 29) || (t >= 34 && t <= 49) ||
         (t >= 54 && t <= 59) || (t >= 62 && t <= 79) || (t >= 83 && t <= 89) || t >= 101;
}

std::uint32_t ReadBE32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

void TSSH2PacketReceiver::OnData(TSSHBuffer& inp) {
  while (!Session.Closed) {
    if (state == TSSHPacketState::PACKET_READLEN) {
      const int b = BlockSizeOf(Session.sccipher);
      if (inp.Length() < b) return;
      Buffer.Reset();
      Buffer.Ensure(b);
      if (Session.sccipher) {
        Session.sccipher->Decrypt(inp.Data(), Buffer.WritePos(), b);
      } else {
        std::memcpy(Buffer.WritePos(), inp.Data(), static_cast<size_t>(b));
      }
      Buffer.Increase(b);
      const std::uint32_t packetLen = ReadBE32(Buffer.Data());
      Padding = Buffer.Data()[4];
      if (packetLen > static_cast<std::uint32_t>(kSshMaxBuffer)) throw ESSHError("Too big packet");
      // The first block must lie inside the packet, and the padding must leave at least the
      // type byte.
      if (static_cast<int>(packetLen) < b - 4 || Padding + 2 > static_cast<int>(packetLen))
        throw ESSHError("bad packet format");
      const int macSize = Session.schmac ? Session.schmac->MacSize() : 0;
      TotalLength = static_cast<int>(packetLen) + 4 + macSize;
      FirstBlock = b;
      state = TSSHPacketState::PACKET_READDATA;
    }
    if (inp.Length() < TotalLength) return;
    const int macSize = Session.schmac ? Session.schmac->MacSize() : 0;
    const int rest = TotalLength - macSize - FirstBlock;
    Buffer.Ensure(rest + macSize);
    if (Session.sccipher) {
      Session.sccipher->Decrypt(inp.Data() + FirstBlock, Buffer.WritePos(), rest);
    } else {
      std::memcpy(Buffer.WritePos(), inp.Data() + FirstBlock, static_cast<size_t>(rest));
    }
    Buffer.Increase(rest);
    Buffer.Add(inp.Data() + TotalLength - macSize, macSize);
    inp.Consume(TotalLength);
    state = TSSHPacketState::PACKET_READLEN;
    if (Session.schmac &&
        !Session.schmac->VerifyMAC(Buffer.Data(), TotalLength - macSize, Session.inseq))
      throw ESSHError("Bad HMAC received");
    ++Session.inseq;
    Buffer.Consume(5);
    Tail = Padding + macSize;
    pkttype = GetByte();
    Session.Log("Packet received: " + std::to_string(pkttype));
    if (pkttype == 1) {
      Session.OnDisConnectHandler(static_cast<int>(GetInteger()));
    } else if (pkttype == 2 || pkttype == 4) {
      // ignore, debug
    } else if (Ssh2Unimplemented(pkttype)) {
      TSSHPacketSender& out = Session.OutPacket();
      out.StartPacket(3);
      out.AddInteger(Session.inseq - 1);
      out.Write();
    } else {
      Session.OnPacket(*this);
    }
  }
}

void TSSH1PacketReceiver::OnData(TSSHBuffer& inp) {
  while (!Session.Closed) {
    if (state == TSSHPacketState::PACKET_READLEN) {
      std::uint32_t n = 0;
      if (!inp.GetInteger(n)) return;
      if (n > static_cast<std::uint32_t>(kSshMaxBuffer)) throw ESSHError("Packet Size too big");
      // At least the type byte and the CRC.
      if (n < 5) throw ESSHError("bad packet format");
      Padding = 8 - static_cast<int>(n) % 8;
      TotalLength = static_cast<int>(n) + Padding;
      RealLen = static_cast<int>(n) - 5;
      Buffer.Reset();
      state = TSSHPacketState::PACKET_READDATA;
    }
    if (inp.Length() < TotalLength) return;
    Buffer.Ensure(TotalLength);
    if (Session.sccipher) {
      Session.sccipher->Decrypt(inp.Data(), Buffer.WritePos(), TotalLength);
    } else {
      std::memcpy(Buffer.WritePos(), inp.Data(), static_cast<size_t>(TotalLength));
    }
    Buffer.Increase(TotalLength);
    inp.Consume(TotalLength);
    state = TSSHPacketState::PACKET_READLEN;
    const std::uint32_t crc = ReadBE32(Buffer.Data() + TotalLength - 4);
    if (crc != SshCrc32Update(0, Buffer.Data(), static_cast<size_t>(TotalLength - 4)))
      throw ESSHError("Bad CRC");
    Buffer.Consume(Padding);
    Tail = 4;
    pkttype = GetByte();
    Session.Log("Packet received: " + std::to_string(pkttype));
    if (pkttype == 1) {
      Session.OnDisConnectHandler(-1);
    } else if (pkttype == 32) {
      // ignore
    } else if (pkttype == 17 || pkttype == 18 || pkttype == 36 || pkttype == 40 || pkttype == 71) {
      std::uint32_t len = 0;
      if (!Buffer.PeekInteger(len) || static_cast<long long>(len) + 4 != RealLen)
        throw ESSHError("received strange AnsiString length");
      if (pkttype != 36) Session.OnPacket(*this);
    } else {
      Session.OnPacket(*this);
    }
  }
}

}  // namespace orvik
