// oid_info: RegisterOIDInfo over CryptRegisterOIDInfo.
#include "oid_info.h"

#include "capi_texts.h"
#include "signing_context.h"
#include "local_stores.h"

namespace zrs {

namespace {
// Registers an OID's display name with Windows; the structure only borrows the texts of OIDInfo,
// and its other fields stay zero. A failure returns the last error or the fallback.
constexpr DWORD kEnhancedKeyUsageGroup = 7;
}

int32_t RegisterOIDInfo(TCryptoAPI20_DLL& dll, const TCapiOIDinfo& OIDInfo) {
  CRYPT_OID_INFO info{};
  info.cbSize = sizeof info;
  info.pszOID = OIDInfo.aOID.c_str();
  info.pwszName = OIDInfo.aOID_name.c_str();
  info.dwGroupId = kEnhancedKeyUsageGroup;
  if (dll.Crypt()->CryptRegisterOIDInfo(&info, 0)) return 0;
  return LastCryptoError(u"RegisterOIDInfo - FCryptRegisterOIDInfo ", kCapiZeroError);
}

}  // namespace zrs
