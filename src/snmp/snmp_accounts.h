// The SNMP accounts list that network discovery tries on the hosts it finds: community strings
// and version-3 users with their passwords, read from the server's "ZtVrSnmpAcc" stream, with
// the version-3 password digests cached per account.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/stream_ex.h"
#include "common/exceptions.h"

namespace orvik {

// Raised on a stream that is not an accounts list or ends too early.
class EInOutError : public EOrvikError {
 public:
  using EOrvikError::EOrvikError;
};

struct TSnmpAccRec {
  std::string Name;  // unique in the list, a-z matched without regard to case
  std::int32_t ID = 0;
  std::uint8_t SnmpVer = 0;   // 0 SNMPv1, 1 SNMPv2c, 2 SNMPv3
  std::string Community;      // community, or the version-3 user name
  std::uint8_t AuthType = 0;  // 0 none, 1 MD5, 2 SHA-1
  std::string AuthPswd;
  std::uint8_t PrivType = 0;  // 0 none, 1 DES, 2 triple DES, 3 AES-128
  std::string PrivPswd;
  bool UseFloat = false;
  std::string context;
  std::uint8_t res2[16] = {};
  std::uint8_t last_authtype = 0;
  std::uint8_t last_privtype = 0;
  std::string last_pswds;  // AuthPswd LF PrivPswd when the digests were computed
  std::string AuthHash;    // Ku of AuthPswd
  std::string PrivHash;    // Ku of PrivPswd under the authentication digest

  void Reset();
  // Fills AuthHash and PrivHash of a version-3 account when they are missing or stale.
  void ComputeAccountKeys();
};

class TSnmpAccList {
 public:
  TSnmpAccList();
  ~TSnmpAccList();

  int Count() const { return static_cast<int>(FList.size()); }
  int GetIndexByID(std::int32_t id) const;
  int GetIndexByName(const std::string& name) const;
  // The stored record; the list keeps it.
  TSnmpAccRec& GetAccRec(int index);
  // -1 for a duplicate name (or, with keepID, a duplicate ID); otherwise the new index.
  int Add(const TSnmpAccRec& item, bool keepID);
  void Delete(int index);
  void Clear();
  // Replaces the list with the one on the stream; raises EInOutError or the stream's errors on
  // bad data, keeping the accounts read before the fault.
  void LoadFromStream(TStreamEx& stream, const std::string& encryptKey);

  double TimeStamp() const { return FTimeStamp; }
  std::int32_t MaxID = 1;
  double LastReloadTime = 0;

 private:
  double FTimeStamp = 0;  // also published atomically for the login message
  std::vector<std::unique_ptr<TSnmpAccRec>> FList;
};

// The process-wide list; never freed.
TSnmpAccList& GlobalSnmpAccList();

// The 36-character key text that scrambles the record strings of stream versions 5 to 256.
// It must equal the one of the stream's writer; a setting may replace the default.
std::string SnmpAccountsBuiltInKey();
void SetSnmpAccountsBuiltInKey(const std::string& key);

// Reports the list's time stamp to the core (sent at every login).
void RegisterSnmpAccountHooks();

}  // namespace orvik
