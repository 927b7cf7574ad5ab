#pragma once
// avest_keygen: key pairs and requests for the Avest providers (provider types 420 to 423),
// whose requests carry the Avest extension set, for a first key and for a renewed one.
#include <cstdint>
#include <string>
#include <string_view>

#include "capi2_h.h"
#include "keygen_params.h"
#include "request_encoders.h"
#include "signing_context.h"

namespace zrs {

inline bool IsAvestProviderType(uint32_t type) { return type >= 420 && type <= 423; }

// A new container named by the user's UID and the device number, a key pair of dwKeySpec in it
// and its request over the encoded subject. NTE_EXISTS when that container exists already.
// Nothing is shown to the user; a container made before a failure is left in place.
int32_t GenerateNewKeysAvest(TCryptoAPI20_DLL& dll, TKeyGenParameters& aKGParam, DWORD dwKeySpec,
                             uint32_t DeviceSerialNumber, const TBytes& Subject, std::u16string_view aUserUID,
                             std::string& RequestStr);

// The renewal of an Avest key: the container name by the location ("TITLE", "CCERT",
// "FIXED_NAME:", or the subject attribute of that OID), the key spec of the current key.
int32_t InternalGenerateNewKeysForAvestUser(TCryptoAPI20_DLL& dll, const TSignCertParam& Cert, const TBytes& Subject,
                                            const std::u16string& aContainerNameLocation, TKeyGenParameters& aKGParam,
                                            int32_t DeviceSerialNumber, std::string& RequestStr);

}  // namespace zrs
