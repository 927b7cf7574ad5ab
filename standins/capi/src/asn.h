// asn: CryptoAPI structures decoded from DER into self-contained blocks and encoded back, with
// CryptoAPI's conventions (little-endian INTEGER blobs with the sign byte kept, byte-reversed
// signatures, NULL parameters as the blob 05 00, FILETIME times).
#pragma once
#include "capi_common.h"
#include "der.h"
#include "flat.h"

namespace capi {

// The structure type a CryptDecodeObject/CryptEncodeObject type names (numeric types as is,
// known OIDs mapped); 0 when unknown.
uintptr_t StructTypeOf(LPCSTR type);

// Decodes into `f` (the structure first). Throws CRYPT_E_ASN1_* / ERROR_FILE_NOT_FOUND.
void DecodeStruct(uintptr_t type, const uint8_t* p, size_t n, DWORD flags, Flat& f);
// Encodes a structure; throws on bad input.
Bytes EncodeStruct(uintptr_t type, const void* info);

// Pieces that contexts and messages reuse.
// The elements of a constructed TLV; CRYPT_E_ASN1_ERROR when they do not parse.
std::vector<der::Tlv> Items(const der::Tlv& t);
void DecodeCertInfo(const der::Tlv& tbs, Flat& f, size_t at);
void DecodeCrlInfo(const der::Tlv& tbs, Flat& f, size_t at);
void DecodeAlgorithm(const der::Tlv& t, Flat& f, size_t at);
// The content of a SET OF Attribute into a count field and an array-pointer field.
void DecodeAttributes(const uint8_t* p, size_t n, Flat& f, size_t countField, size_t arrayField);
FILETIME DecodeTime(const der::Tlv& t);
Bytes EncodeTime(const FILETIME& ft);
Bytes EncodeAlgorithm(const CRYPT_ALGORITHM_IDENTIFIER& a);
Bytes EncodeAttribute(const CRYPT_ATTRIBUTE& a);
Bytes EncodePublicKeyInfo(const CERT_PUBLIC_KEY_INFO& k);
Bytes EncodeExtensions(DWORD count, const CERT_EXTENSION* ext);

// FILETIME <-> seconds since 1970
int64_t UnixOfFileTime(const FILETIME& ft);
FILETIME FileTimeOfUnix(int64_t secs);

// A string value of an attribute from UTF-16 text (CERT_RDN_ANY_TYPE picks a type).
Bytes EncodeTextValue(std::string_view oid, DWORD type, std::u16string_view text);

// Texts of name values: a DER string TLV to UTF-16 and the RDN value type of its tag.
std::u16string StringValueToUtf16(const der::Tlv& t);
DWORD RdnTypeOfTag(uint8_t tag);

}  // namespace capi
