// mpro_crypt: envelopes for one or more correspondents and their opening with the own key.
#include <cstring>
#include <string>
#include <vector>

#include "framework/rgen_util.h"
#include "mpro_h.h"
#include "mpro_passwords.h"
#include "platform/text.h"

namespace zrs {

int32_t TMProDLL::EncodeData(TTime NewSKeyTimeOut, void* Data, int32_t& Size, int32_t Capacity, const std::u16string& UIDs) {
  TCryptoOperationsLock lock(*this, true, true, NewSKeyTimeOut);
  if (!lock.Locked()) return lock.Result();
  int32_t r = 0;
  TMProLibrary& f = MPro();
  ZRS_OUTSIDE_CALL(f, ClearLastTokenError);
  if (!Data) return MP_E_NULL_PARAM;
  std::u16string list = UIDs;
  if (list.empty())
    if ((r = GetCurrentUID(list)) != 0) return r;
  std::vector<std::u16string> uids;
  DecodeUIDsList(list, uids);
  if (uids.empty()) return -108;
  MP_CIPHER_CTX* ctx = ZRS_OUTSIDE_CALL(f, GetCipherCTX);
  if (!ctx) return MP_E_ALLOC;
  void* envelope = nullptr;
  try {
    for (const auto& uid : uids) {
      TLockedCertificate entry(CertStorePub, uid);
      if (!entry) {
        r = MP_E_RECIPIENT_CERT_NOT_FOUND;
        break;
      }
      r = ZRS_OUTSIDE_CALL(f, AddRecipient, ctx, MP_ID_BUFFER, entry.Bytes, entry.Size);
      if (r != 0) break;
    }
    if (r == 0) {
      // The library makes the envelope in its own memory; it replaces the data only when it
      // fits the room the caller has.
      int32_t length = 0;
      r = ZRS_OUTSIDE_CALL(f, EncryptBuffer, ctx, Data, Size, &envelope, &length);
      if (r == 0 && length > Capacity) r = MP_E_BUFFER_TOO_SMALL;
      if (r == 0) {
        std::memcpy(Data, envelope, static_cast<size_t>(length));
        Size = length;
      }
    }
  } catch (...) {
    if (envelope) ZRS_OUTSIDE_CALL(f, FreeBuffer, envelope);
    ZRS_OUTSIDE_CALL(f, FreeCipherCTX, ctx);
    throw;
  }
  if (envelope) ZRS_OUTSIDE_CALL(f, FreeBuffer, envelope);
  ZRS_OUTSIDE_CALL(f, FreeCipherCTX, ctx);
  return r;
}

int32_t TMProDLL::DecodeData(TTime NewSKeyTimeOut, void* Data, int32_t& Size) {
  TCryptoOperationsLock lock(*this, true, false, NewSKeyTimeOut);
  if (!lock.Locked()) return lock.Result();
  int32_t r = 0;
  TMProLibrary& f = MPro();
  ZRS_OUTSIDE_CALL(f, ClearLastTokenError);
  if (!Data) {
    Log(u"Data to decrypt is nil");
    return MP_E_NULL_PARAM;
  }
  void* out = Data;
  int32_t length = Size;  // the plain data is never longer than its envelope
  r = ZRS_OUTSIDE_CALL(f, DecryptBuffer, Data, Size, &out, &length);
  if (r == 0) Size = length;
  if (r == MP_E_DECRYPT && IsBadKeyPassword()) InitKeyPasswordState(*this);
  return r;
}

}  // namespace zrs
