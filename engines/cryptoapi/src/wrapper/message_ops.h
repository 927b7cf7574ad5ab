#pragma once
// message_ops: the wrapper's message formats through CryptoAPI: detached PKCS#7 signatures, raw
// signatures of a hash, attached PKCS#7 made in place and removed after verification, the
// verification of a detached signature, and PKCS#7 envelopes made and opened in place.
#include <cstdint>
#include <string>

#include "capi2_h.h"
#include "pubkey_identifiers.h"

namespace zrs {

int32_t SignBuffer(TCryptoAPI20_DLL& dll, const void* aBuffer, uint32_t aBufSize, void* aSign, int32_t& aSignSize,
                   const TPubKeyIdentifiers& PubKeyIdent, const std::string& aHashAlgorithm, int32_t InLastReq,
                   int32_t InLastLoad, const std::string& TokenID, bool IncCertInSign, bool bInstallCert);
int32_t PureSignBuffer(TCryptoAPI20_DLL& dll, const void* aBuffer, uint32_t aBufSize, void* aSign, int32_t& aSignSize,
                       const TPubKeyIdentifiers& PubKeyIdent, bool bInvertSign, int32_t InLastReq, int32_t InLastLoad,
                       const std::string& TokenID, bool bInstallCert);
// The buffer holds aBufSize bytes of data and has room for aBufSizeTotal bytes.
int32_t AddSign(TCryptoAPI20_DLL& dll, void* aBuffer, uint32_t& aBufSize, uint32_t aBufSizeTotal,
                const TPubKeyIdentifiers& PubKeyIdent, const std::string& aHashAlgorithm, int32_t InLastReq,
                int32_t InLastLoad, bool IncCertInSign, bool bInstallCert, bool bShowInfo, int32_t aInfoType);
int32_t RemoveSign(TCryptoAPI20_DLL& dll, void* aBuffer, uint32_t& aBufSize, const TPubKeyIdentifiers& PubKeyIdent,
                   std::u16string& aSignerName);
// aOutType 3 answers -1 after a successful verification; otherwise aSignerName gets the UID.
int32_t VerifySign(TCryptoAPI20_DLL& dll, const void* aBuffer, uint32_t aBufSize, const void* aSign, uint32_t aSignSize,
                   const TPubKeyIdentifiers& PubKeyIdent, int32_t aOutType, std::u16string& aSignerName,
                   bool& aSignWOCert);
// In place: the buffer has room for aBufCapacity bytes; 5 with the needed length in aBufSize
// when the envelope does not fit.
int32_t EncryptBuffer(TCryptoAPI20_DLL& dll, void* aBuffer, uint32_t& aBufSize, uint32_t aBufCapacity,
                      const std::string& EncryptAlg, const std::u16string& aSubjectNameFor,
                      const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad, bool bInstallCert);
int32_t DecryptBuffer(TCryptoAPI20_DLL& dll, void* aBuffer, uint32_t& aBufSize, const TPubKeyIdentifiers& PubKeyIdent,
                      int32_t InLastReq, int32_t InLastLoad, const std::string& EncryptAlgOID);

}  // namespace zrs
