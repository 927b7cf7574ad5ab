#pragma once
// avest_extensions: the extensions of requests for the Avest providers (provider types 420 to
// 423): their subject key identifier, two validity periods and the card form (read back by
// request_extensions), and the extension set of an Avest request.
#include <cstdint>
#include <string>
#include <string_view>

#include "capi2_h.h"
#include "keygen_params.h"
#include "request_encoders.h"

namespace zrs {

// Code 70: a period text not of the form "dd-mm-yy hh:nn:ss - dd-mm-yy hh:nn:ss".
constexpr int32_t kCapiBadAvestPeriod = 70;

// The validity extension of a period text (from at characters 1 to 17, to at 21 to 37).
int32_t CreateAvestPeriodExtension(TCryptoAPI20_DLL& dll, std::u16string_view Text, TBytes& Value);
// The card-form extension: one BMPString of the text.
int32_t CreateAvestCardExtension(TCryptoAPI20_DLL& dll, std::u16string_view Text, TBytes& Value);

// Code 64: the provider's hash parameters cannot be set or read (entry points not bound).
constexpr int32_t kCapiNoHashParams = 64;
// The initialization vector of the Avest key-identifier hash, the value the Avest provider and
// the bank's certification service agree on.
extern const BYTE kAvestSkiInitVector[32];
// The length of the key identifier in bits.
constexpr DWORD kAvestSkiBits = 160;
// The most an encoded identifier takes; the value of a size query made without a context.
constexpr size_t kAvestSkiMaxSize = 256;

// The subject key identifier (2.5.29.14) of the key `KeySpec` of Prov: the Avest hash (initial
// vector kAvestSkiInitVector, 160 bits) of the DER BIT STRING of its public key, made by the
// wrapper's provider. Prov 0 gives kAvestSkiMaxSize zero bytes (a size query); -1 when
// CryptHashPublicKeyInfo is not bound, 64 when the hash parameters cannot be reached.
int32_t CreateAvestSKIAttrib(TCryptoAPI20_DLL& dll, HCRYPTPROV Prov, DWORD KeySpec, TBytes& Value);
// The X509_EXTENSIONS of an Avest request: the device number as alternative name, extended key
// usage, key usage (critical, when given), subject key identifier, then the two validity periods
// and the card form when their texts are not blank. Prov 0 asks only for the size (the
// identifier is then kAvestSkiMaxSize bytes long).
int32_t CreateAvestExtensions(TCryptoAPI20_DLL& dll, HCRYPTPROV Prov, DWORD KeySpec, const TKeyGenParameters& KG,
                              uint32_t DeviceSerialNumber, TBytes& Value);
}  // namespace zrs
