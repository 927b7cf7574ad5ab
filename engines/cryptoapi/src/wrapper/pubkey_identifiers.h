#pragma once
// pubkey_identifiers: TPubKeyIdentifiers, the identifier set every operation of the CryptoAPI
// engine fills from its parameters (param_readers.h) and hands to the wrapper.
#include <cstdint>
#include <string>

namespace zrs {

struct TPubKeyIdentifiers {
  std::u16string aUIDLocation;
  std::u16string aContainerNameLocation;
  std::u16string aCACertificate;
  std::u16string aCurrentUserCertificate;
  std::u16string aAbonentCertPath;
  std::u16string aCRLPath;
  bool aVerifyCert = false;
  bool aVerifyCertIgnoreUntrustedRoot = false;
  bool aVerifyCertOnSign = false;
  bool aRemoveBadCertFromStore = false;
  bool aCRLVerifyChain = false;
  bool aCRLVerifyDir = false;
  bool aCRLVerifyComplete = false;
  bool aCRLVerifyTimeValid = false;
  bool CashVerifyContext = false;
  int32_t aIteratorLocation = 0;
  int32_t UseHardwareDigest = 0;
  bool aKtrKey = false;
};

}  // namespace zrs
