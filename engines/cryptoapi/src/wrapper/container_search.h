#pragma once
// container_search: finding the key container, among all installed providers and their
// containers, whose key is a certificate's public key.
#include <cstdint>
#include <string>

#include "capi2_h.h"

namespace zrs {

enum : int32_t {
  kKeyDiffers = 87,         // the container's keys are not the certificate's
  kNoContainerFound = 103,  // no provider holds the certificate's key
};

// 0 and the key spec (1 exchange, 2 signature) when a key of the container is the certificate's.
int32_t CertMatchContainer(TCryptoAPI20_DLL& dll, const char16_t* pszProvider, uint32_t dwProvType,
                           PCCERT_CONTEXT CertContext, const char16_t* pszContainer, uint32_t& dwKeySpec);
bool ProvFindCertContainer(TCryptoAPI20_DLL& dll, const char16_t* pszProvider, uint32_t dwProvType,
                           PCCERT_CONTEXT CertContext, std::u16string& ContainerName, uint32_t& dwKeySpec);
// Every provider that knows the certificate's key algorithm is searched, in provider order.
int32_t FindCertContainer(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT aSignCert, std::u16string& ProviderName,
                          std::u16string& ContainerName, uint32_t& dwKeySpec, uint32_t* pProvType = nullptr);
int32_t FindContainer(TCryptoAPI20_DLL& dll, const void* CertData, int32_t CertSize, std::u16string& ProviderName,
                      std::u16string& ContainerName, uint32_t& dwKeySpec);

}  // namespace zrs
