/* signhub's flat interface for a program that loads signhub.so at run time. This header
 * stands alone: C11 or C++, no other header of this tree, link with -ldl.
 *
 *   struct SignhubApi api;
 *   if (SignhubLoad(&api, "/path/to/signhub.so") != 0) ...  (api.missing names what failed)
 *   void* e = api.InitCryptoEngine(u"OpenSSL");
 *   int32_t size = sizeof sig;
 *   int32_t rc = api.SignData(e, data, dataSize, sig, &size, u"");
 *   api.DoneCryptoEngine(e);
 *   SignhubUnload(&api);
 *
 * C11 (uchar.h) or C++. Conventions: texts are zero-terminated UTF-16 (char16_t), except
 * transfers (8-bit); integers and Booleans are 32-bit (True is -1); every buffer belongs to the
 * caller, and inputs are never written. An int32_t* size is one of three kinds, call by call:
 *   - a capacity: in, the bytes the buffer holds; out, the bytes written (SignData, HashData,
 *     GetPureSign, ExportObject; GetParamInfo counts characters). Too small a buffer gets the
 *     engine's own code and a size that holds the answer; SignData with a null buffer gets the
 *     engine's argument code and no size (the README tables both per engine type).
 *   - a length, in place: in, the length of the data the buffer starts with; out, the length of
 *     what replaced it there. EncodeData: the buffer holds the data and GetMaxAdditionEx(the
 *     recipients) (where that is negative, GetMaxEncodeAddition). AddSign: the data and
 *     GetMaxSignAddition. DecodeData and RemoveSign only shorten: the envelope or signed data
 *     is all the buffer needs.
 *   - a step (RemoteGenerateStartEx/FinishEx): the step number, in and out.
 * Text outputs without a size hold the matching GetMax...Length characters and the zero; a
 * negative GetMax... answer is the engine's "not supported" code, never a size.
 * A handle after DoneCryptoEngine, or one signhub did not give out, is answered as a null handle.
 */
#ifndef SIGNHUB_API_H
#define SIGNHUB_API_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#ifndef __cplusplus
#include <uchar.h>
#endif
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#if defined(_WIN32) && !defined(_WIN64)
#define SIGNHUB_CALL __stdcall
#else
#define SIGNHUB_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t SignhubBool; /* True is -1, False 0 */
enum { SignhubTrue = -1, SignhubFalse = 0 };

/* Password sources. Each returns True when a password was written into aBuff (at most
 * aBuffSize characters with the terminating zero: it may fill the buffer), False when the user
 * cancelled. */
typedef SignhubBool (SIGNHUB_CALL *SignhubPassRequestFunc)(char16_t* aBuff, int32_t aBuffSize);
/* The extended form also gets the key's name and is asked before an on-screen keyboard; Import
 * kind 15 with flags 0 and the function itself as the data installs it (Message-PRO, "ARD Token
 * GOST", CryptoCom and the CryptoAPI engines; the others answer "not supported"). */
typedef SignhubBool (SIGNHUB_CALL *SignhubPassRequestExFunc)(const char16_t* KeyName, char16_t* aBuff,
                                                            int32_t aBuffSize);
/* With the prompt's flags; the Message-PRO engines install it by Import kind 15 with flags 5. */
typedef SignhubBool (SIGNHUB_CALL *SignhubPassRequestEx2Func)(const char16_t* KeyName, char16_t* aBuff,
                                                             int32_t aBuffSize, int32_t Flags);
/* Token prompts: 0 starts, 1 stops the request to present the token. */
typedef int32_t (SIGNHUB_CALL *SignhubTMRequestFunc)(int32_t aRequestOperation);
/* Receives every line of the debug log. */
typedef void (SIGNHUB_CALL *SignhubDebugFunc)(const char16_t* aText);

/* The 85 exports. */
typedef void* (SIGNHUB_CALL *SignhubFn_InitCryptoEngine)(const char16_t* EngineType);
typedef void (SIGNHUB_CALL *SignhubFn_DoneCryptoEngine)(void* aEngine);
typedef void (SIGNHUB_CALL *SignhubFn_GetCryptoEngineTypes)(int32_t aEngineTypeIndex, char16_t* aEngineType);
typedef void (SIGNHUB_CALL *SignhubFn_GetCryptoEngineType)(void* aEngine, char16_t* aEngineType);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GetMaxCryptoEngineTypeLength)(void);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GetCryptoEngineStatus)(const char16_t* EngineType);
typedef int32_t (SIGNHUB_CALL *SignhubFn_CheckEngineCompatibles)(const char16_t* EngineType1, const char16_t* EngineType2);
typedef void (SIGNHUB_CALL *SignhubFn_SetDllRoot)(const char16_t* aRootPath);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GenerateNewSEKMDM)(void* aEngine);
typedef void (SIGNHUB_CALL *SignhubFn_SetCryptDebugCallBackProc)(SignhubDebugFunc aProc);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GetMaxEncodeAddition)(void* aEngine);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GetMaxSignatureLength)(void* aEngine);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GetMaxUIDLength)(void* aEngine);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GetMaxCryptoParamNameLength)(void* aEngine);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GetMaxCryptoParamValueLength)(void* aEngine);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GetMaxErrorStringLength)(void* aEngine);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GetCryptoParamNumber)(void* aEngine);
typedef void (SIGNHUB_CALL *SignhubFn_GetCryptoParamName)(void* aEngine, int32_t i, char16_t* Name);
typedef void (SIGNHUB_CALL *SignhubFn_GetCryptoParamValue)(void* aEngine, int32_t i, char16_t* Value);
typedef int32_t (SIGNHUB_CALL *SignhubFn_SetCryptoParamValue)(void* aEngine, int32_t i, const char16_t* Value);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GetEncodeUIDBySignUID)(void* aEngine, const char16_t* SignUID, char16_t* EncodeUID);
typedef void (SIGNHUB_CALL *SignhubFn_GetCryptoErrorString)(void* aEngine, int32_t ErrorCode, char16_t* ErrorStr);
typedef int32_t (SIGNHUB_CALL *SignhubFn_EncodeData)(void* aEngine, void* mData, int32_t* mSize, const char16_t* UID);
typedef int32_t (SIGNHUB_CALL *SignhubFn_DecodeData)(void* aEngine, void* mData, int32_t* mSize, const char16_t* UID);
typedef int32_t (SIGNHUB_CALL *SignhubFn_SignData)(void* aEngine, const void* mData, int32_t mSize, void* mSignData, int32_t* mSignSize, const char16_t* UID);
typedef int32_t (SIGNHUB_CALL *SignhubFn_VerifyData)(void* aEngine, const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize, char16_t* UID);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GetCurrentUserUID)(void* aEngine, char16_t* aUserUID);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GenerateNewSSK)(void* aEngine);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GenerateNewSEK)(void* aEngine);
typedef SignhubBool (SIGNHUB_CALL *SignhubFn_IsDifferentKeys)(void* aEngine);
typedef void (SIGNHUB_CALL *SignhubFn_SetPasswordRequestFunc)(void* aEngine, SignhubPassRequestFunc aFunc);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GetMaxPasswordLength)(void* aEngine);
typedef int32_t (SIGNHUB_CALL *SignhubFn_IncludePublicKey)(void* aEngine, const char16_t* aFileName);
typedef int32_t (SIGNHUB_CALL *SignhubFn_IncludePublicEncodeKey)(void* aEngine, const char16_t* aFileName);
typedef int32_t (SIGNHUB_CALL *SignhubFn_SignFile)(void* aEngine, const char16_t* aFileName);
typedef int32_t (SIGNHUB_CALL *SignhubFn_VerifyFile)(void* aEngine, const char16_t* aFileName, char16_t* aUID);
typedef int32_t (SIGNHUB_CALL *SignhubFn_RemoveSignaturesFromFile)(void* aEngine, const char16_t* aFileName);
typedef void (SIGNHUB_CALL *SignhubFn_GetLastErrorMessage)(void* aEngine, char16_t* ErrorStr);
typedef void (SIGNHUB_CALL *SignhubFn_SetRootPath)(void* aEngine, const char16_t* aRootPath);
typedef int32_t (SIGNHUB_CALL *SignhubFn_TransSignatureFromFileToTM)(void* aEngine);
typedef int32_t (SIGNHUB_CALL *SignhubFn_TransPrivateKeyFromFileToTM)(void* aEngine);
typedef void (SIGNHUB_CALL *SignhubFn_SetTMRequestFunc)(void* aEngine, SignhubTMRequestFunc aFunc);
typedef void (SIGNHUB_CALL *SignhubFn_ClearCash)(void* aEngine);
typedef int32_t (SIGNHUB_CALL *SignhubFn_RemoteGenerateStart)(void* aEngine, char* aPublicKeyTransfer);
typedef void (SIGNHUB_CALL *SignhubFn_SetRemoteGeneratePath)(void* aEngine, const char16_t* aPath);
typedef int32_t (SIGNHUB_CALL *SignhubFn_AddSign)(void* aEngine, void* mData, int32_t* mSize, const char16_t* UID);
typedef int32_t (SIGNHUB_CALL *SignhubFn_RemoveSign)(void* aEngine, void* mData, int32_t* mSize, const char16_t* UID);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GetMaxSignAddition)(void* aEngine);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GetPublicKeyTransfer)(void* aEngine, const char16_t* aUID, char* aPublicKeyTransfer);
typedef int32_t (SIGNHUB_CALL *SignhubFn_RemoteGenerateFinish)(void* aEngine, const char* aPublicKeyTransfer);
typedef int32_t (SIGNHUB_CALL *SignhubFn_SavePublicKeyFromTransfer)(void* aEngine, const char16_t* aDestPath, const char* aPublicKeyTransfer);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GetMaxPublicKeyTransferSize)(void* aEngine);
typedef int32_t (SIGNHUB_CALL *SignhubFn_IncludePublicKeyTransfer)(void* aEngine, const char* aPublicKeyTransfer);
typedef int32_t (SIGNHUB_CALL *SignhubFn_ExcludeSelfPublicKeyTransfer)(void* aEngine, char* aPublicKeyTransfer);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GetMaxFilePathLength)(void* aEngine);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GetRemoteGenType)(void* aEngine);
typedef int32_t (SIGNHUB_CALL *SignhubFn_SaveSignedDataToFile)(void* aEngine, const void* DataPtr, int32_t DataSize, const void* SignPtr, int32_t SignSize, const char16_t* FileName);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GetPublicKeyTransferByFile)(void* aEngine, char* aPublicKeyTransfer, const char16_t* aFilenames);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GetMaxReportSize)(void* aEngine);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GetReport)(void* aEngine, const char16_t* UID, char16_t* Report);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GetMaxAdditionEx)(void* aEngine, const char16_t* aUIDs);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GetUIDByPublicKeyTransfer)(void* aEngine, const char* aPublicKeyTransfer, char16_t* aUID);
typedef int32_t (SIGNHUB_CALL *SignhubFn_UpdateCertificateCash)(void* aEngine, const char16_t* aUID);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GetMaxPublicKeyPropertiesLength)(void* aEngine);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GetPublicKeyProperties)(void* aEngine, const char16_t* UID, char16_t* CertificateProperties);
typedef int32_t (SIGNHUB_CALL *SignhubFn_RemoteGenerateStartEx)(void* aEngine, const char16_t* aNewUID, char* aPublicKeyTransfer, int32_t* aStep);
typedef int32_t (SIGNHUB_CALL *SignhubFn_RemoteGenerateFinishEx)(void* aEngine, const char* aPublicKeyTransfer, int32_t* aStep);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GetPublicKeyPropertiesByTransfer)(void* aEngine, const char* aPublicKeyTransfer, char16_t* CertificateProperties);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GetPublicKeyPropertiesByFile)(void* aEngine, const char16_t* aFilename, char16_t* CertificateProperties);
typedef int32_t (SIGNHUB_CALL *SignhubFn_IncludeCACertificateFromTransfer)(void* aEngine, const char* aPublicKeyTransfer);
typedef int32_t (SIGNHUB_CALL *SignhubFn_CreateDirStructure)(void* aEngine, const char16_t* selfcert, const char16_t* CaCertificates);
typedef int32_t (SIGNHUB_CALL *SignhubFn_RemoveCertificate)(void* aEngine, const char16_t* UID);
typedef int32_t (SIGNHUB_CALL *SignhubFn_VerifySignWOCheckValidity)(void* aEngine, const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize, char16_t* UID);
typedef int32_t (SIGNHUB_CALL *SignhubFn_CertAndRequestTransferMatch)(void* aEngine, const char* aCertificateTransfer, const char* aRequestTransfer, SignhubBool* aMatchResult);
typedef int32_t (SIGNHUB_CALL *SignhubFn_IncludeCRL)(void* aEngine, const char16_t* aCRLFileName);
typedef int32_t (SIGNHUB_CALL *SignhubFn_ConvertTransferToSignedRequest)(void* aEngine, char* aRequestTransfer);
typedef int32_t (SIGNHUB_CALL *SignhubFn_HashData)(void* aEngine, const void* aBuffer, int32_t aBufSize, int32_t aOutType, void* aHashBuffer, int32_t* aHashSize);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GetPureSign)(void* aEngine, const void* aSign, int32_t aSignSize, int32_t aOutType, void* aPureSign, int32_t* aPureSignLen);
typedef int32_t (SIGNHUB_CALL *SignhubFn_ShowCertificate)(void* aEngine, const char16_t* aUID);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GetUIDByCertIdent)(void* aEngine, const char16_t* CertIdent, char16_t* UID);
typedef int32_t (SIGNHUB_CALL *SignhubFn_InstallCertsInMyStore)(void* aEngine, const char16_t* aEKUoids);
typedef int32_t (SIGNHUB_CALL *SignhubFn_RegisterOIDInfo)(void* aEngine, const char16_t* aOID, const char16_t* aOIDName);
typedef int32_t (SIGNHUB_CALL *SignhubFn_GetParamInfo)(void* aEngine, int32_t aParamNum, int32_t* aParamType, char16_t* aParamInfo, int32_t* aInfoLength);
typedef int32_t (SIGNHUB_CALL *SignhubFn_Import)(void* aEngine, int32_t aDataType, int32_t aFlags, void* aData, int32_t aDataSize);
typedef int32_t (SIGNHUB_CALL *SignhubFn_ExportObject)(void* aEngine, int32_t aDataType, const void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t* aDataSize);

/* X(Name) once per export, in the order of the record below. */
#define SIGNHUB_EXPORTS(X) \
  X(InitCryptoEngine) \
  X(DoneCryptoEngine) \
  X(GetCryptoEngineTypes) \
  X(GetCryptoEngineType) \
  X(GetMaxCryptoEngineTypeLength) \
  X(GetCryptoEngineStatus) \
  X(CheckEngineCompatibles) \
  X(SetDllRoot) \
  X(GenerateNewSEKMDM) \
  X(SetCryptDebugCallBackProc) \
  X(GetMaxEncodeAddition) \
  X(GetMaxSignatureLength) \
  X(GetMaxUIDLength) \
  X(GetMaxCryptoParamNameLength) \
  X(GetMaxCryptoParamValueLength) \
  X(GetMaxErrorStringLength) \
  X(GetCryptoParamNumber) \
  X(GetCryptoParamName) \
  X(GetCryptoParamValue) \
  X(SetCryptoParamValue) \
  X(GetEncodeUIDBySignUID) \
  X(GetCryptoErrorString) \
  X(EncodeData) \
  X(DecodeData) \
  X(SignData) \
  X(VerifyData) \
  X(GetCurrentUserUID) \
  X(GenerateNewSSK) \
  X(GenerateNewSEK) \
  X(IsDifferentKeys) \
  X(SetPasswordRequestFunc) \
  X(GetMaxPasswordLength) \
  X(IncludePublicKey) \
  X(IncludePublicEncodeKey) \
  X(SignFile) \
  X(VerifyFile) \
  X(RemoveSignaturesFromFile) \
  X(GetLastErrorMessage) \
  X(SetRootPath) \
  X(TransSignatureFromFileToTM) \
  X(TransPrivateKeyFromFileToTM) \
  X(SetTMRequestFunc) \
  X(ClearCash) \
  X(RemoteGenerateStart) \
  X(SetRemoteGeneratePath) \
  X(AddSign) \
  X(RemoveSign) \
  X(GetMaxSignAddition) \
  X(GetPublicKeyTransfer) \
  X(RemoteGenerateFinish) \
  X(SavePublicKeyFromTransfer) \
  X(GetMaxPublicKeyTransferSize) \
  X(IncludePublicKeyTransfer) \
  X(ExcludeSelfPublicKeyTransfer) \
  X(GetMaxFilePathLength) \
  X(GetRemoteGenType) \
  X(SaveSignedDataToFile) \
  X(GetPublicKeyTransferByFile) \
  X(GetMaxReportSize) \
  X(GetReport) \
  X(GetMaxAdditionEx) \
  X(GetUIDByPublicKeyTransfer) \
  X(UpdateCertificateCash) \
  X(GetMaxPublicKeyPropertiesLength) \
  X(GetPublicKeyProperties) \
  X(RemoteGenerateStartEx) \
  X(RemoteGenerateFinishEx) \
  X(GetPublicKeyPropertiesByTransfer) \
  X(GetPublicKeyPropertiesByFile) \
  X(IncludeCACertificateFromTransfer) \
  X(CreateDirStructure) \
  X(RemoveCertificate) \
  X(VerifySignWOCheckValidity) \
  X(CertAndRequestTransferMatch) \
  X(IncludeCRL) \
  X(ConvertTransferToSignedRequest) \
  X(HashData) \
  X(GetPureSign) \
  X(ShowCertificate) \
  X(GetUIDByCertIdent) \
  X(InstallCertsInMyStore) \
  X(RegisterOIDInfo) \
  X(GetParamInfo) \
  X(Import) \
  X(ExportObject)

struct SignhubApi {
  void* module;
  const char* missing; /* the first export not found, or "signhub" when the library failed */
#define SIGNHUB_FIELD_(Name) SignhubFn_##Name Name;
  SIGNHUB_EXPORTS(SIGNHUB_FIELD_)
#undef SIGNHUB_FIELD_
};

/* Loads the library and binds every export: 0 on success, else the number of exports not
 * found (-1 when the library itself did not load). */
static inline int SignhubLoad(struct SignhubApi* api, const char* path) {
  int missing = 0;
#ifdef _WIN32
  api->module = (void*)LoadLibraryA(path);
#define SIGNHUB_SYMBOL_(Name) (void*)GetProcAddress((HMODULE)api->module, #Name)
#else
  api->module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
#define SIGNHUB_SYMBOL_(Name) dlsym(api->module, #Name)
#endif
  api->missing = NULL;
  if (!api->module) {
    api->missing = "signhub";
    return -1;
  }
#define SIGNHUB_BIND_(Name)                                       \
  {                                                               \
    void* sym = SIGNHUB_SYMBOL_(Name);                            \
    memcpy(&api->Name, &sym, sizeof api->Name);                  \
    if (!sym) {                                                   \
      if (!api->missing) api->missing = #Name;                    \
      ++missing;                                                  \
    }                                                             \
  }
  SIGNHUB_EXPORTS(SIGNHUB_BIND_)
#undef SIGNHUB_BIND_
#undef SIGNHUB_SYMBOL_
  return missing;
}

static inline void SignhubUnload(struct SignhubApi* api) {
  if (!api->module) return;
#ifdef _WIN32
  FreeLibrary((HMODULE)api->module);
#else
  dlclose(api->module);
#endif
  api->module = NULL;
}

#ifdef __cplusplus
}
#endif

#endif /* SIGNHUB_API_H */
