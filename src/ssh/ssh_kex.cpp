#include "ssh/ssh_kex.h"

#include <cstring>

#include "ssh/ssh_session.h"

namespace orvik {

namespace {

const TSshCryptoApi& Api() { return SshCrypto(); }

// RFC 2409, second Oakley group (1024 bits).
const char* const kGroup1Prime =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404"
    "DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406"
    "B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

// RFC 3526, group 14 (2048 bits).
const char* const kGroup14Prime =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404"
    "DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406"
    "B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD"
    "2"
    "4CF5F83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462"
    "E"
    "36CE3BE39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D22618"
    "9"
    "8FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF";

TBigNum HexBigNum(const char* hex) {
  BIGNUM* bn = nullptr;
  if (Api().BN_hex2bn(&bn, hex) == 0 || !bn) throw EDHError("hex2bn failed!");
  return TBigNum(bn);
}

// Reads one string from a blob at pos; "bad packet format" when it runs past the end.
std::string BlobString(const std::string& blob, std::size_t& pos) {
  if (pos > blob.size() || blob.size() - pos < 4) throw ESSHError("bad packet format");
  const auto* p = reinterpret_cast<const std::uint8_t*>(blob.data()) + pos;
  const std::uint32_t len = static_cast<std::uint32_t>(p[0]) << 24 |
                            static_cast<std::uint32_t>(p[1]) << 16 |
                            static_cast<std::uint32_t>(p[2]) << 8 | p[3];
  pos += 4;
  if (len > blob.size() - pos) throw ESSHError("bad packet format");
  std::string s = blob.substr(pos, len);
  pos += len;
  return s;
}

std::string Mpint(const BIGNUM* bn) {
  TSSHBuffer b(64);
  b.AddSSH2BN(bn);
  return b.AsString();
}

std::string StringField(const std::string& s) {
  TSSHBuffer b(static_cast<int>(s.size()) + 4);
  b.AddString(s);
  return b.AsString();
}

}  // namespace

// --- names, blobs ----------------------------------------------------------------------------

bool NameListHas(const std::string& list, const std::string& name) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    if (list.compare(start, end - start, name) == 0) return true;
    start = end + 1;
  }
  return false;
}

TDssKeyBlob ParseDssKeyBlob(const std::string& blob) {
  std::size_t pos = 0;
  if (BlobString(blob, pos) != "ssh-dss") throw ESSHError("bad packet format");
  TDssKeyBlob k;
  k.P = BlobString(blob, pos);
  k.Q = BlobString(blob, pos);
  k.G = BlobString(blob, pos);
  k.Y = BlobString(blob, pos);
  return k;
}

std::string ParseDssSignature(const std::string& blob) {
  std::size_t pos = 0;
  if (BlobString(blob, pos) != "ssh-dss") throw ESSHError("bad packet format");
  std::string rs = BlobString(blob, pos);
  if (rs.size() != 40) throw ESSHError("bad packet format");
  return rs;
}

bool VerifyDssSignature(const std::string& keyBlob, const std::string& sigBlob,
                        const std::string& data) {
  const TDssKeyBlob k = ParseDssKeyBlob(keyBlob);
  const std::string rs = ParseDssSignature(sigBlob);
  const auto& a = Api();
  struct TDsaFree {
    void operator()(DSA* d) const { SshCrypto().DSA_free(d); }
  };
  struct TSigFree {
    void operator()(DSA_SIG* s) const { SshCrypto().DSA_SIG_free(s); }
  };
  std::unique_ptr<DSA, TDsaFree> dsa(a.DSA_new());
  std::unique_ptr<DSA_SIG, TSigFree> sig(a.DSA_SIG_new());
  if (!dsa || !sig) throw ESSHError("DSA_new failed");
  TBigNum p = BigNumFromBytes(k.P), q = BigNumFromBytes(k.Q), g = BigNumFromBytes(k.G),
          y = BigNumFromBytes(k.Y);
  if (a.DSA_set0_pqg(dsa.get(), p.get(), q.get(), g.get()) != 1) throw ESSHError("DSA key error");
  p.release();
  q.release();
  g.release();
  if (a.DSA_set0_key(dsa.get(), y.get(), nullptr) != 1) throw ESSHError("DSA key error");
  y.release();
  TBigNum r = BigNumFromBytes(rs.substr(0, 20)), s = BigNumFromBytes(rs.substr(20));
  if (a.DSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) throw ESSHError("DSA signature error");
  r.release();
  s.release();
  const std::string digest = Sha1Of(data);
  return a.DSA_do_verify(reinterpret_cast<const unsigned char*>(digest.data()), 20, sig.get(),
                         dsa.get()) == 1;
}

std::string DeriveKey(const BIGNUM* k, const std::string& h, char letter,
                      const std::string& sessionId) {
  const std::string kpart = Mpint(k);
  const std::string k1 = Sha1Of(kpart + h + std::string(1, letter) + sessionId);
  const std::string k2 = Sha1Of(kpart + h + k1);
  return k1 + k2;
}

// --- Diffie-Hellman --------------------------------------------------------------------------

TSSHDH::TSSHDH() { NewGroupAsc("2", kGroup1Prime); }

TSSHDH_group14::TSSHDH_group14() : TSSHDH(TNoInit{}) { NewGroupAsc("2", kGroup14Prime); }

TSSHDH::~TSSHDH() {
  if (dh) Api().DH_free(dh);
}

void TSSHDH::NewGroupAsc(const char* generator, const char* group) {
  if (dh) Api().DH_free(dh);
  dh = Api().DH_new();
  if (!dh) throw EDHError("new DH failed!");
  TBigNum p = HexBigNum(group);
  TBigNum g = HexBigNum(generator);
  if (Api().DH_set0_pqg(dh, p.get(), nullptr, g.get()) != 1) throw EDHError("hex2bn failed!");
  p.release();
  g.release();
}

const BIGNUM* TSSHDH::Prime() const {
  const BIGNUM *p = nullptr, *q = nullptr, *g = nullptr;
  if (dh) Api().DH_get0_pqg(dh, &p, &q, &g);
  return p;
}

const BIGNUM* TSSHDH::PublicKey() const {
  const BIGNUM *pub = nullptr, *priv = nullptr;
  if (dh) Api().DH_get0_key(dh, &pub, &priv);
  return pub;
}

void TSSHDH::GenKey(int needbits) {
  const BIGNUM* p = Prime();
  if (!p) throw EDHError("p is not valid");
  if (2 * needbits >= Api().BN_num_bits(p)) throw EDHError("group too small");
  for (int tries = 1;; ++tries) {
    if (tries > 10) throw EDHError("Too many tries generating key");
    TBigNum x = NewBigNum();
    if (Api().BN_rand(x.get(), 2 * needbits, 0, 0) != 1) throw EDHError("BN_rand failed");
    if (Api().DH_set0_key(dh, nullptr, x.get()) != 1) throw EDHError("DH key error");
    x.release();
    if (Api().DH_generate_key(dh) != 1) throw EDHError("DH_generate_key failed");
    if (PubkeyValid(PublicKey())) return;
  }
}

bool TSSHDH::PubkeyValid(const BIGNUM* pub) const {
  const auto& a = Api();
  if (!pub || a.BN_is_negative(pub)) return false;
  const int bits = a.BN_num_bits(pub);
  int set = 0;
  for (int i = 0; i < bits && set < 2; ++i) set += a.BN_is_bit_set(pub, i) ? 1 : 0;
  if (set <= 1) return false;
  return a.BN_cmp(pub, Prime()) < 0;
}

TBigNum TSSHDH::FindK(const BIGNUM* f) {
  if (!PubkeyValid(f)) throw ESSHError("Bad server pub key");
  const int size = Api().DH_size(dh);
  std::string buf(static_cast<size_t>(size), '\0');
  const int n = Api().DH_compute_key(reinterpret_cast<unsigned char*>(buf.data()), f, dh);
  if (n <= 0 || n > size) throw ESSHError("DH_compute_key failed");
  buf.resize(static_cast<size_t>(n));
  return BigNumFromBytes(buf);
}

// --- second protocol's exchange --------------------------------------------------------------

TSSH2DHGSHA1Kex::TSSH2DHGSHA1Kex(TSSH2Session& parent) : Parent(parent), Mykex(256), HisKex(256) {}

TSSH2DHGSHA1Kex::~TSSH2DHGSHA1Kex() = default;

std::string TSSH2DHGSHA1Kex::ChooseCipher(const std::string& serverList,
                                          const char* failText) const {
  for (const auto& name : CipherOrder) {
    const bool aes = name.rfind("aes", 0) == 0;
    const bool bf = name == "blowfish-cbc";
    if (aes && !SshAesAvailable()) continue;
    if (bf && !SshBlowfishAvailable()) continue;
    if (NameListHas(serverList, name)) return name;
  }
  throw ESSHError(failText);
}

bool TSSH2DHGSHA1Kex::OnPacket(TSSHPacketReceiver& packet) {
  switch (state) {
    case TSSH2DHGSHA1KexState::BEGIN_KEYEXCHANGE:
    case TSSH2DHGSHA1KexState::KEYEX_INIT_SENT:
      if (packet.PacketType() != 20) throw ESSHError("Protocol Error");
      OnKexInit(packet);
      return true;
    case TSSH2DHGSHA1KexState::KEYEX_DH_INIT_SENT:
      if (packet.PacketType() != 31) throw ESSHError("Protocol Error");
      OnDhReply(packet);
      return true;
    case TSSH2DHGSHA1KexState::KEYEX_NEWKEY_SENT:
      if (packet.PacketType() != 21) throw ESSHError("newkey failed");
      Parent.cshmac = cshmac.get();
      Parent.cscipher = cscipher.get();
      Parent.schmac = schmac.get();
      Parent.sccipher = sccipher.get();
      state = TSSH2DHGSHA1KexState::KEYEX_COMPLETE;
      if (FirstKex) {
        FirstKex = false;
        return false;
      }
      return true;
    case TSSH2DHGSHA1KexState::KEYEX_COMPLETE:
      if (packet.PacketType() == 20)
        throw ESSHError("server request keyexchange, i can not handle that by now");
      return false;
  }
  return false;
}

void TSSH2DHGSHA1Kex::OnKexInit(TSSHPacketReceiver& packet) {
  // The server's payload as it came, type byte included, padding excluded.
  HisKex.Reset();
  HisKex.AddByte(20);
  const int rest = packet.Remaining();
  std::string body(static_cast<size_t>(rest), '\0');
  packet.GetBuffer(body.data(), rest);
  HisKex.Add(body.data(), rest);
  TSSHBuffer in(rest + 1);
  in.Add(body.data(), rest);
  if (in.Length() < 16) throw ESSHError("bad packet format");
  in.Consume(16);
  std::string lists[8];
  for (auto& l : lists) {
    if (!in.GetString(l)) throw ESSHError("bad packet format");
  }
  const std::string& kexList = lists[0];
  ChosenKex.clear();
  for (const auto& k : KexOrder) {
    if (NameListHas(kexList, k)) {
      ChosenKex = k;
      break;
    }
  }
  if (ChosenKex.empty()) throw ESSHError("Key exchange not supported (" + kexList + ")");
  if (ChosenKex == "diffie-hellman-group14-sha1") {
    DHGroup = std::make_unique<TSSHDH_group14>();
  } else {
    DHGroup = std::make_unique<TSSHDH>();
  }
  if (!NameListHas(lists[1], "ssh-dss")) throw ESSHError("Can not agree hostkey");
  const std::string cs = ChooseCipher(lists[2], "Encryption ciphers are not supported by client");
  const std::string sc = ChooseCipher(lists[3], "Encryption ciphers are not supported by server");
  cscipher = NewSshCipher(cs);
  sccipher = NewSshCipher(sc);
  std::string macs[2];
  for (int i = 0; i < 2; ++i) {
    for (const auto& m : MacOrder) {
      if (NameListHas(lists[4 + i], m)) {
        macs[i] = m;
        break;
      }
    }
    if (macs[i].empty()) throw ESSHError("Can not agree hmac");
  }
  if (!NameListHas(lists[6], "none") || !NameListHas(lists[7], "none"))
    throw ESSHError("Can not agree compression");

  TSSHPacketSender& out = Parent.OutPacket();
  out.StartPacket(20);
  std::uint8_t cookie[16];
  SshRandomBytes(cookie, sizeof cookie);
  out.AddBuffer(cookie, sizeof cookie);
  for (const std::string& name :
       {ChosenKex, std::string("ssh-dss"), cs, sc, macs[0], macs[1], std::string("none"),
        std::string("none"), std::string("en"), std::string("en")})
    out.AddString(name);
  out.AddByte(0);
  out.AddInteger(0);
  Mykex.Reset();
  Mykex.Add(out.Payload().Data(), out.Payload().Length());
  out.Write();
  Parent.Log("Server encryption method: " + sc);
  Parent.Log("Client encryption method: " + cs);
  cshmac = NewSshMac(macs[0]);
  schmac = NewSshMac(macs[1]);

  DHGroup->GenKey(320);
  out.StartPacket(30);
  out.AddBN(DHGroup->PublicKey());
  out.Write();
  state = TSSH2DHGSHA1KexState::KEYEX_DH_INIT_SENT;
}

void TSSH2DHGSHA1Kex::OnDhReply(TSSHPacketReceiver& packet) {
  HostKey = packet.GetString();
  TBigNum f = NewBigNum();
  packet.GetBN(f.get());
  SigData = packet.GetString();
  TBigNum k = DHGroup->FindK(f.get());
  const std::string hashInput = StringField(CVStr) + StringField(SVStr) +
                                StringField(Mykex.AsString()) + StringField(HisKex.AsString()) +
                                StringField(HostKey) + Mpint(DHGroup->PublicKey()) +
                                Mpint(f.get()) + Mpint(k.get());
  ExHash = Sha1Of(hashInput);
  // The server proves that it holds the host key, and the key must be the one pinned for this
  // server, before the exchange goes on towards the password.
  if (!VerifyDssSignature(HostKey, SigData, ExHash))
    throw ESSHError("Server signature does not match its host key");
  if (Parent.Sock) Parent.Sock->CheckHostKey(HostKey);

  TSSHPacketSender& out = Parent.OutPacket();
  out.StartPacket(21);
  out.Write();
  if (Parent.SessionID.empty()) Parent.SessionID = ExHash;
  const std::string& sid = Parent.SessionID;
  const auto bytes = [](const std::string& s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
  };
  cscipher->SetIV(bytes(DeriveKey(k.get(), ExHash, 'A', sid)));
  sccipher->SetIV(bytes(DeriveKey(k.get(), ExHash, 'B', sid)));
  cscipher->SetKey(bytes(DeriveKey(k.get(), ExHash, 'C', sid)));
  sccipher->SetKey(bytes(DeriveKey(k.get(), ExHash, 'D', sid)));
  cshmac->SetKey(bytes(DeriveKey(k.get(), ExHash, 'E', sid)));
  schmac->SetKey(bytes(DeriveKey(k.get(), ExHash, 'F', sid)));
  state = TSSH2DHGSHA1KexState::KEYEX_NEWKEY_SENT;
}

// --- older protocol --------------------------------------------------------------------------

TSSHRSA::TSSHRSA() : rsa(Api().RSA_new()) {
  if (!rsa) throw ESSHError("RSA_new failed");
}

TSSHRSA::~TSSHRSA() { Api().RSA_free(rsa); }

void TSSHRSA::SetKey(TBigNum e, TBigNum n) {
  if (Api().RSA_set0_key(rsa, n.get(), e.get(), nullptr) != 1) throw ESSHError("RSA key error");
  n_ = n.release();
  e_ = e.release();
}

void TSSHRSA::PublicEncrypt(BIGNUM* a, const BIGNUM* b) {
  const auto& api = Api();
  if (!e_ || !n_ || api.BN_num_bits(e_) < 2 || !api.BN_is_bit_set(e_, 0))
    throw ESSHError("exponent too small or not odd");
  const std::string in = BigNumBytes(b);
  const int size = api.RSA_size(rsa);
  std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
  const int n = size > 0 ? api.RSA_public_encrypt(static_cast<int>(in.size()),
                                                  reinterpret_cast<const unsigned char*>(in.data()),
                                                  reinterpret_cast<unsigned char*>(out.data()), rsa,
                                                  1 /*PKCS#1*/)
                         : 0;
  if (n <= 0) throw ESSHError("rsa encrypt failed");
  if (!api.BN_bin2bn(reinterpret_cast<const unsigned char*>(out.data()), n, a))
    throw ESSHError("rsa encrypt failed");
}

TSSH1Kex::TSSH1Kex(TSSH1Session& session) : Session(session) {}

TSSH1Kex::~TSSH1Kex() = default;

bool TSSH1Kex::OnPacket(TSSHPacketReceiver& packet) {
  if (state == TSSH1KexState::KEYEX_OK) return false;
  if (state == TSSH1KexState::SESSIONKEY_SENT) {
    if (packet.PacketType() != 14) throw ESSHError("key exchange failed");
    state = TSSH1KexState::KEYEX_OK;
    return false;
  }
  if (packet.PacketType() != 2) throw ESSHError("First packet is not public key");
  std::uint8_t cookie[8];
  packet.GetBuffer(cookie, 8);
  auto readKey = [&packet](TSSHRSA& key) {
    packet.GetInteger();  // bit count, not used
    TBigNum e = NewBigNum(), n = NewBigNum();
    packet.GetBN(e.get());
    packet.GetBN(n.get());
    key.SetKey(std::move(e), std::move(n));
  };
  TSSHRSA servKey, hostKey;
  readKey(servKey);
  readKey(hostKey);
  packet.GetInteger();  // protocol flags
  const std::uint32_t sciphers = packet.GetInteger();
  packet.GetInteger();  // authentication mask
  if ((sciphers & 8) == 0) throw ESSHError("Server do not support my cipher");

  // The host key is pinned like a second-protocol RSA key.
  if (Session.Sock) {
    TSSHBuffer blob(300);
    blob.AddString("ssh-rsa");
    blob.AddSSH2BN(hostKey.E());
    blob.AddSSH2BN(hostKey.N());
    Session.Sock->CheckHostKey(blob.AsString());
  }

  TSSHMD5 md5;
  const std::string hostN = BigNumBytes(hostKey.N()), servN = BigNumBytes(servKey.N());
  md5.Update(hostN.data(), hostN.size());
  md5.Update(servN.data(), servN.size());
  md5.Update(cookie, 8);
  sessionid.assign(16, '\0');
  md5.Final(reinterpret_cast<std::uint8_t*>(sessionid.data()));

  std::uint8_t sessionkey[32];
  SshRandomBytes(sessionkey, sizeof sessionkey);
  std::string mixed(reinterpret_cast<const char*>(sessionkey), 32);
  for (int i = 0; i < 16; ++i) mixed[static_cast<size_t>(i)] ^= sessionid[static_cast<size_t>(i)];
  TBigNum key = BigNumFromBytes(mixed);
  if (Api().BN_cmp(servKey.N(), hostKey.N()) < 0) {
    servKey.PublicEncrypt(key.get(), key.get());
    hostKey.PublicEncrypt(key.get(), key.get());
  } else {
    hostKey.PublicEncrypt(key.get(), key.get());
    servKey.PublicEncrypt(key.get(), key.get());
  }

  TSSHPacketSender& out = Session.OutPacket();
  out.StartPacket(3);
  out.AddByte(3);
  out.AddBuffer(cookie, 8);
  out.AddBN(key.get());
  out.AddInteger(1);
  out.Write();
  state = TSSH1KexState::SESSIONKEY_SENT;
  sccipher = std::make_unique<TSSH1DES3>();
  cscipher = std::make_unique<TSSH1DES3>();
  Session.Log("Server encryption method: " + sccipher->Name());
  Session.Log("Client encryption method: " + cscipher->Name());
  for (TSSHCipher* c : {sccipher.get(), cscipher.get()}) {
    c->SetIV(nullptr);
    c->SetKey(sessionkey);
  }
  Session.sccipher = sccipher.get();
  Session.cscipher = cscipher.get();
  std::memset(sessionkey, 0, sizeof sessionkey);
  return true;
}

}  // namespace orvik
