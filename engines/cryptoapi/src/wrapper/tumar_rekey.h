#pragma once
// tumar_rekey: the renewal request of a Tumar CSP key (provider type 25): the current
// certificate's alternative names with a new title entry, in a "profile://" container.
#include <cstdint>
#include <string>

#include "capi2_h.h"
#include "keygen_params.h"
#include "request_encoders.h"
#include "signing_context.h"

namespace zrs {

// The new key and its request. The UID comes from the location: exactly "TITLE" names the key
// after the current common name (device number 0); "CCERT" (any case) takes 16 random
// characters; "FIXED_NAME:" the rest of the location; any other location the subject attribute
// of that OID (32 when empty).
int32_t InternalGenerateNewKeysForTumarUser(TCryptoAPI20_DLL& dll, std::u16string aNewUID, const TSignCertParam& Cert,
                                            std::string& RequestStr, std::u16string& NextKeyReportStr,
                                            const TBytes& Subject, const FILETIME& ValidTo, const FILETIME& ValidFrom,
                                            const std::u16string& aContainerNameLocation, TKeyGenParameters& aKGParam,
                                            int32_t DeviceNumber);

}  // namespace zrs
