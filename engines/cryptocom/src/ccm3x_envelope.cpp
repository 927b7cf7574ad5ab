// The encryption envelope of the CryptoCom engine: GOST 28147-89 under a random session key,
// wrapped for every recipient under a key-encryption key from VKO GOST R 34.10-2001.
#include <cstring>

#include "ccm3x_ops.h"
#include "framework/debug_log.h"
#include "platform/secure_wipe.h"
#include "platform/text.h"

namespace zrs {
namespace {

// Encrypts a buffer for several recipients and decrypts it for the own key. EncryptBuffer makes a
// random session key and wraps it once per recipient under a key from GetCommonKey, which derives
// it from a Diffie-Hellman context shared by the wrapper and caches it under FCKeySection.
// DecryptBuffer finds its own record, derives the same key from the own secret key and the
// sender's transport key, and checks a MAC on the session key and then one on the data. Both work
// in the caller's buffer but change it only once the whole operation has succeeded.
constexpr int32_t kCipherSbox = CCOM_SBOX_CIPHER_CRYPTOPRO_A;

using Key32 = std::array<uint8_t, 32>;

// Holds a key for one scope and wipes it on the way out, so that the early returns below leave no
// copy on the stack.
struct TWipeKey {
  Key32 k{};
  ~TWipeKey() { plat::SecureWipe(k.data(), k.size()); }
};

// Runs one whole pass in a context of its own, so no cipher state carries over between calls. The
// output is as long as the input: GOSTE_update must report exactly len bytes. The context is freed
// on failure too.
int32_t GostCrypt(TCCom3x_DLL& dll, const std::u16string& err, int32_t mode, size_t len, uint8_t* out,
                  const uint8_t* in, const uint8_t iv[8], const uint8_t key[32], bool encrypt) {
  GOSTE_CTX* c = ZRS_OUTSIDE_CALL(dll, GOSTE_new);
  if (!c) return dll.GetLibraryError(err);
  int32_t r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, GOSTE_init, c, mode, encrypt ? 1 : 0, key, iv, kCipherSbox), 1, err);
  if (!r) r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, GOSTE_update, c, in, out, int(len)), int64_t(len), err);
  plat::BoundFunction("GOSTE_free", dll.GOSTE_free)(c);
  return r;
}

int32_t CalcMAC(TCCom3x_DLL& dll, const std::u16string& err, const uint8_t key[32], const uint8_t* data, size_t len,
                uint8_t mac[4]) {
  GOSTE_CTX* c = ZRS_OUTSIDE_CALL(dll, GOSTE_new);
  if (!c) return dll.GetLibraryError(err);
  int32_t r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, GOSTE_init, c, CCOM_GOSTE_MAC, 1, key, nullptr, kCipherSbox), 1, err);
  if (!r) r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, GOSTE_mac_update, c, data, int(len)), int64_t(len), err);
  // The call asks for 32 bits and must report 4 bytes, the size of mac.
  if (!r) r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, GOSTE_mac_final, c, mac, 32), 4, err);
  plat::BoundFunction("GOSTE_free", dll.GOSTE_free)(c);
  return r;
}

// The key-encryption key is the hash of 64 bytes: the 32 bytes of the shared secret followed by 32
// zero bytes. Both sides must build the input alike, or the session key will not unwrap.
int32_t DeriveKEK(TCCom3x_DLL& dll, const std::u16string& err, const uint8_t shared[32], uint8_t kek[32]) {
  uint8_t input[64] = {};
  std::memcpy(input, shared, 32);
  int32_t r = HashBuffer(dll, err, input, sizeof(input), kek);
  plat::SecureWipe(input, sizeof(input));
  return r;
}

int32_t GetRandomBytes(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, uint8_t* buf, int n) {
  // When the library's generator is not yet initialised, the own key container is read first. The
  // copy is dropped at once; the read may ask for a token password.
  if (ZRS_OUTSIDE_CALL(dll, PSE_rand_inited) == 0) {
    std::string uid;
    TSKCopy copy;
    if (int32_t r = ReadSK(dll, up, uid, copy)) return r;
  }
  return dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, RAND_bytes, buf, n), n, up.CCErrorFile);
}

// Takes FCKeySection first and PKSection inside ReadPK, so a caller must hold neither. The cached
// key is used only if the recipient's public key is still the same bytes.
int32_t GetCommonKey(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, const std::string& uid, uint8_t kek[32]) {
  std::lock_guard<std::mutex> g(dll.FCKeySection);
  // The recipient's key as the public-key cache holds it now: a replaced key gets a key-encryption
  // key of its own, a removed one none.
  TCCom3x_CashNode node;
  if (int32_t r = ReadPK(dll, up, uid, node, true)) return r;
  auto it = dll.FCKeyList.find(uid);
  if (it != dll.FCKeyList.end() && it->second.pkey == node.PKeysBody) {
    std::memcpy(kek, it->second.kek.data(), 32);
    return 0;
  }
  // One ephemeral key pair serves the recipients of this wrapper; its public half stays in
  // FCurveKey for the envelopes. FDHA is set only after success, so a failed attempt is repeated
  // on the next call.
  if (!dll.FDHA) {
    ECGOST_DH* dh = ZRS_OUTSIDE_CALL(dll, ECGOST_DH_new, kParams2001);
    if (!dh) return dll.GetLibraryError(up.CCErrorFile);
    int len = 65;
    int32_t r = dll.CheckLibResult(
        ZRS_OUTSIDE_CALL(dll, ECGOST_DH_generate_key, dh, nullptr, nullptr, nullptr, dll.FCurveKey.data(), &len, 0), 1,
        up.CCErrorFile);
    if (r) {
      plat::BoundFunction("ECGOST_DH_free", dll.ECGOST_DH_free)(dh);
      return r;
    }
    dll.FDHA = dh;
  }
  TWipeKey shared;
  int len = 32;
  if (int32_t r = dll.CheckLibResult(
          ZRS_OUTSIDE_CALL(dll, ECGOST_DH_compute_key, dll.FDHA, node.PKeysBody.data(), shared.k.data(), &len), 1,
          up.CCErrorFile))
    return r;
  if (int32_t r = DeriveKEK(dll, up.CCErrorFile, shared.k.data(), kek)) return r;
  // Stored only when the key is complete. For a recipient whose public key changed, this
  // overwrites the old entry.
  TCCom3x_DLL::TCommonKey& entry = dll.FCKeyList[uid];
  entry.pkey = node.PKeysBody;
  std::memcpy(entry.kek.data(), kek, 32);
  return 0;
}

// "A;B" gives two entries, and "A;" gives "A" and an empty one. Empty entries are kept and left to
// the key lookup; only an empty list gives no entries.
std::vector<std::string> SplitUIDs(const std::string& list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  size_t pos = 0;
  for (;;) {
    size_t semi = list.find(';', pos);
    out.push_back(list.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos));
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  return out;
}

}  // namespace

// The case of the text does not matter. A mode and the error kCcBadMode come back through the same
// value, so the caller must compare with kCcBadMode.
int32_t GetEncryptMode(std::u16string_view text) {
  std::u16string u = plat::UpperCase16(text);
  if (u == u"GAMMA") return CCOM_GOSTE_GAMMA;
  if (u == u"GFB") return CCOM_GOSTE_GAMMA_FB;
  return kCcBadMode;
}

// Upper bound of what the envelope adds to the data: 2 recipients give 2 * 291 + 351 = 933 bytes.
// A recipient's record takes its UID plus 37 bytes, for the zero, the MAC and the wrapped key.
int32_t GetMaxEncodeAddition(size_t recipients) { return int32_t(291 * recipients + 351); }

// The caller's buffer must have room for size plus GetMaxEncodeAddition bytes. Layout: count,
// mode, sender UID and zero; for each recipient UID, zero, 4-byte MAC and 32-byte wrapped key;
// then 8 bytes iv, 4 bytes data MAC, 65 bytes transport key and the cipher text. With sender "A1"
// and one recipient "B2" the head is 11 + 39 + 77 = 127 bytes.
int32_t EncryptBuffer(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, int32_t mode, const std::string& recipients,
                      uint8_t* buf, int32_t& size) {
  const std::u16string& err = up.CCErrorFile;
  std::vector<std::string> uids = SplitUIDs(recipients);
  if (uids.empty()) return kCcNoRecipients;
  TWipeKey session;
  uint8_t iv[8];
  if (int32_t r = GetRandomBytes(dll, up, session.k.data(), 32)) return r;
  if (int32_t r = GetRandomBytes(dll, up, iv, 8)) return r;
  TCCom3x_CashNode self;
  bool created = false;
  if (int32_t r = GetCurrentSelfPKey(dll, up, self, created)) return r;
  std::vector<uint8_t> env;
  env.reserve(size_t(GetMaxEncodeAddition(uids.size())) + size_t(size));
  Put32(env, uint32_t(uids.size()));
  Put32(env, uint32_t(mode));
  env.insert(env.end(), self.UID.begin(), self.UID.end());
  env.push_back(0);
  for (const auto& uid : uids) {
    if (uid.size() > kMaxUID) return kCcBadArgument;
    TWipeKey kek;
    if (int32_t r = GetCommonKey(dll, up, uid, kek.k.data())) return r;
    uint8_t wrapped[32], mac[4];
    if (int32_t r = GostCrypt(dll, err, mode, 32, wrapped, session.k.data(), iv, kek.k.data(), true)) return r;
    if (int32_t r = CalcMAC(dll, err, kek.k.data(), session.k.data(), 32, mac)) return r;
    env.insert(env.end(), uid.begin(), uid.end());
    env.push_back(0);
    env.insert(env.end(), mac, mac + 4);
    env.insert(env.end(), wrapped, wrapped + 32);
  }
  env.insert(env.end(), iv, iv + 8);
  uint8_t dataMac[4];
  if (int32_t r = CalcMAC(dll, err, session.k.data(), buf, size_t(size), dataMac)) return r;
  env.insert(env.end(), dataMac, dataMac + 4);
  {
    // GetCommonKey has succeeded at least once by now, so FCurveKey is filled; the lock keeps it
    // whole while it is copied.
    std::lock_guard<std::mutex> g(dll.FCKeySection);
    env.insert(env.end(), dll.FCurveKey.begin(), dll.FCurveKey.begin() + 65);
  }
  size_t head = env.size();
  env.resize(head + size_t(size));
  if (int32_t r = GostCrypt(dll, err, mode, size_t(size), env.data() + head, buf, iv, session.k.data(), true)) return r;
  std::memcpy(buf, env.data(), env.size());
  size = int32_t(env.size());
  return 0;
}

int32_t DecryptBuffer(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, uint8_t* buf, int32_t& size) {
  const std::u16string& err = up.CCErrorFile;
  TCCom3x_CashNode self;
  bool created = false;
  if (int32_t r = GetCurrentSelfPKey(dll, up, self, created)) return r;
  const size_t n = size_t(size);
  if (n <= 8) return kCcBadEnvelope;
  const uint32_t count = Get32(buf);
  const int32_t mode = int32_t(Get32(buf + 4));
  const void* z = std::memchr(buf + 8, 0, std::min<size_t>(n - 8, 256));
  if (!z) return kCcBadEnvelope;
  const size_t senderLen = size_t(static_cast<const uint8_t*>(z) - (buf + 8));
  // The sender's UID must not be empty, and something must follow its closing zero.
  if (senderLen < 1 || senderLen > kMaxUID || senderLen + 9 >= n) return kCcBadEnvelope;
  size_t pos = 8 + senderLen + 1;
  const uint8_t* record = nullptr;
  // The walk goes through all the records even after a match, because the fields behind them start
  // where the last record ends. A count that is too large fails as soon as a record would pass the
  // end of the buffer.
  for (uint32_t i = 0; i < count; ++i) {
    const void* end = pos < n ? std::memchr(buf + pos, 0, n - pos) : nullptr;
    if (!end) return kCcBadEnvelope;
    size_t uidLen = size_t(static_cast<const uint8_t*>(end) - (buf + pos));
    if (pos + uidLen + 1 + 36 > n) return kCcBadEnvelope;
    if (std::string_view(reinterpret_cast<const char*>(buf + pos), uidLen) == self.UID) record = buf + pos + uidLen + 1;
    pos += uidLen + 1 + 36;
  }
  if (!record) return kCcNotForMe;
  // 77 bytes of fixed fields and at least one byte of cipher text must follow the records.
  if (n < pos + 78) return kCcBadEnvelope;
  const uint8_t* iv = buf + pos;
  const uint8_t* dataMac = iv + 8;
  const uint8_t* transport = dataMac + 4;
  const uint8_t* cipher = transport + 65;
  const size_t cipherLen = n - pos - 77;

  // The key-encryption key from the own key and the sender's transport key.
  TWipeKey kek;
  {
    std::string uid;
    TSKCopy copy;
    if (int32_t r = ReadSK(dll, up, uid, copy)) return r;
    ECGOST_DH* dh = ZRS_OUTSIDE_CALL(dll, ECGOST_DH_new, kParams2001);
    if (!dh) return dll.GetLibraryError(err);
    uint8_t scratch[68];
    int len = 65;
    TWipeKey shared;
    int slen = 32;
    // Here the context gets the own key pair, where GetCommonKey let the library make a new one.
    // The public key written to scratch is not used.
    int32_t r = dll.CheckLibResult(
        ZRS_OUTSIDE_CALL(dll, ECGOST_DH_generate_key, dh, ZRS_OUTSIDE_CALL(dll, PSE_CTX_get_pse, copy.ctx), &copy.key,
                         self.PKeysBody.data(), scratch, &len, 0), 1, err);
    if (!r)
      r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, ECGOST_DH_compute_key, dh, transport, shared.k.data(), &slen), 1, err);
    plat::BoundFunction("ECGOST_DH_free", dll.ECGOST_DH_free)(dh);
    if (!r) r = DeriveKEK(dll, err, shared.k.data(), kek.k.data());
    if (r) return r;
  }
  TWipeKey session;
  if (int32_t r = GostCrypt(dll, err, mode, 32, session.k.data(), record + 4, iv, kek.k.data(), false)) return r;
  uint8_t mac[4];
  if (int32_t r = CalcMAC(dll, err, kek.k.data(), session.k.data(), 32, mac)) return r;
  // A mismatch shows that the session key did not unwrap properly, so the data is not touched.
  if (std::memcmp(mac, record, 4) != 0) return kCcKeyMac;
  // The plain text goes to a buffer of its own, so that the caller's buffer still holds the
  // envelope if the data MAC fails.
  std::vector<uint8_t> plain(cipherLen);
  struct Wipe {
    std::vector<uint8_t>& v;
    ~Wipe() { plat::SecureWipe(v.data(), v.size()); }
  } wipe{plain};
  if (int32_t r = GostCrypt(dll, err, mode, cipherLen, plain.data(), cipher, iv, session.k.data(), false)) return r;
  if (int32_t r = CalcMAC(dll, err, session.k.data(), plain.data(), plain.size(), mac)) return r;
  if (std::memcmp(mac, dataMac, 4) != 0) return kCcDataMac;
  std::memcpy(buf, plain.data(), plain.size());
  size = int32_t(plain.size());
  return 0;
}

}  // namespace zrs
