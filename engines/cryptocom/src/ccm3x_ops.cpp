// Operations of the CryptoCom wrapper: public-key files and cache, secret-key cache, signatures,
// hashing and key generation (disk key sets).
#include "ccm3x_ops.h"

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "framework/debug_log.h"
#include "framework/engine_loader.h"
#include "framework/report_value.h"
#include "framework/rgen_util.h"
#include "platform/files.h"
#include "platform/outside_library.h"
#include "platform/secure_wipe.h"
#include "platform/text.h"

namespace zrs {
namespace {

// Reads, checks, caches and writes the key files of the engine, on disk or on a token, and signs,
// verifies, hashes and generates keys with them. Public keys live in FAbonentList under PKSection;
// the own secret key and its container live under SKSection, which is taken first when both are
// needed. ReadPK and ReadSK build these caches when required and hand out copies, so callers use
// keys without holding a lock. ReadSK drops the secret key after its time-outs. Replacing the own
// key clears the caches, and the next read loads the new one.
std::u16string W(std::string_view s) { return plat::Cp1251ToUtf16(s); }

// An empty string stays empty; a lone backslash would turn "no folder" into the root of the drive.
std::string WithBackslash(std::string s) {
  if (!s.empty() && s.back() != '\\') s += '\\';
  return s;
}

// Monotonic seconds for the key time-outs.
double Now() {
  // The steady clock does not move when the system time is changed, so such a change neither
  // prolongs nor shortens the life of a cached key.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The RAII handles of the library's contexts.
struct TPse {
  TCCom3x_DLL& dll;
  PSE_CTX* ctx = nullptr;
  // ctx is null when the library cannot make a context, so users test it before the first call.
  explicit TPse(TCCom3x_DLL& d) : dll(d), ctx(ZRS_OUTSIDE_CALL(d, PSE_CTX_new)) {}
  ~TPse() {
    if (ctx) plat::BoundFunction("PSE_CTX_free", dll.PSE_CTX_free)(ctx);
  }
  // Hands the context to the caller, who must free it; the destructor then finds null and does
  // nothing.
  PSE_CTX* release() { return std::exchange(ctx, nullptr); }
};

// Reads the four parts of the source container and sets them in a new context, which PSE_CTX_read
// then completes without a path being set. On success the caller owns out; on failure out is null.
int32_t ClonePSEContext(TCCom3x_DLL& dll, const std::u16string& err, PSE_CTX* src, PSE_CTX*& out) {
  out = nullptr;
  uint8_t kek[CCOM_PSE_KEK_SIZE] = {}, masks[CCOM_PSE_MASKS_SIZE] = {}, rnd[CCOM_PSE_RAND_SIZE] = {},
          mkey[CCOM_PSE_MKEY_SIZE] = {};
  // Each length goes in as the size of its buffer and is passed on to the setter as the get call
  // left it.
  int lk = sizeof(kek), lm = sizeof(masks), lr = sizeof(rnd), lmk = sizeof(mkey);
  // Wipes the four buffers of key material on each return, including those after a failed call.
  struct Wipe {
    void* p; size_t n;
    ~Wipe() { plat::SecureWipe(p, n); }
  } w1{kek, sizeof(kek)}, w2{masks, sizeof(masks)}, w3{rnd, sizeof(rnd)}, w4{mkey, sizeof(mkey)};
  int32_t r;
  if ((r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, PSE_CTX_get_kek, src, kek, &lk), 1, err)) ||
      (r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, PSE_CTX_get_masks, src, masks, &lm), 1, err)) ||
      (r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, PSE_CTX_get_rand, src, rnd, &lr), 1, err)) ||
      (r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, PSE_CTX_get_mkey, src, mkey, &lmk), 1, err)))
    return r;
  TPse copy(dll);
  if (!copy.ctx) return dll.GetLibraryError(err);
  if ((r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, PSE_CTX_set_kek, copy.ctx, kek, lk), 1, err)) ||
      (r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, PSE_CTX_set_masks, copy.ctx, masks, lm), 1, err)) ||
      (r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, PSE_CTX_set_rand, copy.ctx, rnd, lr), 1, err)) ||
      (r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, PSE_CTX_set_mkey, copy.ctx, mkey, lmk), 1, err)) ||
      (r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, PSE_CTX_read, copy.ctx), 1, err)))
    return r;
  out = copy.release();
  return 0;
}

// Computes the public key that belongs to the secret key and compares its 65 bytes with the node.
// The work is done in a clone of the container, not in ctx itself. An error counts as no match, so
// a search simply goes on.
bool IsKeyPairMatch(TCCom3x_DLL& dll, const std::u16string& err, PSE_CTX* ctx, const CCOM_OPAQUE_PRIV_KEY& key,
                    const TCCom3x_CashNode& node) {
  PSE_CTX* clone = nullptr;
  if (ClonePSEContext(dll, err, ctx, clone) != 0) return false;
  TPse holder(dll);
  // The swap puts the clone under the holder's care and leaves the fresh context made by the
  // constructor in clone, where it is freed at once.
  std::swap(holder.ctx, clone);
  if (clone) plat::BoundFunction("PSE_CTX_free", dll.PSE_CTX_free)(clone);
  uint8_t pub[68] = {};
  int len = 65;
  if (ZRS_OUTSIDE_CALL(dll, ECGOST_generate_public_key, ZRS_OUTSIDE_CALL(dll, PSE_CTX_get_pse, holder.ctx),
                       kParams2001, &key, pub, &len, 0) != 1 ||
      len != 65)
    return false;
  return node.PKeysSize == 65 && std::memcmp(pub, node.PKeysBody.data(), 65) == 0;
}

// Opens the own key container of the parameters (disk key sets).
int32_t ReadKeyContainer(TCCom3x_DLL& dll, PSE_CTX* ctx, const TCCom3x_UserParam& up, int32_t& slot,
                         std::string& keyPath) {
  // Without a token the path is the key folder itself and slot stays -1; callers take a slot of 0
  // or more as the sign of a token key set.
  keyPath = up.UserSKey;
  slot = -1;
  if (IsTokenDevice(up.KeyDevice)) {
    // Asked before the token is touched, because the library may request the password during the
    // read. This call also hands it the bridge when only the keyboard can answer.
    if (!dll.HasTokenPasswordSource()) return kCcNoPasswordSource;
    if (IsTokenDirName(up.UserSKey)) {
      if (int32_t r = GetSlotNumberForTokenObject(dll, up.KeyDevice, up.UserSKey, slot, true, up.SerialNo, up.TokenSlot))
        return r;
      keyPath = MakeTokenPath(up.KeyDevice, slot) + TokenDir(up.UserSKey);
    } else {
      // No folder is named here, so the container is looked up at the device without a slot
      // number, and slot stays -1.
      keyPath = up.KeyDevice + ":/";
    }
  } else if (!plat::DirectoryExists(W(up.UserSKey))) {
    return kCcSKeyDirMissing;
  }
  LogAnsi("ReadKeyContainer - FPSE_CTX_Set_path " + keyPath);
  int32_t r;
  // The path and the random callback must be set before PSE_CTX_read opens the container. The
  // first failing call ends the chain and its error is returned.
  if ((r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, PSE_CTX_set_path, ctx, keyPath.c_str(), -1), 1, up.CCErrorFile)) ||
      (r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, PSE_CTX_set_rand_user_data, ctx, nullptr), 1, up.CCErrorFile)) ||
      (r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, PSE_CTX_set_rand_callback, ctx, &TestBiologicRandomizer), 1,
                              up.CCErrorFile)))
    return r;
  LogAnsi("ReadKeyContainer - FPSE_CTX_read start");
  r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, PSE_CTX_read, ctx), 1, up.CCErrorFile);
  LogAnsi("ReadKeyContainer - FPSE_CTX_read end");
  return r;
}

// Tries each stored secret key against the node until one fits; key and where are written only on
// a match. The file names say nothing about which public key a file belongs to, so each candidate
// has to be tested.
bool FindSecretKey(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, const std::string& keyPath,
                   const TCCom3x_CashNode& node, PSE_CTX* ctx, CCOM_OPAQUE_PRIV_KEY& key,
                   std::string* where = nullptr) {
  if (IsTokenDevice(up.KeyDevice)) {
    // With a depth of 16 this covers the objects 1 to 17. WriteSKeyFile stores new keys in 2 to
    // 17, so the last one it can use is still found.
    for (int32_t i = 1; i <= up.DeviceScanDepth + 1; ++i) {
      std::string object = keyPath + "/DDDD/" + Hex4(i);
      LogAnsi("Find secret key on token " + object + " on token.");
      CCOM_OPAQUE_PRIV_KEY k{};
      int n = ZRS_OUTSIDE_CALL(dll, CADB_read_file, object.c_str(), k.data, int(sizeof(k.data)));
      LogAnsi("Read file " + object + " finised. Read " + std::to_string(n) + " bytes.");
      // An object that is missing or shorter than a key is passed over. The comparison runs only
      // on a complete read.
      bool match = n == int(sizeof(k.data)) && IsKeyPairMatch(dll, up.CCErrorFile, ctx, k, node);
      if (match) {
        LogAnsi("Found complete for file " + object);
        key = k;
        if (where) *where = object;
      }
      plat::SecureWipe(&k, sizeof(k));
      if (match) return true;
    }
    return false;
  }
  std::vector<std::u16string> files;
  FindFilesByExtension(W(WithBackslash(keyPath) + "KEYS\\"), u"sec", files, TDirRecursion::drTopOnly);
  for (const auto& f : files) {
    CCOM_OPAQUE_PRIV_KEY k{};
    uint32_t size = sizeof(k.data);
    // A file of another size cannot hold a key of this form and is skipped without an error.
    if (!ReadFileToBuffer(f, k.data, size) || size != sizeof(k.data)) continue;
    if (IsKeyPairMatch(dll, up.CCErrorFile, ctx, k, node)) {
      key = k;
      if (where) *where = plat::Utf16ToCp1251(f);
      plat::SecureWipe(&k, sizeof(k));
      return true;
    }
    plat::SecureWipe(&k, sizeof(k));
  }
  return false;
}

// Must run under SKSection. The old container is freed first, so a failure leaves none cached and
// the next ReadSK tries again.
int32_t CreateSKCash(TCCom3x_DLL& dll, const TCCom3x_CashNode& node, const TCCom3x_UserParam& up) {
  if (dll.FSKContainer) {
    plat::BoundFunction("PSE_CTX_free", dll.PSE_CTX_free)(dll.FSKContainer);
    dll.FSKContainer = nullptr;
  }
  TPse ctx(dll);
  if (!ctx.ctx) return dll.GetLibraryError(up.CCErrorFile);
  int32_t slot = -1;
  std::string keyPath;
  if (int32_t r = ReadKeyContainer(dll, ctx.ctx, up, slot, keyPath)) return r;
  dll.FSKTokenPath.clear();
  // The device name and slot are kept for the token logout in the wrapper's destructor. A disk key
  // leaves the path empty.
  if (slot >= 0) {
    dll.FSKTokenPath = up.KeyDevice + std::to_string(slot);
    LogAnsi("Keys loaded for " + dll.FSKTokenPath);
  }
  if (!FindSecretKey(dll, up, keyPath, node, ctx.ctx, dll.FSelf_SK)) return kCcNoSecretKey;
  // Set last, once the matching key is in FSelf_SK: a container in the cache therefore always
  // comes with its key.
  dll.FSKContainer = ctx.release();
  return 0;
}

// Must run under PKSection. A node whose UID differs only in case is replaced in place, so the
// list keeps one node per UID.
void AddNode(TCCom3x_DLL& dll, const TCCom3x_CashNode& node) {
  for (auto& [uid, n] : dll.FAbonentList)
    if (plat::SameTextCp1251(uid, node.UID)) {
      n = node;
      return;
    }
  dll.FAbonentList.emplace_back(node.UID, node);
}

// A failure to delete is not reported to the caller. A node without a file name exists only in
// memory and has nothing to delete.
void DeleteNodeFile(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, const TCCom3x_CashNode& node) {
  if (node.Filename.empty()) return;
  if (!node.TokenFile) {
    plat::DeleteFile(W(node.Filename));
    return;
  }
  // The token may sit in another slot than at the time of the read, so the slot is looked up again
  // by the object's name.
  int32_t slot = -1;
  if (GetSlotNumberForTokenObject(dll, up.KeyDevice, node.Filename, slot, false, "", -1) != 0) return;
  std::string path = MakeTokenPath(up.KeyDevice, slot) + node.Filename;
  LogAnsi("Try to delete pkey " + path + " on token.");
  int n = ZRS_OUTSIDE_CALL(dll, CADB_erase_file, path.c_str());
  LogAnsi("Finish delete pkey " + path + " on token. Deleted bytes =" + std::to_string(n));
  // The returned code is dropped; the call writes the library's error text to the error file and
  // releases it.
  if (n < 1) dll.GetLibraryError(up.CCErrorFile);
}

}  // namespace

// dll is set by ReadSK before the clone is made. A copy that was never filled has a null context,
// and only its key field is wiped.
TSKCopy::~TSKCopy() {
  if (ctx && dll) plat::BoundFunction("PSE_CTX_free", dll->PSE_CTX_free)(ctx);
  plat::SecureWipe(&key, sizeof(key));
}

// ---- public-key files ----

int32_t InitCashNodeByBuffer(const void* buffer, size_t size, TCCom3x_CashNode& node) {
  // Reads, in this order, the total size, the header size, the header, the algorithm, the key
  // size, the key, the signature size and the signature. Each size is checked against the rest of
  // the buffer before it is used. On an error the node may be partly filled and must not be used.
  const auto* b = static_cast<const uint8_t*>(buffer);
  node = TCCom3x_CashNode();
  LogAnsi("TCCom3x_DLL.InitCashNodeByBuffer - Before Check Length.");
  // The first four bytes can be read only if size is above 3, so that test comes first. The stored
  // total must equal the real size exactly.
  if (!b || size <= 3 || size > kMaxPKeyFile || Get32(b) != size) return kCcPKeyFile;
  if (size < 8) return kCcPKeyFile;
  uint32_t h = Get32(b + 4);
  // Widened to 64 bits so that a huge header size cannot wrap round and pass the test.
  if (size < uint64_t(h) + 8) return kCcPKeyFile;
  LogAnsi("TCCom3x_DLL.InitCashNodeByBuffer - Before to Read UID.");
  std::string_view header(reinterpret_cast<const char*>(b + 8), h);
  // The header must start and end with a line break. With more than 4 bytes the closing one lies
  // behind the opening one, so the search for the end of the UID below cannot fail.
  if (h <= 4 || header.substr(0, 2) != "\r\n" || header.substr(h - 2) != "\r\n") return kCcPKeyFile;
  size_t uidEnd = header.find("\r\n", 2);
  node.UID = std::string(header.substr(2, uidEnd - 2));
  if (node.UID.size() > kMaxUID) return kCcPKeyFile;
  // The subject is what lies between the line break after the UID and the last one. For a header
  // of 21 bytes and a UID of 5, it starts at 9 and is 10 bytes long. A header with only the UID
  // leaves it empty.
  if (node.UID.size() + 6 < h) node.Subject = std::string(header.substr(node.UID.size() + 4, h - node.UID.size() - 6));
  if (node.Subject.size() > 768) return kCcPKeyFile;
  LogAnsi("TCCom3x_DLL.InitCashNodeByBuffer - Before to Read Alg.");
  size_t pos = 8 + h;
  if (size < pos + 8) return kCcPKeyFile;
  node.GostType = int32_t(Get32(b + pos));
  LogAnsi("TCCom3x_DLL.InitCashNodeByBuffer - Before to Read Length.");
  uint32_t k = Get32(b + pos + 4);
  LogAnsi("TCCom3x_DLL.InitCashNodeByBuffer - Before to Read PKey.");
  // A key of at most 65 bytes is accepted, so it fits PKeysBody, which has 68. Shorter keys pass
  // here and are refused later by CheckNodeSignature.
  if (k > 65 || size < uint64_t(h) + 16 + k) return kCcPKeyFile;
  node.PKeysSize = int32_t(k);
  std::memcpy(node.PKeysBody.data(), b + pos + 8, k);
  pos += 8 + k;
  LogAnsi("TCCom3x_DLL.InitCashNodeByBuffer - Before to Read Sign Length.");
  if (size < pos + 4) return kCcPKeyFile;
  uint32_t s = Get32(b + pos);
  LogAnsi("TCCom3x_DLL.InitCashNodeByBuffer - Before to Read Sign.");
  // The signature must end exactly at the end of the buffer; extra bytes make the file invalid.
  if (s > 64 || size != pos + 4 + s) return kCcPKeyFile;
  node.SignSize = int32_t(s);
  std::memcpy(node.Signature.data(), b + pos + 4, s);
  LogAnsi("TCCom3x_DLL.InitCashNodeByBuffer - Success READ!!!");
  return 0;
}

int32_t InitCashNodeByFile(const std::string& file, TCCom3x_CashNode& node) {
  if (!plat::FileExists(W(file))) return kCcPKeyFile;
  LogAnsi("TCCom3x_DLL.InitCashNodeByFile - Try to read file " + file);
  uint8_t buf[kMaxPKeyFile];
  uint32_t size = sizeof(buf);
  if (!ReadFileToBuffer(W(file), buf, size)) {
    LogAnsi("TCCom3x_DLL.InitCashNodeByFile ERROR - Unable to read file " + file);
    return kCcPKeyFile;
  }
  if (int32_t r = InitCashNodeByBuffer(buf, size, node)) return r;
  // Set after the parse, because InitCashNodeByBuffer starts by resetting the whole node.
  node.Filename = file;
  node.TokenFile = false;
  return 0;
}

// Builds the part of the file that the signature covers, from the total size to the key. The total
// already counts a signature: 90 is 22 bytes of sizes, line breaks and algorithm, 4 for the
// signature size and 64 for the signature. A UID of 5, a subject of 10 and a key of 65 give a
// total of 170 and a header of 21.
std::string PKeyHeaderBytes(const TCCom3x_CashNode& node) {
  std::string s;
  Put32(s, uint32_t(node.UID.size() + node.Subject.size() + size_t(node.PKeysSize) + 90));
  Put32(s, uint32_t(node.UID.size() + node.Subject.size() + 6));
  s += "\r\n" + node.UID + "\r\n" + node.Subject + "\r\n";
  Put32(s, uint32_t(node.GostType));
  Put32(s, uint32_t(node.PKeysSize));
  s.append(reinterpret_cast<const char*>(node.PKeysBody.data()), size_t(node.PKeysSize));
  return s;
}

// The counterpart of InitCashNodeByBuffer. The total in the header fits only a node with a 64-byte
// signature, so the node must be signed first.
std::string PKeyFileBytes(const TCCom3x_CashNode& node) {
  std::string s = PKeyHeaderBytes(node);
  Put32(s, uint32_t(node.SignSize));
  s.append(reinterpret_cast<const char*>(node.Signature.data()), size_t(node.SignSize));
  return s;
}

// The file is signed with its own secret key, so the check uses the key inside the node itself.
// The header is built again from the fields, which means that a change in UID, subject or key
// makes the check fail.
bool CheckNodeSignature(TCCom3x_DLL& dll, const std::u16string& err, const TCCom3x_CashNode& node) {
  if (node.PKeysSize != 65 || node.SignSize != 64) return false;
  std::string header = PKeyHeaderBytes(node);
  return VerifyPureSign2001(dll, err, node.PKeysBody.data(), node.Signature.data(), header.data(), header.size()) == 0;
}

// The subject of a key file keeps its lines in the report, each through the report-value writer;
// a line whose key is one of the report's own (a forged "ChekRes=0" above the real result) is
// shown after a '-', so that no reader takes it for the report's.
std::u16string SubjectLines(std::string_view subject) {
  // In lower case, because the key of each line is lowered before the comparison.
  static constexpr std::u16string_view kOwnKeys[] = {u"uid", u"chekres", u"pkeyalg", u"pkey", u"certsign"};
  const std::u16string text = W(subject);
  std::u16string out;
  for (size_t start = 0;;) {
    const size_t end = text.find(u"\r\n", start);
    std::u16string line = ReportValue(std::u16string_view(text).substr(start, end == std::u16string::npos ? end : end - start));
    const size_t eq = line.find(u'=');
    if (eq != std::u16string::npos) {
      std::u16string key = plat::LowerCase16(line.substr(0, eq));
      // Blanks round the key are removed for the comparison only: " ChekRes =0" gives "chekres",
      // and the line is shown as "- ChekRes =0". If the key is nothing but blanks, it becomes
      // empty and matches none.
      key.erase(0, key.find_first_not_of(u" \t"));
      key.erase(key.find_last_not_of(u" \t") + 1);
      for (std::u16string_view own : kOwnKeys)
        if (key == own) {
          line.insert(0, 1, u'-');
          break;
        }
    }
    out += line;
    if (end == std::u16string::npos) break;
    out += u"\r\n";
    start = end + 2;
  }
  return out;
}

std::u16string GetReportByNode(TCCom3x_DLL& dll, const std::u16string& err, TCCom3x_CashNode& node) {
  // A signature that was already verified is not checked again. The result is shown in the report
  // but not stored in the node.
  std::u16string check = node.PKeyState || CheckNodeSignature(dll, err, node) ? u"0" : u"-13";
  return u"UID=" + ReportValue(W(node.UID)) + u"\r\n" + SubjectLines(node.Subject) + u"\r\nChekRes=" + check +
         u"\r\nPKeyAlg=\u0413\u041E\u0421\u0422 P34.10 - 2001\r\nPKey=\r\n" +
         BufferToHexStr(node.PKeysBody.data(), size_t(node.PKeysSize), 2, 18) + u"\r\n\r\nCertSign=\r\n" +
         BufferToHexStr(node.Signature.data(), size_t(node.SignSize), 2, 18);
}

// ---- public-key cache ----

void ClearPKCash(TCCom3x_DLL& dll) {
  // Must run under PKSection. Clearing FCacheBuilt makes the next reader build the list again from
  // the files.
  LogAnsi("ClearPKCash");
  dll.FCurrentUID.clear();
  dll.FAbonentList.clear();
  dll.FCacheBuilt = false;
}

// Puts the own key in first, from a token, a file or memory, and then the partners' keys from the
// token or the folder tree. Must run under PKSection. An unreadable own key ends the build with an
// error, while an unreadable partner key is just left out.
int32_t CreatePKCash(TCCom3x_DLL& dll, const TCCom3x_UserParam& up) {
  dll.FCacheBuilt = true;
  std::string abonents = TokenDir(up.AbonentDir);
  const bool ownOnToken = IsTokenDevice(up.UserPKey) && IsTokenDirName(up.UserSKey);
  const bool partnersOnToken = IsTokenDevice(abonents) && IsTokenDevice(up.KeyDevice) && IsTokenDirName(up.UserSKey);
  const std::string dir = TokenDir(up.UserSKey);
  if (ownOnToken) {
    std::string device = plat::Cp1251UpperStr(up.UserPKey);
    // The own public key and the secret key must be on the same kind of device when both name one.
    if (IsTokenDevice(up.KeyDevice) && plat::Cp1251UpperStr(up.KeyDevice) != device) return kCcTokenDevices;
    int32_t slot = -1;
    if (GetSlotNumberForTokenObject(dll, device, dir + "/AAAA", slot, true, up.SerialNo, up.TokenSlot) != 0)
      return kCcTokenOwnKey;
    TCCom3x_CashNode own;
    if (int32_t r = InitCashNodeByTokenFile(dll, up.CCErrorFile, slot, own, dir + "/AAAA", device)) return r;
    dll.FCurrentUID = own.UID;
    AddNode(dll, own);
  } else if (!up.UserPKey.empty()) {
    TCCom3x_CashNode own;
    if (int32_t r = InitCashNodeByFile(up.UserPKey, own)) return r;
    dll.FCurrentUID = own.UID;
    AddNode(dll, own);
  } else if (!dll.FCurrentUID.empty() && dll.FCurrentCertificate) {
    AddNode(dll, *dll.FCurrentCertificate);
  }
  if (partnersOnToken) {
    std::string device = plat::Cp1251UpperStr(abonents);
    if (device != plat::Cp1251UpperStr(up.KeyDevice)) return kCcTokenDevices;
    int32_t slot = -1;
    if (GetSlotNumberForTokenObject(dll, device, dir + "/EEEE/", slot, false, "", -1) == 0) {
      // The objects need not be numbered without gaps: one that cannot be read is skipped and the
      // scan goes on to the full depth.
      for (int32_t i = 1; i <= up.DeviceScanDepth; ++i) {
        TCCom3x_CashNode n;
        if (InitCashNodeByTokenFile(dll, up.CCErrorFile, slot, n, dir + "/EEEE/" + Hex4(i), device) == 0 &&
            !FindNode(dll, n.UID))
          AddNode(dll, n);
      }
    }
    // When the partners are on the token, the folder is not searched.
    return 0;
  }
  std::vector<std::u16string> files;
  if (!up.AbonentDir.empty() && !IsTokenDevice(abonents))
    FindFilesByExtension(W(up.AbonentDir), u"pub", files, TDirRecursion::drRecursive);
  for (const auto& f : files) {
    TCCom3x_CashNode n;
    // The first key with a given UID wins. The own key was added before, so a partner file with
    // its UID cannot take its place.
    if (InitCashNodeByFile(plat::Utf16ToCp1251(f), n) == 0 && !FindNode(dll, n.UID)) AddNode(dll, n);
  }
  return 0;
}

// The pointer leads into FAbonentList and is valid only until the list changes, so use it under
// PKSection and do not keep it.
TCCom3x_CashNode* FindNode(TCCom3x_DLL& dll, const std::string& uid) {
  for (auto& [u, n] : dll.FAbonentList)
    if (plat::SameTextCp1251(u, uid)) return &n;
  return nullptr;
}

int32_t FindCashNode(TCCom3x_DLL& dll, const std::u16string& err, const std::string& uid, bool check,
                     TCCom3x_CashNode& node) {
  TCCom3x_CashNode* n = dll.FCacheBuilt ? FindNode(dll, uid) : nullptr;
  if (!n) return kCcPKeyFile;
  // The signature is verified at the first lookup that asks for it and the good result is kept in
  // the cached node. A bad one is not kept, so the next lookup verifies again.
  if (check && !n->PKeyState) {
    n->PKeyState = CheckNodeSignature(dll, err, *n);
    if (!n->PKeyState) return kCcPKeyDamaged;
  }
  // The caller gets a copy, which stays valid after the lock is released and the cache is rebuilt.
  node = *n;
  return 0;
}

// Takes PKSection itself, and the mutex is not recursive, so a caller must not hold it. An unknown
// UID gives kCcPKeyFile, and a key whose signature fails gives kCcPKeyDamaged.
int32_t ReadPK(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, const std::string& uid, TCCom3x_CashNode& node,
               bool checkKey) {
  std::lock_guard<std::mutex> g(dll.PKSection);
  // An empty list is built again even if it is marked as built, so key files that were added in
  // the meantime are found.
  if (!dll.FCacheBuilt || dll.FAbonentList.empty()) {
    ClearPKCash(dll);
    if (int32_t r = CreatePKCash(dll, up)) return r;
  }
  return FindCashNode(dll, up.CCErrorFile, uid, checkKey, node);
}

// created tells whether this call read the files. ReadSK uses it to decide whether the cached own
// key could be out of date.
int32_t GetCurrentSelfPKey(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, TCCom3x_CashNode& node, bool& created) {
  std::lock_guard<std::mutex> g(dll.PKSection);
  created = false;
  if (!dll.FCacheBuilt) {
    created = true;
    if (int32_t r = CreatePKCash(dll, up)) {
      // CreatePKCash marks the cache as built before it reads anything. Without this the next call
      // would take the failed build for a finished one.
      ClearPKCash(dll);
      return r;
    }
  }
  if (dll.FCurrentUID.empty()) return kCcPKeyFile;
  return FindCashNode(dll, up.CCErrorFile, dll.FCurrentUID, false, node);
}

// Adds a partner's key to the cache and, with save, stores it as a token object or a file. The
// signature is not checked here; that happens in ReadPK when the key is first used. included
// becomes true only when the key is really added.
int32_t IncludePKey(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, const void* buf, size_t size, bool save,
                    bool* included) {
  if (included) *included = false;
  const bool onToken = IsTokenDevice(TokenDir(up.AbonentDir)) && IsTokenDevice(up.KeyDevice) &&
                       IsTokenDirName(up.UserSKey);
  int32_t slot = -1;
  const std::string dir = TokenDir(up.UserSKey);
  if (onToken) {
    if (plat::Cp1251UpperStr(TokenDir(up.AbonentDir)) != plat::Cp1251UpperStr(up.KeyDevice)) return kCcTokenDevices;
    int32_t r = GetSlotNumberForTokenObject(dll, up.KeyDevice, up.UserSKey, slot, true, up.SerialNo, up.TokenSlot);
    // Without save nothing is written to the token, so a slot that cannot be found does not
    // matter.
    if (r && save) return r;
  } else if (save && !plat::DirectoryExists(W(up.AbonentDir))) {
    return kCcAbonentDir;
  }
  TCCom3x_CashNode node;
  if (int32_t r = InitCashNodeByBuffer(buf, size, node)) return r;
  std::lock_guard<std::mutex> g(dll.PKSection);
  if (!dll.FCacheBuilt || dll.FCurrentUID.empty()) {
    ClearPKCash(dll);
    if (int32_t r = CreatePKCash(dll, up)) return r;
  }
  if (dll.FCurrentUID.empty()) return kCcPKeyFile;
  // The own key is not added as a partner: the call succeeds, but included stays false.
  if (node.UID == dll.FCurrentUID) return 0;
  // Earlier copies of the key go; with save, their files too.
  for (auto it = dll.FAbonentList.begin(); it != dll.FAbonentList.end();) {
    if (plat::SameTextCp1251(it->first, node.UID)) {
      if (save) DeleteNodeFile(dll, up, it->second);
      it = dll.FAbonentList.erase(it);
    } else {
      ++it;
    }
  }
  if (save && onToken) {
    std::string object;
    for (int32_t i = 1; i <= up.DeviceScanDepth && object.empty(); ++i) {
      std::string candidate = dir + "/EEEE/" + Hex4(i);
      LogAnsi("Find free filename on token... Check " + candidate + " file.");
      // An answer of 0 is taken as a free name. The copies deleted above have already freed
      // theirs, so the new key can use the same object again.
      if (ZRS_OUTSIDE_CALL(dll, CADB_access, (MakeTokenPath(up.KeyDevice, slot) + candidate).c_str(), 4) == 0)
        object = candidate;
      else
        LogAnsi("Find free filename on token... Find existing object " + candidate);
    }
    if (object.empty()) return kCcTokenPKeyFull;
    LogAnsi("SUCCESS Free filename = " + object);
    std::string path = MakeTokenPath(up.KeyDevice, slot) + object;
    LogAnsi("Try to write pkey " + path + " on token.");
    int n = ZRS_OUTSIDE_CALL(dll, CADB_write_file, path.c_str(), buf, int(size));
    LogAnsi("Finish write pkey " + path + " on token. Writed bytes = " + std::to_string(n));
    // A short write counts as a failure. The library's text goes to the error file, and the caller
    // gets the engine's own code.
    if (n < int(size)) {
      dll.GetLibraryError(up.CCErrorFile);
      return kCcTokenWrite;
    }
    node.Filename = object;
    node.TokenFile = true;
  } else if (save) {
    std::string dir = WithBackslash(up.AbonentDir);
    std::string file = dir + node.UID + ".pub";
    // The UID serves as the file name only if it is a legal one and not yet taken. A UID such as
    // "a/b", or one whose file already exists, goes to a numbered pk*.pub file instead; the UID
    // inside the file is what counts when it is read.
    if (plat::FileExists(W(file)) || node.UID.find_first_of("\\/:*?\"<>|") != std::string::npos || node.UID == "." ||
        node.UID == "..") {
      file = plat::Utf16ToCp1251(WriteNumberedFile(W(dir), u"pk*.pub", std::string_view(static_cast<const char*>(buf), size)));
      if (file.empty()) return kCcPKeyWrite;
    } else if (!WriteBufferToFile(W(file), buf, uint32_t(size))) {
      return kCcPKeyWrite;
    }
    node.Filename = file;
  }
  // Copies with the same UID were removed above, so appending creates no duplicate.
  dll.FAbonentList.emplace_back(node.UID, node);
  if (included) *included = true;
  return 0;
}

// Brings one partner's key up to date with the least reading: a token is read again in full, a
// cached file alone, and the whole folder only when that does not help. A node taken from a file
// starts as unverified, so its signature is checked again.
int32_t UpdatePKey(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, const std::string& uid) {
  std::lock_guard<std::mutex> g(dll.PKSection);
  const std::string abonents = TokenDir(up.AbonentDir);
  if (IsTokenDevice(abonents) && IsTokenDevice(up.KeyDevice) && IsTokenDirName(up.UserSKey)) {
    if (plat::Cp1251UpperStr(abonents) != plat::Cp1251UpperStr(up.KeyDevice)) return kCcTokenDevices;
    ClearPKCash(dll);
    return CreatePKCash(dll, up);
  }
  if (dll.FCacheBuilt) {
    TCCom3x_CashNode* cached = FindNode(dll, uid);
    TCCom3x_CashNode node;
    if (!cached) {
      const std::string dir = WithBackslash(up.AbonentDir);
      // The usual name is tried first. The UID inside the file decides, since the name may not
      // match it; if it differs, the folder tree is searched.
      if (InitCashNodeByFile(dir + uid + ".pub", node) != 0 || node.UID != uid) {
        std::vector<std::u16string> files;
        FindFilesByExtension(W(up.AbonentDir), u"pub", files, TDirRecursion::drRecursive);
        bool found = false;
        for (const auto& f : files)
          if (InitCashNodeByFile(plat::Utf16ToCp1251(f), node) == 0 && node.UID == uid) {
            found = true;
            break;
          }
        if (!found) return kCcPKeyFile;
      }
      AddNode(dll, node);
      return 0;
    }
    // If the file the key came from is gone or now holds another UID, the code falls through to a
    // full rebuild.
    if (!cached->TokenFile && InitCashNodeByFile(cached->Filename, node) == 0 && node.UID == uid) {
      *cached = node;
      return 0;
    }
  }
  if (!plat::DirectoryExists(W(up.AbonentDir))) return kCcAbonentDir;
  ClearPKCash(dll);
  if (int32_t r = CreatePKCash(dll, up)) return r;
  // After the rebuild a key that is no longer in the files is reported as missing.
  return FindNode(dll, uid) ? 0 : kCcPKeyFile;
}

// Deletes the key from the cache together with its file or token object. A UID that is not in the
// list is not an error: the result is 0.
int32_t RemoveAbonent(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, const std::string& uid) {
  std::lock_guard<std::mutex> g(dll.PKSection);
  if (!dll.FCacheBuilt || dll.FCurrentUID.empty()) {
    ClearPKCash(dll);
    if (int32_t r = CreatePKCash(dll, up)) return r;
  }
  if (uid == dll.FCurrentUID) return kCcOwnKey;
  for (auto it = dll.FAbonentList.begin(); it != dll.FAbonentList.end();) {
    if (plat::SameTextCp1251(it->first, uid)) {
      DeleteNodeFile(dll, up, it->second);
      // erase returns the next position, so the loop steps forward only when nothing was removed.
      it = dll.FAbonentList.erase(it);
    } else {
      ++it;
    }
  }
  return 0;
}

// ---- secret-key cache ----

void ClearSKCash(TCCom3x_DLL& dll) {
  // Must run under SKSection. FSKTokenPath stays, so the destructor can still log out of the
  // token.
  LogAnsi("ClearSKCash");
  if (dll.FSKContainer) plat::BoundFunction("PSE_CTX_free", dll.PSE_CTX_free)(dll.FSKContainer);
  dll.FSKContainer = nullptr;
  plat::SecureWipe(&dll.FSelf_SK, sizeof(dll.FSelf_SK));
}

void ResetCash(TCCom3x_DLL& dll) {
  LogAnsi("ResetCash");
  // The same order as in ReadSK, which takes PKSection while it holds SKSection. The reverse order
  // could make two threads wait for each other for ever.
  std::lock_guard<std::mutex> sk(dll.SKSection);
  std::lock_guard<std::mutex> pk(dll.PKSection);
  ClearSKCash(dll);
  ClearPKCash(dll);
}

// Returns a private copy of the own key and its container, loading them when the cache is empty or
// expired. The caller can then sign or decrypt without SKSection. uid receives the UID of the
// public key that the secret key belongs to. A caller must hold neither SKSection nor PKSection.
int32_t ReadSK(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, std::string& uid, TSKCopy& copy) {
  std::lock_guard<std::mutex> g(dll.SKSection);
  const double now = Now();
  // LRK limits the time since the key was loaded, LOK the time since it was last used, both in
  // seconds; 0 turns caching off. With 60 and 5, a key loaded at 100 and last used at 104 is kept
  // at 108 but dropped at 110, since 6 is more than 5. The limits of the earlier call must hold as
  // well, so a longer one given now cannot extend them.
  auto within = [&](int32_t to, double since) { return to != 0 && now - since <= double(to); };
  if (!(within(up.LRK_TO, dll.LRKtime) && within(up.LOK_TO, dll.LOKtime) &&
        within(dll.PreviousLRKtime, dll.LRKtime) && within(dll.PreviousLOKtime, dll.LOKtime))) {
    if (dll.FSKContainer) LogAnsi("ReadSK - reset keys by timeout");
    ClearSKCash(dll);
  }
  TCCom3x_CashNode node;
  bool haveNode = false, created = false;
  {
    // Held just for the copy, because GetCurrentSelfPKey below takes the same lock itself.
    std::lock_guard<std::mutex> pk(dll.PKSection);
    uid = dll.FCurrentUID;
  }
  if (uid.empty()) {
    if (int32_t r = GetCurrentSelfPKey(dll, up, node, created)) return r;
    uid = node.UID;
    haveNode = true;
  }
  if (!dll.FSKContainer) {
    if (!haveNode) {
      if (int32_t r = GetCurrentSelfPKey(dll, up, node, created)) return r;
    }
    int32_t r = CreateSKCash(dll, node, up);
    // No secret key fits the cached public key, which may be older than its file. The cache is
    // cleared and the file read once more, unless this call has just read it or there is no file.
    if (r == kCcNoSecretKey && !created && !up.UserPKey.empty()) {
      {
        std::lock_guard<std::mutex> pk(dll.PKSection);
        ClearPKCash(dll);
      }
      bool again = false;
      if (int32_t e = GetCurrentSelfPKey(dll, up, node, again)) return e;
      uid = node.UID;
      r = CreateSKCash(dll, node, up);
    }
    if (r) return r;
    // The load time is set only here, while the time of last use is set at the end of each
    // successful call. Both use the time at which the call began, so waiting for a password
    // counts.
    dll.PreviousLRKtime = up.LRK_TO;
    dll.LRKtime = now;
  }
  copy.dll = &dll;
  // The caller gets a container of its own, so another thread can clear or replace the cached one
  // while the copy is in use.
  if (int32_t r = ClonePSEContext(dll, up.CCErrorFile, dll.FSKContainer, copy.ctx)) return r;
  copy.key = dll.FSelf_SK;
  dll.PreviousLOKtime = up.LOK_TO;
  dll.LOKtime = now;
  return 0;
}

// ---- signatures and hashing ----

int32_t GetPureSign2001(TCCom3x_DLL& dll, const std::u16string& err, PSE_CTX* ctx, uint8_t sig[64], const void* data,
                        size_t len, const CCOM_OPAQUE_PRIV_KEY& key) {
  ECGOST_SIGN* s = ZRS_OUTSIDE_CALL(dll, ECGOST_SIGN_new);
  if (!s || !ctx) return dll.GetLibraryError(err);
  int32_t r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, ECGOST_sign_init, s, ZRS_OUTSIDE_CALL(dll, PSE_CTX_get_pse, ctx),
                                                  kParams2001, &key, kHashSbox, nullptr, 0), 1, err);
  // Data is fed in only after a successful init; the signing context is freed after a failure as
  // well.
  if (!r) {
    plat::BoundFunction("ECGOST_update", dll.ECGOST_update)(s, data, int(len));
    int siglen = 64;
    r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, ECGOST_sign_final, s, sig, &siglen), 1, err);
  }
  plat::BoundFunction("ECGOST_SIGN_free", dll.ECGOST_SIGN_free)(s);
  return r;
}

// 0 means that the signature is valid. A wrong signature and a failed call both come back as the
// library's error code, so only 0 may be taken as success.
int32_t VerifyPureSign2001(TCCom3x_DLL& dll, const std::u16string& err, const uint8_t pub[65], const uint8_t sig[64],
                           const void* data, size_t len) {
  ECGOST_SIGN* s = ZRS_OUTSIDE_CALL(dll, ECGOST_SIGN_new);
  if (!s) return dll.GetLibraryError(err);
  int32_t r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, ECGOST_verify_init, s, kParams2001, pub, kHashSbox, nullptr), 1, err);
  if (!r) {
    plat::BoundFunction("ECGOST_update", dll.ECGOST_update)(s, data, int(len));
    r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, ECGOST_verify_final, s, sig, 64), 1, err);
  }
  plat::BoundFunction("ECGOST_SIGN_free", dll.ECGOST_SIGN_free)(s);
  return r;
}

// Writes the head, a zero byte and the 64-byte signature. The signature covers head, zero and
// data, so the signer's name cannot be exchanged afterwards. When the buffer is too small, outSize
// receives the size needed.
int32_t SignBuffer(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, const void* data, int32_t size, void* out,
                   int32_t& outSize) {
  // Mode 1 puts six bytes before the UID. For the UID "A1" the result takes 2 + 65 = 67 bytes, or
  // 8 + 65 = 73 in mode 1.
  auto headOf = [&](const std::string& uid) { return up.SignMode == 1 ? std::string("VER1\x01\x01", 6) + uid : uid; };
  auto fits = [&](const std::string& head) {
    const int32_t needed = int32_t(head.size()) + 65;
    if (outSize >= needed) return true;
    outSize = needed;
    return false;
  };
  // The signer's UID comes from the own public key, which asks nothing: a signature that cannot
  // fit the caller's buffer is refused before the secret key (and its password) is read.
  std::string uid;
  {
    std::lock_guard<std::mutex> pk(dll.PKSection);
    uid = dll.FCurrentUID;
  }
  if (uid.empty()) {
    TCCom3x_CashNode node;
    bool created = false;
    // A failure is passed over here, because ReadSK meets the same one and returns its code.
    if (GetCurrentSelfPKey(dll, up, node, created) == 0) uid = node.UID;
  }
  if (!uid.empty() && !fits(headOf(uid))) return kCcBufferSmall;
  TSKCopy copy;
  if (int32_t r = ReadSK(dll, up, uid, copy)) return r;
  // The key read may have found the own key under another UID.
  const std::string head = headOf(uid);
  // The UID may have changed since the first test, and its length with it, so the size is tested
  // again before anything is written.
  if (!fits(head)) return kCcBufferSmall;
  const int32_t needed = int32_t(head.size()) + 65;
  std::string message = head + '\0';
  message.append(static_cast<const char*>(data), size_t(size));
  uint8_t sig[64];
  if (int32_t r = GetPureSign2001(dll, up.CCErrorFile, copy.ctx, sig, message.data(), message.size(), copy.key))
    return r;
  auto* o = static_cast<uint8_t*>(out);
  std::memcpy(o, head.data(), head.size());
  o[head.size()] = 0;
  std::memcpy(o + head.size() + 1, sig, 64);
  outSize = needed;
  return 0;
}

int32_t VerifySign(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, const void* data, int32_t size, const void* sign,
                   int32_t signSize, std::string& signer) {
  if ((!data && size > 0) || size < 0 || !sign || signSize <= 0) return kCcBadArgument;
  const auto* s = static_cast<const uint8_t*>(sign);
  // The head has at most 271 bytes, so the zero must be among the first 272; the search also stays
  // inside the signature.
  const void* zero = std::memchr(s, 0, size_t(std::min(signSize, 272)));
  if (!zero) return kCcSignFormat;
  size_t n = size_t(static_cast<const uint8_t*>(zero) - s);
  // One zero and 64 signature bytes must follow the head, no more and no less.
  if (n < 1 || n > 271 || size_t(signSize) != n + 65) return kCcSignFormat;
  std::string head(reinterpret_cast<const char*>(s), n);
  LogAnsi("TCCom3x_DLL.VerifySign start - SignHead " + head);
  signer = head;
  size_t first = head.find('\x01');
  // In a head of "VER1", two bytes of 1 and "A1", the separators are at 4 and 5 and the signer is
  // "A1". Without a second separator the signer is empty. Any other head is the UID itself.
  if (first != std::string::npos && head.substr(0, first) == "VER1") {
    size_t second = head.find('\x01', first + 1);
    signer = second == std::string::npos ? std::string() : head.substr(second + 1);
  }
  LogAnsi("TCCom3x_DLL.VerifySign - signer " + signer);
  TCCom3x_CashNode node;
  // The signer's own key file is verified too, so a damaged public key is reported as such and not
  // as a bad signature.
  if (int32_t r = ReadPK(dll, up, signer, node, true)) return r;
  // Must be built just as in SignBuffer, with the whole head and not only the signer's UID.
  std::string message = head + '\0';
  message.append(static_cast<const char*>(data), size_t(size));
  return VerifyPureSign2001(dll, up.CCErrorFile, node.PKeysBody.data(), s + n + 1, message.data(), message.size());
}

int32_t HashBuffer(TCCom3x_DLL& dll, const std::u16string& err, const void* data, size_t size, uint8_t out[32]) {
  GOSTH_CTX* h = ZRS_OUTSIDE_CALL(dll, GOSTH_new);
  if (!h) return dll.GetLibraryError(err);
  int32_t r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, GOSTH_hash_init, h, nullptr, kHashSbox), 1, err);
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  // The library takes an int, so large data goes in pieces of at most 1 << 30 bytes, and the loop
  // moves on by what was really taken. Empty data skips the loop and gives the hash of nothing.
  while (!r && done < size) {
    int chunk = int(std::min<size_t>(size - done, 1u << 30));
    int took = ZRS_OUTSIDE_CALL(dll, GOSTH_update, h, p + done, chunk);
    if (took <= 0) break;
    done += size_t(took);
  }
  // Reached with data left over only when an update took nothing; this keeps a hash of part of the
  // data from being returned as a good one.
  if (!r && done < size) r = dll.GetLibraryError(err);
  if (!r) r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, GOSTH_final, h, out), 32, err);
  plat::BoundFunction("GOSTH_free", dll.GOSTH_free)(h);
  return r;
}

// ---- key generation ----

namespace {

std::u16string SecretKeyNumber(int32_t n) {
  char b[16];
  // Six digits with leading zeros: 7 becomes 000007.
  snprintf(b, sizeof(b), "%.6d", int(n));
  return plat::Utf8ToUtf16(b);
}

// Stores the secret key under a free name and does not overwrite an existing one. The slot matters
// only for a token key set.
int32_t WriteSKeyFile(TCCom3x_DLL& dll, const std::string& device, const std::string& keyDir,
                      const CCOM_OPAQUE_PRIV_KEY& key, int32_t slot, const std::u16string& err, int32_t depth) {
  if (IsTokenKeySet(device, keyDir)) {
    std::string object;
    // The search starts at 2: a depth of 16 covers the objects 2 to 17. When they are all taken,
    // the key is not written.
    for (int32_t i = 2; i < 2 + depth && object.empty(); ++i) {
      std::string candidate = MakeTokenPath(device, slot) + TokenDir(keyDir) + "/DDDD/" + Hex4(i);
      LogAnsi("Find free filename(secret) on token... Check " + candidate + "  file.");
      if (ZRS_OUTSIDE_CALL(dll, CADB_file_exists, candidate.c_str()) == 0) object = candidate;
    }
    if (object.empty()) return kCcTokenSKeyFull;
    LogAnsi("SUCCESS Find free filename(secret) on token. Filename = " + object);
    LogAnsi("Try to write secret file " + object + " (36 bytes) from token.");
    int n = ZRS_OUTSIDE_CALL(dll, CADB_write_file, object.c_str(), key.data, int(sizeof(key.data)));
    LogAnsi("Write secret file " + object + " finished. Writed " + std::to_string(n) + " bytes");
    LogAnsi("Write secret file finished.");
    // Anything but a complete write is an error, because a shortened key could not be used later.
    if (n == int(sizeof(key.data))) return 0;
    dll.GetLibraryError(err);
    return kCcTokenSKeyWrite;
  }
  std::u16string dir = W(WithBackslash(keyDir) + "KEYS\\");
  CreateDirTree(dir);
  // The folder is tested instead of the result of its creation, so one that already exists is
  // fine.
  if (!plat::DirectoryExists(dir)) return kCcSKeyDir;
  std::u16string file =
      WriteNumberedFile(dir, u"sk*.sec", std::string_view(reinterpret_cast<const char*>(key.data), sizeof(key.data)),
                        &SecretKeyNumber);
  return file.empty() ? kCcSKeySave : 0;
}

// True when the container refuses the wrapped key as not its own (and only then: a key that
// fails for another reason is kept).
bool WrappedByAnotherContainer(TCCom3x_DLL& dll, PSE_CTX* ctx, const CCOM_OPAQUE_PRIV_KEY& key) {
  uint8_t pub[68] = {};
  int len = 65;
  // A container that can compute the public key can open the secret key, so the key is its own.
  if (ZRS_OUTSIDE_CALL(dll, ECGOST_generate_public_key, ZRS_OUTSIDE_CALL(dll, PSE_CTX_get_pse, ctx), kParams2001,
                       &key, pub, &len, 0) == 1)
    return false;
  // The code is read before the texts are taken below, so that taking them cannot affect it.
  const bool foreign = uint32_t(ZRS_OUTSIDE_CALL(dll, ERR_get_last_error)) == uint32_t(CCOM_ERR_PRIV_KEY);
  // The refusal is expected here: its text is taken so that no later error report carries it.
  if (const char* text = ZRS_OUTSIDE_CALL(dll, ERR_get_errors))
    plat::BoundFunction("CCLIB_mem_free", dll.CCLIB_mem_free)(const_cast<char*>(text));
  return foreign;
}

// A new container replaces the one in its key folder, and with it the key that opened every
// secret key wrapped so far: those keys can never be used again. They go, so that repeated
// generations do not pile them up.
void RemoveOrphanedSecretKeys(TCCom3x_DLL& dll, const TCCom3x_KeyGenParam& kg, PSE_CTX* ctx, int32_t slot) {
  // Must run after the new container and key are written. The new key opens in ctx and is
  // therefore kept. Keys that cannot be read in full are kept as well.
  if (IsTokenKeySet(kg.KeyDevice, kg.SKeyPath)) {
    for (int32_t i = 2; i < 2 + kg.DeviceScanDepth; ++i) {
      std::string object = MakeTokenPath(kg.KeyDevice, slot) + TokenDir(kg.SKeyPath) + "/DDDD/" + Hex4(i);
      if (ZRS_OUTSIDE_CALL(dll, CADB_file_exists, object.c_str()) == 0) continue;
      CCOM_OPAQUE_PRIV_KEY k{};
      const bool orphan = ZRS_OUTSIDE_CALL(dll, CADB_read_file, object.c_str(), k.data, int(sizeof(k.data))) ==
                              int(sizeof(k.data)) &&
                          WrappedByAnotherContainer(dll, ctx, k);
      plat::SecureWipe(&k, sizeof(k));
      // The failure of one removal does not stop the others and is not reported: the new key is
      // already stored.
      if (orphan && ZRS_OUTSIDE_CALL(dll, CADB_erase_file, object.c_str()) > 0)
        LogAnsi("Generate_GOST2001_KeyPair - secret key " + object + " of the replaced container erased");
    }
    return;
  }
  std::vector<std::u16string> files;
  FindFilesByExtension(W(WithBackslash(kg.SKeyPath) + "KEYS\\"), u"sec", files, TDirRecursion::drTopOnly);
  for (const auto& f : files) {
    CCOM_OPAQUE_PRIV_KEY k{};
    uint32_t size = sizeof(k.data);
    const bool orphan =
        ReadFileToBuffer(f, k.data, size) && size == sizeof(k.data) && WrappedByAnotherContainer(dll, ctx, k);
    plat::SecureWipe(&k, sizeof(k));
    if (orphan && plat::DeleteFile(f))
      CryptDebugOut(u"Generate_GOST2001_KeyPair - secret key " + f + u" of the replaced container deleted");
  }
}

// A new key pair in an open container: the private key and the node's key, self-signed.
int32_t NewSignedKeyPair(TCCom3x_DLL& dll, const std::u16string& err, PSE_CTX* ctx, TCCom3x_CashNode& node,
                         CCOM_OPAQUE_PRIV_KEY& priv) {
  // The caller supplies the node with UID and Subject, and wipes priv when done with it. The
  // secret key is used once here to sign the node's own header.
  int len = 65;
  if (int32_t r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, ECGOST_generate_key, ZRS_OUTSIDE_CALL(dll, PSE_CTX_get_pse, ctx),
                                                      kParams2001, &priv, node.PKeysBody.data(), &len, 0), 1, err))
    return r;
  // The size and type go into the header, so they must be set before it is built; otherwise the
  // signature would not match the file made later by PKeyFileBytes.
  node.PKeysSize = 65;
  node.GostType = 1;
  node.PKeyState = false;
  std::string header = PKeyHeaderBytes(node);
  LogAnsi("Generate_GOST2001_KeyPair - GetPureSign2001");
  if (int32_t r = GetPureSign2001(dll, err, ctx, node.Signature.data(), header.data(), header.size(), priv)) return r;
  node.SignSize = 64;
  return 0;
}

// Creates a new container, a key pair in it and the signed public-key file for buf. The steps run
// from the container to the secret key to the clean-up, so no secret key is stored without the
// container that opens it, and old keys go only after the new one is stored.
int32_t Generate_GOST2001_KeyPair(TCCom3x_DLL& dll, const TCCom3x_KeyGenParam& kg, uint8_t* buf, int32_t& slot,
                                  int32_t& size) {
  TCCom3x_CashNode node;
  node.UID = kg.UID;
  node.Subject = kg.Subject;
  node.GostType = kg.GOST;
  if (kg.UID.empty()) return kCcNoUID;
  if (kg.GOST != 1) return kCcBadAlg;
  TPse ctx(dll);
  if (!ctx.ctx) return dll.GetLibraryError(kg.CCErrorFile);
  std::string path = kg.SKeyPath;
  int32_t tokenSlot = kg.TokenSlot;
  const bool onToken = IsTokenDevice(kg.KeyDevice);
  if (onToken) {
    if (!dll.HasTokenPasswordSource()) return kCcNoPasswordSource;
    // A serial number takes precedence over the slot given by the caller.
    if (!kg.SerialNo.empty())
      if (int32_t r = GetSlotNumberForTokenObject(dll, kg.KeyDevice, "", tokenSlot, false, kg.SerialNo, -1)) return r;
    path = MakeTokenPath(kg.KeyDevice, tokenSlot) + (IsTokenDirName(kg.SKeyPath) ? TokenDir(kg.SKeyPath) : "");
  }
  LogAnsi("Generate_GOST2001_KeyPair - PSE_CTX_Set_path = " + path);
  int32_t r;
  if ((r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, PSE_CTX_set_path, ctx.ctx, path.c_str(), -1), 1, kg.CCErrorFile)))
    return r;
  LogAnsi("Generate_GOST2001_KeyPair - FPSE_CTX_Set_rand_callback");
  // Must be in place before PSE_CTX_generate, which calls for random input.
  if ((r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, PSE_CTX_set_rand_callback, ctx.ctx, &TestBiologicRandomizer), 1,
                              kg.CCErrorFile)))
    return r;
  LogAnsi("Generate_GOST2001_KeyPair - FPSE_CTX_Generate");
  if ((r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, PSE_CTX_generate, ctx.ctx), 1, kg.CCErrorFile))) return r;
  LogAnsi("Generate_GOST2001_KeyPair - FECGOST_generate_key");
  CCOM_OPAQUE_PRIV_KEY priv{};
  struct Wipe {
    CCOM_OPAQUE_PRIV_KEY* k;
    ~Wipe() { plat::SecureWipe(k, sizeof(*k)); }
  } wipe{&priv};
  if ((r = NewSignedKeyPair(dll, kg.CCErrorFile, ctx.ctx, node, priv))) return r;
  LogAnsi("Generate_GOST2001_KeyPair - FPSE_CTX_Write 1");
  r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, PSE_CTX_write, ctx.ctx), 1, kg.CCErrorFile);
  // On this device a failed file write is tried a second time; another error, or a second failure,
  // ends the generation before a secret key is stored.
  if (r == CCOM_ERR_WRITE_FILE && plat::Cp1251UpperStr(kg.KeyDevice) == "ETOKEN") {
    LogAnsi("Generate_GOST2001_KeyPair - FPSE_CTX_Write 2");
    r = dll.CheckLibResult(ZRS_OUTSIDE_CALL(dll, PSE_CTX_write, ctx.ctx), 1, kg.CCErrorFile);
  }
  if (r) return r;
  // slot stays -1 for a key set on disk. For a token it must be known before the secret key is
  // written, so a missing one is looked up by the folder the container was just written to.
  slot = -1;
  if (onToken && IsTokenKeySet(kg.KeyDevice, kg.SKeyPath)) {
    slot = tokenSlot;
    if (slot < 0 &&
        GetSlotNumberForTokenObject(dll, kg.KeyDevice, kg.SKeyPath, slot, true, kg.SerialNo, -1) != 0)
      return kCcTokenSKeyWrite;
    if (slot < 0) return kCcTokenSKeyWrite;
  }
  LogAnsi("Generate_GOST2001_KeyPair - WriteSKeyFile");
  if ((r = WriteSKeyFile(dll, kg.KeyDevice, kg.SKeyPath, priv, slot, kg.CCErrorFile, kg.DeviceScanDepth))) return r;
  RemoveOrphanedSecretKeys(dll, kg, ctx.ctx, slot);
  std::string file = PKeyFileBytes(node);
  if (file.size() > size_t(size)) return kCcBufferSmall;
  std::memcpy(buf, file.data(), file.size());
  size = int32_t(file.size());
  return 0;
}

}  // namespace

// With a null buffer it only reports the size to allocate and returns 0; a buffer that is too
// small gets the same size with an error. No key is made in either case, so asking costs nothing.
int32_t GenerateNewKeyBuffer(TCCom3x_DLL& dll, const TCCom3x_KeyGenParam& kg, uint8_t* buf, int32_t& size,
                             int32_t& slot) {
  if (!buf || size < int32_t(kMaxPKeyFile)) {
    bool query = !buf;
    size = int32_t(kMaxPKeyFile);
    return query ? 0 : kCcBufferSmall;
  }
  int32_t r = Generate_GOST2001_KeyPair(dll, kg, buf, slot, size);
  CryptDebugOut(u"Generate_GOST2001_KeyPair - Result = " + plat::DecimalText(r));
  return r;
}

// Asks for the size, generates into a buffer of that size and stores the public key. The second
// call sets size to the real length of the file, and only that many bytes are written.
int32_t GenerateNewKey(TCCom3x_DLL& dll, const TCCom3x_KeyGenParam& kg) {
  int32_t size = 0, slot = -1;
  if (int32_t r = GenerateNewKeyBuffer(dll, kg, nullptr, size, slot)) return r;
  std::vector<uint8_t> buf(static_cast<size_t>(size));
  if (int32_t r = GenerateNewKeyBuffer(dll, kg, buf.data(), size, slot)) return r;
  if (IsTokenDevice(kg.PKeyFilename) && IsTokenDevice(kg.KeyDevice) && IsTokenDirName(kg.SKeyPath)) {
    if (plat::Cp1251UpperStr(kg.PKeyFilename) != plat::Cp1251UpperStr(kg.KeyDevice)) return kCcTokenDevices;
    // The own public key goes to the folder of the key set under the name AAAA, where CreatePKCash
    // looks for it.
    std::string path = MakeTokenPath(kg.KeyDevice, slot) + TokenDir(kg.SKeyPath) + "/AAAA";
    LogAnsi("Try to save self pkey " + path + " to token.");
    int n = ZRS_OUTSIDE_CALL(dll, CADB_write_file, path.c_str(), buf.data(), size);
    if (n < size) {
      dll.GetLibraryError(kg.CCErrorFile);
      return kCcTokenWrite;
    }
    LogAnsi("SUCCESS save self pkey " + path + " to token. Writed " + std::to_string(n) + " bytes.");
    return 0;
  }
  if (!WriteBufferToFile(W(kg.PKeyFilename), buf.data(), uint32_t(size))) return kCcPKeySave;
  return 0;
}

// ---- entropy callback ----

namespace {

// The CryptoAPI random source of advapi32, loaded on first use.
class TIntelProvider : public plat::TOutsideLibrary {
 public:
  TIntelProvider() : TOutsideLibrary(u"advapi32.dll") {
    // Without the library the pointers stay null, and GetRandomFromIntelDRV then returns false so
    // that the caller can use its fallback.
    if (!IsLibraryLoaded()) {
      CryptDebugOut(u"TIntelProvider.Create - can not load advapi32.dll. " + GetLastSystemErrorText());
      return;
    }
    Bind("CryptAcquireContextW", acquire_);
    Bind("CryptReleaseContext", release_);
    Bind("CryptGenRandom", gen_);
    LogAnsi(IsAllFunctionInited() ? "TIntelProvider.Create OK from advapi32.dll"
                                  : "TIntelProvider.Create - can not load all functions from advapi32.dll");
  }
  // Runs before the base class is destroyed, so advapi32 is still there for the release call.
  ~TIntelProvider() override {
    if (handle_ && release_) release_(handle_, 0);
  }
  bool GetRandomFromIntelDRV(void* buf, uint32_t len) {
    if (!IsAllFunctionInited()) return false;
    std::lock_guard<std::mutex> g(lock_);
    // The provider context is opened on the first request and kept for the next ones. After a
    // failure the handle is put back to 0, so the next request tries again.
    if (!handle_) {
      LogAnsi("GetRandomFromIntelDRV - FCryptAcquireContext");
      if (!acquire_(&handle_, nullptr, nullptr, 1, 0)) {
        handle_ = 0;
        return false;
      }
    }
    return gen_(handle_, len, buf) != 0;
  }

 private:
  using Acquire = int32_t(ZRS_STDCALL*)(uintptr_t*, const char16_t*, const char16_t*, uint32_t, uint32_t);
  using Release = int32_t(ZRS_STDCALL*)(uintptr_t, uint32_t);
  using Gen = int32_t(ZRS_STDCALL*)(uintptr_t, uint32_t, void*);
  Acquire acquire_ = nullptr;
  Release release_ = nullptr;
  Gen gen_ = nullptr;
  uintptr_t handle_ = 0;
  std::mutex lock_;
};

// Made by the first entropy step; freed when the library unloads (FreeRandomProvider).
std::mutex gProviderLock;
// The reference from Provider() is used outside the lock, so FreeRandomProvider must not run while
// the library can still call the random callback.
TIntelProvider* gProvider = nullptr;

TIntelProvider& Provider() {
  std::lock_guard<std::mutex> g(gProviderLock);
  if (!gProvider) {
    LogAnsi("RndGen - LoadProvider");
    gProvider = new TIntelProvider;
  }
  return *gProvider;
}

}  // namespace

// Does nothing when no provider was made. A later random step would make a new one.
void FreeRandomProvider() {
  std::lock_guard<std::mutex> g(gProviderLock);
  if (!gProvider) return;
  LogAnsi("RndGen - FreeProvider");
  delete gProvider;
  gProvider = nullptr;
}

// The library calls this for each step of gathering random input. It pauses for 0 to 99
// milliseconds and returns c unchanged; the random number only sets the length of the pause. It
// draws the number from the system source, or from a generator of its own if that fails.
int CCOM_API TestBiologicRandomizer(int c, int step, int from, void*) {
  if (step == 1) LogAnsi("TestBiologicRandomizer - start");
  uint32_t value = 0;
  if (!Provider().GetRandomFromIntelDRV(&value, sizeof(value))) {
    // One generator per thread, seeded on first use, so no lock is needed.
    thread_local std::minstd_rand gen(std::random_device{}());
    value = uint32_t(gen() % 100);
  }
  value %= 100;
  LogAnsi("TestBiologicRandomizer - sleep " + std::to_string(value) + " (step=" + std::to_string(step) +
          " from=" + std::to_string(from) + ")");
  std::this_thread::sleep_for(std::chrono::milliseconds(value));
  if (step == from) LogAnsi("TestBiologicRandomizer - finsh");
  return c;
}

// ---- key renewal ----

int32_t RegenerateSelfKey(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, TCCom3x_CashNode& node) {
  // Makes a new key pair in the existing container, so the secret keys already stored there still
  // open. The caller sets UID and Subject in the node. Only the secret key is stored here;
  // CheckForSKeyAndReplacePKey later puts the public key in place, and until then the old key
  // stays in use.
  TPse ctx(dll);
  if (!ctx.ctx) return dll.GetLibraryError(up.CCErrorFile);
  int32_t slot = -1;
  std::string keyPath;
  if (int32_t r = ReadKeyContainer(dll, ctx.ctx, up, slot, keyPath)) return r;
  CCOM_OPAQUE_PRIV_KEY priv{};
  struct Wipe {
    CCOM_OPAQUE_PRIV_KEY* k;
    ~Wipe() { plat::SecureWipe(k, sizeof(*k)); }
  } wipe{&priv};
  if (int32_t r = NewSignedKeyPair(dll, up.CCErrorFile, ctx.ctx, node, priv)) return r;
  return WriteSKeyFile(dll, up.KeyDevice, up.UserSKey, priv, slot, up.CCErrorFile, up.DeviceScanDepth);
}

// Replaces the own public key with file, but only after a secret key for it has been found;
// otherwise the user would be left with a public key and nothing to sign with. The old key is read
// before it is overwritten, because it may be needed as a partner's key.
int32_t CheckForSKeyAndReplacePKey(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, const std::string& file) {
  TCCom3x_CashNode node;
  if (int32_t r = InitCashNodeByBuffer(file.data(), file.size(), node)) return r;
  int32_t keySlot = -1;
  {
    TPse ctx(dll);
    if (!ctx.ctx) return dll.GetLibraryError(up.CCErrorFile);
    int32_t slot = -1;
    std::string keyPath;
    if (int32_t r = ReadKeyContainer(dll, ctx.ctx, up, slot, keyPath)) return r;
    CCOM_OPAQUE_PRIV_KEY key{};
    bool found = FindSecretKey(dll, up, keyPath, node, ctx.ctx, key);
    plat::SecureWipe(&key, sizeof(key));
    if (!found) return kCcNoSecretKey;
    // Kept after the container is closed, since the public key must be written to the same token.
    keySlot = slot;
  }
  TCCom3x_CashNode old;
  bool created = false;
  if (int32_t r = GetCurrentSelfPKey(dll, up, old, created)) return r;
  std::string oldFile = PKeyFileBytes(old);
  int32_t result = 0;
  {
    // Both locks are held during the exchange, so no other thread can pair the new public key with
    // the cached old secret key.
    std::lock_guard<std::mutex> sk(dll.SKSection);
    std::lock_guard<std::mutex> pk(dll.PKSection);
    if (!up.UserPKey.empty() && old.TokenFile) {
      // The new key is written before anything of the old one goes.
      std::string path = MakeTokenPath(up.KeyDevice, keySlot) + old.Filename;
      int n = ZRS_OUTSIDE_CALL(dll, CADB_write_file, path.c_str(), file.data(), int(file.size()));
      if (n < int(file.size())) {
        dll.GetLibraryError(up.CCErrorFile);
        result = kCcTokenWrite;
      }
      ClearPKCash(dll);
    } else if (!up.UserPKey.empty()) {
      // On this error the old file's caches are left as they are.
      if (!WriteBufferToFile(W(up.UserPKey), file.data(), uint32_t(file.size()))) return kCcPKeyWrite;
      ClearPKCash(dll);
    } else {
      // With no file for the own key the new one lives in memory, and CreatePKCash takes it from
      // here.
      dll.FCurrentCertificate = std::make_unique<TCCom3x_CashNode>(node);
      dll.FCurrentUID = node.UID;
      if (dll.FCacheBuilt) {
        TCCom3x_CashNode copy = node;
        copy.Filename.clear();
        AddNode(dll, copy);
      }
    }
    // The next ReadSK then loads the secret key that belongs to the new public key.
    ClearSKCash(dll);
  }
  // Under a new UID the old key joins the partners, so signatures made with it can still be
  // verified. IncludePKey takes PKSection, which is why this comes after the locked block.
  if (node.UID != old.UID) {
    int32_t r = IncludePKey(dll, up, oldFile.data(), oldFile.size(), !up.UserPKey.empty());
    // An earlier write error has priority over the result of this step.
    if (!result) result = r;
  }
  return result;
}

// Sets the own key from memory, for use without a key file. Unlike a partner's key it is verified
// at once, and the node carries that result with it.
int32_t IncludeSelfPKey(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, const void* buf, size_t size) {
  TCCom3x_CashNode node;
  if (int32_t r = InitCashNodeByBuffer(buf, size, node)) return r;
  if (!CheckNodeSignature(dll, up.CCErrorFile, node)) return kCcPKeyDamaged;
  node.PKeyState = true;
  std::string current;
  {
    std::lock_guard<std::mutex> g(dll.PKSection);
    current = dll.FCurrentUID;
  }
  // Another UID means another owner, so the cached secret key and key list must go. ResetCash
  // takes both locks, so PKSection is released above and taken again below.
  if (!current.empty() && current != node.UID) ResetCash(dll);
  std::lock_guard<std::mutex> g(dll.PKSection);
  dll.FCurrentCertificate = std::make_unique<TCCom3x_CashNode>(node);
  dll.FCurrentUID = node.UID;
  return 0;
}

// Finds out where the secret key for the own public key is stored: path receives the token object
// or the .sec file, and slot the token slot or -1. If none fits, path is left as it was. The key
// itself is wiped and not returned.
int32_t GetSecKeyPath(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, int32_t& slot, std::string& path) {
  TCCom3x_CashNode node;
  bool created = false;
  if (int32_t r = GetCurrentSelfPKey(dll, up, node, created)) return r;
  TPse ctx(dll);
  if (!ctx.ctx) return dll.GetLibraryError(up.CCErrorFile);
  std::string keyPath;
  if (int32_t r = ReadKeyContainer(dll, ctx.ctx, up, slot, keyPath)) return r;
  CCOM_OPAQUE_PRIV_KEY key{};
  bool found = FindSecretKey(dll, up, keyPath, node, ctx.ctx, key, &path);
  plat::SecureWipe(&key, sizeof(key));
  return found ? 0 : kCcNoSecretKey;
}

}  // namespace zrs
