// module.cpp: slots, tokens, sessions and logins of the soft token.
#include "module.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "p11_log.h"

namespace zrs::p11 {
namespace {

constexpr CK_OBJECT_HANDLE kSessionObjectBase = 0x40000000;

void Pad(CK_UTF8CHAR* field, size_t size, const std::string& text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

DirStamp FileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ino};
}

struct MechanismRow {
  CK_MECHANISM_TYPE type;
  CK_ULONG minKey, maxKey;
  CK_FLAGS flags;
};
constexpr MechanismRow kMechanisms[] = {
    {CKM_GOSTR3410_KEY_PAIR_GEN, 256, 256, CKF_HW | CKF_GENERATE_KEY_PAIR},
    {CKM_GOSTR3410_512_KEY_PAIR_GEN, 512, 512, CKF_HW | CKF_GENERATE_KEY_PAIR},
    {CKM_GOSTR3410, 256, 256, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_GOSTR3410_512, 512, 512, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_GOSTR3411, 0, 0, CKF_HW | CKF_DIGEST},
    {CKM_GOSTR3411_12_256, 0, 0, CKF_HW | CKF_DIGEST},
    {CKM_GOSTR3411_12_512, 0, 0, CKF_HW | CKF_DIGEST},
    {CKM_SHA_1, 0, 0, CKF_DIGEST},
};

}  // namespace

CK_RV PutBytes(const std::string& data, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  if (!out) {
    *outLen = data.size();
    return CKR_OK;
  }
  if (*outLen < data.size()) {
    *outLen = data.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  if (!data.empty()) std::memcpy(out, data.data(), data.size());
  *outLen = data.size();
  return CKR_OK;
}

namespace {
Module* gModule = nullptr;

// When the library is unloaded after C_Finalize the module goes with it. Without C_Finalize
// (a caller that exits without it) it is left alone: OpenSSL may already be shut down, and
// the module's keys must not be freed after it.
__attribute__((destructor)) void ReleaseModule() {
  if (gModule && !gModule->Initialized()) {
    delete gModule;
    gModule = nullptr;
  }
}
}  // namespace

Module& Module::Instance() {
  static Module* m = gModule = new Module();
  return *m;
}

CK_RV Module::CheckInit() const { return initialized_ ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED; }

CK_RV Module::Initialize(CK_VOID_PTR args) {
  if (initialized_) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  if (args) {
    auto* a = static_cast<CK_C_INITIALIZE_ARGS*>(args);
    if (a->pReserved) return CKR_ARGUMENTS_BAD;
    const int given = !!a->CreateMutex + !!a->DestroyMutex + !!a->LockMutex + !!a->UnlockMutex;
    if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
  }
  if (!GostEngine()) {
    Log("C_Initialize: the GOST engine of libengine-gost-openssl is not available");
    return CKR_GENERAL_ERROR;
  }
  home_ = Pkcs11Home();
  configRead_ = false;
  slots_.clear();
  slotConfig_.clear();
  initialized_ = true;
  RefreshSlots();
  return CKR_OK;
}

CK_RV Module::Finalize(CK_VOID_PTR reserved) {
  if (reserved) return CKR_ARGUMENTS_BAD;
  if (CK_RV rv = CheckInit()) return rv;
  sessions_.clear();
  removedSessions_.clear();
  slots_.clear();
  slotConfig_.clear();
  for (CK_BYTE_PTR b : buffers_) std::free(b);
  buffers_.clear();
  initialized_ = false;
  return CKR_OK;
}

CK_RV Module::GetInfo(CK_INFO_PTR info) {
  if (CK_RV rv = CheckInit()) return rv;
  if (!info) return CKR_ARGUMENTS_BAD;
  std::memset(info, 0, sizeof *info);
  info->cryptokiVersion = {2, 40};
  Pad(info->manufacturerID, sizeof info->manufacturerID, "zrs");
  Pad(info->libraryDescription, sizeof info->libraryDescription, "soft GOST token " + LibraryName());
  info->libraryVersion = {1, 0};
  return CKR_OK;
}

// Reads slots.conf again when it changed. A slot whose token went away or changed loses its
// sessions (later calls on them answer CKR_DEVICE_REMOVED).
void Module::RefreshSlots() {
  const std::string path = home_ + "/slots.conf";
  DirStamp stamp = FileStamp(path);
  if (configRead_ && stamp == configStamp_) return;
  configRead_ = true;
  configStamp_ = stamp;
  std::vector<SlotConfig> cfg = ReadSlotConfig(path, LibraryName());
  const size_t n = std::max(cfg.size(), slots_.size());
  slots_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const bool keep = i < cfg.size() && slots_[i] && slots_[i]->cfg.SameToken(cfg[i]);
    if (keep) {
      slots_[i]->cfg = cfg[i];
      continue;
    }
    if (slots_[i]) DropToken(i, true);
    if (i < cfg.size() && cfg[i].present)
      slots_[i] = std::make_unique<Token>(cfg[i], home_ + "/tokens/" + cfg[i].serial);
  }
  slots_.resize(cfg.size());
  slotConfig_ = std::move(cfg);
}

void Module::DropToken(CK_SLOT_ID slot, bool removed) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.slot == slot) {
      if (removed) removedSessions_.insert(it->first);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  if (removed) slots_[slot].reset();
}

CK_RV Module::SlotToken(CK_SLOT_ID slot, Token*& t) {
  if (CK_RV rv = CheckInit()) return rv;
  RefreshSlots();
  if (slot >= slotConfig_.size()) return CKR_SLOT_ID_INVALID;
  t = slots_[slot].get();
  return t ? CKR_OK : CKR_TOKEN_NOT_PRESENT;
}

CK_RV Module::FindSession(CK_SESSION_HANDLE h, Session*& s, Token*& t, bool refresh) {
  if (CK_RV rv = CheckInit()) return rv;
  if (refresh) RefreshSlots();
  auto it = sessions_.find(h);
  if (it == sessions_.end()) return removedSessions_.count(h) ? CKR_DEVICE_REMOVED : CKR_SESSION_HANDLE_INVALID;
  s = &it->second;
  t = slots_[s->slot].get();
  return CKR_OK;
}

CK_RV Module::GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  if (CK_RV rv = CheckInit()) return rv;
  if (!count) return CKR_ARGUMENTS_BAD;
  RefreshSlots();
  std::vector<CK_SLOT_ID> ids;
  for (size_t i = 0; i < slotConfig_.size(); ++i)
    if (!present || slots_[i]) ids.push_back(i);
  if (!list) {
    *count = ids.size();
    return CKR_OK;
  }
  if (*count < ids.size()) {
    *count = ids.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::copy(ids.begin(), ids.end(), list);
  *count = ids.size();
  return CKR_OK;
}

CK_RV Module::GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  Token* t = nullptr;
  CK_RV rv = SlotToken(slot, t);
  if (rv != CKR_OK && rv != CKR_TOKEN_NOT_PRESENT) return rv;
  if (!info) return CKR_ARGUMENTS_BAD;
  const SlotConfig& c = slotConfig_[slot];
  std::memset(info, 0, sizeof *info);
  Pad(info->slotDescription, sizeof info->slotDescription, c.reader);
  Pad(info->manufacturerID, sizeof info->manufacturerID, c.slotManufacturer);
  info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (t ? CKF_TOKEN_PRESENT : 0);
  info->hardwareVersion = {1, 0};
  info->firmwareVersion = {1, 0};
  return CKR_OK;
}

CK_RV Module::GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  Token* t = nullptr;
  if (CK_RV rv = SlotToken(slot, t)) return rv;
  if (!info) return CKR_ARGUMENTS_BAD;
  const TokenState st = t->store.Load();
  const SlotConfig& c = t->cfg;
  std::memset(info, 0, sizeof *info);
  Pad(info->token_label, sizeof info->token_label, st.initialized ? st.label : c.label);
  Pad(info->manufacturerID, sizeof info->manufacturerID, c.manufacturer);
  Pad(info->model, sizeof info->model, c.model);
  Pad(info->serialNumber, sizeof info->serialNumber, c.serial);
  CK_FLAGS f = CKF_RNG | CKF_LOGIN_REQUIRED;
  if (st.initialized) {
    f |= CKF_TOKEN_INITIALIZED;
    if (!st.userWrap.empty()) {
      f |= CKF_USER_PIN_INITIALIZED;
      if (st.userTries == 0) f |= CKF_USER_PIN_LOCKED;
      else if (st.userTries == 1) f |= CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW;
      else if (st.userTries < c.pinTries) f |= CKF_USER_PIN_COUNT_LOW;
    }
    if (st.soTries == 0) f |= CKF_SO_PIN_LOCKED;
    else if (st.soTries == 1) f |= CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_COUNT_LOW;
    else if (st.soTries < c.soPinTries) f |= CKF_SO_PIN_COUNT_LOW;
  }
  info->flags = f;
  CK_ULONG all = 0, rw = 0;
  for (const auto& [h, s] : sessions_) {
    if (s.slot != slot) continue;
    ++all;
    rw += s.rw ? 1 : 0;
  }
  info->ulMaxSessionCount = info->ulMaxRwSessionCount = CK_UNAVAILABLE_INFORMATION;
  info->ulSessionCount = all;
  info->ulRwSessionCount = rw;
  info->ulMaxPinLen = c.pinMax;
  info->ulMinPinLen = c.pinMin;
  info->ulTotalPublicMemory = info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulTotalPrivateMemory = info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->hardwareVersion = {1, 0};
  info->firmwareVersion = {1, 0};
  std::memset(info->utcTime, ' ', sizeof info->utcTime);
  return CKR_OK;
}

CK_RV Module::GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  Token* t = nullptr;
  if (CK_RV rv = SlotToken(slot, t)) return rv;
  if (!count) return CKR_ARGUMENTS_BAD;
  const CK_ULONG n = sizeof kMechanisms / sizeof kMechanisms[0];
  if (!list) {
    *count = n;
    return CKR_OK;
  }
  if (*count < n) {
    *count = n;
    return CKR_BUFFER_TOO_SMALL;
  }
  for (CK_ULONG i = 0; i < n; ++i) list[i] = kMechanisms[i].type;
  *count = n;
  return CKR_OK;
}

CK_RV Module::GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  Token* t = nullptr;
  if (CK_RV rv = SlotToken(slot, t)) return rv;
  if (!info) return CKR_ARGUMENTS_BAD;
  for (const MechanismRow& m : kMechanisms) {
    if (m.type != type) continue;
    info->ulMinKeySize = m.minKey;
    info->ulMaxKeySize = m.maxKey;
    info->flags = m.flags;
    return CKR_OK;
  }
  return CKR_MECHANISM_INVALID;
}

// Checks a PIN against the stored token key under the token's file lock, counting the try:
// a wrong PIN spends one, a right one restores them all, none left means locked.
CK_RV Module::CheckPin(Token& t, bool so, const std::string& pin, Secret& key) {
  CK_RV rv = CKR_OK;
  const uint32_t max = so ? t.cfg.soPinTries : t.cfg.pinTries;
  bool stored = t.store.Update([&](TokenState& st) {
    const std::string& wrap = so ? st.soWrap : st.userWrap;
    uint32_t& tries = so ? st.soTries : st.userTries;
    if (!st.initialized) {
      rv = CKR_TOKEN_NOT_RECOGNIZED;
      return false;
    }
    if (wrap.empty()) {
      rv = CKR_USER_PIN_NOT_INITIALIZED;
      return false;
    }
    if (tries == 0) {
      rv = CKR_PIN_LOCKED;
      return false;
    }
    if (UnwrapTokenKey(wrap, pin, st.kdfIterations, key)) {
      if (tries == max) return false;
      tries = max;
      return true;
    }
    --tries;
    rv = CKR_PIN_INCORRECT;
    Log(std::string(so ? "SO" : "user") + " PIN incorrect for token " + t.cfg.serial + ", " + std::to_string(tries) +
        " tries left");
    return true;
  });
  if (!stored && rv == CKR_OK) rv = CKR_DEVICE_ERROR;
  if (rv != CKR_OK) key.Wipe();
  return rv;
}

CK_RV Module::InitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label) {
  Token* t = nullptr;
  if (CK_RV rv = SlotToken(slot, t)) return rv;
  if ((!pin && pinLen) || !label) return CKR_ARGUMENTS_BAD;
  for (const auto& [h, s] : sessions_)
    if (s.slot == slot) return CKR_SESSION_EXISTS;
  Secret soPin(pin, pinLen);
  if (soPin.v.size() < t->cfg.pinMin || soPin.v.size() > t->cfg.pinMax) return CKR_PIN_LEN_RANGE;
  if (t->store.Load().initialized) {
    Secret old;
    if (CK_RV rv = CheckPin(*t, true, soPin.v, old)) return rv;
  }
  std::string name(reinterpret_cast<const char*>(label), 32);
  name.erase(name.find_last_not_of(' ') + 1);
  Secret key;
  NewTokenKey(key);
  CK_RV rv = CKR_OK;
  bool ok = t->store.Update([&](TokenState& st) {
    st.kdfIterations = t->cfg.kdfIterations;
    st.soWrap = WrapTokenKey(key, soPin.v, st.kdfIterations);
    if (key.empty() || st.soWrap.empty()) {
      rv = CKR_DEVICE_ERROR;
      return false;
    }
    st.userWrap.clear();
    st.label = name;
    st.userTries = t->cfg.pinTries;
    st.soTries = t->cfg.soPinTries;
    st.initialized = true;
    return true;
  });
  if (!ok && rv == CKR_OK) rv = CKR_DEVICE_ERROR;
  if (rv != CKR_OK) return rv;
  t->store.DeleteAllObjects();
  t->objects.clear();
  t->stamp = {};
  EndLogin(*t);
  Log("token " + t->cfg.serial + " initialised");
  return CKR_OK;
}

CK_RV Module::InitPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
  Session* s = nullptr;
  Token* t = nullptr;
  if (CK_RV rv = FindSession(h, s, t)) return rv;
  if (!pin && pinLen) return CKR_ARGUMENTS_BAD;
  if (t->login != static_cast<long>(CKU_SO) || !s->rw) return CKR_USER_NOT_LOGGED_IN;
  Secret userPin(pin, pinLen);
  if (userPin.v.size() < t->cfg.pinMin || userPin.v.size() > t->cfg.pinMax) return CKR_PIN_LEN_RANGE;
  bool ok = t->store.Update([&](TokenState& st) {
    st.userWrap = WrapTokenKey(t->key, userPin.v, st.kdfIterations);
    st.userTries = t->cfg.pinTries;
    return !st.userWrap.empty();
  });
  return ok ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV Module::SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                     CK_ULONG newLen) {
  Session* s = nullptr;
  Token* t = nullptr;
  if (CK_RV rv = FindSession(h, s, t)) return rv;
  if ((!oldPin && oldLen) || (!newPin && newLen)) return CKR_ARGUMENTS_BAD;
  if (!s->rw) return CKR_SESSION_READ_ONLY;
  const bool so = t->login == static_cast<long>(CKU_SO);
  Secret oldText(oldPin, oldLen), newText(newPin, newLen);
  if (newText.v.size() < t->cfg.pinMin || newText.v.size() > t->cfg.pinMax) return CKR_PIN_LEN_RANGE;
  Secret key;
  if (CK_RV rv = CheckPin(*t, so, oldText.v, key)) return rv;
  bool ok = t->store.Update([&](TokenState& st) {
    std::string wrap = WrapTokenKey(key, newText.v, st.kdfIterations);
    if (wrap.empty()) return false;
    (so ? st.soWrap : st.userWrap) = wrap;
    return true;
  });
  return ok ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV Module::OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE_PTR h) {
  Token* t = nullptr;
  if (CK_RV rv = SlotToken(slot, t)) return rv;
  if (!h) return CKR_ARGUMENTS_BAD;
  if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  const bool rw = (flags & CKF_RW_SESSION) != 0;
  if (!rw && t->login == static_cast<long>(CKU_SO)) return CKR_SESSION_READ_WRITE_SO_EXISTS;
  Session& s = sessions_[nextSession_];
  s.slot = slot;
  s.rw = rw;
  *h = nextSession_++;
  return CKR_OK;
}

// Logs the token out: its key is wiped and its private objects leave memory.
void Module::EndLogin(Token& t) {
  t.login = -1;
  t.key.Wipe();
  for (auto it = t.objects.begin(); it != t.objects.end();) {
    if (it->first < kSessionObjectBase && it->second->IsPrivate()) it = t.objects.erase(it);
    else ++it;
  }
  t.stamp = {};
}

CK_RV Module::CloseSession(CK_SESSION_HANDLE h) {
  Session* s = nullptr;
  Token* t = nullptr;
  if (CK_RV rv = FindSession(h, s, t)) return rv;
  const CK_SLOT_ID slot = s->slot;
  sessions_.erase(h);
  bool last = true;
  for (const auto& [k, v] : sessions_)
    if (v.slot == slot) last = false;
  if (last) {
    // Session objects end with the last session, and so does the login.
    for (auto it = t->objects.begin(); it != t->objects.end();) {
      if (it->first >= kSessionObjectBase) it = t->objects.erase(it);
      else ++it;
    }
    EndLogin(*t);
  }
  return CKR_OK;
}

CK_RV Module::CloseAllSessions(CK_SLOT_ID slot) {
  Token* t = nullptr;
  if (CK_RV rv = SlotToken(slot, t)) return rv;
  DropToken(slot, false);
  for (auto it = t->objects.begin(); it != t->objects.end();) {
    if (it->first >= kSessionObjectBase) it = t->objects.erase(it);
    else ++it;
  }
  EndLogin(*t);
  return CKR_OK;
}

CK_RV Module::GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
  Session* s = nullptr;
  Token* t = nullptr;
  if (CK_RV rv = FindSession(h, s, t)) return rv;
  if (!info) return CKR_ARGUMENTS_BAD;
  info->slotID = s->slot;
  info->flags = CKF_SERIAL_SESSION | (s->rw ? CKF_RW_SESSION : 0);
  info->ulDeviceError = 0;
  if (t->login == static_cast<long>(CKU_SO)) info->state = CKS_RW_SO_FUNCTIONS;
  else if (t->login == static_cast<long>(CKU_USER)) info->state = s->rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
  else info->state = s->rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
  return CKR_OK;
}

CK_RV Module::Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
  Session* s = nullptr;
  Token* t = nullptr;
  if (CK_RV rv = FindSession(h, s, t)) return rv;
  if (!pin && pinLen) return CKR_ARGUMENTS_BAD;
  if (user != CKU_USER && user != CKU_SO) return CKR_USER_TYPE_INVALID;
  if (t->login == static_cast<long>(user)) return CKR_USER_ALREADY_LOGGED_IN;
  if (t->login != -1) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
  if (user == CKU_SO) {
    for (const auto& [k, v] : sessions_)
      if (v.slot == s->slot && !v.rw) return CKR_SESSION_READ_ONLY_EXISTS;
  }
  Secret text(pin, pinLen);
  Secret key;
  if (CK_RV rv = CheckPin(*t, user == CKU_SO, text.v, key)) return rv;
  t->login = static_cast<long>(user);
  t->key.v.swap(key.v);
  t->stamp = {};  // private objects are read at the next look
  return CKR_OK;
}

CK_RV Module::Logout(CK_SESSION_HANDLE h) {
  Session* s = nullptr;
  Token* t = nullptr;
  if (CK_RV rv = FindSession(h, s, t)) return rv;
  if (t->login == -1) return CKR_USER_NOT_LOGGED_IN;
  EndLogin(*t);
  return CKR_OK;
}

// Reads the token's object files again when another process or session changed them.
void Module::SyncObjects(Token& t) {
  DirStamp now = t.store.ObjectsStamp();
  if (now == t.stamp && now.ino != 0) return;
  t.stamp = now;
  LoadTokenObjects(t);
}

void Module::LoadTokenObjects(Token& t) {
  const bool user = t.login == static_cast<long>(CKU_USER);
  std::map<CK_OBJECT_HANDLE, ObjectPtr> next;
  for (const TokenStore::Entry& e : t.store.ListObjects()) {
    if (e.id == 0 || e.id >= kSessionObjectBase || (e.isPrivate && !user)) continue;
    auto obj = std::make_shared<Object>();
    obj->handle = e.id;
    if (!t.store.ReadObject(e, user ? &t.key : nullptr, obj->attrs)) {
      Log("token " + t.cfg.serial + ": object file " + std::to_string(e.id) + " cannot be read; left out");
      continue;
    }
    auto old = t.objects.find(e.id);
    next[e.id] = (old != t.objects.end() && old->second->attrs == obj->attrs) ? old->second : obj;
  }
  for (const auto& [h, o] : t.objects)
    if (h >= kSessionObjectBase) next[h] = o;
  t.objects.swap(next);
}

bool Module::Visible(const Token& t, const Object& o) const {
  return !o.IsPrivate() || t.login == static_cast<long>(CKU_USER);
}

CK_RV Module::GetObject(Token& t, CK_OBJECT_HANDLE h, ObjectPtr& o) {
  auto it = t.objects.find(h);
  if (it == t.objects.end()) {
    SyncObjects(t);
    it = t.objects.find(h);
  }
  if (it == t.objects.end() || !Visible(t, *it->second)) return CKR_OBJECT_HANDLE_INVALID;
  o = it->second;
  return CKR_OK;
}

// Gives a new object its handle; a token object is written to its file first.
CK_RV Module::StoreNewObject(Session& s, Token& t, const ObjectPtr& o) {
  if (o->IsToken() && !s.rw) return CKR_SESSION_READ_ONLY;
  const bool secret = o->IsPrivate() || o->Class() == CKO_PRIVATE_KEY;
  if (secret && t.login != static_cast<long>(CKU_USER)) return CKR_USER_NOT_LOGGED_IN;
  if (!o->IsToken()) {
    o->handle = nextSessionObject_++;
    t.objects[o->handle] = o;
    return CKR_OK;
  }
  uint64_t id = 0;
  bool ok = t.store.Update([&](TokenState& st) {
    if (!st.initialized) return false;
    id = st.nextId++;
    return true;
  });
  if (!ok || id == 0 || id >= kSessionObjectBase) return CKR_DEVICE_ERROR;
  if (!t.store.WriteObject(id, secret, secret ? &t.key : nullptr, o->attrs)) return CKR_DEVICE_MEMORY;
  o->handle = id;
  t.objects[id] = o;
  return CKR_OK;
}

CK_RV Module::DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj) {
  Session* s = nullptr;
  Token* t = nullptr;
  ObjectPtr o;
  if (CK_RV rv = FindSession(h, s, t)) return rv;
  if (CK_RV rv = GetObject(*t, obj, o)) return rv;
  if (o->IsToken()) {
    if (!s->rw) return CKR_SESSION_READ_ONLY;
    if (!t->store.DeleteObject(obj)) return CKR_DEVICE_ERROR;
  }
  t->objects.erase(obj);
  return CKR_OK;
}

CK_RV Module::GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ULONG_PTR size) {
  Session* s = nullptr;
  Token* t = nullptr;
  ObjectPtr o;
  if (CK_RV rv = FindSession(h, s, t)) return rv;
  if (CK_RV rv = GetObject(*t, obj, o)) return rv;
  if (!size) return CKR_ARGUMENTS_BAD;
  *size = SerializeAttributes(o->attrs).size();
  return CKR_OK;
}

CK_RV Module::GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  Session* s = nullptr;
  Token* t = nullptr;
  ObjectPtr o;
  if (CK_RV rv = FindSession(h, s, t)) return rv;
  if (CK_RV rv = GetObject(*t, obj, o)) return rv;
  if (!tmpl && count) return CKR_ARGUMENTS_BAD;
  CK_RV result = CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_RV rv = o->Read(tmpl[i]);
    if (rv != CKR_OK && (result == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE)) result = rv;
  }
  return result;
}

CK_RV Module::FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  Session* s = nullptr;
  Token* t = nullptr;
  if (CK_RV rv = FindSession(h, s, t)) return rv;
  if (s->op != OpKind::None) return CKR_OPERATION_ACTIVE;
  Attributes want;
  if (CK_RV rv = ParseTemplate(tmpl, count, want)) return rv;
  SyncObjects(*t);
  s->found.clear();
  s->foundPos = 0;
  for (const auto& [handle, o] : t->objects)
    if (Visible(*t, *o) && o->Matches(want)) s->found.push_back(handle);
  s->op = OpKind::Find;
  return CKR_OK;
}

CK_RV Module::FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count) {
  Session* s = nullptr;
  Token* t = nullptr;
  if (CK_RV rv = FindSession(h, s, t, false)) return rv;
  if (!count || (!out && max)) return CKR_ARGUMENTS_BAD;
  if (s->op != OpKind::Find) return CKR_OPERATION_NOT_INITIALIZED;
  CK_ULONG n = 0;
  while (n < max && s->foundPos < s->found.size()) out[n++] = s->found[s->foundPos++];
  *count = n;
  return CKR_OK;
}

CK_RV Module::FindObjectsFinal(CK_SESSION_HANDLE h) {
  Session* s = nullptr;
  Token* t = nullptr;
  if (CK_RV rv = FindSession(h, s, t)) return rv;
  if (s->op != OpKind::Find) return CKR_OPERATION_NOT_INITIALIZED;
  s->op = OpKind::None;
  s->found.clear();
  return CKR_OK;
}

CK_RV Module::Allocate(const std::string& data, CK_BYTE_PTR* out, CK_ULONG_PTR outLen) {
  auto* buf = static_cast<CK_BYTE_PTR>(std::malloc(data.empty() ? 1 : data.size()));
  if (!buf) return CKR_HOST_MEMORY;
  if (!data.empty()) std::memcpy(buf, data.data(), data.size());
  buffers_.insert(buf);
  *out = buf;
  *outLen = data.size();
  return CKR_OK;
}

CK_RV Module::FreeBuffer(CK_BYTE_PTR buffer) {
  auto it = buffers_.find(buffer);
  if (it == buffers_.end()) return CKR_ARGUMENTS_BAD;
  std::free(*it);
  buffers_.erase(it);
  return CKR_OK;
}

CK_RV Module::UseHardwareHash(CK_ULONG enable) {
  if (CK_RV rv = CheckInit()) return rv;
  hardwareHash_ = enable != 0;
  return CKR_OK;
}

}  // namespace zrs::p11
