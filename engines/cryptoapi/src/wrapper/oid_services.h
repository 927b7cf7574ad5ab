#pragma once
// oid_services: small CryptoAPI services of the wrapper: a friendly name for an OID, the OIDs
// of a group with their names, a certificate in DER form and random bytes from the provider.
#include <cstdint>
#include <string>

#include "capi2_h.h"
#include "str_pair.h"

namespace zrs {

struct TCapiOIDinfo {
  std::string aOID;
  std::u16string aOID_name;
};

// Registers the name as an extended-key-usage OID.
int32_t RegisterOIDInfo(TCryptoAPI20_DLL& dll, const TCapiOIDinfo& OIDInfo);
// Appends (OID, name) of every OID of the group; without CryptEnumOIDInfo the list is emptied.
int32_t FillOIDInfoList(TCryptoAPI20_DLL& dll, DWORD GroupId, TStringPairList& ListOfOID);
// The DER bytes of a certificate given in any accepted form, under the size protocol: a null
// DerBuffer only sets the size; a negative or smaller size is set to the need with result 5.
int32_t GetDerCertificateByBuffer(TCryptoAPI20_DLL& dll, const void* CertBuffer, uint32_t CertBufferSize,
                                  void* DerBuffer, int32_t& DerBufferSize);
// BufLen random bytes from the provider; 23 for no buffer or no length.
int32_t GetRandomFromMsDRV(TCryptoAPI20_DLL& dll, void* Buffer, uint32_t BufLen);

}  // namespace zrs
