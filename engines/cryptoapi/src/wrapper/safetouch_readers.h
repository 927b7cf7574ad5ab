#pragma once
// safetouch_readers: key generation behind a SAFETECH SafeTouch reader (the provider told to
// use that reader's carrier type, or the container name qualified with the reader), and the
// check that a key's token is the token registered for the user.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capi2_h.h"
#include "keygen_params.h"

namespace zrs {

enum : int32_t {
  kCapiTokenSerialMismatch = 101,
  kCapiReadersNotListed = 93,
  kCapiSafeTouchNotFound = 94,
};

// The PC/SC reader names; false when they cannot be listed.
bool SCardFillReaders(std::vector<std::string>& Readers);
// The first reader whose name contains "SAFETECH SafeTouch" (any case); empty when none.
std::string MatchSafeTouchReader(const std::vector<std::string>& Readers);
// 0 with the reader name, 93 when the readers cannot be listed, 94 when none is a SafeTouch.
int32_t FindSafeTouchReader(std::string& ReaderName);

// With a hardware digest asked for: the provider's carrier types set to the SafeTouch reader's
// (Changed), or the container name qualified with the reader.
int32_t StartSetupReadersOnKeyGen(TCryptoAPI20_DLL& dll, const TKeyGenParameters& KG, bool& Changed,
                                  std::u16string& ContainerName);
// Sets the carrier types back when StartSetupReadersOnKeyGen changed them.
int32_t FinishSetupReadersOnKeyGen(TCryptoAPI20_DLL& dll, bool Changed);

// Reads the serial of the key's token into TokenID when it is empty, else compares the two:
// 0, 84 (not read), 101 (another token) or the error of the reading.
int32_t CheckSecretKeyDeviceID(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, std::u16string_view ProvName, bool Check,
                               int32_t& TokenErrorCode, std::string& TokenID, std::string DeviceName);

// Before signing: the token of the operation's signing key (hProv) against the configured token ID; 0 when
// none is configured.
int32_t CheckSecretKeyDeviceID(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, const std::string& TokenID);

}  // namespace zrs
