// The soft token's files over any bytes. The first byte picks the reader:
//   0  slots.conf: every slot read keeps the bounds the module relies on;
//   1  a token's state file: a state read, written and read again is the same state;
//   2  a public object file,
//   3  a private one (sealed under a fixed token key): attributes read, stored and read again
//      are the same attributes;
//   4  the whole module over slots.conf, a state and an object file (cut at the part
//      separator): slots, token information, sessions and every attribute of every object by
//      the size query, whose answer must be the size then written, within guard bytes; the
//      token's internal key attribute is never handed out.
// Every reader must end in a value or an error result, never a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pkcs11/pkcs11.h"
#include "slot_config.h"
#include "testsupport/fuzz_files.h"
#include "object.h"
#include "token_store.h"

// The module's entry point, linked in with the module itself.
extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

namespace {

using namespace zrs::p11;

std::string gHome;
CK_FUNCTION_LIST_PTR gP11 = nullptr;

// The token key of the fuzz runs' private objects.
const Secret& TokenKey() {
  static Secret* key = new Secret(std::string(32, '\x33').data(), 32);
  return *key;
}

void SlotsConf(std::string_view input) {
  const std::string path = gHome + "/slots.conf";
  fuzzsupport::WriteFile(path, input);
  for (const char* library : {"rtPKCS11ECP", "jcPKCS11"}) {
    for (const SlotConfig& c : ReadSlotConfig(path, library)) {
      if (c.present && (c.serial.empty() || c.serial.size() > 16 || c.serial.find('/') != std::string::npos))
        std::abort();
      if (c.pinMin < 1 || c.pinMax < c.pinMin || c.pinTries < 1 || c.soPinTries < 1 || c.kdfIterations < 1000)
        std::abort();
    }
  }
}

bool SameState(const TokenState& a, const TokenState& b) {
  return a.initialized == b.initialized && a.label == b.label && a.nextId == b.nextId &&
         a.userTries == b.userTries && a.soTries == b.soTries && a.kdfIterations == b.kdfIterations &&
         a.soWrap == b.soWrap && a.userWrap == b.userWrap;
}

void State(std::string_view input) {
  const std::string dir = gHome + "/tokens/STATE";
  fuzzsupport::MakeDirs(dir);
  fuzzsupport::WriteFile(dir + "/state", input);
  const TokenState st = TokenStore(dir).Load();
  TokenStore again(gHome + "/tokens/AGAIN");
  if (!again.Update([&](TokenState& s) {
        s = st;
        return true;
      }))
    std::abort();
  if (!SameState(st, again.Load())) std::abort();
}

void ObjectFile(std::string_view input, bool isPrivate) {
  const std::string dir = gHome + "/tokens/OBJECT";
  fuzzsupport::MakeDirs(dir + "/objects");
  TokenStore store(dir);
  const std::string file = dir + "/objects/7" + (isPrivate ? ".private" : ".public");
  fuzzsupport::WriteFile(file, input);
  Attributes attrs;
  if (store.ReadObject({7, isPrivate}, &TokenKey(), attrs)) {
    const std::string stored = SerializeAttributes(attrs);
    Attributes again;
    if (!ParseAttributes(stored, again) || again != attrs || SerializeAttributes(again) != stored) std::abort();
    if (!store.WriteObject(7, isPrivate, &TokenKey(), attrs) || !store.ReadObject({7, isPrivate}, &TokenKey(), again) ||
        again != attrs)
      std::abort();
  }
  std::filesystem::remove(file);
}

void PublicObjectFile(std::string_view input) { ObjectFile(input, false); }
void PrivateObjectFile(std::string_view input) { ObjectFile(input, true); }

// One attribute by the size query, then read into a buffer of exactly that size with guard
// bytes on either side.
void ReadAttribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  if (gP11->C_GetAttributeValue(s, o, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return;
  if (a.ulValueLen > (1u << 20)) std::abort();
  const size_t n = a.ulValueLen;
  std::vector<uint8_t> buf(n + 32, 0xA5);
  a.pValue = buf.data() + 16;
  if (gP11->C_GetAttributeValue(s, o, &a, 1) != CKR_OK || a.ulValueLen != n) std::abort();
  for (size_t i = 0; i < 16; ++i)
    if (buf[i] != 0xA5 || buf[16 + n + i] != 0xA5) std::abort();
  if (n == 0) return;
  // One byte short: the answer is "too small" and nothing lands past the capacity.
  std::vector<uint8_t> small(n - 1 + 16, 0xA5);
  a.pValue = small.data();
  a.ulValueLen = n - 1;
  if (gP11->C_GetAttributeValue(s, o, &a, 1) == CKR_OK) std::abort();
  for (size_t i = n - 1; i < small.size(); ++i)
    if (small[i] != 0xA5) std::abort();
}

void Module(std::string_view input) {
  auto parts = fuzzsupport::SplitParts(input, 3);
  std::filesystem::remove_all(gHome + "/tokens");
  const std::string conf = gHome + "/slots.conf";
  fuzzsupport::WriteFile(conf, parts[0]);
  for (const SlotConfig& c : ReadSlotConfig(conf, "fuzz")) {
    if (!c.present) continue;
    const std::string dir = gHome + "/tokens/" + c.serial;
    fuzzsupport::MakeDirs(dir + "/objects");
    fuzzsupport::WriteFile(dir + "/state", parts[1]);
    fuzzsupport::WriteFile(dir + "/objects/1.public", parts[2]);
  }
  if (gP11->C_Initialize(nullptr) != CKR_OK) return;
  CK_SLOT_ID slots[16];
  CK_ULONG count = 16;
  if (gP11->C_GetSlotList(CK_TRUE, slots, &count) == CKR_OK) {
    for (CK_ULONG i = 0; i < count && i < 16; ++i) {
      CK_TOKEN_INFO info;
      gP11->C_GetTokenInfo(slots[i], &info);
      CK_SESSION_HANDLE s = 0;
      if (gP11->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) continue;
      if (gP11->C_FindObjectsInit(s, nullptr, 0) == CKR_OK) {
        CK_OBJECT_HANDLE objects[8];
        CK_ULONG found = 0;
        gP11->C_FindObjects(s, objects, 8, &found);
        gP11->C_FindObjectsFinal(s);
        for (CK_ULONG k = 0; k < found && k < 8; ++k) {
          CK_ULONG size = 0;
          gP11->C_GetObjectSize(s, objects[k], &size);
          for (CK_ATTRIBUTE_TYPE t : {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_ID, CKA_VALUE, CKA_KEY_TYPE,
                                      CKA_GOSTR3410_PARAMS, CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER})
            ReadAttribute(s, objects[k], t);
          // The stored private key is the token's own, whatever an object file holds.
          CK_ATTRIBUTE internal{kAttrKeyDer, nullptr, 0};
          if (gP11->C_GetAttributeValue(s, objects[k], &internal, 1) == CKR_OK) std::abort();
        }
      }
      gP11->C_CloseSession(s);
    }
  }
  gP11->C_Finalize(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gHome = fuzzsupport::TempDir("fuzz-p11-token-files") + "/home";
  fuzzsupport::MakeDirs(gHome + "/tokens");
  setenv("ZRS_PKCS11_HOME", gHome.c_str(), 1);
  if (C_GetFunctionList(&gP11) != CKR_OK) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzzsupport::Reader readers[] = {SlotsConf, State, PublicObjectFile, PrivateObjectFile, Module};
  return fuzzsupport::RunPickedReader(data, size, readers);
}
