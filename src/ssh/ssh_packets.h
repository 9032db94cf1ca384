// Byte level of the SSH engine: the growable buffer with SSH's encodings, the packet writers
// and readers of both protocol versions, and the older protocol's CRC-32.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/exceptions.h"

namespace orvik {

class TSSHSession;

// Errors of the engine's lower layers.
class ESSHError : public EOrvikError {
 public:
  using EOrvikError::EOrvikError;
};

// Longest run of unread bytes a buffer holds, and longest packet accepted.
constexpr int kSshMaxBuffer = 1000000;

// A byte buffer with a read position. Integers are big-endian.
class TSSHBuffer {
 public:
  explicit TSSHBuffer(int size = 1000);

  const std::uint8_t* Data() const { return store.data() + pos; }
  std::uint8_t* Data() { return store.data() + pos; }
  int Length() const { return BufSize; }
  int AllocSize() const { return static_cast<int>(store.size()); }
  std::string AsString() const {
    return std::string(reinterpret_cast<const char*>(Data()), static_cast<size_t>(BufSize));
  }

  void Add(const void* data, int size);
  void AddByte(std::uint8_t v);
  void AddWord(std::uint16_t v);
  void AddInteger(std::uint32_t v);
  void AddString(const std::string& s);
  void AddString(const void* data, int size);
  // Bit count (word), then (bits + 7) / 8 bytes of magnitude.
  void AddSSH1BN(const BIGNUM* bn);
  // mpint: a leading zero byte exactly when the top bit of the magnitude is set; 0 is empty.
  void AddSSH2BN(const BIGNUM* bn);

  // Each returns false and consumes nothing when the data is not all there.
  bool GetBuffer(void* data, int size);
  bool GetByte(std::uint8_t& v);
  bool GetInteger(std::uint32_t& v);
  // Raises "faint" when the length field is there but the bytes fall short by at most 4.
  bool GetString(std::string& s);
  bool GetSSH1BN(BIGNUM* bn);
  bool GetSSH2BN(BIGNUM* bn);

  bool PeekBuffer(void* data, int size) const;
  bool PeekWord(std::uint16_t& v) const;
  bool PeekInteger(std::uint32_t& v) const;

  void Consume(int size);
  // Room for len more bytes after the unread data; Increase counts bytes written there.
  void Ensure(int len);
  void Increase(int len);
  std::uint8_t* WritePos() { return store.data() + pos + BufSize; }
  void ReBuffer();
  void Reset();
  void Shrink(int size);

 private:
  std::vector<std::uint8_t> store;
  int pos = 0;      // read position
  int BufSize = 0;  // unread bytes
};

// The older protocol's CRC-32: reflected table of 0xEDB88320, no complement.
std::uint32_t SshCrc32Update(std::uint32_t crc, const void* data, std::size_t len);

// Packet writers: build a payload, then Write frames, protects and sends it.
class TSSHPacketSender {
 public:
  explicit TSSHPacketSender(TSSHSession& session) : Session(session), Buffer(1000) {}
  virtual ~TSSHPacketSender() = default;
  void StartPacket(std::uint8_t pktType);
  void AddByte(std::uint8_t v) { Buffer.AddByte(v); }
  void AddInteger(std::uint32_t v) { Buffer.AddInteger(v); }
  void AddString(const std::string& s) { Buffer.AddString(s); }
  void AddBuffer(const void* data, int len) { Buffer.Add(data, len); }
  virtual void AddBN(const BIGNUM* bn) = 0;
  // The framed bytes to send for the current payload.
  virtual TSSHBuffer EncodePacket() = 0;
  void Write();
  const TSSHBuffer& Payload() const { return Buffer; }

 protected:
  TSSHSession& Session;
  TSSHBuffer Buffer;
};

class TSSH2PacketSender : public TSSHPacketSender {
 public:
  using TSSHPacketSender::TSSHPacketSender;
  void AddBN(const BIGNUM* bn) override { Buffer.AddSSH2BN(bn); }
  TSSHBuffer EncodePacket() override;
};

class TSSH1PacketSender : public TSSHPacketSender {
 public:
  using TSSHPacketSender::TSSHPacketSender;
  void AddBN(const BIGNUM* bn) override { Buffer.AddSSH1BN(bn); }
  TSSHBuffer EncodePacket() override;
};

enum class TSSHPacketState { PACKET_READLEN, PACKET_READDATA };

// Packet readers: cut the session's input into packets, check them and dispatch them.
class TSSHPacketReceiver {
 public:
  explicit TSSHPacketReceiver(TSSHSession& session) : Session(session), Buffer(1000) {}
  virtual ~TSSHPacketReceiver() = default;
  // Readers of the current packet; "bad packet format" when its data runs short.
  std::uint8_t GetByte();
  std::uint32_t GetInteger();
  std::string GetString();
  void GetBuffer(void* data, int len);
  virtual void GetBN(BIGNUM* bn) = 0;
  // Consumes every complete packet of inp and dispatches it.
  virtual void OnData(TSSHBuffer& inp) = 0;
  std::uint8_t PacketType() const { return pkttype; }
  // Unread bytes of the current packet's payload (padding, CRC and MAC excluded).
  int Remaining() const;

 protected:
  TSSHSession& Session;
  TSSHPacketState state = TSSHPacketState::PACKET_READLEN;
  std::uint8_t pkttype = 0;
  int TotalLength = 0;
  int Padding = 0;
  int Tail = 0;  // bytes after the payload: padding and MAC, or the CRC
  TSSHBuffer Buffer;
};

class TSSH2PacketReceiver : public TSSHPacketReceiver {
 public:
  using TSSHPacketReceiver::TSSHPacketReceiver;
  void GetBN(BIGNUM* bn) override;
  void OnData(TSSHBuffer& inp) override;

 private:
  int FirstBlock = 0;
};

class TSSH1PacketReceiver : public TSSHPacketReceiver {
 public:
  using TSSHPacketReceiver::TSSHPacketReceiver;
  void GetBN(BIGNUM* bn) override;
  void OnData(TSSHBuffer& inp) override;

 private:
  int RealLen = 0;
};

}  // namespace orvik
