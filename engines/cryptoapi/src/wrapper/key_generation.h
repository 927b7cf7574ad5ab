#pragma once
// key_generation: a new key container in the configured provider, a key pair in it, and the
// PKCS#10 request signed with the new key, returned as base64 text with a report on the key.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "capi2_h.h"
#include "keygen_params.h"
#include "key_export.h"
#include "key_regeneration.h"
#include "request_content.h"
#include "worker_threads.h"

namespace zrs {

enum : int32_t {
  kCapiBadUID = 11,
  kCapiBadKeyLength = 13,
  kCapiNoKeyGenName = 60,
  kCapiTumarRefused = 86,
  kCapiCancelled = 92,
};
constexpr int32_t kCapiNteExists = static_cast<int32_t>(0x8009000F);

// The first word of the common name in upper case, Cyrillic letters in Latin, and the local
// time: "IVANOV (16-12-2026 09-05-07)".
std::u16string MakeNameFromCN(std::u16string_view CN);
std::u16string MakeNameFromCNAt(std::u16string_view CN, const std::tm& local);

// Builds and signs the request with the key of the context.
int32_t FCreateCertRequestString(TCryptoAPI20_DLL& dll, HCRYPTPROV Prov, DWORD KeySpec, std::string& Request,
                                 int32_t UseHardwareDigest, std::u16string_view SignAlgOID, TAttributeList& Attributes,
                                 const TBytes& Subject);

struct TInternalKeyGenArgs {
  HCRYPTPROV PrevProv = 0;  // the current key's context for the previous-key proof
  DWORD KeySpec = AT_KEYEXCHANGE;
  FILETIME ValidTo{}, ValidFrom{};
  TExtensionList* Extensions = nullptr;  // the list the proof is appended to
  TAttributeList* Attributes = nullptr;
  const TBytes* Subject = nullptr;
  std::u16string DeviceText;
  std::u16string NewUID;
  std::u16string DiskDir;
  bool KeysOnDisk = false;
};

// The shared generation step: container, key, request and report.
int32_t InternalKeyGen(TCryptoAPI20_DLL& dll, TKeyGenParameters& KG, const TInternalKeyGenArgs& Args,
                       std::u16string& KeyReport, std::string& Request);

// The first key of a user.
int32_t GenerateNewKeys(TCryptoAPI20_DLL& dll, TKeyGenParameters& KG, uint32_t DeviceSerialNumber, std::string& Request,
                        const std::u16string& aContainerNameLocation, int32_t IteratorLocation);

// The current time as FILETIME, and that time plus a number of days.
FILETIME CurrentFileTime();
FILETIME AddDays(const FILETIME& ft, int32_t days);

}  // namespace zrs
