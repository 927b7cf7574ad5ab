#pragma once
// key_regeneration: a user who holds a certificate renews the key: a new key pair and a request
// whose subject and alternative names come from the current certificate (or new parameters),
// in a container whose name does not collide with the old one; for "CCERT" naming the request
// proves possession of the old key.
#include <cstdint>
#include <string>
#include <string_view>

#include <vector>

#include "capi2_h.h"
#include "capi_codec.h"
#include "keygen_params.h"
#include "pubkey_identifiers.h"
#include "request_content.h"
#include "request_encoders.h"

namespace zrs {

// The subject fields of the parameters from the certificate's subject (the last attribute of
// each OID; absent ones become empty).
void GetKeyGenSubjectByCert(TCryptoAPI20_DLL& dll, TKeyGenParameters& Param, PCCERT_CONTEXT aSignCert);
// The subject with the new UID at the UID location: 31 for an empty UID; the subject unchanged
// when the UID stays or the location is a serial number.
int32_t MakeNewSubjectForRegenKey(TCryptoAPI20_DLL& dll, std::u16string_view aNewUID, std::u16string_view aUIDLocation,
                                  const TBytes& Subject, std::u16string_view aCurrentUID, TBytes& NewSubject);
// The device number that key generation wrote into a certificate: mode 1 tries the subject's
// unstructuredName first, then the title alternative name, then the unstructuredName.
int32_t GetDeviceNumberFromCert(TCryptoAPI20_DLL& dll, const CERT_INFO& Info, int32_t Mode, int32_t& Number);

// Pieces of the renewal requests. The alternative names of the current certificate that a
// renewal keeps: all but the title other names "2.5.4.12" and, with DropDirectoryNames, the
// directory names; the entries point into Holder. Log lines carry LogName.
int32_t ReadKeptAltNames(TCryptoAPI20_DLL& dll, const CERT_INFO& info, bool DropDirectoryNames, TCapiDecoded& Holder,
                         std::vector<CERT_ALT_NAME_ENTRY>& Kept, std::u16string_view LogName);
// The subject key identifier of a renewal: 20 random bytes (Random, for "CCERT"), else the
// current certificate's extension copied (none when it has none).
int32_t AddRekeySubjectKeyId(TCryptoAPI20_DLL& dll, const CERT_INFO& info, bool Random, TExtensionList& List);

// The container name of an Avest or Tumar CSP renewal by the location: exactly "TITLE" names
// the key after the current certificate's common name and sets the device number to 0; "CCERT"
// (any case) takes 16 random characters; "FIXED_NAME:" (any case) the rest of the location;
// any other location the attribute of that OID in the new subject. 32 when it comes out empty.
int32_t RekeyNameByLocation(TCryptoAPI20_DLL& dll, const std::u16string& Location, const CERT_INFO& Current,
                            const TBytes& Subject, std::u16string& Name, int32_t& DeviceNumber);

// The new key and request of the current user; retried with the next free container number
// while the container exists. InnAsInnle asks that the request carry the INN of a legal entity.
int32_t GenerateNewKeysForCurrentUser(TCryptoAPI20_DLL& dll, const std::u16string& aNewUID, TKeyGenParameters& aKGParam,
                                      const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad,
                                      bool MakeNewSubject, std::string& RequestStr, std::u16string& NextKeyReportStr,
                                      bool InnAsInnle = false);

}  // namespace zrs
