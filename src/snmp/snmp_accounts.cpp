#include "snmp/snmp_accounts.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "common/text.h"
#include "core/handlers.h"
#include "core/link_crypto.h"
#include "core/status_record.h"
#include "snmp/snmpsend.h"

namespace orvik {

namespace {

const char* const kSignature = "ZtVrSnmpAcc";
constexpr std::uint16_t kOldestVersion = 5;
constexpr std::uint16_t kNewestVersion = 0x0101;
constexpr std::int32_t kMaxText = 65535;
constexpr std::int32_t kMaxBody = 25165824;

std::mutex& KeyLock() {
  static std::mutex* m = new std::mutex();
  return *m;
}

std::string& BuiltInKey() {
  static std::string* key = new std::string("Q7hVb2NmX4cRt9KpLw3ZsY6dFj8GaE5uHn1T");
  return *key;
}

std::atomic<double>& ListStamp() {
  static std::atomic<double>* stamp = new std::atomic<double>(0.0);
  return *stamp;
}

// Puts the stream's own key text back however the load ends.
struct TKeyRestore {
  TStreamEx& Stream;
  std::string Saved;
  explicit TKeyRestore(TStreamEx& s) : Stream(s), Saved(s.EncryptionKey) {}
  ~TKeyRestore() { Stream.EncryptionKey = Saved; }
};

}  // namespace

void TSnmpAccRec::Reset() { *this = TSnmpAccRec(); }

void TSnmpAccRec::ComputeAccountKeys() {
  if (SnmpVer < 2) return;
  std::string pswds = AuthPswd + "\n" + PrivPswd;
  if (AuthType == last_authtype && PrivType == last_privtype && last_pswds == pswds) return;
  try {
    std::string auth, priv;
    if (AuthType == 1 || AuthType == 2) {
      TV3Auth mode = AuthType == 1 ? TV3Auth::AuthMD5 : TV3Auth::AuthSHA1;
      // The digest of an empty password does not exist; leave the record to try again later.
      if (AuthPswd.empty()) return;
      auth = SnmpPasswordDigest(AuthPswd, mode);
      if (!PrivPswd.empty()) priv = SnmpPasswordDigest(PrivPswd, mode);
    }
    AuthHash = auth;
    PrivHash = priv;
    last_authtype = AuthType;
    last_privtype = PrivType;
    last_pswds = pswds;
  } catch (const std::exception&) {
    // Keep the earlier digests and marks; the next call tries again.
  }
}

TSnmpAccList::TSnmpAccList() = default;

TSnmpAccList::~TSnmpAccList() { Clear(); }

int TSnmpAccList::GetIndexByID(std::int32_t id) const {
  for (std::size_t i = 0; i < FList.size(); ++i) {
    if (FList[i]->ID == id) return static_cast<int>(i);
  }
  return -1;
}

int TSnmpAccList::GetIndexByName(const std::string& name) const {
  for (std::size_t i = 0; i < FList.size(); ++i) {
    if (SameTextAscii(FList[i]->Name, name)) return static_cast<int>(i);
  }
  return -1;
}

TSnmpAccRec& TSnmpAccList::GetAccRec(int index) {
  return *FList.at(static_cast<std::size_t>(index));
}

int TSnmpAccList::Add(const TSnmpAccRec& item, bool keepID) {
  if (GetIndexByName(item.Name) >= 0) return -1;
  if (keepID && GetIndexByID(item.ID) >= 0) return -1;
  auto copy = std::make_unique<TSnmpAccRec>(item);
  if (keepID) {
    if (copy->ID > MaxID) MaxID = copy->ID;
  } else {
    copy->ID = ++MaxID;
  }
  FList.push_back(std::move(copy));
  return static_cast<int>(FList.size()) - 1;
}

void TSnmpAccList::Delete(int index) { FList.erase(FList.begin() + index); }

void TSnmpAccList::Clear() {
  while (!FList.empty()) FList.pop_back();
}

void TSnmpAccList::LoadFromStream(TStreamEx& stream, const std::string& encryptKey) {
  LastReloadTime = linkutil::NowDateTime();
  TKeyRestore restore(stream);
  Clear();
  if (stream.ReadString(kMaxText) != kSignature)
    throw EInOutError("File is corrupt, or is not a SNMPAccounts file");
  std::uint16_t version = stream.ReadWord();
  if (version < kOldestVersion) throw EInOutError("Unsupported file version. Too old format");
  if (version > kNewestVersion) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", version);
    throw EInOutError(std::string("Unsupported file version: ") + hex +
                      "\r\nPlease download the latest version of Vireon");
  }
  if (version >= kNewestVersion && !encryptKey.empty()) {
    std::string body = TwofishCfbDecrypt(stream.ReadString(kMaxBody), encryptKey);
    stream.Clear();
    stream.Write(body.data(), static_cast<std::int32_t>(body.size()));
    stream.Seek(0, 0);
    stream.ReadString(kMaxText);  // the body's own signature
  }
  std::int32_t count = stream.ReadValue<std::int32_t>();
  MaxID = stream.ReadValue<std::int32_t>();
  FTimeStamp = stream.ReadValue<double>();
  ListStamp() = FTimeStamp;
  if (version < kNewestVersion) stream.EncryptionKey = SnmpAccountsBuiltInKey();

  while (stream.Position() < stream.Size() && count > 0) {
    --count;
    TSnmpAccRec rec;
    rec.Name = stream.ReadString(kMaxText);
    rec.ID = stream.ReadValue<std::int32_t>();
    rec.SnmpVer = stream.ReadValue<std::uint8_t>();
    rec.AuthType = stream.ReadValue<std::uint8_t>();
    rec.PrivType = stream.ReadValue<std::uint8_t>();
    rec.UseFloat = stream.ReadValue<std::uint8_t>() != 0;
    rec.Community = stream.ReadString(kMaxText);
    rec.AuthPswd = stream.ReadString(kMaxText);
    rec.PrivPswd = stream.ReadString(kMaxText);
    rec.context = stream.ReadString(kMaxText);
    std::uint8_t digests = stream.ReadValue<std::uint8_t>();
    if (digests != 0) {
      if (rec.SnmpVer > 1) {
        rec.AuthHash = stream.ReadString(kMaxText);
        rec.PrivHash = stream.ReadString(kMaxText);
        if (!rec.AuthHash.empty() || !rec.PrivHash.empty()) {
          rec.last_authtype = rec.AuthType;
          rec.last_privtype = rec.PrivType;
          rec.last_pswds = rec.AuthPswd + "\n" + rec.PrivPswd;
        }
      }
    } else {
      for (auto& b : rec.res2) b = stream.ReadValue<std::uint8_t>();
    }
    Add(rec, true);
  }
  if (count > 0) throw EInOutError("Cannot read list of SNMP accounts. File may be corrupt");
}

TSnmpAccList& GlobalSnmpAccList() {
  static TSnmpAccList* list = new TSnmpAccList();
  return *list;
}

std::string SnmpAccountsBuiltInKey() {
  std::lock_guard<std::mutex> g(KeyLock());
  return BuiltInKey();
}

void SetSnmpAccountsBuiltInKey(const std::string& key) {
  std::lock_guard<std::mutex> g(KeyLock());
  BuiltInKey() = key;
}

void RegisterSnmpAccountHooks() {
  // The link thread reads the stamp at login while the main thread may be loading a new list,
  // so it is handed over through an atomic copy.
  SetSnmpAccountsStampSource([] { return ListStamp().load(); });
}

}  // namespace orvik
