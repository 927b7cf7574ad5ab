// gost_agreement: what GOST providers offer for moving a private key between contexts:
// ephemeral agreement keys (CALG_DH_*_EPHEM, also pre-generated with CRYPT_PREGEN and finished
// by KP_X once their parameter sets were given), agreement keys made by importing a peer's
// PUBLICKEYBLOB with one of our private keys (VKO GOST R 34.10 of the GOST engine), and
// PRIVATEKEYBLOBs wrapped with such a key (algorithm CALG_PRO_EXPORT / CALG_PRO12_EXPORT).
//
// Wrapped PRIVATEKEYBLOB: BLOBHEADER (version 0x20), DWORD magic "AGR1", DWORD export algorithm,
// 8-byte UKM, then GOST 28147-89 CFB (IV = UKM) of the PKCS#8 key and its check value. The key
// encryption key is VKO(own private key, peer public key, UKM); the UKM is fresh for every
// export and travels in the blob, so both sides derive the same key from their own halves.
#pragma once
#include <string>

#include "objects.h"

namespace capi {

// The BLOBHEADER version of GOST key blobs.
constexpr BYTE kGostBlobVersion = 0x20;

struct GostKeyState {
  bool ephemeral = false;
  bool pregen = false;   // no key yet: parameter sets may be set, KP_X makes it
  std::string hashOid;   // KP_HASHOID given before KP_X
  std::string dhOid;     // KP_DHOID given before KP_X
  PKey peer;             // agreement keys: the peer's public key
};

bool IsGostEphemeralAlg(ALG_ID alg);
HCRYPTKEY GenGostEphemeralKey(Prov& p, ALG_ID alg, DWORD flags);
// PUBLICKEYBLOB imported with `own` (a GOST key holding its private half).
HCRYPTKEY NewAgreementKey(Key& own, PKey peer);
// `blob`: a plain GOST PRIVATEKEYBLOB (header and PKCS#8); the wrapped form.
Bytes WrapWithAgreementKey(Key& agreement, const Bytes& blob);
// The plain blob (header and PKCS#8) of a wrapped one; NTE_BAD_DATA under a wrong key.
Bytes UnwrapWithAgreementKey(Key& agreement, const BYTE* data, DWORD len);

// Key parameters of GOST keys (KP_HASHOID, KP_DHOID, KP_X, KP_ALGID of agreement keys): true
// when handled here.
bool GetGostKeyParam(Key& k, DWORD param, BYTE* data, DWORD* len);
bool SetGostKeyParam(Key& k, DWORD param, const BYTE* data);

// Provider parameter 107 of GOST providers: a 20-byte value, kept.
void SetGostProvParam107(Prov& p, const BYTE* data);

}  // namespace capi
