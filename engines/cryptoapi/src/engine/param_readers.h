#pragma once
// param_readers: the engine's parameters read into the records the wrapper takes
// (TPubKeyIdentifiers, TKeyGenParameters), and the root-path markers of its path parameters.
#include <cstdint>
#include <string>
#include <string_view>

#include "keygen_params.h"
#include "pubkey_identifiers.h"

namespace zrs {

class TCryptoAPI20Engine;

// Fills the record from the engine's current parameters; VerifyFlags > 0 are a caller's
// verification flags that replace the "CRL dir" setting.
void FillPubKeyIdentifiers(TCryptoAPI20Engine& engine, TPubKeyIdentifiers& ident, bool VerifyCert,
                           int32_t VerifyFlags);

// Every "%ZrsRoot%" in the path (any case) becomes the root, which ends with "\"; one "\" after
// the marker is dropped. The rest of the path keeps its letter case.
std::u16string ReplaceRootMarker(std::u16string_view path, std::u16string_view root);
// A leading "%ZrsRoot%" (any case) becomes the root; the rest keeps its letter case.
std::u16string ExpandLeadingRoot(std::u16string_view path, std::u16string_view root);

// 0, or 13 for a key length that is no integer (strict mode only; lenient leaves 0), 22 for an
// expire period that is no integer.
int32_t ReadKeyGenParameters(TCryptoAPI20Engine& engine, TKeyGenParameters& p, bool strict);

}  // namespace zrs
