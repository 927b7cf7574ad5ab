#pragma once
// ca_certificates: which CA certificates a wrapper trusts. Self-signed CA certificates (roots) go to
// the user's ROOT store and the wrapper's root store, other CA certificates to its issuer store;
// a skip-install list of serial numbers keeps chosen roots out of every store.
#include <cstdint>
#include <string>
#include <string_view>

#include "capi2_h.h"
#include "pubkey_identifiers.h"

namespace zrs {

// A root: issuer and subject names are equal and the signature verifies with the certificate's
// own key. Equal names alone do not make a root.
bool IsRootCA(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert);
bool IsRootCACertificate(TCryptoAPI20_DLL& dll, const void* aCertBuffer, size_t aCertBufferLen);

void AddSkipInstallRoot(TCryptoAPI20_DLL& dll, const std::u16string& SN);
void DelSkipInstallRoot(TCryptoAPI20_DLL& dll, const std::u16string& SN);
bool IsSkipInstallRoot(const TCryptoAPI20_DLL& dll, std::u16string_view SN);

// The caller holds CertStoreLock. inRoot: an open ROOT store, or null to open one here.
int32_t AddCACertInRoot(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& Param, HCERTSTORE inRoot,
                        PCCERT_CONTEXT cert);
int32_t IncludeNewRootCACertInRootStore(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& Param,
                                        const void* aCertBuffer, size_t aCertBufferLen, bool bSkipInstallRoot);
int32_t IncludeNewCACertInList(TCryptoAPI20_DLL& dll, const std::u16string& aFilename);
int32_t IncludeNewCACertBufferInList(TCryptoAPI20_DLL& dll, const void* aCertBuffer, size_t aCertBufferLen);
// Lists a CA certificate (key usage keyCertSign or cRLSign) in the issuer store and list; the
// caller holds CertStoreLock.
void CheckForCACertAndIncludeItToList(TCryptoAPI20_DLL& dll, std::u16string_view name, PCCERT_CONTEXT cert);

}  // namespace zrs
