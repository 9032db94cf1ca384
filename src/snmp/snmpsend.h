// SNMP messages (versions 1, 2c and 3 with the user-based security model) and one
// request/reply exchange with an agent over UDP.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/exceptions.h"

namespace orvik {

struct TSnmpToolRec;

// Raised for failures inside encoding and decoding ("SNMP send error" + the cause, "SNMPv3
// error: empty password", "DecodeBuf error: ...").
class ESnmpError : public EOrvikError {
 public:
  using EOrvikError::EOrvikError;
};

// Security level of a version-3 message.
enum class TV3Flags : int32_t { NoAuthNoPriv = 0, AuthNoPriv = 1, AuthPriv = 2 };
enum class TV3Auth : int32_t { AuthMD5 = 0, AuthSHA1 = 1 };
enum class TV3Priv : int32_t { PrivDES = 0, Priv3DES = 1, PrivAES = 2 };

// PDU tags.
enum : int32_t {
  PDUGetRequest = 0xA0,
  PDUGetNextRequest = 0xA1,
  PDUGetResponse = 0xA2,
  PDUSetRequest = 0xA3,
  PDUTrap = 0xA4,
  PDUGetBulkRequest = 0xA5,
  PDUInformRequest = 0xA6,
  PDUTrapV2 = 0xA7,
  PDUReport = 0xA8,
};

// One variable binding.
struct TSNMPMib {
  std::string FOID;        // dotted object identifier
  std::string FValue;      // value as text
  int32_t FValueType = 5;  // ASN.1 type code
};

// A 32-bit wrapping millisecond tick from a monotonic clock (never 0, which means "none").
uint32_t SnmpTickCount();

// The RFC 3414 password-to-key digest Ku: the digest of the password repeated to 1,048,576
// octets. Empty for an empty password.
std::string SnmpPasswordDigest(const std::string& password, TV3Auth mode);
// How many password-to-key digests the calling thread has computed (tests, benchmarks).
uint64_t SnmpPasswordDigestsOfThread();

// One SNMP message.
class TSNMPRec {
 public:
  TSNMPRec();
  virtual ~TSNMPRec() = default;
  TSNMPRec(const TSNMPRec&) = default;
  TSNMPRec& operator=(const TSNMPRec&) = default;
  TSNMPRec(TSNMPRec&&) = default;
  TSNMPRec& operator=(TSNMPRec&&) = default;

  int32_t FVersion = 0;      // 0 SNMPv1, 1 SNMPv2c, 3 SNMPv3
  int32_t FPDUType = 0;      // PDU tag
  int32_t FID = 0;           // request ID; also the version-3 msgID
  int32_t FErrorStatus = 0;  // error-status; non-repeaters in a GetBulkRequest
  int32_t FErrorIndex = 0;   // error-index; max-repetitions in a GetBulkRequest
  std::string FCommunity;
  std::vector<TSNMPMib> FSNMPMibList;
  int32_t FMaxSize = 1472;
  TV3Flags FFlags = TV3Flags::NoAuthNoPriv;
  bool FFlagReportable = false;
  std::string FContextEngineID;
  std::string FContextName;
  TV3Auth FAuthMode = TV3Auth::AuthMD5;
  std::string FAuthEngineID;
  int32_t FAuthEngineBoots = 0;
  int32_t FAuthEngineTime = 0;
  uint32_t FAuthEngineTimeStamp = 0;  // tick at which boots and time were taken; 0 = none
  std::string FUserName;
  std::string FPassword;
  std::string FAuthKey;  // msgAuthenticationParameters
  TV3Priv FPrivMode = TV3Priv::PrivDES;
  std::string FPrivPassword;
  std::string FPrivKey;   // localized privacy key last used
  std::string FPrivSalt;  // msgPrivacyParameters
  int32_t FPrivSaltCounter = 0;
  std::string FOldTrapEnterprise;
  std::string FOldTrapHost;
  int32_t FOldTrapGen = 0;
  int32_t FOldTrapSpec = 0;
  int32_t FOldTrapTimeTicks = 0;
  std::string FAuthHash;  // cached Ku of FPassword
  std::string FPrivHash;  // cached Ku of FPrivPassword

  // Set by DecodeBuf for a version-3 message: its msgID, whether its digest was checked and
  // matched, and whether it was refused because the digest did not match.
  int32_t FMsgID = 0;
  bool FAuthVerified = false;
  bool FAuthRefused = false;

  void Clear();
  void MIBAdd(std::string oid, std::string value, int32_t valueType);
  void MIBDelete(int index);
  int MIBCount() const { return static_cast<int>(FSNMPMibList.size()); }
  TSNMPMib* MIBByIndex(int index);
  const TSNMPMib* MIBByIndex(int index) const;
  int IndexByOID(const std::string& oid) const;

  // The encoded datagram; FID rises by one afterwards.
  std::string EncodeBuf();
  // Fills the message from a datagram; false when it is not of the expected form, or when
  // it claims authentication and its digest does not verify with this record's password.
  bool DecodeBuf(const std::string& buffer);

  std::string LocalizedKey(const std::string& password);
  // Takes the other record's modes, passwords, cached digests and the digests it derived.
  void CopySecurity(const TSNMPRec& from);
  std::string EncryptScopedPDU(const std::string& data);
  std::string DecryptScopedPDU(const std::string& data);

  // Reading of reply values (snmp_tool.cpp).
  bool ReadReplyVar(int index, std::string& oid, bool useFloat, std::string& value,
                    int32_t& valueType, std::u16string& errorText, bool ignoreStatus) const;
  bool GetReplyVar(std::string& oid, bool useFloat, std::string& value, int32_t& valueType,
                   std::u16string& errorText) const;
  bool GetReplyVarByOID(const std::string& oid, bool useFloat, std::string& value,
                        int32_t& valueType, std::u16string& errorText) const;

 private:
  std::string EncryptScopedPDUAt(const std::string& data, int32_t engineTime);
  std::string Digest(const std::string& data) const;
  std::string Hmac96(const std::string& key, const std::string& data) const;

  // Ku of a password no cache holds, derived once and kept (the last three).
  std::string DerivedKu(const std::string& password);

  struct TDerivedKu {
    std::string Password;
    TV3Auth Mode;
    std::string Ku;
  };
  std::vector<TDerivedKu> FDerived;
};

struct TV3Sync {
  std::string EngineID;
  int32_t EngineBoots = 0;
  int32_t EngineTime = 0;
  uint32_t EngineStamp = 0;
};

class TSnmpUdpLink;

// One request/reply exchange; the exchanges of one object share one socket.
class TSNMPSend {
 public:
  TSNMPSend();
  virtual ~TSNMPSend();
  TSNMPSend(const TSNMPSend&) = delete;
  TSNMPSend& operator=(const TSNMPSend&) = delete;

  std::string FTargetHost = "127.0.0.1";
  int32_t FTargetPort = 161;
  int32_t FRetries = 1;
  int32_t FTimeout = 5000;  // per attempt, milliseconds
  std::u16string FErrMsg;
  std::string FBuffer;  // last datagram sent, then last datagram received
  TSNMPRec FQuery;
  TSNMPRec FReply;

  // Synchronises a version-3 query with the agent, then exchanges it. True when a reply was
  // received and decoded; false with FErrMsg otherwise. Raises ESnmpError ("SNMP send
  // error" + cause) on failures inside encoding or decoding.
  bool SendRequest();
  bool DoIt() { return SendRequest(); }

  bool Exchange(TSNMPRec& query, TSNMPRec& reply);
  std::string DiscoverEngineID();
  TV3Sync SyncEngine();

  // Query settings (snmp_tool.cpp).
  void ApplyToolRec(const TSnmpToolRec& rec);
  void ClearVars();
  // Appends up to wanted values of the subtree under rootOid to list with GetBulk requests;
  // returns the number appended. Raises ESnmpError when nothing could be read.
  int BulkWalk(const std::string& rootOid, int wanted, std::vector<std::string>& list,
               bool useFloat);

 private:
  // Exchanges a synchronisation message with FReply as the reply. The message takes its ID
  // from the query's sequence, which moves past it: every message of this object carries an ID
  // of its own, so that an answer to one is never taken for the answer to another.
  bool ExchangeInSequence(TSNMPRec& msg);

  // The datagram socket connected to the target, kept for the next exchange while the target
  // stays the same (a walk of many requests opens one socket).
  std::unique_ptr<TSnmpUdpLink> FLink;
  std::string FLinkHost;
  int32_t FLinkPort = -1;
  // The record each received datagram is decoded into before it is taken as the reply.
  TSNMPRec FCandidate;
};

}  // namespace orvik
