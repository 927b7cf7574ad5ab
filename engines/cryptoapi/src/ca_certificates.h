#pragma once
// ca_certificates: which certification-authority certificates a wrapper trusts: roots go to the
// restricted root store (and the user's ROOT store), other CA certificates to the issuer store,
// and every accepted CA certificate is listed for the lookup by serial number.
#include <cstdint>
#include <string_view>

#include "capi2_h.h"
#include "pubkey_identifiers.h"

namespace zrs {

// Issuer and subject name are the same bytes.
bool IsRootCA(PCCERT_CONTEXT cert);
bool IsSkipInstallRoot(TCryptoAPI20_DLL& dll, std::u16string_view SN);
// Installs a CA certificate of the CA directory or the caller: 0 or a code. The caller holds
// CertStoreLock; inRoot is an open ROOT store or null.
int32_t AddCACertInRoot(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, HCERTSTORE inRoot,
                        PCCERT_CONTEXT cert);
// A certificate whose key usage allows signing certificates or CRLs joins the issuer store and
// the issuer list under the name. The caller holds CertStoreLock.
void CheckForCACertAndIncludeItToList(TCryptoAPI20_DLL& dll, std::u16string_view name, PCCERT_CONTEXT cert);

}  // namespace zrs
