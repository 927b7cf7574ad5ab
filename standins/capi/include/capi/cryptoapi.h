/* CryptoAPI interface: the types, structures, constants and entry-point types of advapi32,
 * crypt32 and Cryptui that this system binds, written from Microsoft's public CryptoAPI
 * reference. Shared by the stand-in libraries and by the engines that load them, so that every
 * structure layout is defined once. Texts are UTF-16 (char16_t), DWORD and BOOL are 32-bit,
 * pointers are native. */
#ifndef ZRS_CAPI_CRYPTOAPI_H
#define ZRS_CAPI_CRYPTOAPI_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
/* 32-bit Windows exports these functions as stdcall, where the callee pops the arguments. A
   pointer type without this mark would leave the stack off balance after a call through it. On
   64-bit Windows and elsewhere there is one native convention, so the macro is empty. */
#define CAPI_CALL __stdcall
#else
#define CAPI_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Fixed at 32 bits because unsigned long is 64 bits wide on 64-bit Linux and macOS. A wider DWORD
   would shift every later field of the structures below and break calls that write a length
   through a DWORD pointer. */
typedef uint32_t DWORD;
/* A full 32-bit integer, not a C++ bool: success is any nonzero value, so test it against zero and
   not against 1. */
typedef int32_t BOOL;
typedef uint8_t BYTE;
/* Two bytes on every platform here, unlike wchar_t, which is four bytes on Linux. Literals
   therefore need the u prefix, and wcslen and its relatives do not fit these texts. */
typedef char16_t WCHAR;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef const WCHAR* LPCWSTR;
typedef WCHAR* LPWSTR;
typedef uint32_t ALG_ID;
/* Handles of providers, keys and hashes are integers as wide as a pointer, so an implementation
   can keep an address in them. Zero means no handle, for instance for an unkeyed hash or an export
   without a wrapping key. */
typedef uintptr_t HCRYPTPROV;
typedef uintptr_t HCRYPTKEY;
typedef uintptr_t HCRYPTHASH;
typedef uintptr_t HCRYPTPROV_LEGACY;
typedef uintptr_t HCRYPTPROV_OR_NCRYPT_KEY_HANDLE;
/* Stores, messages and chain engines are untyped pointers, so the compiler does not notice when
   one is passed in place of another. */
typedef void* HCERTSTORE;
typedef void* HCRYPTMSG;
typedef void* HCERTCHAINENGINE;
typedef void* HWND;

/* ---- Error codes (the thread's last error) ---- */
#define CAPI_ERROR_SUCCESS 0u
/* The codes below 0x80000000 are plain system error numbers, while the 0x8009 and 0x800B families
   are HRESULT values. Both kinds arrive through the same last-error value, so a comparison has to
   use the whole 32-bit number. */
#define CAPI_ERROR_FILE_NOT_FOUND 2u
#define CAPI_ERROR_ACCESS_DENIED 5u
#define CAPI_ERROR_INVALID_HANDLE 6u
#define CAPI_ERROR_NOT_ENOUGH_MEMORY 8u
#define CAPI_ERROR_INVALID_PASSWORD 86u
#define CAPI_ERROR_INVALID_PARAMETER 87u
#define CAPI_ERROR_CALL_NOT_IMPLEMENTED 120u
#define CAPI_ERROR_BUSY 170u
/* The answer of the sizing protocol when the caller's buffer is too short: the length argument
   then holds the size needed, and the call can be repeated with a larger buffer. */
#define CAPI_ERROR_MORE_DATA 234u
/* Ends an enumeration normally, for example of containers or providers. A loop that treats it as a
   failure would report an error after a complete listing. */
#define CAPI_ERROR_NO_MORE_ITEMS 259u
#define CAPI_ERROR_CANCELLED 1223u
/* The HRESULT form of CAPI_ERROR_INVALID_PARAMETER: 87 is 0x57, placed under the prefix
   0x80070000. The two values differ, so a check for one does not catch the other. */
#define CAPI_E_INVALIDARG 0x80070057u

/* Provider errors. The top bit marks a failure and the 0x009 below it is the security facility, so
   the low 16 bits tell these codes apart. The u suffix keeps comparisons with a DWORD unsigned. */
#define NTE_BAD_UID 0x80090001u
#define NTE_BAD_HASH 0x80090002u
#define NTE_BAD_KEY 0x80090003u
#define NTE_BAD_LEN 0x80090004u
#define NTE_BAD_DATA 0x80090005u
#define NTE_BAD_SIGNATURE 0x80090006u
#define NTE_BAD_VER 0x80090007u
#define NTE_BAD_ALGID 0x80090008u
#define NTE_BAD_FLAGS 0x80090009u
#define NTE_BAD_TYPE 0x8009000Au
#define NTE_BAD_KEY_STATE 0x8009000Bu
/* Reported, for example, when data is added to a hash whose value was already read, since reading
   the value finishes the hash. */
#define NTE_BAD_HASH_STATE 0x8009000Cu
#define NTE_NO_KEY 0x8009000Du
#define NTE_NO_MEMORY 0x8009000Eu
#define NTE_EXISTS 0x8009000Fu
#define NTE_PERM 0x80090010u
#define NTE_NOT_FOUND 0x80090011u
#define NTE_DOUBLE_ENCRYPT 0x80090012u
#define NTE_BAD_PROVIDER 0x80090013u
#define NTE_BAD_PROV_TYPE 0x80090014u
#define NTE_BAD_PUBLIC_KEY 0x80090015u
/* The usual answer when a named container does not exist or cannot be opened. Callers commonly
   react by acquiring again with CRYPT_NEWKEYSET. */
#define NTE_BAD_KEYSET 0x80090016u
#define NTE_PROV_TYPE_NOT_DEF 0x80090017u
#define NTE_KEYSET_NOT_DEF 0x80090019u
#define NTE_KEYSET_ENTRY_BAD 0x8009001Au
#define NTE_PROV_TYPE_NO_MATCH 0x8009001Bu
#define NTE_BAD_KEYSET_PARAM 0x8009001Fu
#define NTE_PROVIDER_DLL_FAIL 0x8009001Du
#define NTE_FAIL 0x80090020u
#define NTE_SYS_ERR 0x80090021u
/* The provider needed to show a window, such as a PIN prompt, but the context was acquired with
   CRYPT_SILENT. */
#define NTE_SILENT_CONTEXT 0x80090022u

/* Message errors take the range from 0x80091001, and certificate, store and encoding errors the
   range from 0x80092001. The same low digits therefore occur twice: 0x80091004 is a wrong message
   type, 0x80092004 an object not found. */
#define CRYPT_E_MSG_ERROR 0x80091001u
#define CRYPT_E_UNKNOWN_ALGO 0x80091002u
#define CRYPT_E_OID_FORMAT 0x80091003u
#define CRYPT_E_INVALID_MSG_TYPE 0x80091004u
#define CRYPT_E_UNEXPECTED_ENCODING 0x80091005u
#define CRYPT_E_AUTH_ATTR_MISSING 0x80091006u
#define CRYPT_E_HASH_VALUE 0x80091007u
#define CRYPT_E_INVALID_INDEX 0x80091008u
#define CRYPT_E_ALREADY_DECRYPTED 0x80091009u
#define CRYPT_E_NOT_DECRYPTED 0x8009100Au
#define CRYPT_E_RECIPIENT_NOT_FOUND 0x8009100Bu
#define CRYPT_E_CONTROL_TYPE 0x8009100Cu
#define CRYPT_E_ISSUER_SERIALNUMBER 0x8009100Du
#define CRYPT_E_SIGNER_NOT_FOUND 0x8009100Eu
#define CRYPT_E_ATTRIBUTES_MISSING 0x8009100Fu
#define CRYPT_E_STREAM_MSG_NOT_READY 0x80091010u
#define CRYPT_E_STREAM_INSUFFICIENT_DATA 0x80091011u
#define CRYPT_E_BAD_LEN 0x80092001u
#define CRYPT_E_BAD_ENCODE 0x80092002u
#define CRYPT_E_FILE_ERROR 0x80092003u
/* Also the normal end of a certificate search or enumeration: the call returns null and leaves
   this code, so null alone does not tell an empty result from a failure. */
#define CRYPT_E_NOT_FOUND 0x80092004u
#define CRYPT_E_EXISTS 0x80092005u
#define CRYPT_E_NO_PROVIDER 0x80092006u
#define CRYPT_E_SELF_SIGNED 0x80092007u
#define CRYPT_E_DELETED_PREV 0x80092008u
#define CRYPT_E_NO_MATCH 0x80092009u
#define CRYPT_E_UNEXPECTED_MSG_TYPE 0x8009200Au
#define CRYPT_E_NO_KEY_PROPERTY 0x8009200Bu
#define CRYPT_E_NO_DECRYPT_CERT 0x8009200Cu
#define CRYPT_E_BAD_MSG 0x8009200Du
#define CRYPT_E_NO_SIGNER 0x8009200Eu
#define CRYPT_E_REVOKED 0x80092010u
/* Says that revocation could not be checked, which is different from CRYPT_E_REVOKED. The same
   holds for CRYPT_E_REVOCATION_OFFLINE, where the source of revocation data was out of reach. */
#define CRYPT_E_NO_REVOCATION_CHECK 0x80092012u
#define CRYPT_E_REVOCATION_OFFLINE 0x80092013u
#define CRYPT_E_INVALID_NUMERIC_STRING 0x80092020u
#define CRYPT_E_INVALID_PRINTABLE_STRING 0x80092021u
#define CRYPT_E_INVALID_IA5_STRING 0x80092022u
#define CRYPT_E_INVALID_X500_STRING 0x80092023u
/* Base of the ASN.1 coder's own errors; a particular error is this value plus an offset, as in
   CRYPT_E_ASN1_BADTAG, which is 0x80093100 + 0x10B. */
#define CRYPT_E_ASN1_ERROR 0x80093100u
#define CRYPT_E_ASN1_BADTAG 0x8009310Bu
/* Trust errors of chain policy checks, with facility 0x00B in place of 0x009. They appear in
   CERT_CHAIN_POLICY_STATUS::dwError and not just as the last error. */
#define CERT_E_EXPIRED 0x800B0101u
#define CERT_E_UNTRUSTEDROOT 0x800B0109u
#define CERT_E_CHAINING 0x800B010Au
#define CERT_E_WRONG_USAGE 0x800B0110u
#define TRUST_E_CERT_SIGNATURE 0x80096004u
#define TRUST_E_BASIC_CONSTRAINTS 0x80096019u

/* ---- Providers ---- */
#define PROV_RSA_FULL 1u
/* The provider type selects a family of algorithms and blob formats. PROV_RSA_FULL lacks AES and
   SHA-2 in the classic definition, so code that needs them asks for this type. */
#define PROV_RSA_AES 24u
/* GOST provider types are separate for each key generation: 75 for the 2001 algorithm, 80 and 81
   for the 2012 algorithm with 256-bit and 512-bit keys. A container is opened with the type its
   key belongs to. */
#define PROV_GOST_2001_DH 75u
#define PROV_GOST_2012_256 80u
#define PROV_GOST_2012_512 81u
/* Vendor provider types that the configuration file may install: Tumar CSP and Avest. */
#define PROV_TUMAR_CSP 25u
/* Bounds of a range, both ends included: types 420, 421, 422 and 423 belong to it. */
#define PROV_AVEST_FIRST 420u
#define PROV_AVEST_LAST 423u

/* Acquires a context without a persistent key container, enough for hashing, random bytes,
   verification and imported public keys. Operations on a stored private key need a context opened
   on its container instead. */
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_NEWKEYSET 0x00000008u
/* With this flag the acquire call deletes the container and its keys. The handle it gives back is
   not usable and must not be released. */
#define CRYPT_DELETEKEYSET 0x00000010u
#define CRYPT_MACHINE_KEYSET 0x00000020u
#define CRYPT_SILENT 0x00000040u

/* The two key slots of a container. The same values serve as dwKeySpec and, in CryptGenKey, in
   place of an algorithm identifier. */
#define AT_KEYEXCHANGE 1u
#define AT_SIGNATURE 2u

/* CryptGenKey / CryptDeriveKey / CryptImportKey flags; the key length is in the upper 16 bits. */
#define CRYPT_EXPORTABLE 0x00000001u
/* The low half of dwFlags holds these bits and the high half the key length. A 2048-bit exportable
   key is (2048 << 16) | 1 = 0x08000001; a high half of zero asks for the provider's default
   length. */
#define CRYPT_USER_PROTECTED 0x00000002u
/* Shares its value 0x40 with CRYPT_SILENT. The two do not clash because one goes to key generation
   and the other to CryptAcquireContext, so a flag must not be carried from one call to the other. */
#define CRYPT_PREGEN 0x00000040u /* GOST: parameters first, the key on KP_X */
#define CRYPT_CREATE_SALT 0x00000004u
#define CRYPT_UPDATE_KEY 0x00000008u
#define CRYPT_NO_SALT 0x00000010u

/* Algorithm identifiers */
#define ALG_CLASS_SIGNATURE (1u << 13)
/* An algorithm identifier is built of a class in bits 13 to 15, a type in bits 9 to 12 and a
   number in bits 0 to 8. The class constants are already shifted into place and compare directly
   with the result of GET_ALG_CLASS. */
#define ALG_CLASS_DATA_ENCRYPT (3u << 13)
#define ALG_CLASS_HASH (4u << 13)
#define ALG_CLASS_KEY_EXCHANGE (5u << 13)
/* Keeps the three class bits, mask 0xE000. For CALG_AES_128 this is 0x660E & 0xE000 = 0x6000,
   equal to ALG_CLASS_DATA_ENCRYPT; for CALG_SHA_256 it is 0x8000, equal to ALG_CLASS_HASH. */
#define GET_ALG_CLASS(x) ((x) & (7u << 13))
#define CALG_MD5 0x00008003u
#define CALG_SHA1 0x00008004u
#define CALG_SHA_256 0x0000800Cu
#define CALG_SHA_384 0x0000800Du
#define CALG_SHA_512 0x0000800Eu
/* RSA has two identifiers with the same type and number and a different class: 0x2400 is class 1
   for signing, 0xA400 is class 5 for key exchange. Code that looks for RSA keys in general has to
   accept both. */
#define CALG_RSA_SIGN 0x00002400u
#define CALG_RSA_KEYX 0x0000A400u
#define CALG_RC2 0x00006602u
#define CALG_RC4 0x00006801u
#define CALG_DES 0x00006601u
#define CALG_3DES 0x00006603u
#define CALG_AES_128 0x0000660Eu
#define CALG_AES_256 0x00006610u
#define CALG_GR3411 0x0000801Eu
#define CALG_GR3411_2012_256 0x00008021u
#define CALG_GR3411_2012_512 0x00008022u
#define CALG_G28147 0x0000661Eu
#define CALG_GR3410EL 0x00002E23u
#define CALG_GR3410_12_256 0x00002E49u
#define CALG_GR3410_12_512 0x00002E3Du
/* Exchange counterparts of the GOST signature algorithms: class 5 in place of class 1, so a GOST
   key's identifier differs between the AT_KEYEXCHANGE and AT_SIGNATURE slots. */
#define CALG_DH_EL_SF 0x0000AA24u
#define CALG_DH_GR3410_12_256_SF 0x0000AA46u
#define CALG_DH_GR3410_12_512_SF 0x0000AA42u
/* GOST ephemeral agreement keys and the key-export algorithms of agreement keys */
#define CALG_DH_EL_EPHEM 0x0000AA25u
/* Each ephemeral identifier is the matching static one plus one: 0xAA24 and 0xAA25, 0xAA46 and
   0xAA47, 0xAA42 and 0xAA43. The 512-bit pair has the lower numbers, so the order of values does
   not follow key size. */
#define CALG_DH_GR3410_12_256_EPHEM 0x0000AA47u
#define CALG_DH_GR3410_12_512_EPHEM 0x0000AA43u
/* These two carry the data-encryption class, 0x6000 after GET_ALG_CLASS, although they name a way
   to export keys. A test by class alone would count them among the ciphers. */
#define CALG_PRO_EXPORT 0x0000661Fu
#define CALG_PRO12_EXPORT 0x00006621u

/* CryptGetProvParam / CryptSetProvParam */
#define PP_ENUMALGS 1u
/* Enumerated with CRYPT_FIRST in the first call and CRYPT_NEXT after it, until the call fails with
   CAPI_ERROR_NO_MORE_ITEMS. The position is kept in the provider context, so two interleaved
   enumerations on one handle disturb each other. */
#define PP_ENUMCONTAINERS 2u
#define PP_IMPTYPE 3u
#define PP_NAME 4u
#define PP_VERSION 5u
#define PP_CONTAINER 6u
#define PP_PROVTYPE 16u
#define PP_KEYSET_TYPE 27u
/* The two PINs are set separately, one for each key slot, so the identifier must match the key
   specification that is going to be used. */
#define PP_KEYEXCHANGE_PIN 32u
#define PP_SIGNATURE_PIN 33u
/* Gives a name that identifies the container uniquely within the provider, where PP_CONTAINER
   gives the plain name that was used to open or create it. */
#define PP_UNIQUE_CONTAINER 36u
#define PP_ENUMREADERS 114u
#define PP_CARRIER_TYPES 0x93u
/* These flags belong to dwFlags of CryptGetProvParam and overlap in value with parameter numbers
   such as PP_ENUMALGS; the argument position decides what the number means. */
#define CRYPT_FIRST 1u
#define CRYPT_NEXT 2u
#define CRYPT_UNIQUE 8u
#define CRYPT_FQCN 0x10u
#define CRYPT_IMPL_SOFTWARE 2u

/* CryptGetKeyParam / CryptSetKeyParam */
#define KP_IV 1u
/* Setting the vector affects the next message of a block or stream cipher. The call takes no
   length: the provider reads as many bytes as the algorithm needs, so a shorter buffer would be
   read past its end. */
#define KP_SALT 2u
#define KP_PADDING 3u
#define KP_MODE 4u
#define KP_PERMISSIONS 6u
#define KP_ALGID 7u
/* Block and key lengths are given in bits, not bytes: a block length of 128 means 16 bytes of AES
   data. */
#define KP_BLOCKLEN 8u
#define KP_KEYLEN 9u
#define KP_X 14u
/* The encoded certificate kept beside the key in its container. It lets a caller list certificates
   from a carrier without a separate certificate store. */
#define KP_CERTIFICATE 26u
#define KP_TUMAR_AFTER_GENKEY 67u /* Tumar CSP: set with no data once a key pair is made */
#define KP_HASHOID 103u /* GOST keys: hash parameter set OID text */
#define KP_DHOID 106u  /* GOST keys: public-key (DH) parameter set OID text */
/* A permission bit read through KP_PERMISSIONS. It is 4, while the flag that makes a new key
   exportable, CRYPT_EXPORTABLE, is 1; the two are not interchangeable. */
#define CRYPT_EXPORT 0x0004u

/* CryptGetHashParam / CryptSetHashParam */
#define HP_ALGID 1u
/* Reading this value finishes the hash, and later data is refused. Setting it loads an already
   computed digest, which is how a hash made elsewhere gets signed; the length comes from the
   algorithm. */
#define HP_HASHVAL 2u
#define HP_HASHSIZE 4u
#define HP_INIT_VECTOR 0x0Au /* supplier-defined, used by GOST providers */
/* The Avest providers' keyed hash: its initialization vector (32 bytes) and output length in bits. */
#define CALG_AVEST_HASH 0x00008028u
/* Numbered far above the standard parameters, so it does not meet HP_INIT_VECTOR, which is 0x0A.
   The identifier CALG_AVEST_HASH itself carries the ordinary hash class: 0x8028 & 0xE000 = 0x8000. */
#define HP_AVEST_INIT_VECTOR 1001u
#define HP_AVEST_HASH_BITS 1002u

/* Key blobs */
#define SIMPLEBLOB 0x1u
/* A public key blob is exported without a wrapping key. For RSA it is BLOBHEADER, RSAPUBKEY and
   the modulus, least significant byte first: with 2048 bits that is 8 + 12 + 256 = 276 bytes. */
#define PUBLICKEYBLOB 0x6u
#define PRIVATEKEYBLOB 0x7u
/* The key bytes in clear: a BLOBHEADER, a DWORD with the key's length in bytes, then the key. A
   32-byte key takes 8 + 4 + 32 = 44 bytes. */
#define PLAINTEXTKEYBLOB 0x8u
#define SYMMETRICWRAPKEYBLOB 0xBu
#define CUR_BLOB_VERSION 2u
#define CRYPT_OAEP 0x40u
/* A flag for signing and verifying that leaves the hash's OID out of the RSA padding. Both sides
   have to agree on it, or the verification fails. */
#define CRYPT_NOHASHOID 0x00000001u

/* Opens every key blob and takes 8 bytes without padding (1 + 1 + 2 + 4). It is laid over raw
   bytes, so a change of order or size would break the exchange of keys with providers. */
typedef struct _PUBLICKEYSTRUC {
  BYTE bType;
  BYTE bVersion;
  uint16_t reserved;
  ALG_ID aiKeyAlg;
} BLOBHEADER, PUBLICKEYSTRUC;

/* Follows the BLOBHEADER of an RSA key directly and takes 12 bytes. The modulus begins right after
   it, at offset 20, with bitlen / 8 bytes. */
typedef struct _RSAPUBKEY {
  DWORD magic; /* "RSA1" public, "RSA2" private */
  DWORD bitlen;
  DWORD pubexp;
} RSAPUBKEY;
/* The letters as a little-endian number: the bytes 52 53 41 31 in memory spell RSA1. A blob whose
   magic does not agree with bType is malformed. */
#define RSA1_MAGIC 0x31415352u
#define RSA2_MAGIC 0x32415352u

/* One answer of PP_ENUMALGS: a fixed 32 bytes (4 + 4 + 4 + 20), so no sizing call is needed. The
   name is narrow text inside the structure, not a pointer. */
typedef struct _PROV_ENUMALGS {
  ALG_ID aiAlgid;
  DWORD dwBitLen;
  DWORD dwNameLen;
  char szName[20];
} PROV_ENUMALGS;

/* ---- Encodings, blobs ---- */
#define X509_ASN_ENCODING 0x00000001u
/* Sits in the upper half of the word so that it can be combined with the certificate encoding:
   X509_ASN_ENCODING | PKCS_7_ASN_ENCODING is 0x00010001, the value commonly passed wherever an
   encoding type is asked for. */
#define PKCS_7_ASN_ENCODING 0x00010000u

/* A counted byte range under many names: the aliases document the content and give no type
   checking. The blob does not tell who owns pbData; that follows from the call that filled it. On
   64-bit systems four bytes of padding follow cbData, 16 bytes in total. */
typedef struct _CRYPTOAPI_BLOB {
  DWORD cbData;
  BYTE* pbData;
} CRYPT_INTEGER_BLOB, CRYPT_UINT_BLOB, CRYPT_OBJID_BLOB, CERT_NAME_BLOB, CERT_RDN_VALUE_BLOB, CERT_BLOB,
    CRL_BLOB, DATA_BLOB, CRYPT_DATA_BLOB, CRYPT_HASH_BLOB, CRYPT_DIGEST_BLOB, CRYPT_DER_BLOB, CRYPT_ATTR_BLOB;

/* A bit string with its most significant bit first in each byte. cUnusedBits counts the trailing
   bits of the last byte that do not belong to it: 9 bits of key usage take 2 bytes with 7 unused. */
typedef struct _CRYPT_BIT_BLOB {
  DWORD cbData;
  BYTE* pbData;
  DWORD cUnusedBits;
} CRYPT_BIT_BLOB;

/* Parameters hold the DER encoding as it stands, including tag and length. Absent parameters
   (cbData 0) and an encoded NULL (05 00) are different encodings, and this matters when the result
   is compared or signed. */
typedef struct _CRYPT_ALGORITHM_IDENTIFIER {
  LPSTR pszObjId;
  CRYPT_OBJID_BLOB Parameters;
} CRYPT_ALGORITHM_IDENTIFIER;

/* Counts 100-nanosecond steps since 1 January 1601 UTC, split into two halves. The Unix epoch is
   116444736000000000 steps, high half 0x019DB1DE and low half 0xD53E8000. The structure is aligned
   to 4 bytes only, so combine the halves by shifting instead of casting to a 64-bit pointer. */
typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME;

/* PublicKey contains what the certificate's bit string contains, so its inner form depends on
   Algorithm: for RSA it is an encoded sequence of modulus and exponent, not a provider key blob. */
typedef struct _CERT_PUBLIC_KEY_INFO {
  CRYPT_ALGORITHM_IDENTIFIER Algorithm;
  CRYPT_BIT_BLOB PublicKey;
} CERT_PUBLIC_KEY_INFO;

/* Value holds the content of the extension's octet string, which is itself an encoded structure.
   To read it, pass pszObjId, or the matching structure number, and this blob to a decoding call. */
typedef struct _CERT_EXTENSION {
  LPSTR pszObjId;
  BOOL fCritical;
  CRYPT_OBJID_BLOB Value;
} CERT_EXTENSION;

typedef struct _CERT_EXTENSIONS {
  DWORD cExtension;
  CERT_EXTENSION* rgExtension;
} CERT_EXTENSIONS;

/* Versions count from zero, as they are encoded: a version 3 certificate, the kind that can carry
   extensions, has the number 2. */
#define CERT_V1 0u
#define CERT_V2 1u
#define CERT_V3 2u

/* The decoded view of a certificate's signed part. Issuer and Subject stay as encoded names, so
   they can be compared byte for byte; the serial number is reversed, so 01 02 03 in the
   certificate is 03 02 01 here. Calls that look up a certificate by its identity read only Issuer
   and SerialNumber. */
typedef struct _CERT_INFO {
  DWORD dwVersion;
  CRYPT_INTEGER_BLOB SerialNumber; /* least significant byte first */
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CERT_NAME_BLOB Issuer;
  FILETIME NotBefore;
  FILETIME NotAfter;
  CERT_NAME_BLOB Subject;
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
  CRYPT_BIT_BLOB IssuerUniqueId;
  CRYPT_BIT_BLOB SubjectUniqueId;
  DWORD cExtension;
  CERT_EXTENSION* rgExtension;
} CERT_INFO;

/* A reference-counted object of the library, not a structure for callers to fill or free.
   pCertInfo is decoded from pbCertEncoded and lives as long as the context; a caller that keeps
   any of these pointers needs its own reference through the duplicate call. */
typedef struct _CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  CERT_INFO* pCertInfo;
  HCERTSTORE hCertStore;
} CERT_CONTEXT;
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

/* One revoked certificate. The serial number has the same reversed order as in CERT_INFO, so the
   two blobs compare directly; the issuer must be matched separately, since a serial number is
   unique just within one issuer. */
typedef struct _CRL_ENTRY {
  CRYPT_INTEGER_BLOB SerialNumber;
  FILETIME RevocationDate;
  DWORD cExtension;
  CERT_EXTENSION* rgExtension;
} CRL_ENTRY;

/* The decoded view of a revocation list's signed part. The entries are one array with its count,
   and with cCRLEntry zero the list is valid and revokes nothing. */
typedef struct _CRL_INFO {
  DWORD dwVersion;
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CERT_NAME_BLOB Issuer;
  FILETIME ThisUpdate;
  FILETIME NextUpdate;
  DWORD cCRLEntry;
  CRL_ENTRY* rgCRLEntry;
  DWORD cExtension;
  CERT_EXTENSION* rgExtension;
} CRL_INFO;

/* The counterpart of CERT_CONTEXT for revocation lists, with the same ownership: release it with
   the CRL's own free call, not the certificate's. */
typedef struct _CRL_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCrlEncoded;
  DWORD cbCrlEncoded;
  CRL_INFO* pCrlInfo;
  HCERTSTORE hCertStore;
} CRL_CONTEXT;
typedef const CRL_CONTEXT* PCCRL_CONTEXT;

/* An attribute may have several values, and each blob in rgValue is a complete encoded value. An
   attribute with one value still goes through the array with cValue 1. */
typedef struct _CRYPT_ATTRIBUTE {
  LPSTR pszObjId;
  DWORD cValue;
  CRYPT_ATTR_BLOB* rgValue;
} CRYPT_ATTRIBUTE;

typedef struct _CRYPT_ATTRIBUTES {
  DWORD cAttr;
  CRYPT_ATTRIBUTE* rgAttr;
} CRYPT_ATTRIBUTES;

/* The part of a PKCS #10 request that gets signed. Requested extensions are not fields here: they
   travel as an attribute whose value encodes a CERT_EXTENSIONS list. */
typedef struct _CERT_REQUEST_INFO {
  DWORD dwVersion;
  CERT_NAME_BLOB Subject;
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
  DWORD cAttribute;
  CRYPT_ATTRIBUTE* rgAttribute;
} CERT_REQUEST_INFO;

/* The outer shell shared by certificates, revocation lists and requests. ToBeSigned keeps the
   exact encoded bytes, because a signature verifies over those and not over a decoded and
   re-encoded copy. */
typedef struct _CERT_SIGNED_CONTENT_INFO {
  CRYPT_DER_BLOB ToBeSigned;
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CRYPT_BIT_BLOB Signature; /* byte-reversed unless CRYPT_DECODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG */
} CERT_SIGNED_CONTENT_INFO;

/* Names */
#define CERT_RDN_ANY_TYPE 0u
/* Marks a value that is already encoded, tag included, so that the encoder copies it as it is. The
   other types name the string tag to be written around the value. */
#define CERT_RDN_ENCODED_BLOB 1u
#define CERT_RDN_OCTET_STRING 2u
#define CERT_RDN_NUMERIC_STRING 3u
#define CERT_RDN_PRINTABLE_STRING 4u
#define CERT_RDN_TELETEX_STRING 5u
/* The same string type under its second name, so both have the value 5; they cannot be two cases
   of one switch. */
#define CERT_RDN_T61_STRING 5u
#define CERT_RDN_VIDEOTEX_STRING 6u
#define CERT_RDN_IA5_STRING 7u
#define CERT_RDN_GRAPHIC_STRING 8u
#define CERT_RDN_VISIBLE_STRING 9u
#define CERT_RDN_GENERAL_STRING 10u
#define CERT_RDN_UNIVERSAL_STRING 11u
#define CERT_RDN_BMP_STRING 12u
#define CERT_RDN_UTF8_STRING 13u

/* One attribute of a name, such as a common name. For a UTF-16 value cbData still counts bytes, so
   five characters are 10 bytes. */
typedef struct _CERT_RDN_ATTR {
  LPSTR pszObjId;
  DWORD dwValueType;
  CERT_RDN_VALUE_BLOB Value; /* bytes as encoded; UTF-16 for the UNICODE structure types */
} CERT_RDN_ATTR;

/* A relative name is a set, and nearly always has one attribute. With more than one the text form
   joins them with a plus sign, so code that looks at the first attribute alone can miss a part of
   the name. */
typedef struct _CERT_RDN {
  DWORD cRDNAttr;
  CERT_RDN_ATTR* rgRDNAttr;
} CERT_RDN;

/* Relative names stand in encoded order, which usually begins with the country. Text forms may
   show them the other way round, depending on the flags given to the conversion. */
typedef struct _CERT_NAME_INFO {
  DWORD cRDN;
  CERT_RDN* rgRDN;
} CERT_NAME_INFO;

typedef struct _CERT_NAME_VALUE {
  DWORD dwValueType;
  CERT_RDN_VALUE_BLOB Value;
} CERT_NAME_VALUE;

/* Alternative names */
#define CERT_ALT_NAME_OTHER_NAME 1u
#define CERT_ALT_NAME_RFC822_NAME 2u
#define CERT_ALT_NAME_DNS_NAME 3u
#define CERT_ALT_NAME_X400_ADDRESS 4u
#define CERT_ALT_NAME_DIRECTORY_NAME 5u
#define CERT_ALT_NAME_EDI_PARTY_NAME 6u
#define CERT_ALT_NAME_URL 7u
#define CERT_ALT_NAME_IP_ADDRESS 8u
#define CERT_ALT_NAME_REGISTERED_ID 9u

/* The value of an other-name entry, where pszObjId decides how Value is read. Value is an encoded
   element, for instance a UTF-8 string with its tag and length, not bare text. */
typedef struct _CERT_OTHER_NAME {
  LPSTR pszObjId;
  CRYPT_OBJID_BLOB Value;
} CERT_OTHER_NAME;

/* dwAltNameChoice tells which member of the union is set; reading another one takes bytes of a
   different type. The X.400 and EDI choices have no member here, so code that meets them has to
   skip the entry by its choice. */
typedef struct _CERT_ALT_NAME_ENTRY {
  DWORD dwAltNameChoice;
  union {
    CERT_OTHER_NAME* pOtherName;
    LPWSTR pwszRfc822Name;
    LPWSTR pwszDNSName;
    CERT_NAME_BLOB DirectoryName;
    LPWSTR pwszURL;
    /* Raw address bytes in network order, 4 for IPv4 and 16 for IPv6. In a name constraint the
       mask follows the address and doubles the length. */
    CRYPT_DATA_BLOB IPAddress;
    LPSTR pszRegisteredID;
  };
} CERT_ALT_NAME_ENTRY;

typedef struct _CERT_ALT_NAME_INFO {
  DWORD cAltEntry;
  CERT_ALT_NAME_ENTRY* rgAltEntry;
} CERT_ALT_NAME_INFO;

/* The issuer's key can be named by its identifier or by issuer name with serial number. The parts
   are optional, and an absent one has a count of zero, so check counts before comparing. */
typedef struct _CERT_AUTHORITY_KEY_ID2_INFO {
  CRYPT_DATA_BLOB KeyId;
  CERT_ALT_NAME_INFO AuthorityCertIssuer;
  CRYPT_INTEGER_BLOB AuthorityCertSerialNumber;
} CERT_AUTHORITY_KEY_ID2_INFO;

typedef struct _CERT_PRIVATE_KEY_VALIDITY {
  FILETIME NotBefore;
  FILETIME NotAfter;
} CERT_PRIVATE_KEY_VALIDITY;

/* The pointer to the validity period is null when the period is absent, so test it before use. The
   other two parts show their absence by a zero length. */
typedef struct _CERT_KEY_ATTRIBUTES_INFO {
  CRYPT_DATA_BLOB KeyId;
  CRYPT_BIT_BLOB IntendedKeyUsage;
  CERT_PRIVATE_KEY_VALIDITY* pPrivateKeyUsagePeriod;
} CERT_KEY_ATTRIBUTES_INFO;

/* A list of usage OIDs as narrow strings. For a certificate an empty list is ambiguous by itself:
   it can mean no restriction or no permitted usage, and the calls that return it tell the cases
   apart through the last error. */
typedef struct _CTL_USAGE {
  DWORD cUsageIdentifier;
  LPSTR* rgpszUsageIdentifier;
} CTL_USAGE, CERT_ENHKEY_USAGE;

/* dwPathLenConstraint counts just when fPathLenConstraint is set. Zero is a meaningful limit: that
   authority may issue end certificates but no further authorities below it. */
typedef struct _CERT_BASIC_CONSTRAINTS2_INFO {
  BOOL fCA;
  BOOL fPathLenConstraint;
  DWORD dwPathLenConstraint;
} CERT_BASIC_CONSTRAINTS2_INFO;

#define CRL_DIST_POINT_NO_NAME 0u
#define CRL_DIST_POINT_FULL_NAME 1u
#define CRL_DIST_POINT_ISSUER_RDN_NAME 2u

/* Only the full-name form has a member here. For the other two choices FullName holds nothing
   meaningful, so check for CRL_DIST_POINT_FULL_NAME before walking its entries. */
typedef struct _CRL_DIST_POINT_NAME {
  DWORD dwDistPointNameChoice;
  union {
    CERT_ALT_NAME_INFO FullName;
  };
} CRL_DIST_POINT_NAME;

/* An absent ReasonFlags (cbData 0) means that the list covers all reasons. CRLIssuer is filled
   when someone other than the certificate's issuer signs the list. */
typedef struct _CRL_DIST_POINT {
  CRL_DIST_POINT_NAME DistPointName;
  CRYPT_BIT_BLOB ReasonFlags;
  CERT_ALT_NAME_INFO CRLIssuer;
} CRL_DIST_POINT;

typedef struct _CRL_DIST_POINTS_INFO {
  DWORD cDistPoint;
  CRL_DIST_POINT* rgDistPoint;
} CRL_DIST_POINTS_INFO;

/* Qualifier is encoded, and its form follows from the OID: a string with an address for a practice
   statement, the user-notice structure for a notice. */
typedef struct _CERT_POLICY_QUALIFIER_INFO {
  LPSTR pszPolicyQualifierId;
  CRYPT_OBJID_BLOB Qualifier;
} CERT_POLICY_QUALIFIER_INFO;

typedef struct _CERT_POLICY_INFO {
  LPSTR pszPolicyIdentifier;
  DWORD cPolicyQualifier;
  CERT_POLICY_QUALIFIER_INFO* rgPolicyQualifier;
} CERT_POLICY_INFO;

typedef struct _CERT_POLICIES_INFO {
  DWORD cPolicyInfo;
  CERT_POLICY_INFO* rgPolicyInfo;
} CERT_POLICIES_INFO;

/* The organization is narrow text, whereas the notice's display text is UTF-16. The notice numbers
   are native int values, four bytes on the platforms in common use. */
typedef struct _CERT_POLICY_QUALIFIER_NOTICE_REFERENCE {
  LPSTR pszOrganization;
  DWORD cNoticeNumbers;
  int* rgNoticeNumbers;
} CERT_POLICY_QUALIFIER_NOTICE_REFERENCE;

/* Both parts are optional and absent as null, so a notice may have text without a reference or the
   other way round. */
typedef struct _CERT_POLICY_QUALIFIER_USER_NOTICE {
  CERT_POLICY_QUALIFIER_NOTICE_REFERENCE* pNoticeReference;
  LPWSTR pszDisplayText;
} CERT_POLICY_QUALIFIER_USER_NOTICE;

/* dwMinorVersion is meaningful only with fMinorVersion set, which keeps an absent minor version
   apart from a minor version of zero. */
typedef struct _CERT_TEMPLATE_EXT {
  LPSTR pszObjId;
  DWORD dwMajorVersion;
  BOOL fMinorVersion;
  DWORD dwMinorVersion;
} CERT_TEMPLATE_EXT;

/* Splits or builds a sequence without knowing its element types: each blob is one whole element
   with its own tag and length, ready for a further decoding call. */
typedef struct _CRYPT_SEQUENCE_OF_ANY {
  DWORD cValue;
  CRYPT_DER_BLOB* rgValue;
} CRYPT_SEQUENCE_OF_ANY;

typedef struct _CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY {
  LPSTR pszObjId;
  DWORD cValue;
  CRYPT_DER_BLOB* rgValue;
} CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY;

/* Content keeps its own encoding. For plain data this is an octet string, so a second decoding
   step is needed before the bytes of the message appear. */
typedef struct _CRYPT_CONTENT_INFO {
  LPSTR pszObjId;
  CRYPT_DER_BLOB Content;
} CRYPT_CONTENT_INFO;

/* An algorithm a correspondent accepts, listed in order of preference. For ciphers of variable
   strength the encoded parameters carry the key length. */
typedef struct _CRYPT_SMIME_CAPABILITY {
  LPSTR pszObjId;
  CRYPT_OBJID_BLOB Parameters;
} CRYPT_SMIME_CAPABILITY;

typedef struct _CRYPT_SMIME_CAPABILITIES {
  DWORD cCapability;
  CRYPT_SMIME_CAPABILITY* rgCapability;
} CRYPT_SMIME_CAPABILITIES;

/* CMC (RFC 2797) */
typedef struct _CMC_TAGGED_ATTRIBUTE {
  DWORD dwBodyPartID;
  CRYPT_ATTRIBUTE Attribute;
} CMC_TAGGED_ATTRIBUTE;

/* SignedCertRequest is a complete encoded PKCS #10 request, signature included. The body part
   number lets a response refer to this one request among several. */
typedef struct _CMC_TAGGED_CERT_REQUEST {
  DWORD dwBodyPartID;
  CRYPT_DER_BLOB SignedCertRequest;
} CMC_TAGGED_CERT_REQUEST;

#define CMC_TAGGED_CERT_REQUEST_CHOICE 1u
/* A tagged choice with one alternative here, held by pointer. Another choice value leaves the
   pointer without meaning, so compare it with CMC_TAGGED_CERT_REQUEST_CHOICE first. */
typedef struct _CMC_TAGGED_REQUEST {
  DWORD dwTaggedRequestChoice;
  union {
    CMC_TAGGED_CERT_REQUEST* pTaggedCertRequest;
  };
} CMC_TAGGED_REQUEST;

typedef struct _CMC_TAGGED_CONTENT_INFO {
  DWORD dwBodyPartID;
  CRYPT_DER_BLOB EncodedContentInfo;
} CMC_TAGGED_CONTENT_INFO;

typedef struct _CMC_TAGGED_OTHER_MSG {
  DWORD dwBodyPartID;
  LPSTR pszObjId;
  CRYPT_OBJID_BLOB Value;
} CMC_TAGGED_OTHER_MSG;

/* Four independent arrays, each with its own count, and any of them may be empty. Body part
   numbers are shared across the arrays, so a number used for an attribute should not be reused for
   a request. */
typedef struct _CMC_DATA_INFO {
  DWORD cTaggedAttribute;
  CMC_TAGGED_ATTRIBUTE* rgTaggedAttribute;
  DWORD cTaggedRequest;
  CMC_TAGGED_REQUEST* rgTaggedRequest;
  DWORD cTaggedContentInfo;
  CMC_TAGGED_CONTENT_INFO* rgTaggedContentInfo;
  DWORD cTaggedOtherMsg;
  CMC_TAGGED_OTHER_MSG* rgTaggedOtherMsg;
} CMC_DATA_INFO;

/* Structure types of CryptEncodeObject / CryptDecodeObject (small integers in place of an OID) */
#define CAPI_STRUCT_TYPE(n) ((LPCSTR)(uintptr_t)(n))
/* The number travels in a string parameter. Implementations tell it from a real OID by its size: a
   value up to 0xFFFF is a number and must not be dereferenced, compared with strcmp or printed as
   text. */
#define X509_CERT CAPI_STRUCT_TYPE(1)
#define X509_CERT_TO_BE_SIGNED CAPI_STRUCT_TYPE(2)
#define X509_CERT_CRL_TO_BE_SIGNED CAPI_STRUCT_TYPE(3)
#define X509_CERT_REQUEST_TO_BE_SIGNED CAPI_STRUCT_TYPE(4)
#define CAPI_X509_EXTENSIONS CAPI_STRUCT_TYPE(5)
/* The narrow and UTF-16 variants are separate types over the same structures: 6 and 24 for a
   single value, 7 and 20 for a whole name. Decoding with one and reading the value as the other
   gives garbled text. */
#define X509_NAME_VALUE CAPI_STRUCT_TYPE(6)
#define X509_ANY_STRING X509_NAME_VALUE
#define CAPI_X509_NAME CAPI_STRUCT_TYPE(7)
#define X509_PUBLIC_KEY_INFO CAPI_STRUCT_TYPE(8)
/* Structure numbers have gaps and the parameter is untyped, so the number alone decides which C
   structure the void pointer must point to. The compiler does not notice a mismatch; it corrupts
   memory or garbles the result. */
#define X509_KEY_ATTRIBUTES CAPI_STRUCT_TYPE(10)
#define X509_ALTERNATE_NAME CAPI_STRUCT_TYPE(12)
#define X509_KEY_USAGE CAPI_STRUCT_TYPE(14)
#define X509_BASIC_CONSTRAINTS2 CAPI_STRUCT_TYPE(15)
#define X509_CERT_POLICIES CAPI_STRUCT_TYPE(16)
/* Converts between the encoded RSA public key of a certificate and a provider's PUBLICKEYBLOB. The
   conversion also turns the modulus round, since DER puts the most significant byte first and the
   blob the least. */
#define RSA_CSP_PUBLICKEYBLOB CAPI_STRUCT_TYPE(19)
#define X509_UNICODE_NAME CAPI_STRUCT_TYPE(20)
#define PKCS_ATTRIBUTE CAPI_STRUCT_TYPE(22)
#define PKCS_CONTENT_INFO_SEQUENCE_OF_ANY CAPI_STRUCT_TYPE(23)
#define X509_UNICODE_NAME_VALUE CAPI_STRUCT_TYPE(24)
#define X509_UNICODE_ANY_STRING X509_UNICODE_NAME_VALUE
#define X509_OCTET_STRING CAPI_STRUCT_TYPE(25)
#define X509_BITS CAPI_STRUCT_TYPE(26)
#define X509_INTEGER CAPI_STRUCT_TYPE(27)
/* For integers longer than 32 bits, such as serial numbers, given as a blob with the least
   significant byte first. X509_INTEGER uses a plain int and fails on a value that does not fit. */
#define X509_MULTI_BYTE_INTEGER CAPI_STRUCT_TYPE(28)
#define X509_ENUMERATED CAPI_STRUCT_TYPE(29)
/* Takes a FILETIME and picks the encoding by year: the two-digit form for 1950 through 2049 and
   the four-digit form otherwise. */
#define X509_CHOICE_OF_TIME CAPI_STRUCT_TYPE(30)
#define X509_AUTHORITY_KEY_ID2 CAPI_STRUCT_TYPE(31)
#define PKCS_CONTENT_INFO CAPI_STRUCT_TYPE(33)
#define X509_SEQUENCE_OF_ANY CAPI_STRUCT_TYPE(34)
#define X509_CRL_DIST_POINTS CAPI_STRUCT_TYPE(35)
#define X509_ENHANCED_KEY_USAGE CAPI_STRUCT_TYPE(36)
#define PKCS_SMIME_CAPABILITIES CAPI_STRUCT_TYPE(42)
#define X509_PKIX_POLICY_QUALIFIER_USERNOTICE CAPI_STRUCT_TYPE(46)
#define CMC_DATA CAPI_STRUCT_TYPE(59)
#define X509_CERTIFICATE_TEMPLATE CAPI_STRUCT_TYPE(64)
#define PKCS_ATTRIBUTES CAPI_STRUCT_TYPE(102)
/* Pairs with CMSG_SIGNER_INFO: decoding the encoded signer of a message with this type gives that
   structure. */
#define CAPI_PKCS7_SIGNER_INFO CAPI_STRUCT_TYPE(500)
/* X509_EXTENSIONS, X509_NAME and PKCS7_SIGNER_INFO are spelt with CAPI_ here: the plain names are
 * OpenSSL's type names, and sources of both kinds are compiled together. */

#define szOID_RSA_RSA "1.2.840.113549.1.1.1"
#define szOID_RSA_MD5RSA "1.2.840.113549.1.1.4"
#define szOID_RSA_SHA1RSA "1.2.840.113549.1.1.5"
#define szOID_RSA_SHA256RSA "1.2.840.113549.1.1.11"
#define szOID_RSA_MD5 "1.2.840.113549.2.5"
#define szOID_OIWSEC_sha1 "1.3.14.3.2.26"
#define szOID_NIST_sha256 "2.16.840.1.101.3.4.2.1"
#define szOID_RSA_data "1.2.840.113549.1.7.1"
#define szOID_RSA_signedData "1.2.840.113549.1.7.2"
#define szOID_RSA_envelopedData "1.2.840.113549.1.7.3"
#define szOID_RSA_digestedData "1.2.840.113549.1.7.5"
#define szOID_RSA_certExtensions "1.2.840.113549.1.9.14"
/* A second OID for the same purpose as szOID_RSA_certExtensions, used in requests made on Windows.
   Code that reads the extensions of a request should look for both. */
#define szOID_CERT_EXTENSIONS "1.3.6.1.4.1.311.2.1.14"
#define szOID_RSA_RC4 "1.2.840.113549.3.4"
#define szOID_RSA_DES_EDE3_CBC "1.2.840.113549.3.7"
#define szOID_NIST_AES256_CBC "2.16.840.1.101.3.4.1.42"
#define szOID_KEY_ATTRIBUTES "2.5.29.2"
#define szOID_SUBJECT_KEY_IDENTIFIER "2.5.29.14"
#define szOID_KEY_USAGE "2.5.29.15"
#define szOID_PRIVATEKEY_USAGE_PERIOD "2.5.29.16"
#define szOID_SUBJECT_ALT_NAME2 "2.5.29.17"
#define szOID_ISSUER_ALT_NAME2 "2.5.29.18"
#define szOID_BASIC_CONSTRAINTS2 "2.5.29.19"
#define szOID_CRL_DIST_POINTS "2.5.29.31"
#define szOID_CERT_POLICIES "2.5.29.32"
#define szOID_PKIX_POLICY_QUALIFIER_CPS "1.3.6.1.5.5.7.2.1"
#define szOID_PKIX_POLICY_QUALIFIER_USERNOTICE "1.3.6.1.5.5.7.2.2"
#define szOID_AUTHORITY_KEY_IDENTIFIER2 "2.5.29.35"
#define szOID_ENHANCED_KEY_USAGE "2.5.29.37"
#define szOID_CERTIFICATE_TEMPLATE "1.3.6.1.4.1.311.21.7"
/* GOST identifiers come in three kinds that are easy to mix up: digest, public key and the
   signature that joins the two. A certificate names its key by a public-key OID and its signature
   by a combined one, so the same certificate holds two different values. */
#define szOID_CP_GOST_R3411 "1.2.643.2.2.9"
#define szOID_CP_GOST_R3411_12_256 "1.2.643.7.1.1.2.2"
#define szOID_CP_GOST_R3411_12_512 "1.2.643.7.1.1.2.3"
#define szOID_CP_GOST_R3410EL "1.2.643.2.2.19"
#define szOID_CP_GOST_R3410_12_256 "1.2.643.7.1.1.1.1"
#define szOID_CP_GOST_R3410_12_512 "1.2.643.7.1.1.1.2"
#define szOID_CP_GOST_R3411_R3410EL "1.2.643.2.2.3"
#define szOID_CP_GOST_R3411_12_256_R3410 "1.2.643.7.1.1.3.2"
#define szOID_CP_GOST_R3411_12_512_R3410 "1.2.643.7.1.1.3.3"
#define szOID_CP_GOST_28147 "1.2.643.2.2.21"

/* CryptDecodeObjectEx / CryptEncodeObjectEx */
#define CRYPT_DECODE_NOCOPY_FLAG 0x1u
/* Decodes just the signed part of a complete signed object, skipping the outer shell, so a whole
   certificate can be passed for the to-be-signed type. */
#define CRYPT_DECODE_TO_BE_SIGNED_FLAG 0x2u
#define CRYPT_DECODE_SHARE_OID_STRING_FLAG 0x4u
#define CRYPT_DECODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG 0x8u
/* With this flag pvStructInfo is the address of a pointer, and the call allocates the result as
   one block. Without it the same argument is the buffer itself, so a mistake here makes the call
   write a structure over a pointer. */
#define CRYPT_DECODE_ALLOC_FLAG 0x8000u
#define CRYPT_ENCODE_ALLOC_FLAG 0x8000u
/* Lets the caller supply the allocator used with the allocation flag. A block made by pfnAlloc
   must be released by its partner; with no structure given the block is released with LocalFree. */
typedef struct _CRYPT_DECODE_PARA {
  DWORD cbSize;
  void* (*pfnAlloc)(size_t);
  void (*pfnFree)(void*);
} CRYPT_DECODE_PARA, CRYPT_ENCODE_PARA;

/* CertNameToStr / CertStrToName */
#define CERT_SIMPLE_NAME_STR 1u
/* The low values 1 to 3 choose the form of the attribute names and exclude one another, while the
   high bits are flags added to one of them. For example, X.500 names in reverse order are 3 |
   0x02000000 = 0x02000003. */
#define CERT_OID_NAME_STR 2u
#define CERT_X500_NAME_STR 3u
#define CERT_NAME_STR_SEMICOLON_FLAG 0x40000000u
#define CERT_NAME_STR_NO_PLUS_FLAG 0x20000000u
#define CERT_NAME_STR_NO_QUOTING_FLAG 0x10000000u
#define CERT_NAME_STR_CRLF_FLAG 0x08000000u
#define CERT_NAME_STR_COMMA_FLAG 0x04000000u
/* Turns the order of the relative names round in the text. Converting text back to a name needs
   the same flag, or the encoded name comes out in the opposite order and no longer matches the
   certificate's bytes. */
#define CERT_NAME_STR_REVERSE_FLAG 0x02000000u
#define CERT_NAME_STR_FORWARD_FLAG 0x01000000u

/* ---- Stores ---- */
#define CERT_STORE_PROV_MSG CAPI_STRUCT_TYPE(1)
/* The provider numbers use the same small-integer form as the structure types and overlap with
   them: 2 is a memory store here and a to-be-signed certificate for the encoder. The call that
   receives the number settles its meaning. */
#define CERT_STORE_PROV_MEMORY CAPI_STRUCT_TYPE(2)
#define CERT_STORE_PROV_FILE CAPI_STRUCT_TYPE(3)
#define CERT_STORE_PROV_PKCS7 CAPI_STRUCT_TYPE(5)
#define CERT_STORE_PROV_FILENAME_W CAPI_STRUCT_TYPE(8)
#define CERT_STORE_PROV_FILENAME CERT_STORE_PROV_FILENAME_W
#define CERT_STORE_PROV_SYSTEM_A CAPI_STRUCT_TYPE(9)
#define CERT_STORE_PROV_SYSTEM_W CAPI_STRUCT_TYPE(10)
#define CERT_STORE_PROV_SYSTEM CERT_STORE_PROV_SYSTEM_W
/* A collection holds no certificates of its own; it presents several stores as one for searches
   and chain building. */
#define CERT_STORE_PROV_COLLECTION CAPI_STRUCT_TYPE(11)

#define CERT_STORE_NO_CRYPT_RELEASE_FLAG 0x00000001u
/* Opening with this flag deletes the store and returns null even on success. The last error tells
   the outcome: zero means that it was deleted. */
#define CERT_STORE_DELETE_FLAG 0x00000010u
#define CERT_STORE_UPDATE_KEYID_FLAG 0x00000400u
#define CERT_STORE_CREATE_NEW_FLAG 0x00002000u
/* Makes opening fail when the store does not exist. Without it a missing system store is created
   empty, which can hide a misspelt name. */
#define CERT_STORE_OPEN_EXISTING_FLAG 0x00004000u
#define CERT_STORE_READONLY_FLAG 0x00008000u
/* Names a location in the upper half of the open flags, so it combines with the behaviour bits in
   the lower half. Opening a system store requires one location. */
#define CERT_SYSTEM_STORE_CURRENT_USER 0x00010000u
#define CERT_SYSTEM_STORE_LOCAL_MACHINE 0x00020000u
/* Frees the store's memory even while contexts taken from it are still held, which leaves those
   pointers dangling. CERT_CLOSE_STORE_CHECK_FLAG instead reports contexts that are still open and
   leaves them valid. */
#define CERT_CLOSE_STORE_FORCE_FLAG 0x1u
#define CERT_CLOSE_STORE_CHECK_FLAG 0x2u

/* Dispositions for adding to a store that may already have the certificate. This one fails with
   CRYPT_E_EXISTS; the next keeps the stored copy, and replacing drops the stored copy with its
   properties, a key link among them, unless the inheriting variant is chosen. */
#define CERT_STORE_ADD_NEW 1u
#define CERT_STORE_ADD_USE_EXISTING 2u
#define CERT_STORE_ADD_REPLACE_EXISTING 3u
/* Adds without looking for an existing copy, so repeated calls create duplicates, and a later
   search returns whichever comes first. */
#define CERT_STORE_ADD_ALWAYS 4u
#define CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES 5u
#define CERT_STORE_ADD_NEWER 6u
#define CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES 7u

#define CERT_STORE_SAVE_AS_STORE 1u
/* Chooses the format, whereas the SAVE_TO constants choose the destination, and both lists begin
   at 1. In CertSaveStore the format comes before the destination; swapped arguments compile
   without a warning. */
#define CERT_STORE_SAVE_AS_PKCS7 2u
#define CERT_STORE_SAVE_TO_FILE 1u
/* The target is a data blob. With a null pbData the call sets cbData to the size needed, and a
   second call with a buffer of that size writes the data. */
#define CERT_STORE_SAVE_TO_MEMORY 2u
#define CERT_STORE_SAVE_TO_FILENAME_A 3u
#define CERT_STORE_SAVE_TO_FILENAME_W 4u
/* Checks requested when fetching an issuer or a revocation list from a store. The flags are passed
   by pointer: on return a bit still set names a check that failed, so a returned context is good
   only when they have been cleared. */
#define CERT_STORE_SIGNATURE_FLAG 0x00000001u
#define CERT_STORE_TIME_VALIDITY_FLAG 0x00000002u
#define CERT_STORE_REVOCATION_FLAG 0x00000004u
#define CERT_STORE_NO_CRL_FLAG 0x00010000u
#define CERT_STORE_NO_ISSUER_FLAG 0x00020000u
#define CERT_STORE_BASE_CRL_FLAG 0x00000100u
#define CERT_STORE_DELTA_CRL_FLAG 0x00000200u
#define CERT_STORE_LOCALIZED_NAME_PROP_ID 0x1000u

/* CertFindCertificateInStore */
#define CERT_COMPARE_SHIFT 16
/* A search type has the comparison in the upper 16 bits and the name it applies to in the lower
   16. Searching a subject by UTF-16 text is (8 << 16) | 7 = 0x00080007, by issuer 0x00080004. */
#define CERT_INFO_ISSUER_FLAG 4u
#define CERT_INFO_SUBJECT_FLAG 7u
#define CERT_FIND_ANY 0u
#define CERT_FIND_SHA1_HASH (1u << CERT_COMPARE_SHIFT)
#define CERT_FIND_HASH CERT_FIND_SHA1_HASH
/* Compares a whole encoded name given as a blob, so a name with other string types or another
   order does not match. The STR variants look for a piece of text within the name instead,
   ignoring case. */
#define CERT_FIND_SUBJECT_NAME ((2u << CERT_COMPARE_SHIFT) | CERT_INFO_SUBJECT_FLAG)
#define CERT_FIND_ISSUER_NAME ((2u << CERT_COMPARE_SHIFT) | CERT_INFO_ISSUER_FLAG)
#define CERT_FIND_MD5_HASH (4u << CERT_COMPARE_SHIFT)
#define CERT_FIND_PROPERTY (5u << CERT_COMPARE_SHIFT)
#define CERT_FIND_PUBLIC_KEY (6u << CERT_COMPARE_SHIFT)
#define CERT_FIND_SUBJECT_STR_A ((7u << CERT_COMPARE_SHIFT) | CERT_INFO_SUBJECT_FLAG)
#define CERT_FIND_ISSUER_STR_A ((7u << CERT_COMPARE_SHIFT) | CERT_INFO_ISSUER_FLAG)
#define CERT_FIND_SUBJECT_STR_W ((8u << CERT_COMPARE_SHIFT) | CERT_INFO_SUBJECT_FLAG)
#define CERT_FIND_ISSUER_STR_W ((8u << CERT_COMPARE_SHIFT) | CERT_INFO_ISSUER_FLAG)
#define CERT_FIND_SUBJECT_STR CERT_FIND_SUBJECT_STR_W
#define CERT_FIND_ISSUER_STR CERT_FIND_ISSUER_STR_W
#define CERT_FIND_KEY_SPEC (9u << CERT_COMPARE_SHIFT)
#define CERT_FIND_ENHKEY_USAGE (10u << CERT_COMPARE_SHIFT)
/* Looks for one exact certificate by issuer and serial number taken from a CERT_INFO; its other
   fields are not read. It is the usual way from a message signer to the signer's certificate. */
#define CERT_FIND_SUBJECT_CERT (11u << CERT_COMPARE_SHIFT)
/* Finds by name a certificate that could have issued the given one. A match does not show that the
   signature verifies, so that has to be checked separately. */
#define CERT_FIND_ISSUER_OF (12u << CERT_COMPARE_SHIFT)
#define CERT_FIND_EXISTING (13u << CERT_COMPARE_SHIFT)
#define CERT_FIND_KEY_IDENTIFIER (15u << CERT_COMPARE_SHIFT)

/* Certificate properties */
#define CERT_KEY_PROV_HANDLE_PROP_ID 1u
/* Properties are stored beside a certificate and are not part of its encoding or its signature.
   This one links it to a private key by container and provider names, which is how signing calls
   find the key. */
#define CERT_KEY_PROV_INFO_PROP_ID 2u
/* Computed over the encoded certificate when first asked for, so it can be read without having
   been set. It serves as the thumbprint by which certificates are found. */
#define CERT_SHA1_HASH_PROP_ID 3u
#define CERT_HASH_PROP_ID CERT_SHA1_HASH_PROP_ID
#define CERT_MD5_HASH_PROP_ID 4u
#define CERT_KEY_CONTEXT_PROP_ID 5u
#define CERT_KEY_SPEC_PROP_ID 6u
#define CERT_ENHKEY_USAGE_PROP_ID 9u
/* Null-terminated UTF-16 text. The length reported for it is in bytes and includes the terminator:
   a name of 4 characters gives 10. */
#define CERT_FRIENDLY_NAME_PROP_ID 11u
#define CERT_KEY_IDENTIFIER_PROP_ID 20u
#define CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG 0x40000000u

typedef struct _CRYPT_KEY_PROV_PARAM {
  DWORD dwParam;
  BYTE* pbData;
  DWORD cbData;
  DWORD dwFlags;
} CRYPT_KEY_PROV_PARAM;

/* Names a key by container, provider, type and slot, without opening it. When read as a property
   it comes back in one block whose pointers lead into that same block, so copying the structure
   alone leaves pointers into a buffer that may be freed. */
typedef struct _CRYPT_KEY_PROV_INFO {
  LPWSTR pwszContainerName;
  LPWSTR pwszProvName;
  DWORD dwProvType;
  DWORD dwFlags;
  DWORD cProvParam;
  CRYPT_KEY_PROV_PARAM* rgProvParam;
  DWORD dwKeySpec;
} CRYPT_KEY_PROV_INFO;

/* Links a certificate to an already open provider handle. cbSize must be set to the structure's
   size, which is 24 bytes on 64-bit systems because of the padding around the handle. */
typedef struct _CERT_KEY_CONTEXT {
  DWORD cbSize;
  HCRYPTPROV hCryptProv;
  DWORD dwKeySpec;
} CERT_KEY_CONTEXT;

/* Keeps the acquired handle with the certificate context. The call then reports that the caller
   must not release it, and the handle becomes invalid when the context is freed. */
#define CRYPT_ACQUIRE_CACHE_FLAG 0x1u
#define CRYPT_ACQUIRE_USE_PROV_INFO_FLAG 0x2u
/* Compares the container's public key with the one in the certificate and fails when they differ,
   which catches a container whose key was replaced. */
#define CRYPT_ACQUIRE_COMPARE_KEY_FLAG 0x4u
#define CRYPT_ACQUIRE_SILENT_FLAG 0x40u

/* ---- OID information ---- */
#define CRYPT_HASH_ALG_OID_GROUP_ID 1u
/* Groups narrow a lookup, since one OID or name can occur in more than one of them. A group of
   zero searches them all. */
#define CRYPT_ENCRYPT_ALG_OID_GROUP_ID 2u
#define CRYPT_PUBKEY_ALG_OID_GROUP_ID 3u
#define CRYPT_SIGN_ALG_OID_GROUP_ID 4u
#define CRYPT_RDN_ATTR_OID_GROUP_ID 5u
#define CRYPT_EXT_OR_ATTR_OID_GROUP_ID 6u
#define CRYPT_ENHKEY_USAGE_OID_GROUP_ID 7u
#define CRYPT_POLICY_OID_GROUP_ID 8u
#define CRYPT_TEMPLATE_OID_GROUP_ID 9u
#define CRYPT_OID_INFO_OID_KEY 1u
/* The kind of key decides what the void pointer of the lookup must be: a narrow OID string, a
   UTF-16 name, a pointer to one ALG_ID, or for signatures a pointer to two, hash first and public
   key second. */
#define CRYPT_OID_INFO_NAME_KEY 2u
#define CRYPT_OID_INFO_ALGID_KEY 3u
#define CRYPT_OID_INFO_SIGN_KEY 4u
#define CRYPT_INSTALL_OID_INFO_BEFORE_FLAG 1u

/* The union has one 32-bit value whose meaning follows from the group: an algorithm identifier for
   hashes and ciphers, a length for some name attributes. Entries returned by the lookup belong to
   the library and must not be freed. */
typedef struct _CRYPT_OID_INFO {
  DWORD cbSize;
  LPCSTR pszOID;
  LPCWSTR pwszName;
  DWORD dwGroupId;
  union {
    DWORD dwValue;
    ALG_ID Algid;
    DWORD dwLength;
  };
  CRYPT_DATA_BLOB ExtraInfo;
} CRYPT_OID_INFO;
typedef const CRYPT_OID_INFO* PCCRYPT_OID_INFO;
/* Called once for each entry; returning zero stops the enumeration early. It must carry CAPI_CALL,
   since the library calls it with that convention. */
typedef BOOL(CAPI_CALL* PFN_CRYPT_ENUM_OID_INFO)(PCCRYPT_OID_INFO pInfo, void* pvArg);

/* ---- Messages ---- */
#define CMSG_DATA 1u
/* Message types are consecutive up to 3 and then go on with 5 for hashed messages, so they do not
   index a table directly. */
#define CMSG_SIGNED 2u
#define CMSG_ENVELOPED 3u
#define CMSG_HASHED 5u
#define CMSG_BARE_CONTENT_FLAG 0x1u
/* The content is not in the message and has to be supplied by the caller. When decoding, the
   message itself is fed first with its final update, and then the content with a final update of
   its own. */
#define CMSG_DETACHED_FLAG 0x4u

#define CMSG_TYPE_PARAM 1u
/* For a decoded message this gives the inner content, and for an enveloped one only after
   decryption; when encoding it gives the finished message. */
#define CMSG_CONTENT_PARAM 2u
#define CMSG_BARE_CONTENT_PARAM 3u
#define CMSG_INNER_CONTENT_TYPE_PARAM 4u
/* Ask for the count before the items: signers, certificates, lists and recipients are numbered
   from zero through the index argument, so valid indexes run from 0 to the count minus one. */
#define CMSG_SIGNER_COUNT_PARAM 5u
#define CMSG_SIGNER_INFO_PARAM 6u
#define CMSG_SIGNER_CERT_INFO_PARAM 7u
#define CMSG_SIGNER_HASH_ALGORITHM_PARAM 8u
/* Attributes covered by the signature, such as the digest and the signing time. The
   unauthenticated ones are not covered, so a timestamp can be added to them later without breaking
   the signature. */
#define CMSG_SIGNER_AUTH_ATTR_PARAM 9u
#define CMSG_SIGNER_UNAUTH_ATTR_PARAM 10u
#define CMSG_CERT_COUNT_PARAM 11u
#define CMSG_CERT_PARAM 12u
#define CMSG_CRL_COUNT_PARAM 13u
#define CMSG_CRL_PARAM 14u
#define CMSG_RECIPIENT_COUNT_PARAM 17u
#define CMSG_RECIPIENT_INFO_PARAM 19u
#define CMSG_COMPUTED_HASH_PARAM 22u
#define CMSG_ENCRYPTED_DIGEST 27u
#define CMSG_ENCODED_SIGNER 28u
#define CMSG_ENCODED_MESSAGE 29u

/* Takes the signer's CERT_INFO and checks the signature with its public key. It says nothing about
   whether that certificate is valid or trusted; this needs a chain. */
#define CMSG_CTRL_VERIFY_SIGNATURE 1u
#define CMSG_CTRL_DECRYPT 2u
#define CMSG_CTRL_VERIFY_HASH 5u
#define CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR 8u
#define CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR 9u
#define CMSG_CTRL_ADD_CERT 10u

/* Issuer and SerialNumber point to the signer's certificate, which may or may not be in the
   message. When AuthAttrs is not empty the signature covers the encoded attributes, and the
   content is tied in through the digest among them. */
typedef struct _CMSG_SIGNER_INFO {
  DWORD dwVersion;
  CERT_NAME_BLOB Issuer;
  CRYPT_INTEGER_BLOB SerialNumber;
  CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
  CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
  CRYPT_DATA_BLOB EncryptedHash;
  CRYPT_ATTRIBUTES AuthAttrs;
  CRYPT_ATTRIBUTES UnauthAttrs;
} CMSG_SIGNER_INFO;

/* blob holds one complete encoded attribute, made with PKCS_ATTRIBUTE, and not the bare value. The
   signer index counts from zero. */
typedef struct _CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA {
  DWORD cbSize;
  DWORD dwSignerIndex;
  CRYPT_DATA_BLOB blob;
} CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA;

/* The recipient index must belong to the certificate whose private key the handle and key
   specification name; with another one the content key cannot be decrypted. */
typedef struct _CMSG_CTRL_DECRYPT_PARA {
  DWORD cbSize;
  HCRYPTPROV hCryptProv;
  DWORD dwKeySpec;
  DWORD dwRecipientIndex;
} CMSG_CTRL_DECRYPT_PARA;

/* Declared and left incomplete, so callers can pass a null pointer but cannot create one. Decoding
   here therefore goes without streaming. */
typedef struct _CMSG_STREAM_INFO CMSG_STREAM_INFO;

/* Lets the caller choose the signer's certificate. pSignerId has issuer and serial number filled
   in, and hMsgCertStore offers the certificates that came with the message. */
typedef PCCERT_CONTEXT(CAPI_CALL* PFN_CRYPT_GET_SIGNER_CERTIFICATE)(void* pvGetArg, DWORD dwCertEncodingType,
                                                                    CERT_INFO* pSignerId, HCERTSTORE hMsgCertStore);

/* Clear the structure and set cbSize before filling it: the library refuses a wrong size, and a
   stray count would make it read an array that is not there. The signing certificate goes into the
   message only if rgpMsgCert lists it too. */
typedef struct _CRYPT_SIGN_MESSAGE_PARA {
  DWORD cbSize;
  DWORD dwMsgEncodingType;
  PCCERT_CONTEXT pSigningCert;
  CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
  void* pvHashAuxInfo;
  DWORD cMsgCert;
  PCCERT_CONTEXT* rgpMsgCert;
  DWORD cMsgCrl;
  PCCRL_CONTEXT* rgpMsgCrl;
  DWORD cAuthAttr;
  CRYPT_ATTRIBUTE* rgAuthAttr;
  DWORD cUnauthAttr;
  CRYPT_ATTRIBUTE* rgUnauthAttr;
  DWORD dwFlags;
  DWORD dwInnerContentType;
} CRYPT_SIGN_MESSAGE_PARA;

/* A null callback makes the library look for the signer's certificate among those in the message.
   A signer whose certificate was left out can be verified just through a callback that finds it
   elsewhere. */
typedef struct _CRYPT_VERIFY_MESSAGE_PARA {
  DWORD cbSize;
  DWORD dwMsgAndCertEncodingType;
  HCRYPTPROV_LEGACY hCryptProv;
  PFN_CRYPT_GET_SIGNER_CERTIFICATE pfnGetSignerCertificate;
  void* pvGetArg;
} CRYPT_VERIFY_MESSAGE_PARA;

/* Holds the content cipher, while the recipients are given as certificates in the call itself. The
   content key is wrapped once for each of them, so the encrypted content is stored one time. */
typedef struct _CRYPT_ENCRYPT_MESSAGE_PARA {
  DWORD cbSize;
  DWORD dwMsgEncodingType;
  HCRYPTPROV_LEGACY hCryptProv;
  CRYPT_ALGORITHM_IDENTIFIER ContentEncryptionAlgorithm;
  void* pvEncryptionAuxInfo;
  DWORD dwFlags;
  DWORD dwInnerContentType;
} CRYPT_ENCRYPT_MESSAGE_PARA;

/* The stores are searched for a certificate that is one of the recipients and has a link to its
   private key. A matching certificate without that link does not help. */
typedef struct _CRYPT_DECRYPT_MESSAGE_PARA {
  DWORD cbSize;
  DWORD dwMsgAndCertEncodingType;
  DWORD cCertStore;
  HCERTSTORE* rghCertStore;
} CRYPT_DECRYPT_MESSAGE_PARA;

typedef struct _CRYPT_HASH_MESSAGE_PARA {
  DWORD cbSize;
  DWORD dwMsgEncodingType;
  HCRYPTPROV_LEGACY hCryptProv;
  CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
  void* pvHashAuxInfo;
} CRYPT_HASH_MESSAGE_PARA;

/* ---- Chains ---- */
#define CERT_TRUST_NO_ERROR 0x00000000u
/* Error bits combine: an expired certificate under an untrusted root gives 0x01 | 0x20 = 0x21.
   Test single bits with a mask, and compare the whole word with zero only to ask for no error at
   all. */
#define CERT_TRUST_IS_NOT_TIME_VALID 0x00000001u
#define CERT_TRUST_IS_REVOKED 0x00000004u
#define CERT_TRUST_IS_NOT_SIGNATURE_VALID 0x00000008u
#define CERT_TRUST_IS_NOT_VALID_FOR_USAGE 0x00000010u
#define CERT_TRUST_IS_UNTRUSTED_ROOT 0x00000020u
/* No answer about revocation was obtained, which differs from CERT_TRUST_IS_REVOKED. Whether such
   a chain is accepted is for the caller to decide. */
#define CERT_TRUST_REVOCATION_STATUS_UNKNOWN 0x00000040u
#define CERT_TRUST_IS_CYCLIC 0x00000080u
#define CERT_TRUST_INVALID_BASIC_CONSTRAINTS 0x00000400u
#define CERT_TRUST_IS_OFFLINE_REVOCATION 0x01000000u
#define CERT_TRUST_IS_PARTIAL_CHAIN 0x00010000u
/* From here to CERT_TRUST_IS_COMPLEX_CHAIN the bits belong to dwInfoStatus and reuse values of the
   error word: 0x00010000 is a partial chain there and a complex chain here. Testing the wrong word
   gives a plausible but false answer. */
#define CERT_TRUST_HAS_EXACT_MATCH_ISSUER 0x00000001u
#define CERT_TRUST_HAS_KEY_MATCH_ISSUER 0x00000002u
#define CERT_TRUST_HAS_NAME_MATCH_ISSUER 0x00000004u
#define CERT_TRUST_IS_SELF_SIGNED 0x00000008u
#define CERT_TRUST_IS_COMPLEX_CHAIN 0x00010000u

/* Revocation is checked only when one of these scope flags is given. They sit in the top bits of
   the chain call's flags, away from the caching flag, so the two kinds can be combined. */
#define CERT_CHAIN_REVOCATION_CHECK_END_CERT 0x10000000u
#define CERT_CHAIN_CACHE_END_CERT 0x00000001u
#define CERT_CHAIN_REVOCATION_CHECK_CHAIN 0x20000000u
#define CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT 0x40000000u
#define CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY 0x80000000u
/* With AND the chain must allow every usage listed, with OR one of them is enough. An empty list
   asks for no usage, and the choice then makes no difference. */
#define USAGE_MATCH_TYPE_AND 0u
#define USAGE_MATCH_TYPE_OR 1u
/* Reserved values in place of real engine handles: null is the default engine of the current user
   and 1 that of the machine. Neither is an address, so they must not be dereferenced. */
#define HCCE_CURRENT_USER ((HCERTCHAINENGINE)0)
#define HCCE_LOCAL_MACHINE ((HCERTCHAINENGINE)1)

/* The same pair stands at three levels: in each element, in each simple chain and in the whole
   context. The upper levels gather the errors of those below, so the element shows which
   certificate caused one. */
typedef struct _CERT_TRUST_STATUS {
  DWORD dwErrorStatus;
  DWORD dwInfoStatus;
} CERT_TRUST_STATUS;

typedef struct _CERT_USAGE_MATCH {
  DWORD dwType;
  CERT_ENHKEY_USAGE Usage;
} CERT_USAGE_MATCH;

/* cbSize tells the library which fields exist, and later ones are then treated as absent. On
   64-bit systems it is 32 bytes: 8 for the size with padding and 24 for the usage match. */
typedef struct _CERT_CHAIN_PARA {
  DWORD cbSize;
  CERT_USAGE_MATCH RequestedUsage;
} CERT_CHAIN_PARA;

/* Zero the structure first, since null stores and zero limits select the defaults. A restricted
   root store narrows the trusted roots and does not add new ones. */
typedef struct _CERT_CHAIN_ENGINE_CONFIG {
  DWORD cbSize;
  HCERTSTORE hRestrictedRoot;
  HCERTSTORE hRestrictedTrust;
  HCERTSTORE hRestrictedOther;
  DWORD cAdditionalStore;
  HCERTSTORE* rghAdditionalStore;
  DWORD dwFlags;
  DWORD dwUrlRetrievalTimeout;
  DWORD MaximumCachedCertificates;
  DWORD CycleDetectionModulus;
} CERT_CHAIN_ENGINE_CONFIG;

/* pCrlEntry is null when the certificate is not on the list. fDeltaCrlEntry tells whether an entry
   came from the delta list or the base list. */
typedef struct _CERT_REVOCATION_CRL_INFO {
  DWORD cbSize;
  PCCRL_CONTEXT pBaseCrlContext;
  PCCRL_CONTEXT pDeltaCrlContext;
  CRL_ENTRY* pCrlEntry;
  BOOL fDeltaCrlEntry;
} CERT_REVOCATION_CRL_INFO;

/* dwRevocationResult is zero when the certificate was checked and found not revoked, otherwise an
   error code. dwFreshnessTime is in seconds and counts only when fHasFreshnessTime is set. */
typedef struct _CERT_REVOCATION_INFO {
  DWORD cbSize;
  DWORD dwRevocationResult;
  LPCSTR pszRevocationOid;
  void* pvOidSpecificInfo;
  BOOL fHasFreshnessTime;
  DWORD dwFreshnessTime;
  CERT_REVOCATION_CRL_INFO* pCrlInfo;
} CERT_REVOCATION_INFO;

/* One certificate of a chain with its own status. A null usage pointer means that any usage is
   allowed, while an empty list means none, so the two must not be treated alike. The certificate
   context belongs to the chain; duplicate it to keep it longer. */
typedef struct _CERT_CHAIN_ELEMENT {
  DWORD cbSize;
  PCCERT_CONTEXT pCertContext;
  CERT_TRUST_STATUS TrustStatus;
  CERT_REVOCATION_INFO* pRevocationInfo;
  CERT_ENHKEY_USAGE* pIssuanceUsage;
  CERT_ENHKEY_USAGE* pApplicationUsage;
  LPCWSTR pwszExtendedErrorInfo;
} CERT_CHAIN_ELEMENT;

/* rgpElement is an array of pointers. Element 0 is the certificate that was asked about, and each
   next one is its issuer; in a complete chain the last one, cElement - 1, is the self-signed root. */
typedef struct _CERT_SIMPLE_CHAIN {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cElement;
  CERT_CHAIN_ELEMENT** rgpElement;
  void* pTrustListInfo;
  BOOL fHasRevocationFreshnessTime;
  DWORD dwRevocationFreshnessTime;
} CERT_SIMPLE_CHAIN;

/* Declared ahead of its body because the structure holds an array of pointers to contexts of its
   own type. */
typedef struct _CERT_CHAIN_CONTEXT CERT_CHAIN_CONTEXT;
typedef const CERT_CHAIN_CONTEXT* PCCERT_CHAIN_CONTEXT;
/* Owned by the library and released as a whole with the chain's free call; simple chains and
   elements must not be freed one by one. Ordinary chains without trust lists have a single simple
   chain, at index 0. */
struct _CERT_CHAIN_CONTEXT {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cChain;
  CERT_SIMPLE_CHAIN** rgpChain;
  DWORD cLowerQualityChainContext;
  PCCERT_CHAIN_CONTEXT* rgpLowerQualityChainContext;
  BOOL fHasRevocationFreshnessTime;
  DWORD dwRevocationFreshnessTime;
};

typedef struct _CRL_ENTRY* PCRL_ENTRY;


/* Flags here excuse particular errors in a policy check, for example an unknown revocation state;
   zero excuses none. */
typedef struct _CERT_CHAIN_POLICY_PARA {
  DWORD cbSize;
  DWORD dwFlags;
  void* pvExtraPolicyPara;
} CERT_CHAIN_POLICY_PARA;

/* The two indexes are signed because -1 means that the error belongs to no particular chain or
   element. Check for that before using them as array indexes. */
typedef struct _CERT_CHAIN_POLICY_STATUS {
  DWORD cbSize;
  DWORD dwError;
  int32_t lChainIndex;
  int32_t lElementIndex;
  void* pvExtraPolicyStatus;
} CERT_CHAIN_POLICY_STATUS;
#define CERT_CHAIN_POLICY_BASE CAPI_STRUCT_TYPE(1)
#define CERT_CHAIN_POLICY_BASIC_CONSTRAINTS CAPI_STRUCT_TYPE(5)

/* PFX */
#define CRYPT_EXPORTABLE_PFX 0x00000001u
/* Flags for importing a PFX file. This one forces the keys into the user's key storage even if the
   file asks for the machine's. */
#define CRYPT_USER_KEYSET 0x00001000u
#define PKCS12_NO_PERSIST_KEY 0x00008000u

/* ---- Entry points: advapi32 ---- */
typedef BOOL(CAPI_CALL* PFN_CryptAcquireContextW)(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                                                 DWORD dwProvType, DWORD dwFlags);
/* Keys and hashes made from a context should be destroyed before this call; afterwards their
   handles are no longer usable. */
typedef BOOL(CAPI_CALL* PFN_CryptReleaseContext)(HCRYPTPROV hProv, DWORD dwFlags);
typedef BOOL(CAPI_CALL* PFN_CryptContextAddRef)(HCRYPTPROV hProv, DWORD* pdwReserved, DWORD dwFlags);
/* dwIndex starts at zero and grows by one until the call fails with CAPI_ERROR_NO_MORE_ITEMS. The
   name's length is in bytes, not characters, and includes the terminator. */
typedef BOOL(CAPI_CALL* PFN_CryptEnumProvidersW)(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags,
                                                DWORD* pdwProvType, LPWSTR szProvName, DWORD* pcbProvName);
/* The usual sizing protocol: with pbData null the call sets *pdwDataLen to the size needed;
   otherwise the length goes in as the buffer's size and comes back as the bytes written. Reset it
   before each repeated call. */
typedef BOOL(CAPI_CALL* PFN_CryptGetProvParam)(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                              DWORD dwFlags);
typedef BOOL(CAPI_CALL* PFN_CryptSetProvParam)(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
typedef BOOL(CAPI_CALL* PFN_CryptGenRandom)(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer);
/* hKey is zero for an ordinary digest and a key handle for a keyed hash or MAC. */
typedef BOOL(CAPI_CALL* PFN_CryptCreateHash)(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                                            HCRYPTHASH* phHash);
typedef BOOL(CAPI_CALL* PFN_CryptHashData)(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
typedef BOOL(CAPI_CALL* PFN_CryptGetHashParam)(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                              DWORD dwFlags);
typedef BOOL(CAPI_CALL* PFN_CryptSetHashParam)(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
typedef BOOL(CAPI_CALL* PFN_CryptDestroyHash)(HCRYPTHASH hHash);
typedef BOOL(CAPI_CALL* PFN_CryptGenKey)(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
/* Takes the digest in hBaseData as key material and finishes that hash, so no data can be added to
   it later. The same password and settings give the same key. */
typedef BOOL(CAPI_CALL* PFN_CryptDeriveKey)(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags,
                                           HCRYPTKEY* phKey);
typedef BOOL(CAPI_CALL* PFN_CryptDestroyKey)(HCRYPTKEY hKey);
typedef BOOL(CAPI_CALL* PFN_CryptGetUserKey)(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
/* hExpKey is the key that wraps the exported one, and zero for a public key blob. A private or
   session key leaves the provider only if it was created exportable. */
typedef BOOL(CAPI_CALL* PFN_CryptExportKey)(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags,
                                           BYTE* pbData, DWORD* pdwDataLen);
typedef BOOL(CAPI_CALL* PFN_CryptImportKey)(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                                           DWORD dwFlags, HCRYPTKEY* phKey);
typedef BOOL(CAPI_CALL* PFN_CryptGetKeyParam)(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                             DWORD dwFlags);
typedef BOOL(CAPI_CALL* PFN_CryptSetKeyParam)(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
/* Works in place, and the result can be longer than the input: with a block cipher and Final set,
   16 bytes of AES data become 32 because of padding. dwBufLen is the size of the buffer,
   *pdwDataLen the length of the data. */
typedef BOOL(CAPI_CALL* PFN_CryptEncrypt)(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                                         DWORD* pdwDataLen, DWORD dwBufLen);
/* Shortens *pdwDataLen when Final is set and the padding has been removed. Pieces before the last
   must be whole blocks. */
typedef BOOL(CAPI_CALL* PFN_CryptDecrypt)(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                                         DWORD* pdwDataLen);
/* Signs the finished digest with a key slot of the context that created the hash. RSA signatures
   come out with the least significant byte first, so they must be reversed for formats such as
   PKCS #7 when assembled by hand. */
typedef BOOL(CAPI_CALL* PFN_CryptSignHashW)(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                                           BYTE* pbSignature, DWORD* pdwSigLen);
typedef BOOL(CAPI_CALL* PFN_CryptVerifySignatureW)(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                                                  HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags);

/* ---- Entry points: crypt32 ---- */
typedef PCCERT_CONTEXT(CAPI_CALL* PFN_CertCreateCertificateContext)(DWORD dwCertEncodingType,
                                                                    const BYTE* pbCertEncoded, DWORD cbCertEncoded);
/* Drops one reference, and the context disappears with the last one. Each successful create,
   duplicate or find needs one matching call. */
typedef BOOL(CAPI_CALL* PFN_CertFreeCertificateContext)(PCCERT_CONTEXT pCertContext);
typedef PCCERT_CONTEXT(CAPI_CALL* PFN_CertDuplicateCertificateContext)(PCCERT_CONTEXT pCertContext);
typedef BOOL(CAPI_CALL* PFN_CertCompareCertificate)(DWORD dwCertEncodingType, CERT_INFO* pCertId1,
                                                   CERT_INFO* pCertId2);
/* A null pvData removes the property. For most properties pvData is a blob, but the key link takes
   a CRYPT_KEY_PROV_INFO and the handle property the handle itself. */
typedef BOOL(CAPI_CALL* PFN_CertSetCertificateContextProperty)(PCCERT_CONTEXT pCertContext, DWORD dwPropId,
                                                              DWORD dwFlags, const void* pvData);
typedef BOOL(CAPI_CALL* PFN_CertGetCertificateContextProperty)(PCCERT_CONTEXT pCertContext, DWORD dwPropId,
                                                              void* pvData, DWORD* pcbData);
/* Writes the first cbKeyUsage bytes of the key usage and fails when the certificate has no such
   extension. That failure leaves a last error of zero, which tells it from a real error. */
typedef BOOL(CAPI_CALL* PFN_CertGetIntendedKeyUsage)(DWORD dwCertEncodingType, CERT_INFO* pCertInfo,
                                                    BYTE* pbKeyUsage, DWORD cbKeyUsage);
typedef BOOL(CAPI_CALL* PFN_CertRemoveEnhancedKeyUsageIdentifier)(PCCERT_CONTEXT pCertContext,
                                                                 LPCSTR pszUsageIdentifier);
typedef PCCRL_CONTEXT(CAPI_CALL* PFN_CertCreateCRLContext)(DWORD dwCertEncodingType, const BYTE* pbCrlEncoded,
                                                          DWORD cbCrlEncoded);
typedef BOOL(CAPI_CALL* PFN_CertFreeCRLContext)(PCCRL_CONTEXT pCrlContext);
/* Success means that the search ran. The certificate is revoked when *ppCrlEntry is not null; that
   entry points into the list and stays valid as long as the list's context. */
typedef BOOL(CAPI_CALL* PFN_CertFindCertificateInCRL)(PCCERT_CONTEXT pCert, PCCRL_CONTEXT pCrlContext,
                                                     DWORD dwFlags, void* pvReserved, CRL_ENTRY** ppCrlEntry);
typedef BOOL(CAPI_CALL* PFN_CertVerifyCRLRevocation)(DWORD dwCertEncodingType, CERT_INFO* pCertId, DWORD cCrlInfo,
                                                    CRL_INFO* rgpCrlInfo[]);
/* pvPara depends on the provider: a UTF-16 name for a system store or a file name, a blob for a
   PKCS #7 message, null for a memory store. */
typedef HCERTSTORE(CAPI_CALL* PFN_CertOpenStore)(LPCSTR lpszStoreProvider, DWORD dwEncodingType,
                                                HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags, const void* pvPara);
typedef HCERTSTORE(CAPI_CALL* PFN_CertOpenSystemStoreW)(HCRYPTPROV_LEGACY hProv, LPCWSTR szSubsystemProtocol);
typedef HCERTSTORE(CAPI_CALL* PFN_CertDuplicateStore)(HCERTSTORE hCertStore);
typedef BOOL(CAPI_CALL* PFN_CertCloseStore)(HCERTSTORE hCertStore, DWORD dwFlags);
typedef BOOL(CAPI_CALL* PFN_CertSaveStore)(HCERTSTORE hCertStore, DWORD dwEncodingType, DWORD dwSaveAs,
                                          DWORD dwSaveTo, void* pvSaveToPara, DWORD dwFlags);
typedef BOOL(CAPI_CALL* PFN_CertGetStoreProperty)(HCERTSTORE hCertStore, DWORD dwPropId, void* pvData,
                                                 DWORD* pcbData);
typedef BOOL(CAPI_CALL* PFN_CertSetStoreProperty)(HCERTSTORE hCertStore, DWORD dwPropId, DWORD dwFlags,
                                                 const void* pvData);
/* Releases the previous context itself, so the loop must not free it, but a loop left early must
   free the current one. To keep a certificate, duplicate it. */
typedef PCCERT_CONTEXT(CAPI_CALL* PFN_CertEnumCertificatesInStore)(HCERTSTORE hCertStore,
                                                                   PCCERT_CONTEXT pPrevCertContext);
/* Continues from pPrevCertContext and releases it, even on failure. Passing a context that is
   still needed elsewhere therefore calls for a duplicate first. */
typedef PCCERT_CONTEXT(CAPI_CALL* PFN_CertFindCertificateInStore)(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                                                  DWORD dwFindFlags, DWORD dwFindType,
                                                                  const void* pvFindPara,
                                                                  PCCERT_CONTEXT pPrevCertContext);
/* The store makes its own copy or link, and the caller still owns pCertContext. When
   ppStoreContext is given, the context returned through it needs its own release. */
typedef BOOL(CAPI_CALL* PFN_CertAddCertificateContextToStore)(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                                             DWORD dwAddDisposition,
                                                             PCCERT_CONTEXT* ppStoreContext);
typedef BOOL(CAPI_CALL* PFN_CertAddEncodedCertificateToStore)(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                                             const BYTE* pbCertEncoded, DWORD cbCertEncoded,
                                                             DWORD dwAddDisposition,
                                                             PCCERT_CONTEXT* ppCertContext);
/* Releases the context it is given, even when it fails. To go on with an enumeration after
   deleting, pass a duplicate to this call. */
typedef BOOL(CAPI_CALL* PFN_CertDeleteCertificateFromStore)(PCCERT_CONTEXT pCertContext);
/* pdwFlags goes in as the checks wanted and comes back with those that failed. The previous list
   is released by the call, as in the enumerations of certificates. */
typedef PCCRL_CONTEXT(CAPI_CALL* PFN_CertGetCRLFromStore)(HCERTSTORE hCertStore, PCCERT_CONTEXT pIssuerContext,
                                                         PCCRL_CONTEXT pPrevCrlContext, DWORD* pdwFlags);
typedef PCCRL_CONTEXT(CAPI_CALL* PFN_CertEnumCRLsInStore)(HCERTSTORE hCertStore, PCCRL_CONTEXT pPrevCrlContext);
typedef BOOL(CAPI_CALL* PFN_CertAddCRLContextToStore)(HCERTSTORE hCertStore, PCCRL_CONTEXT pCrlContext,
                                                     DWORD dwAddDisposition, PCCRL_CONTEXT* ppStoreContext);
/* Lengths are in characters and include the terminator, so an empty result gives 1 and not 0. With
   a null buffer the call returns the size needed. */
typedef DWORD(CAPI_CALL* PFN_CertNameToStrW)(DWORD dwCertEncodingType, CERT_NAME_BLOB* pName, DWORD dwStrType,
                                            LPWSTR psz, DWORD csz);
/* On a syntax error *ppszError points into the caller's own text at the place that could not be
   read, so it must not be freed. */
typedef BOOL(CAPI_CALL* PFN_CertStrToNameW)(DWORD dwCertEncodingType, LPCWSTR pszX500, DWORD dwStrType,
                                           void* pvReserved, BYTE* pbEncoded, DWORD* pcbEncoded,
                                           LPCWSTR* ppszError);
typedef BOOL(CAPI_CALL* PFN_CryptEncodeObject)(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                              const void* pvStructInfo, BYTE* pbEncoded, DWORD* pcbEncoded);
typedef BOOL(CAPI_CALL* PFN_CryptEncodeObjectEx)(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                                const void* pvStructInfo, DWORD dwFlags,
                                                CRYPT_ENCODE_PARA* pEncodePara, void* pvEncoded,
                                                DWORD* pcbEncoded);
/* The size needed covers the structure and everything its pointers lead to, placed behind it in
   the same buffer. Allocate *pcbStructInfo bytes, not sizeof the structure, and do not move the
   result afterwards. */
typedef BOOL(CAPI_CALL* PFN_CryptDecodeObject)(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                              const BYTE* pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                              void* pvStructInfo, DWORD* pcbStructInfo);
typedef BOOL(CAPI_CALL* PFN_CryptDecodeObjectEx)(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                                const BYTE* pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                                CRYPT_DECODE_PARA* pDecodePara, void* pvStructInfo,
                                                DWORD* pcbStructInfo);
typedef PCCRYPT_OID_INFO(CAPI_CALL* PFN_CryptFindOIDInfo)(DWORD dwKeyType, const void* pvKey, DWORD dwGroupId);
typedef BOOL(CAPI_CALL* PFN_CryptEnumOIDInfo)(DWORD dwGroupId, DWORD dwFlags, void* pvArg,
                                             PFN_CRYPT_ENUM_OID_INFO pfnEnumOIDInfo);
typedef BOOL(CAPI_CALL* PFN_CryptRegisterOIDInfo)(PCCRYPT_OID_INFO pInfo, DWORD dwFlags);
typedef BOOL(CAPI_CALL* PFN_CryptExportPublicKeyInfo)(HCRYPTPROV hCryptProv, DWORD dwKeySpec,
                                                     DWORD dwCertEncodingType, CERT_PUBLIC_KEY_INFO* pInfo,
                                                     DWORD* pcbInfo);
/* Like the plain form, but with a choice of the public-key OID. The result has pointers into its
   own buffer, so the buffer must have the reported size, which is larger than the structure. */
typedef BOOL(CAPI_CALL* PFN_CryptExportPublicKeyInfoEx)(HCRYPTPROV hCryptProv, DWORD dwKeySpec,
                                                       DWORD dwCertEncodingType, LPSTR pszPublicKeyObjId,
                                                       DWORD dwFlags, void* pvAuxInfo, CERT_PUBLIC_KEY_INFO* pInfo,
                                                       DWORD* pcbInfo);
typedef BOOL(CAPI_CALL* PFN_CryptImportPublicKeyInfo)(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType,
                                                     CERT_PUBLIC_KEY_INFO* pInfo, HCRYPTKEY* phKey);
typedef BOOL(CAPI_CALL* PFN_CryptHashPublicKeyInfo)(HCRYPTPROV_LEGACY hCryptProv, ALG_ID Algid, DWORD dwFlags,
                                                   DWORD dwCertEncodingType, CERT_PUBLIC_KEY_INFO* pInfo,
                                                   BYTE* pbComputedHash, DWORD* pcbComputedHash);
/* Encodes the structure, signs it and wraps both in the outer shell in one call. Asking for the
   size first may already reach the provider. */
typedef BOOL(CAPI_CALL* PFN_CryptSignAndEncodeCertificate)(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProv,
                                                          DWORD dwKeySpec, DWORD dwCertEncodingType,
                                                          LPCSTR lpszStructType, const void* pvStructInfo,
                                                          CRYPT_ALGORITHM_IDENTIFIER* pSignatureAlgorithm,
                                                          const void* pvHashAuxInfo, BYTE* pbEncoded,
                                                          DWORD* pcbEncoded);
typedef BOOL(CAPI_CALL* PFN_CryptVerifyCertificateSignature)(HCRYPTPROV_LEGACY hCryptProv,
                                                            DWORD dwCertEncodingType, const BYTE* pbEncoded,
                                                            DWORD cbEncoded, CERT_PUBLIC_KEY_INFO* pPublicKey);
/* *pfCallerFreeProvOrNCryptKey decides who releases the handle. When it comes back zero the handle
   belongs to the certificate context, and releasing it would break later users. */
typedef BOOL(CAPI_CALL* PFN_CryptAcquireCertificatePrivateKey)(PCCERT_CONTEXT pCert, DWORD dwFlags,
                                                              void* pvParameters,
                                                              HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* phCryptProvOrNCryptKey,
                                                              DWORD* pdwKeySpec, BOOL* pfCallerFreeProvOrNCryptKey);
/* The content is given as parallel arrays of pointers and lengths, signed as if joined. Several
   pieces are meant for detached signatures; an attached one takes a single piece. */
typedef BOOL(CAPI_CALL* PFN_CryptSignMessage)(CRYPT_SIGN_MESSAGE_PARA* pSignPara, BOOL fDetachedSignature,
                                             DWORD cToBeSigned, const BYTE* rgpbToBeSigned[],
                                             DWORD rgcbToBeSigned[], BYTE* pbSignedBlob, DWORD* pcbSignedBlob);
/* Verifies one signer by index. A message with several signers needs further calls with 1, 2 and
   so on, until the call fails with CRYPT_E_NO_SIGNER. */
typedef BOOL(CAPI_CALL* PFN_CryptVerifyMessageSignature)(CRYPT_VERIFY_MESSAGE_PARA* pVerifyPara,
                                                        DWORD dwSignerIndex, const BYTE* pbSignedBlob,
                                                        DWORD cbSignedBlob, BYTE* pbDecoded, DWORD* pcbDecoded,
                                                        PCCERT_CONTEXT* ppSignerCert);
/* The pieces of content must give the same bytes in the same order as when signing; how they are
   divided does not matter. */
typedef BOOL(CAPI_CALL* PFN_CryptVerifyDetachedMessageSignature)(CRYPT_VERIFY_MESSAGE_PARA* pVerifyPara,
                                                                DWORD dwSignerIndex,
                                                                const BYTE* pbDetachedSignBlob,
                                                                DWORD cbDetachedSignBlob, DWORD cToBeSigned,
                                                                const BYTE* rgpbToBeSigned[],
                                                                DWORD rgcbToBeSigned[],
                                                                PCCERT_CONTEXT* ppSignerCert);
typedef BOOL(CAPI_CALL* PFN_CryptEncryptMessage)(CRYPT_ENCRYPT_MESSAGE_PARA* pEncryptPara, DWORD cRecipientCert,
                                                PCCERT_CONTEXT rgpRecipientCert[], const BYTE* pbToBeEncrypted,
                                                DWORD cbToBeEncrypted, BYTE* pbEncryptedBlob,
                                                DWORD* pcbEncryptedBlob);
typedef BOOL(CAPI_CALL* PFN_CryptDecryptMessage)(CRYPT_DECRYPT_MESSAGE_PARA* pDecryptPara,
                                                const BYTE* pbEncryptedBlob, DWORD cbEncryptedBlob,
                                                BYTE* pbDecrypted, DWORD* pcbDecrypted,
                                                PCCERT_CONTEXT* ppXchgCert);
typedef BOOL(CAPI_CALL* PFN_CryptHashMessage)(CRYPT_HASH_MESSAGE_PARA* pHashPara, BOOL fDetachedHash,
                                             DWORD cToBeHashed, const BYTE* rgpbToBeHashed[],
                                             DWORD rgcbToBeHashed[], BYTE* pbHashedBlob, DWORD* pcbHashedBlob,
                                             BYTE* pbComputedHash, DWORD* pcbComputedHash);
typedef HCERTSTORE(CAPI_CALL* PFN_CryptGetMessageCertificates)(DWORD dwMsgAndCertEncodingType,
                                                              HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags,
                                                              const BYTE* pbSignedBlob, DWORD cbSignedBlob);
/* A message type of zero lets the library take it from the encoded data. It is given explicitly
   when the message is bare and has no outer wrapper that names the type. */
typedef HCRYPTMSG(CAPI_CALL* PFN_CryptMsgOpenToDecode)(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                                                      HCRYPTPROV_LEGACY hCryptProv, CERT_INFO* pRecipientInfo,
                                                      CMSG_STREAM_INFO* pStreamInfo);
/* May be called repeatedly for a message that arrives in pieces, with fFinal set on the last.
   Parameters such as signers are available after that final call. */
typedef BOOL(CAPI_CALL* PFN_CryptMsgUpdate)(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal);
typedef BOOL(CAPI_CALL* PFN_CryptMsgGetParam)(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData,
                                             DWORD* pcbData);
typedef BOOL(CAPI_CALL* PFN_CryptMsgControl)(HCRYPTMSG hCryptMsg, DWORD dwFlags, DWORD dwCtrlType,
                                            const void* pvCtrlPara);
typedef BOOL(CAPI_CALL* PFN_CryptMsgClose)(HCRYPTMSG hCryptMsg);
typedef BOOL(CAPI_CALL* PFN_CertCreateCertificateChainEngine)(CERT_CHAIN_ENGINE_CONFIG* pConfig,
                                                             HCERTCHAINENGINE* phChainEngine);
typedef void(CAPI_CALL* PFN_CertFreeCertificateChainEngine)(HCERTCHAINENGINE hChainEngine);
/* A null pTime means the current time. Success says just that a chain was built: it may be
   expired, partial or untrusted, so the trust status has to be read afterwards. */
typedef BOOL(CAPI_CALL* PFN_CertGetCertificateChain)(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext,
                                                    FILETIME* pTime, HCERTSTORE hAdditionalStore,
                                                    CERT_CHAIN_PARA* pChainPara, DWORD dwFlags, void* pvReserved,
                                                    PCCERT_CHAIN_CONTEXT* ppChainContext);
typedef void(CAPI_CALL* PFN_CertFreeCertificateChain)(PCCERT_CHAIN_CONTEXT pChainContext);
/* A nonzero return means that the policy could be evaluated, not that the chain passed. The
   verdict is dwError in pPolicyStatus, and zero there is a pass. */
typedef BOOL(CAPI_CALL* PFN_CertVerifyCertificateChainPolicy)(LPCSTR pszPolicyOID,
                                                             PCCERT_CHAIN_CONTEXT pChainContext,
                                                             CERT_CHAIN_POLICY_PARA* pPolicyPara,
                                                             CERT_CHAIN_POLICY_STATUS* pPolicyStatus);
typedef BOOL(CAPI_CALL* PFN_PFXIsPFXBlob)(CRYPT_DATA_BLOB* pPFX);
/* Returns a memory store with the file's certificates and links to the imported keys. Closing the
   store does not remove keys that were persisted. A null password and an empty one are different
   inputs when the file is decrypted. */
typedef HCERTSTORE(CAPI_CALL* PFN_PFXImportCertStore)(CRYPT_DATA_BLOB* pPFX, LPCWSTR szPassword, DWORD dwFlags);

/* ---- Entry points: Cryptui ---- */
typedef PCCERT_CONTEXT(CAPI_CALL* PFN_CryptUIDlgSelectCertificateFromStore)(HCERTSTORE hCertStore, HWND hwnd,
                                                                            LPCWSTR pwszTitle,
                                                                            LPCWSTR pwszDisplayString,
                                                                            DWORD dwDontUseColumn, DWORD dwFlags,
                                                                            void* pvReserved);

#ifdef __cplusplus
}
#endif

#endif
