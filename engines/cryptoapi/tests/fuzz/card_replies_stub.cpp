// card_replies_stub: the PC/SC, PKCS#11 and Message-PRO token calls of the card_replies and
// token_list targets, answered from a script that the target sets before each input. Each call
// that gives data takes the script's next reply (parts cut at the separator): its first byte
// picks the result (0 success, else one of the failures the caller must read), the rest is the
// data. A call that finds no reply left fails. Data is never written past the capacity the
// caller states, but the size answered is the reply's, whatever that capacity: a library may
// claim more than it gave.
#include <winscard.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "pkcs11/pkcs11.h"
#include "pkcs11/pkcs11_consts.h"

#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr std::string_view kSeparator = "\n--part--\n";

std::vector<std::string> gReplies;
size_t gNext = 0;

struct TReply {
  bool present = false;
  uint8_t code = 0;
  std::string data;
};

TReply Next() {
  TReply r;
  if (gNext >= gReplies.size()) return r;
  const std::string& part = gReplies[gNext++];
  r.present = true;
  if (!part.empty()) {
    r.code = static_cast<uint8_t>(part[0]);
    r.data = part.substr(1);
  }
  return r;
}

LONG PcscResult(const TReply& r) {
  static const LONG kFailures[] = {SCARD_E_INSUFFICIENT_BUFFER, SCARD_E_NO_SMARTCARD, SCARD_W_REMOVED_CARD,
                                   SCARD_E_NO_READERS_AVAILABLE, SCARD_F_COMM_ERROR, SCARD_E_INVALID_HANDLE};
  if (!r.present) return SCARD_E_NO_READERS_AVAILABLE;
  return r.code == 0 ? SCARD_S_SUCCESS : kFailures[r.code % (sizeof kFailures / sizeof kFailures[0])];
}

CK_RV Pkcs11Result(const TReply& r) {
  static const CK_RV kFailures[] = {CKR_TOKEN_NOT_PRESENT, CKR_SLOT_ID_INVALID, CKR_DEVICE_ERROR, CKR_GENERAL_ERROR};
  if (!r.present) return CKR_DEVICE_ERROR;
  return r.code == 0 ? CKR_OK : kFailures[r.code % (sizeof kFailures / sizeof kFailures[0])];
}

// The reply's data into a buffer of *len bytes (none when buf is null); *len becomes the
// reply's size.
template <class Size>
void Give(const std::string& data, void* buf, Size* len) {
  if (buf && len) std::memcpy(buf, data.data(), std::min<size_t>(size_t(*len), data.size()));
  if (len) *len = static_cast<Size>(data.size());
}

}  // namespace

STUB_EXPORT void card_replies_script(const char* data, size_t size) {
  gReplies.clear();
  gNext = 0;
  std::string_view rest(data, size);
  while (true) {
    const size_t at = rest.find(kSeparator);
    gReplies.emplace_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + kSeparator.size());
  }
}

// ---- PC/SC -----------------------------------------------------------------------------------

STUB_EXPORT const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
STUB_EXPORT const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};

STUB_EXPORT LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
  *context = 1;
  return SCARD_S_SUCCESS;
}
STUB_EXPORT LONG SCardReleaseContext(SCARDCONTEXT) { return SCARD_S_SUCCESS; }
STUB_EXPORT LONG SCardListReaders(SCARDCONTEXT, LPCSTR, LPSTR buf, LPDWORD len) {
  const TReply r = Next();
  Give(r.data, buf, len);
  return PcscResult(r);
}
// A connection always succeeds at once: a busy card costs the caller a second's wait.
STUB_EXPORT LONG SCardConnect(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE card, LPDWORD protocol) {
  *card = 2;
  *protocol = SCARD_PROTOCOL_T1;
  return SCARD_S_SUCCESS;
}
STUB_EXPORT LONG SCardDisconnect(SCARDHANDLE, DWORD) { return SCARD_S_SUCCESS; }
STUB_EXPORT LONG SCardTransmit(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*, LPBYTE buf,
                               LPDWORD len) {
  const TReply r = Next();
  Give(r.data, buf, len);
  return PcscResult(r);
}
STUB_EXPORT LONG SCardGetAttrib(SCARDHANDLE, DWORD, LPBYTE buf, LPDWORD len) {
  const TReply r = Next();
  Give(r.data, buf, len);
  return PcscResult(r);
}

// ---- PKCS#11 ---------------------------------------------------------------------------------

STUB_EXPORT CK_RV C_Initialize(CK_VOID_PTR) { return CKR_OK; }
STUB_EXPORT CK_RV C_Finalize(CK_VOID_PTR) { return CKR_OK; }
STUB_EXPORT CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID* slots, CK_ULONG* count) {
  const TReply r = Next();
  const CK_ULONG n = CK_ULONG(r.data.size() / sizeof(CK_SLOT_ID));
  if (slots && count) std::memcpy(slots, r.data.data(), std::min<CK_ULONG>(*count, n) * sizeof(CK_SLOT_ID));
  if (count) *count = n;
  return Pkcs11Result(r);
}
STUB_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO* info) {
  const TReply r = Next();
  std::memset(info, ' ', sizeof *info);
  std::memcpy(info, r.data.data(), std::min(sizeof *info, r.data.size()));
  return Pkcs11Result(r);
}
STUB_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID, CK_SLOT_INFO* info) {
  const TReply r = Next();
  std::memset(info, ' ', sizeof *info);
  std::memcpy(info, r.data.data(), std::min(sizeof *info, r.data.size()));
  return Pkcs11Result(r);
}

// The rest of what the token engine binds (it takes a library only whole), refused: its token
// list reads no more than the calls above.
#define STUB_REFUSED(name, params) \
  STUB_EXPORT CK_RV name params { return CKR_FUNCTION_NOT_SUPPORTED; }
STUB_REFUSED(C_GetInfo, (CK_INFO_PTR))
STUB_REFUSED(C_GetMechanismInfo, (CK_SLOT_ID, CK_MECHANISM_TYPE, CK_MECHANISM_INFO_PTR))
STUB_REFUSED(C_OpenSession, (CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR))
STUB_REFUSED(C_CloseSession, (CK_SESSION_HANDLE))
STUB_REFUSED(C_GetSessionInfo, (CK_SESSION_HANDLE, CK_SESSION_INFO_PTR))
STUB_REFUSED(C_Login, (CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG))
STUB_REFUSED(C_Logout, (CK_SESSION_HANDLE))
STUB_REFUSED(C_GenerateKeyPair, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR,
                                 CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR))
STUB_REFUSED(C_FindObjectsInit, (CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG))
STUB_REFUSED(C_FindObjects, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG_PTR))
STUB_REFUSED(C_FindObjectsFinal, (CK_SESSION_HANDLE))
STUB_REFUSED(C_CreateObject, (CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR))
STUB_REFUSED(C_DestroyObject, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE))
STUB_REFUSED(C_GetAttributeValue, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG))
STUB_REFUSED(C_DigestInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR))
STUB_REFUSED(C_Digest, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
STUB_REFUSED(C_SignInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
STUB_REFUSED(C_Sign, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
STUB_REFUSED(C_VerifyInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
STUB_REFUSED(C_Verify, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG))
STUB_REFUSED(createCSR, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_CHAR_PTR*, CK_ULONG, CK_BYTE_PTR*, CK_ULONG_PTR,
                         CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_CHAR_PTR*, CK_ULONG))
STUB_REFUSED(freeBuffer, (CK_BYTE_PTR))
STUB_REFUSED(pkcs7Sign, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_BYTE_PTR*, CK_ULONG_PTR,
                         CK_OBJECT_HANDLE, CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG))
STUB_REFUSED(pkcs7Verify, (CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG))
STUB_REFUSED(useHardwareHash, (CK_ULONG))
#undef STUB_REFUSED

// ---- The Message-PRO library's token calls ----------------------------------------------------

STUB_EXPORT int32_t ClearLastTokenError() { return 0; }
STUB_EXPORT int32_t SetInputCodePage(int32_t) { return 0; }
STUB_EXPORT int32_t SetOutputCodePage(int32_t) { return 0; }
STUB_EXPORT int32_t PKCS7Init(const char*, int32_t) { return 0; }
STUB_EXPORT int32_t PKCS7Final() { return 0; }
STUB_EXPORT int32_t GetTokenInfo(const char*, int32_t, char* buf, int32_t* len) {
  const TReply r = Next();
  if (len && *len < 0) *len = 0;
  Give(r.data, buf, len);
  return r.present ? r.code : -1;
}
STUB_EXPORT int32_t eTokenInserted(int32_t) { return Next().code; }
STUB_EXPORT int32_t ruTokenInserted(int32_t) { return Next().code; }
STUB_EXPORT int32_t PKCS11TokenInserted(int32_t) { return Next().code; }
STUB_EXPORT int32_t iKeyInserted(int32_t) { return Next().code; }
