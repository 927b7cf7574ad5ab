#pragma once
// The 78 entry points of every engine library, in interface order, as one X-macro list.
//
// How to use it
// -------------
// ZRS_ENGINE_ENTRY_POINTS(X, C) calls X(C, n, Name, Kind, Ret, Params, Required, Call, Args) once per
// entry point, n = 0..77 in the order in which a caller resolves them; entries 0..67 are
// required in every engine library, 68..77 optional (kFirstOptionalEngineEntry).
//   C         whatever the caller passed as its second argument (a context, passed through);
//   Name      the exported name (also the name of the typedef below);
//   Kind      CREATOR, DONE, SIZE, PROCEDURE, OPERATION, FIXED or NONE: how a stub answers a
//             failure (see export_layer.h); FIXED takes the engine handle but answers without
//             it, NONE takes no handle at all;
//   Ret       the C result type; Params the parenthesised C parameter list (the engine handle is
//             always `void* aEngine`, the first parameter of every entry except GetCryptObj and
//             CheckCompatibles);
//   Required  the parenthesised list of pointer parameters that must not be null (data that may
//             be empty is written Bytes(p, size): null only with a non-zero size);
//   Call      the engine operation as an expression over `e` (the TCryptoEngine) and the
//             parameters, used by export_layer.h only;
//   Args      the parenthesised names of the parameters after aEngine (all of them for
//             GetCryptObj and CheckCompatibles), for forwarding a call unchanged.
//
// Ready-made pieces:
//   zrs::engine_entry::<Name>     the function pointer type of each entry, e.g.
//                                 zrs::engine_entry::SignData;
//   zrs::kEngineEntryNames[n]     the exported names in interface order;
//   zrs::TEngineFunctionTable     the table of all 78, bound by name or filled from stubs
//                                 (engine_function_table.h) — use it rather than a table of
//                                 one's own;
//   ZRS_ENGINE_ENTRY_POINTS(X, C) for anything else.
// An engine library defines its exports with ZRS_DEFINE_ENGINE_EXPORTS (export_layer.h); a
// built-in table of non-exported stubs comes from ZRS_DEFINE_ENGINE_STUBS.
//
// Conventions at the boundary: stdcall where the platform has it, 32-bit integers and Booleans,
// UTF-16 texts except the transfers (8-bit), every buffer owned by the caller. `int32_t*` stands
// for a var parameter.
#include <cstdint>

#include "framework/co_types.h"
#include "platform/winbase.h"

// clang-format off
#define ZRS_ENGINE_ENTRY_POINTS(X, C) \
  X(C, 0, GetCryptObj, CREATOR, void*, (const char16_t* EngineType), (), 0, (EngineType)) \
  X(C, 1, DoneEngine, DONE, void, (void* aEngine), (), 0, ()) \
  X(C, 2, GetMaxEncodeAddition, SIZE, int32_t, (void* aEngine), (), e.GetMaxEncodeAddition(), ()) \
  X(C, 3, GetMaxSignatureLength, SIZE, int32_t, (void* aEngine), (), e.GetMaxSignatureLength(), ()) \
  X(C, 4, GetMaxUIDLength, SIZE, int32_t, (void* aEngine), (), e.GetMaxUIDLength(), ()) \
  X(C, 5, GetMaxCryptoParamNameLength, SIZE, int32_t, (void* aEngine), (), e.GetMaxCryptoParamNameLength(), ()) \
  X(C, 6, GetMaxCryptoParamValueLength, SIZE, int32_t, (void* aEngine), (), e.GetMaxCryptoParamValueLength(), ()) \
  X(C, 7, GetMaxErrorStringLength, SIZE, int32_t, (void* aEngine), (), e.GetMaxErrorStringLength(), ()) \
  X(C, 8, GetCryptoParamNumber, SIZE, int32_t, (void* aEngine), (), e.GetCryptoParamNumber(), ()) \
  X(C, 9, GetCryptoParamName, PROCEDURE, void, (void* aEngine, int32_t i, char16_t* Name), (Name), \
    e.GetCryptoParamName(i, Name), (i, Name)) \
  X(C, 10, GetCryptoParamValue, PROCEDURE, void, (void* aEngine, int32_t i, char16_t* Value), (Value), \
    e.GetCryptoParamValue(i, Value), (i, Value)) \
  X(C, 11, SetCryptoParamValue, OPERATION, int32_t, (void* aEngine, int32_t i, const char16_t* Value), (), \
    e.SetCryptoParamValue(i, Txt(Value)), (i, Value)) \
  X(C, 12, GetEncodeUIDBySignUID, OPERATION, int32_t, \
    (void* aEngine, const char16_t* SignUID, char16_t* EncodeUID), (EncodeUID), \
    e.GetEncodeUIDBySignUID(Txt(SignUID), EncodeUID), (SignUID, EncodeUID)) \
  X(C, 13, GetCryptoErrorString, PROCEDURE, void, (void* aEngine, int32_t ErrorCode, char16_t* ErrorStr), \
    (ErrorStr), e.GetCryptoErrorString(ErrorCode, ErrorStr), (ErrorCode, ErrorStr)) \
  X(C, 14, EncodeData, OPERATION, int32_t, (void* aEngine, void* mData, int32_t* mSize, const char16_t* UID), \
    (mData, mSize), e.EncodeData(mData, *mSize, Txt(UID)), (mData, mSize, UID)) \
  X(C, 15, DecodeData, OPERATION, int32_t, (void* aEngine, void* mData, int32_t* mSize, const char16_t* UID), \
    (mData, mSize), e.DecodeData(mData, *mSize, Txt(UID)), (mData, mSize, UID)) \
  X(C, 16, SignData, OPERATION, int32_t, \
    (void* aEngine, const void* mData, int32_t mSize, void* mSignData, int32_t* mSignSize, const char16_t* UID), \
    (Bytes(mData, mSize), mSignData, mSignSize), e.SignData(Bytes(mData, mSize), mSize, mSignData, *mSignSize, Txt(UID)), (mData, mSize, mSignData, mSignSize, UID)) \
  X(C, 17, VerifyData, OPERATION, int32_t, \
    (void* aEngine, const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize, char16_t* UID), \
    (mData, mSignData, UID), e.VerifyData(mData, mSize, mSignData, mSignSize, UID), (mData, mSize, mSignData, mSignSize, UID)) \
  X(C, 18, GetCurrentUserUID, OPERATION, int32_t, (void* aEngine, char16_t* aUserUID), (aUserUID), \
    e.GetCurrentUID(aUserUID), (aUserUID)) \
  X(C, 19, GenerateNewSSK, OPERATION, int32_t, (void* aEngine), (), e.GenerateNewSSK(), ()) \
  X(C, 20, GenerateNewSEK, OPERATION, int32_t, (void* aEngine), (), e.GenerateNewSEK(), ()) \
  X(C, 21, IsDifferentKeys, SIZE, ::plat::BOOL32, (void* aEngine), (), (e.IsDifferentKeys() ? -1 : 0), ()) \
  X(C, 22, SetPasswordRequestFunc, PROCEDURE, void, (void* aEngine, ::zrs::TPassRequestFunc aFunc), (), \
    e.SetPasswordRequest(aFunc), (aFunc)) \
  X(C, 23, GetMaxPasswordLength, SIZE, int32_t, (void* aEngine), (), e.GetMaxPasswordLength(), ()) \
  X(C, 24, IncludePublicKey, OPERATION, int32_t, (void* aEngine, const char16_t* aFileName), (), \
    e.IncludePublicKey(Txt(aFileName)), (aFileName)) \
  X(C, 25, IncludePublicEncodeKey, OPERATION, int32_t, (void* aEngine, const char16_t* aFileName), (), \
    e.IncludePublicEncodeKey(Txt(aFileName)), (aFileName)) \
  X(C, 26, SignFile, OPERATION, int32_t, (void* aEngine, const char16_t* aFileName), (), \
    e.SignFile(Txt(aFileName)), (aFileName)) \
  X(C, 27, VerifyFile, OPERATION, int32_t, (void* aEngine, const char16_t* aFileName, char16_t* aUID), (aUID), \
    e.VerifyFile(Txt(aFileName), aUID), (aFileName, aUID)) \
  X(C, 28, RemoveSignaturesFromFile, OPERATION, int32_t, (void* aEngine, const char16_t* aFileName), (), \
    e.RemoveSignaturesFromFile(Txt(aFileName)), (aFileName)) \
  X(C, 29, GetLastErrorMessage, PROCEDURE, void, (void* aEngine, char16_t* ErrorStr), (ErrorStr), \
    e.GetLastErrorMessage(ErrorStr), (ErrorStr)) \
  X(C, 30, SetRootPath, PROCEDURE, void, (void* aEngine, const char16_t* aRootPath), (), \
    H::SetRoot(e, aRootPath), (aRootPath)) \
  X(C, 31, TransSignatureFromFileToTM, OPERATION, int32_t, (void* aEngine), (), e.TransSignatureFromFileToTM(), ()) \
  X(C, 32, TransPrivateKeyFromFileToTM, OPERATION, int32_t, (void* aEngine), (), e.TransPrivateKeyFromFileToTM(), ()) \
  X(C, 33, SetTMRequestFunc, PROCEDURE, void, (void* aEngine, ::zrs::TTMRequestFunc aFunc), (), \
    e.SetTMRequest(aFunc), (aFunc)) \
  X(C, 34, ClearCash, PROCEDURE, void, (void* aEngine), (), e.ResetAllKeys(), ()) \
  X(C, 35, RemoteGenerateStart, OPERATION, int32_t, (void* aEngine, char* aPublicKeyTransfer), \
    (aPublicKeyTransfer), e.RemoteGenerateStart(aPublicKeyTransfer), (aPublicKeyTransfer)) \
  X(C, 36, SetRemoteGeneratePath, PROCEDURE, void, (void* aEngine, const char16_t* aPath), (), \
    e.SetKeyTemplatePath(Str(aPath)), (aPath)) \
  X(C, 37, AddSign, OPERATION, int32_t, (void* aEngine, void* mData, int32_t* mSize, const char16_t* UID), \
    (mData, mSize), e.AddSign(mData, *mSize, Txt(UID)), (mData, mSize, UID)) \
  X(C, 38, RemoveSign, OPERATION, int32_t, (void* aEngine, void* mData, int32_t* mSize, const char16_t* UID), \
    (mData, mSize), e.RemoveSignature(mData, *mSize, UID), (mData, mSize, UID)) \
  X(C, 39, GetMaxSignAddition, SIZE, int32_t, (void* aEngine), (), e.GetMaxSignAddition(), ()) \
  X(C, 40, GetPublicKeyTransfer, OPERATION, int32_t, \
    (void* aEngine, const char16_t* aUID, char* aPublicKeyTransfer), (aPublicKeyTransfer), \
    e.GetPublicKeyTransfer(Txt(aUID), aPublicKeyTransfer), (aUID, aPublicKeyTransfer)) \
  X(C, 41, RemoteGenerateFinish, OPERATION, int32_t, (void* aEngine, const char* aPublicKeyTransfer), (), \
    e.RemoteGenerateFinish(Txt(aPublicKeyTransfer)), (aPublicKeyTransfer)) \
  X(C, 42, SavePublicKeyFromTransfer, OPERATION, int32_t, \
    (void* aEngine, const char16_t* aDestPath, const char* aPublicKeyTransfer), (), \
    e.SavePublicKeyFromTransfer(Txt(aDestPath), Txt(aPublicKeyTransfer)), (aDestPath, aPublicKeyTransfer)) \
  X(C, 43, GetMaxPublicKeyTransferSize, SIZE, int32_t, (void* aEngine), (), e.GetMaxPublicKeyTransferSize(), ()) \
  X(C, 44, IncludePublicKeyTransfer, OPERATION, int32_t, (void* aEngine, const char* aPublicKeyTransfer), (), \
    e.IncludePublicKeyTransfer(Txt(aPublicKeyTransfer)), (aPublicKeyTransfer)) \
  X(C, 45, ExcludeSelfPublicKeyTransfer, OPERATION, int32_t, (void* aEngine, char* aPublicKeyTransfer), \
    (aPublicKeyTransfer), e.ExcludeSelfPublicKeyTransfer(aPublicKeyTransfer), (aPublicKeyTransfer)) \
  X(C, 46, GetMaxFilePathLength, FIXED, int32_t, (void* aEngine), (), \
    (static_cast<void>(aEngine), ::zrs::TCryptoEngine::GetMaxFilePathLength()), ()) \
  X(C, 47, GetRemoteGenType, SIZE, int32_t, (void* aEngine), (), e.GetRemoteGenType(), ()) \
  X(C, 48, SaveSignedDataToFile, OPERATION, int32_t, \
    (void* aEngine, const void* DataPtr, int32_t DataSize, const void* SignPtr, int32_t SignSize, \
     const char16_t* FileName), (), \
    e.SaveSignedDataToFile(DataPtr, DataSize, SignPtr, SignSize, Txt(FileName)), (DataPtr, DataSize, SignPtr, SignSize, FileName)) \
  X(C, 49, GetPublicKeyTransferByFile, OPERATION, int32_t, \
    (void* aEngine, char* aPublicKeyTransfer, const char16_t* aFilenames), (aPublicKeyTransfer), \
    e.GetPublicKeyTransferByFile(aPublicKeyTransfer, Txt(aFilenames)), (aPublicKeyTransfer, aFilenames)) \
  X(C, 50, GetMaxReportSize, SIZE, int32_t, (void* aEngine), (), e.GetMaxReportSize(), ()) \
  X(C, 51, GetReport, OPERATION, int32_t, (void* aEngine, const char16_t* UID, char16_t* Report), (Report), \
    e.GetReport(Txt(UID), Report), (UID, Report)) \
  X(C, 52, GetMaxAdditionEx, SIZE, int32_t, (void* aEngine, const char16_t* aUIDs), (), \
    e.GetMaxAdditionEx(Txt(aUIDs)), (aUIDs)) \
  X(C, 53, GetUIDByPublicKeyTransfer, OPERATION, int32_t, \
    (void* aEngine, const char* aPublicKeyTransfer, char16_t* aUID), (aUID), \
    e.GetUIDByPublicKeyTransfer(Txt(aPublicKeyTransfer), aUID), (aPublicKeyTransfer, aUID)) \
  X(C, 54, UpdateCertificateCash, OPERATION, int32_t, (void* aEngine, const char16_t* aUID), (), \
    H::UpdateCash(e, Txt(aUID)), (aUID)) \
  X(C, 55, GetMaxPublicKeyPropertiesLength, SIZE, int32_t, (void* aEngine), (), e.GetMaxReportSize(), ()) \
  X(C, 56, GetPublicKeyProperties, OPERATION, int32_t, \
    (void* aEngine, const char16_t* UID, char16_t* CertificateProperties), (CertificateProperties), \
    e.GetReport(Txt(UID), CertificateProperties), (UID, CertificateProperties)) \
  X(C, 57, RemoteGenerateStartEx, OPERATION, int32_t, \
    (void* aEngine, const char16_t* aNewUID, char* aPublicKeyTransfer, int32_t* aStep), \
    (aPublicKeyTransfer, aStep), e.RemoteGenerateStartEx(Txt(aNewUID), aPublicKeyTransfer, *aStep), (aNewUID, aPublicKeyTransfer, aStep)) \
  X(C, 58, RemoteGenerateFinishEx, OPERATION, int32_t, \
    (void* aEngine, const char* aPublicKeyTransfer, int32_t* aStep), (aStep), \
    e.RemoteGenerateFinishEx(Txt(aPublicKeyTransfer), *aStep), (aPublicKeyTransfer, aStep)) \
  X(C, 59, GetPublicKeyPropertiesByTransfer, OPERATION, int32_t, \
    (void* aEngine, const char* aPublicKeyTransfer, char16_t* CertificateProperties), (CertificateProperties), \
    e.GetReportByTransfer(Txt(aPublicKeyTransfer), CertificateProperties), (aPublicKeyTransfer, CertificateProperties)) \
  X(C, 60, GetPublicKeyPropertiesByFile, OPERATION, int32_t, \
    (void* aEngine, const char16_t* aFilename, char16_t* CertificateProperties), (CertificateProperties), \
    e.GetReportByFile(Txt(aFilename), CertificateProperties), (aFilename, CertificateProperties)) \
  X(C, 61, IncludeCACertificateFromTransfer, OPERATION, int32_t, (void* aEngine, const char* aPublicKeyTransfer), \
    (), e.IncludeCACertificateFromTransfer(Txt(aPublicKeyTransfer)), (aPublicKeyTransfer)) \
  X(C, 62, CreateDirStructure, OPERATION, int32_t, \
    (void* aEngine, const char16_t* selfcert, const char16_t* CaCertificates), (), \
    e.CreateDirStructure(Txt(selfcert), Txt(CaCertificates)), (selfcert, CaCertificates)) \
  X(C, 63, RemoveCertificate, OPERATION, int32_t, (void* aEngine, const char16_t* UID), (), \
    e.RemoveCertificate(Txt(UID)), (UID)) \
  X(C, 64, VerifySignWOCheckValidity, OPERATION, int32_t, \
    (void* aEngine, const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize, char16_t* UID), \
    (mData, mSignData, UID), e.VerifySignWOCheckValidity(mData, mSize, mSignData, mSignSize, UID), (mData, mSize, mSignData, mSignSize, UID)) \
  X(C, 65, CertAndRequestTransferMatch, OPERATION, int32_t, \
    (void* aEngine, const char* aCertificateTransfer, const char* aRequestTransfer, ::plat::BOOL32* aMatchResult), \
    (aMatchResult), \
    e.CertAndRequestTransferMatch(Txt(aCertificateTransfer), Txt(aRequestTransfer), *aMatchResult), (aCertificateTransfer, aRequestTransfer, aMatchResult)) \
  X(C, 66, IncludeCRL, OPERATION, int32_t, (void* aEngine, const char16_t* aCRLFileName), (), \
    e.IncludeCRL(Txt(aCRLFileName)), (aCRLFileName)) \
  X(C, 67, ConvertTransferToSignedRequest, OPERATION, int32_t, (void* aEngine, char* aRequestTransfer), \
    (aRequestTransfer), e.ConvertTransferToSignedRequest(aRequestTransfer), (aRequestTransfer)) \
  X(C, 68, HashData, OPERATION, int32_t, \
    (void* aEngine, const void* aBuffer, int32_t aBufSize, int32_t aOutType, void* aHashBuffer, int32_t* aHashSize), \
    (Bytes(aBuffer, aBufSize), aHashSize), e.HashData(Bytes(aBuffer, aBufSize), aBufSize, aOutType, aHashBuffer, *aHashSize), (aBuffer, aBufSize, aOutType, aHashBuffer, aHashSize)) \
  X(C, 69, GetPureSign, OPERATION, int32_t, \
    (void* aEngine, const void* aSign, int32_t aSignSize, int32_t aOutType, void* aPureSign, int32_t* aPureSignLen), \
    (aPureSignLen), e.GetPureSign(aSign, aSignSize, aOutType, aPureSign, *aPureSignLen), (aSign, aSignSize, aOutType, aPureSign, aPureSignLen)) \
  X(C, 70, ShowCertificate, OPERATION, int32_t, (void* aEngine, const char16_t* aUID), (), \
    e.ShowCertificate(Txt(aUID)), (aUID)) \
  X(C, 71, GetUIDByCertIdent, OPERATION, int32_t, (void* aEngine, const char16_t* CertIdent, char16_t* UID), \
    (UID), e.GetUIDByCertIdent(Txt(CertIdent), UID), (CertIdent, UID)) \
  X(C, 72, InstallCertsInMyStore, OPERATION, int32_t, (void* aEngine, const char16_t* aEKUoids), (), \
    e.InstallCertsInMyStore(Txt(aEKUoids)), (aEKUoids)) \
  X(C, 73, RegisterOIDInfo, OPERATION, int32_t, (void* aEngine, const char16_t* aOID, const char16_t* aOIDName), \
    (), e.RegisterOIDInfo(Str(aOID), Str(aOIDName)), (aOID, aOIDName)) \
  X(C, 74, GetParamInfo, OPERATION, int32_t, \
    (void* aEngine, int32_t aParamNum, int32_t* aParamType, char16_t* aParamInfo, int32_t* aInfoLength), \
    (aParamType, aInfoLength), e.GetParamInfo(aParamNum, *aParamType, aParamInfo, *aInfoLength), (aParamNum, aParamType, aParamInfo, aInfoLength)) \
  X(C, 75, Import, OPERATION, int32_t, (void* aEngine, int32_t aDataType, int32_t aFlags, void* aData, int32_t aDataSize), \
    (), e.Import(aDataType, aFlags, aData, aDataSize), (aDataType, aFlags, aData, aDataSize)) \
  X(C, 76, CheckCompatibles, NONE, int32_t, (const char16_t* aEngineType), (), H::Compatible(aEngineType), (aEngineType)) \
  X(C, 77, ExportObject, OPERATION, int32_t, \
    (void* aEngine, int32_t aDataType, const void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, \
     int32_t* aDataSize), \
    (aDataSize), e.ExportObject(aDataType, aParamData, aParamDataSize, aFlags, aData, *aDataSize), (aDataType, aParamData, aParamDataSize, aFlags, aData, aDataSize))
// clang-format on

namespace zrs {

constexpr int kEngineEntryCount = 78;
constexpr int kFirstOptionalEngineEntry = 68;

// Interface indexes of the entries that the stubs treat specially.
enum TEngineEntry : int {
#define ZRS_ENTRY_ENUM_(C, n, Name, ...) kEntry_##Name = n,
  ZRS_ENGINE_ENTRY_POINTS(ZRS_ENTRY_ENUM_, ~)
#undef ZRS_ENTRY_ENUM_
};

inline constexpr const char* kEngineEntryNames[kEngineEntryCount] = {
#define ZRS_ENTRY_NAME_(C, n, Name, ...) #Name,
    ZRS_ENGINE_ENTRY_POINTS(ZRS_ENTRY_NAME_, ~)
#undef ZRS_ENTRY_NAME_
};

namespace engine_entry {
#define ZRS_ENTRY_TYPE_(C, n, Name, Kind, Ret, Params, ...) using Name = Ret(ZRS_STDCALL*) Params;
ZRS_ENGINE_ENTRY_POINTS(ZRS_ENTRY_TYPE_, ~)
#undef ZRS_ENTRY_TYPE_
}  // namespace engine_entry

}  // namespace zrs
