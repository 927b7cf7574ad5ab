#pragma once
// container_names: how the key container of a certificate is named (by the container-name
// location of the configuration), the enumeration of a provider's containers, and the
// installation of the certificates kept in containers into the user's MY store.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capi2_h.h"
#include "pubkey_identifiers.h"

namespace zrs {

// The container name and, for "DISK:" locations, the key directory of a certificate; retried
// with the common name when the configured location yields nothing.
int32_t GetContainerNameFromCert(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT Cert, const TPubKeyIdentifiers& PubKeyIdent,
                                 std::u16string& ContainerName, std::u16string& DiskPath);
int32_t IGetContainerNameFromCert(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT Cert, const std::u16string& UIDLocation,
                                  std::u16string& ContainerName, std::u16string& DiskPath, int32_t IteratorLocation,
                                  const std::u16string& ContainerNameLocation);
// The key-provider property of the certificate (or of its copy in the MY store).
int32_t GetCertKeyProvInfoEx(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT Cert, std::u16string& Container, bool bUseAsIs,
                             DWORD& ProvType, std::u16string& ProvName, DWORD& KeySpec);
// Names of the provider's containers; with a certificate only the first whose key matches it,
// with dwParam the container's provider parameter of that number in place of its name.
int32_t GetContainerNamesListEx(TCryptoAPI20_DLL& dll, std::vector<std::string>& CNameList,
                                const std::u16string& pszProvider, DWORD dwProvType, PCCERT_CONTEXT CertContext,
                                DWORD dwParam, DWORD& dwKeySpec);
int32_t GetContainerNamesList(TCryptoAPI20_DLL& dll, std::vector<std::string>& CNameList, PCCERT_CONTEXT CertContext,
                              DWORD dwParam);
int32_t GetContainerNamesListByCert(TCryptoAPI20_DLL& dll, std::vector<std::string>& CNameList, const void* CertBuf,
                                    size_t CertSize, DWORD aFlags);
// A text parameter of a provider context (up to its zero character); empty when unreadable.
std::string GetProvParamText(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, DWORD dwParam);
// Provider parameter 36 of the context followed by one zero character; empty when unreadable.
std::string GetUniqueContainerName(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv);
// The number of installed certificates, or -2 when nothing was found to install.
int32_t InstallContainerCertsForSSL(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& PubKeyIdent,
                                    const std::u16string& Criteria);
int32_t InstallCertsInContainerInMY(TCryptoAPI20_DLL& dll, const std::string& CurrentContainer, DWORD KeySpec,
                                    bool InstallOnlyCurrent, const std::u16string& Criteria,
                                    const std::vector<std::string>& Containers);
int32_t GetCertificateFromContainer(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, DWORD KeySpec, PCCERT_CONTEXT& Cert);
// The certificate into "MY" with its key link; ProvType 0 means the wrapper's provider type.
int32_t InstallCertWithKeyInMyStore(TCryptoAPI20_DLL& dll, const std::u16string& ProvName,
                                    const std::u16string& Container, bool& Installed, PCCERT_CONTEXT Cert,
                                    DWORD KeySpec, DWORD ProvType = 0);
// 2 for provider type 25 unless the OID is "1.3.6.1.4.1.6801.1.8.8", else 1.
DWORD GetDefaultKeySpec(const TCryptoAPI20_DLL& dll, std::string_view aOID);
// "profile://" + name + "/?sn=" + the serial as CryptoAPI keeps it (reversed bytes), in hex.
std::u16string MakeProfileContainerName(const std::u16string& aName, PCCERT_CONTEXT Cert);
// The subject of a certificate as an X.500 text.
std::u16string GetCertSubjectText(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT Cert);

}  // namespace zrs
