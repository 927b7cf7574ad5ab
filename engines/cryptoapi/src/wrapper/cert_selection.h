#pragma once
// cert_selection: certificates of the system stores handed to the caller — the certificate a key
// container holds, the one the user picks in the selection dialog, or all that fit criteria.
#include <cstdint>
#include <string>

#include "capi2_h.h"
#include "keygen_params.h"
#include "pubkey_identifiers.h"

namespace zrs {

struct TSelectCertParams {
  bool bSelectOneCert = false;
  bool bCheckKey = false;
  bool bCheckSubject = false;
  bool bActual = false;
  bool bIgnoreUntrustedRoot = false;
  bool bCheckNotBefore = false;
  bool bCheckNotAfter = false;
};

int32_t GetCertKeyProvInfo(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT pCert, std::u16string& ContainerName,
                           std::u16string& ProvName);
// Base64 of the UTF-16 container name, CR LF, base64 of the UTF-16 provider name, CR LF, PEM text.
int32_t GetOneCertTextForSelect(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT pCert, std::string& Base64Cert);
// The system store itself when nothing filters, else a memory store of the certificates that pass.
int32_t PrepareSelectCertStore(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& PubKeyIdent,
                               const TSelectCertParams& Params, HCERTSTORE& store, const std::u16string& StoreName,
                               const TKeyGenParameters& KGParam);
int32_t CalcCertsInSysStore(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& PubKeyIdent,
                            const std::u16string& StoreName, int32_t& CertCount, const TSelectCertParams& Params,
                            const TKeyGenParameters& KGParam);
// 0 also when the user cancels (empty text); -1 when the dialog library is missing.
int32_t SelectCertificate(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& PubKeyIdent, HWND hWindow,
                          const TSelectCertParams& Params, const TKeyGenParameters& KGParam,
                          const std::u16string& StoreName, const std::u16string& Title,
                          const std::u16string& DisplayString, std::string& Base64Cert);
// The PEM text of the certificate stored with the container's key.
int32_t ExportCertificates(TCryptoAPI20_DLL& dll, const std::u16string& ContainerName, std::string& Base64Cert);

}  // namespace zrs
