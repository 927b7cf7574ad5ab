#pragma once
// key_password: a new password for the current user's disk key. The key is written anew into a
// side directory and swapped in with a backup, so that a failure leaves the old key usable.
#include <cstdint>

#include "capi2_h.h"
#include "pubkey_identifiers.h"

namespace zrs {

enum : int32_t {
  kCapiNoPasswordChange = 98,  // the container location is not "DISK:"
  kCapiNoUserCertificate = 24,
  kCapiKeyFileSwapFailed = 6,
};

// 0, 98 (no disk key: nothing is asked), 24 (no certificate of the user), 6 (a file step of the
// swap failed; the old files are back), or the error of opening the key or writing the new one.
int32_t SetKeyNewPassword(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& PubKeyIdent);

}  // namespace zrs
