#pragma once
// pubkey_identifiers: TPubKeyIdentifiers, the identifier set every operation of the CryptoAPI
// engine fills from its parameters and hands to the wrapper.
#include <cstdint>
#include <string>

namespace zrs {

class TCryptoAPI20Engine;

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

// Fills the record from the engine's current parameters; VerifyFlags > 0 are a caller's
// verification flags that replace the "CRL dir" setting.
void FillPubKeyIdentifiers(TCryptoAPI20Engine& engine, TPubKeyIdentifiers& ident, bool VerifyCert,
                           int32_t VerifyFlags);

// Every "%ZrsRoot%" in the path (any case) becomes the root, which ends with "\"; one "\" after
// the marker is dropped. The rest of the path keeps its letter case.
std::u16string ReplaceRootMarker(std::u16string_view path, std::u16string_view root);
// A leading "%ZrsRoot%" (any case) becomes the root; the rest keeps its letter case.
std::u16string ExpandLeadingRoot(std::u16string_view path, std::u16string_view root);

}  // namespace zrs
