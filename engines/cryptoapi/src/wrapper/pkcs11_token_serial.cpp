// pkcs11_token_serial: C_GetTokenInfo of one slot of the eToken PKCS#11 library.
#include "pkcs11_token_serial.h"

#include <cstring>
#include <mutex>

#include "framework/debug_log.h"
#include "pkcs11/pkcs11.h"
#include "pkcs11/pkcs11_consts.h"
#include "platform/outside_library.h"
#include "platform/text.h"

namespace zrs {

namespace {

// Reads a token's serial number through a PKCS#11 library that is loaded for one query. The class
// binds the five entry points used here; GetTokenSerialBySlot loads it under a process-wide lock,
// initialises the module, has GetSerialBySlot read the token and then finalizes only what it
// initialised itself. Slot details are fetched just for the log when the token cannot be read.
class TETokenPkcs11 : public plat::TOutsideLibrary {
 public:
  explicit TETokenPkcs11(std::u16string_view file) : TOutsideLibrary(file) {
    if (!IsLibraryLoaded()) return;
    Bind("C_Initialize", C_Initialize);
    Bind("C_Finalize", C_Finalize);
    Bind("C_GetTokenInfo", C_GetTokenInfo);
    Bind("C_GetSlotList", C_GetSlotList);
    Bind("C_GetSlotInfo", C_GetSlotInfo);
  }
  CK_RV (*C_Initialize)(CK_VOID_PTR) = nullptr;
  CK_RV (*C_Finalize)(CK_VOID_PTR) = nullptr;
  CK_RV (*C_GetTokenInfo)(CK_SLOT_ID, CK_TOKEN_INFO*) = nullptr;
  CK_RV (*C_GetSlotList)(CK_BBOOL, CK_SLOT_ID*, CK_ULONG*) = nullptr;
  CK_RV (*C_GetSlotInfo)(CK_SLOT_ID, CK_SLOT_INFO*) = nullptr;
  // The codes are results for the caller, not failures of the call layer.
  CK_RV Check(const char*, CK_RV rv) const { return rv; }
};

std::mutex gQueryLock;

// A blank-padded text field; some libraries pad with zero bytes instead, which end it.
std::string Field(const CK_UTF8CHAR* p, size_t n) {
  // PKCS#11 text fields have fixed lengths and need no closing zero, so the search for one is
  // bounded by the field size.
  std::string s(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n));
  size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
  // A field of blanks only gives an empty string; otherwise blanks inside the text stay and only
  // the ends are cut.
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

int32_t GetSerialBySlot(TETokenPkcs11& lib, int32_t SlotNumber, std::string& sID) {
  CK_TOKEN_INFO info{};
  CK_RV rv = ZRS_OUTSIDE_CALL(lib, C_GetTokenInfo, static_cast<CK_SLOT_ID>(SlotNumber), &info);
  if (rv == CKR_OK) {
    std::string serial = Field(info.serialNumber, sizeof info.serialNumber);
    // Leading zeros are dropped: "00120A" becomes "120A", and a serial of zeros only becomes
    // empty, still with result 0.
    size_t nz = serial.find_first_not_of('0');
    sID = nz == std::string::npos ? std::string() : serial.substr(nz);
    return 0;
  }
  CryptDebugOut(u"GetSerialBySlot - C_GetTokenInfo(" + plat::DecimalText(SlotNumber) + u") Error=" +
                plat::DecimalText(int64_t(rv)));
  CK_SLOT_INFO slot{};
  // For the log only: whatever this call returns, the caller gets the C_GetTokenInfo code.
  CK_RV srv = ZRS_OUTSIDE_CALL(lib, C_GetSlotInfo, static_cast<CK_SLOT_ID>(SlotNumber), &slot);
  if (srv != CKR_OK) {
    CryptDebugOut(u"GetSerialBySlot - C_GetSlotInfo(" + plat::DecimalText(SlotNumber) + u") Error=" +
                  plat::DecimalText(int64_t(srv)));
  } else {
    std::u16string text = u"Slot description: " +
                          plat::Utf8ToUtf16(Field(slot.slotDescription, sizeof slot.slotDescription)) +
                          u" Manufacturer: " + plat::Utf8ToUtf16(Field(slot.manufacturerID, sizeof slot.manufacturerID));
    CryptDebugOut(u"GetSerialBySlot - C_GetSlotInfo(" + plat::DecimalText(SlotNumber) + u"): " + text +
                  u" TokenPresent:" + ((slot.flags & CKF_TOKEN_PRESENT) ? u"True" : u"False"));
  }
  return static_cast<int32_t>(rv);
}

}  // namespace

int32_t GetTokenSerialBySlot(int32_t SlotNumber, std::string& sID, std::u16string_view aLibrary) {
  sID.clear();
  // Taken before the library object is created, so that object is destroyed, on every path, before
  // the lock is released.
  std::lock_guard<std::mutex> g(gQueryLock);
  TETokenPkcs11 lib(aLibrary);
  if (!lib.IsAllFunctionInited()) {
    CryptDebugOut(u"GetTokenSerialBySlot - Can not load " + std::u16string(aLibrary));
    return -1;
  }
  CK_RV rv = ZRS_OUTSIDE_CALL(lib, C_Initialize, nullptr);
  // Another user of the module in this process keeps its own initialisation: it is used and
  // not finalized here.
  bool ownInit = rv == CKR_OK;
  // Any other code means that the module is not usable, and there is no initialisation of ours to
  // undo.
  if (!ownInit && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return static_cast<int32_t>(rv);
  int32_t result = -1;
  try {
    // A negative slot names no slot of the module.
    result = SlotNumber < 0 ? static_cast<int32_t>(CKR_SLOT_ID_INVALID) : GetSerialBySlot(lib, SlotNumber, sID);
  } catch (...) {
    // Finalizing has to happen before the rethrow, because unwinding destroys lib and with it the
    // bound entry points.
    if (ownInit) ZRS_OUTSIDE_CALL(lib, C_Finalize, nullptr);
    throw;
  }
  CryptDebugOut(u"GetTokenSerialBySlot - Code=" + plat::DecimalText(result) + u", SlotNumber=" +
                plat::DecimalText(SlotNumber) + u", sID=" + plat::Cp1251ToUtf16(sID));
  if (ownInit) ZRS_OUTSIDE_CALL(lib, C_Finalize, nullptr);
  return result;
}

}  // namespace zrs
