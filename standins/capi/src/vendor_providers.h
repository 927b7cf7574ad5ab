// vendor_providers: what the vendor provider types of the configuration file add to the GOST
// families they are mapped to (providers.h): the Avest providers' keyed hash CALG_AVEST_HASH,
// and the key parameter KP_TUMAR_AFTER_GENKEY of Tumar CSP.
//
// The Avest hash is not publicly documented, so this stand-in computes a hash of its own that
// has the same interface and is documented here: HMAC (RFC 2104) with GOST R 34.11-2012
// (256-bit, "Streebog") keyed by the 32-byte initialization vector (HP_AVEST_INIT_VECTOR, 32
// zero bytes until set), its value cut to the output length (HP_AVEST_HASH_BITS: a multiple of 8
// from 8 to 256, 256 until set). Its values are NOT those of an Avest provider.
#pragma once
#include "objects.h"

namespace capi {

bool IsAvestType(DWORD type);

// Starts an Avest hash in a new hash object; NTE_BAD_ALGID outside the Avest provider types.
void StartAvestHash(const Prov& p, Hash& h);
// HP_AVEST_INIT_VECTOR and HP_AVEST_HASH_BITS of an Avest hash: both only before any data
// (NTE_BAD_HASH_STATE). False when the parameter is none of them or the hash is another one.
bool SetAvestHashParam(Hash& h, DWORD param, const BYTE* data);
// The length of the value in bytes.
size_t AvestHashSize(const Hash& h);
// The value of the finished hash.
Bytes FinishAvestHash(Hash& h);

// Tumar CSP opens a key by "profile://NAME/?sn=SERIAL": the profile NAME and the serial number
// of the certificate whose key is wanted. A profile of this stand-in holds one key set, so the
// container is the profile's: the name without "/?sn=..." (other names are left as they are).
std::u16string TumarContainerName(std::u16string_view name);

// KP_TUMAR_AFTER_GENKEY with no data on a key pair of a Tumar CSP container: accepted (this
// stand-in keeps nothing for it). False for every other parameter or key.
bool SetTumarKeyParam(const Key& k, DWORD param, const BYTE* data);

}  // namespace capi
