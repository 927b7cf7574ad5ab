#pragma once
// TOpenSSL_DLL: the OpenSSL library bound at run time ("libeay32.dll") together with the state
// the engine keeps for one parameter set: the cached private key of the user and the stores of
// the own, the correspondents', the authorities' certificates and the revocation lists.
// Wrappers are shared by every engine object with the same parameter set (ossl_engine.h).
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/co_types.h"
#include "ossl_entry_points.h"
#include "ossl_errors.h"
#include "ossl_libeay.h"

namespace zrs {

// The engine parameters as the wrapper operations read them.
struct TOSSLParam {
  std::u16string SKDir;             // always ends in "\"
  std::u16string SKFile;            // empty when "User Secret key" names a directory
  std::u16string SelfCertFilename;
  std::u16string AbonentsDirName;
  std::u16string CADirName;
  std::u16string CRLDirName;
  std::u16string SVMode;            // "Sign mode"
  // The password callback of the engine object that runs the operation; not part of the
  // parameter set that selects the wrapper.
  TPassRequestFunc PassReq = nullptr;
};

// The pass phrase of one operation: asked at most once through the callback that the operation
// brought along, kept on the operation's stack for the candidates of one key-file search and
// wiped when the operation ends. Neither the callback nor the pass phrase lives in the wrapper,
// which engine objects and threads share.
class TKeyPassword {
 public:
  explicit TKeyPassword(TPassRequestFunc Func) : func_(Func) {}
  ~TKeyPassword();
  TKeyPassword(const TKeyPassword&) = delete;
  TKeyPassword& operator=(const TKeyPassword&) = delete;
  // 0 with the pass phrase in Text, or osslNoPassword (no callback, cancelled or empty); a
  // cancelled entry is not asked again.
  int32_t Get(const std::string*& Text);

 private:
  TPassRequestFunc func_;
  std::string text_;
  int32_t result_ = 1;  // 1: not asked yet
};

enum TOsslPkeyTypes : int32_t { osslIncorrectFormat = 0, osslRequest = 1, osslUserCertificate = 2, osslCACertificate = 3 };

class TOpenSSL_DLL;

// Owning handles of library objects, freed through the wrapper's bound functions.
struct TX509Free {
  const TOpenSSL_DLL* api;
  void operator()(X509* p) const;
};
struct TCRLFree {
  const TOpenSSL_DLL* api;
  void operator()(X509_CRL* p) const;
};
struct TPKeyFree {
  const TOpenSSL_DLL* api;
  void operator()(EVP_PKEY* p) const;
};
struct TRSAFree {
  const TOpenSSL_DLL* api;
  void operator()(RSA* p) const;
};
using TX509Ptr = std::unique_ptr<X509, TX509Free>;
using TCRLPtr = std::unique_ptr<X509_CRL, TCRLFree>;
using TPKeyPtr = std::unique_ptr<EVP_PKEY, TPKeyFree>;
using TRSAPtr = std::unique_ptr<RSA, TRSAFree>;

// A store entry: its name (serial text or file path) and the object it owns.
template <class P>
struct TStoreEntry {
  std::string Name;
  P Object;
};

class TOpenSSL_DLL {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint32_t kMaxKeyFileSize = 2048;
  static constexpr uint32_t kMaxCertFileSize = 4096;
  static constexpr const char* kSelfUID = "SELF_USER_UID";

  TOpenSSL_DLL();
  ~TOpenSSL_DLL();
  TOpenSSL_DLL(const TOpenSSL_DLL&) = delete;
  TOpenSSL_DLL& operator=(const TOpenSSL_DLL&) = delete;

  // ---- binding (ossl_dll.cpp) ----
  int32_t CheckLibraryVersion();   // 0 or osslBadVersion
  int32_t CheckRC5Support() const;  // 0 or osslFuncsMissing
  // The most recent code of the library's error queue, which it empties; 0 when empty.
  int32_t GetLastLibraryError() const;
  // The library's text of an error code (at most 255 bytes).
  std::string LibraryErrorText(uint32_t code) const;
  // GetLastLibraryError, or aFallback when the queue was empty.
  int32_t LibraryErrorOr(int32_t aFallback) const;
  unsigned long LibraryVersion() const;
  void ResetCash();

  bool IsLibraryLoaded() const { return FLib->IsLibraryLoaded(); }
  bool IsAllFunctionInited() const { return FLib->IsAllFunctionInited(); }
  // The library and its entry points (null when missing).
  const TLibeay32Dll& Lib() const { return *FLib; }

  // ---- RSA keys and the secret-key file (ossl_keys.cpp) ----
  int32_t CreateNewRSAKey(std::u16string_view CN, std::u16string_view C, std::u16string_view S,
                          std::u16string_view L, std::u16string_view O, std::u16string_view OU,
                          std::u16string_view E, int32_t KeyLength, std::u16string_view SKDir,
                          std::u16string_view ReqFilename, TPassRequestFunc PassReq);
  int32_t CreateNewRSAKey_Mem(std::u16string_view CN, std::u16string_view C, std::u16string_view S,
                              std::u16string_view L, std::u16string_view O, std::u16string_view OU,
                              std::u16string_view E, int32_t KeyLength, std::u16string_view SKDir,
                              std::string& Request, TPassRequestFunc PassReq);
  int32_t CreateNewRSAKeyPair(int32_t KeyLength, std::u16string_view SKFile, std::u16string_view ReqFilename,
                              TPassRequestFunc PassReq);
  int32_t CreateNewRSAKeyPairMem(int32_t KeyLength, std::string& SecKey, std::string& PubKey, TPassRequestFunc PassReq);
  int32_t CreateKeyAndRequest(X509_NAME* Name, int32_t KeyLength, std::string& Request, std::u16string_view FileName,
                              std::u16string_view SKDir, TPassRequestFunc PassReq);
  // The own key for signing and decryption; LastLoad and LastReq are the two time-outs (seconds).
  int32_t LoadOwnPrivateKey(const TOSSLParam& Param, int32_t LastLoad, int32_t LastReq, TPKeyPtr& Key);
  int32_t ReadSecretKeyFile(std::u16string_view FileName, TPKeyPtr& Key, TPassRequestFunc PassReq);
  // Under FSKSection (the caller holds it).
  int32_t FindSecretKeyFile(const TOSSLParam& Param, X509* Certificate);
  int32_t LoadKeyFileForCertificate(std::u16string_view FileName, X509* Certificate, TKeyPassword& Password);
  void ClearSecretKeyCache();
  // The secret-key file text of a key: PKCS#8, encrypted under a password from the callback.
  int32_t EncodeSecretKey(EVP_PKEY* Key, std::string& Text, TPassRequestFunc PassReq);
  // The DER private key of a secret-key file text (PEM with the password, or base64 lines).
  int32_t DecodeSecretKey(std::string_view Text, std::vector<uint8_t>& Der, TKeyPassword& Password);
  // A new X509 request for Name, signed with Key; its DER bytes.
  int32_t MakeSignedRequest(X509_NAME* Name, EVP_PKEY* Key, std::vector<uint8_t>& Der);
  static std::string EncodeBase64Lines(const void* Bytes, size_t Count);
  static std::vector<uint8_t> DecodeBase64Text(std::string_view Text);
  // The text between optional markers, with line breaks removed, decoded from base64.
  static std::vector<uint8_t> DecodeMarkedText(std::string_view Text, std::string_view Begin, std::string_view End);
  static constexpr std::string_view kReqBegin = "-----BEGIN CERTIFICATE REQUEST-----";
  static constexpr std::string_view kReqEnd = "-----END CERTIFICATE REQUEST-----";
  static bool KeepExistingFile(std::u16string_view Dir, std::u16string_view FileName);
  TRSAPtr GetRSAKey(EVP_PKEY* Key) const;

  // ---- certificate, CA and CRL stores (ossl_stores.cpp) ----
  int32_t LoadCertificateStores(const TOSSLParam& Param);
  int32_t GetSelfSN(const TOSSLParam& Param, std::string& S);
  int32_t GetCertificateByUID(const TOSSLParam& Param, std::string_view UID, TX509Ptr& Cert, bool Verify);
  int32_t VerifyCertificate(X509* Cert);
  // The authorities and revocation lists of the stores, taken once for a series of
  // verifications (the recipients of one envelope).
  struct TCertVerifier {
    TOpenSSL_DLL* Api = nullptr;
    std::vector<TX509Ptr> CAs;
    std::vector<TCRLPtr> CRLs;
    std::vector<X509*> CAPtrs;
    std::vector<X509_CRL*> CRLPtrs;
    X509_STORE* Store = nullptr;
    TCertVerifier() = default;
    TCertVerifier(const TCertVerifier&) = delete;
    TCertVerifier& operator=(const TCertVerifier&) = delete;
    ~TCertVerifier();
  };
  int32_t OpenVerifier(TCertVerifier& V);
  int32_t VerifyWith(TCertVerifier& V, X509* Cert);
  // 0, or the revocation result (-56) or a date error of the issuer's list (-211, -212).
  int32_t CheckRevocation(X509* Cert, const std::vector<X509_CRL*>& Crls, const std::vector<X509*>& CAs);
  // Whether a CRL entry's reason is removeFromCRL (false when the library cannot tell).
  bool IsRemoveFromCRL(X509_REVOKED* Entry);
  bool CRLAccessorsBound() const;
  // Serial text of an ASN1 INTEGER: its magnitude bytes in upper-case hex.
  std::string IntegerHex(const ASN1_INTEGER* a) const;
  int32_t IncludePKeyFromBuffer(const TOSSLParam& Param, const void* aCertBuffer, int32_t aCertBufferSize,
                                bool SaveFlag);
  int32_t IncludeSelfPKeyFromBufferInCash(const TOSSLParam& Param, const void* aCertBuffer, int32_t aCertBufferSize);
  int32_t ReloadCertInCash(const TOSSLParam& Param, std::string_view SN);
  int32_t RemoveAbonent(const TOSSLParam& Param, std::string_view SN);
  int32_t IncludeCACertFromBuffer(const TOSSLParam& Param, const void* aCertBuffer, int32_t aCertBufferSize,
                                  bool SaveFlag);
  int32_t IncludeCRLFile(const TOSSLParam& Param, std::u16string_view aCRLFilename);
  int32_t ExchangeKeysInCash(const TOSSLParam& Param, const void* SelfCert, int32_t SelfCertSize,
                             std::u16string_view NewKeyPath);
  int32_t WriteCertificateInBufferBySN(const TOSSLParam& Param, std::string_view SN, std::string& Buf);
  int32_t GetCertSNByBuffer(const void* aBuffer, int32_t aBufSize, std::string& SN);
  TOsslPkeyTypes GetOSSLCertOrRequestTypeByBuffer(const void* Buffer, int32_t BufSize);
  bool IsSelfSignedCertificate(X509* Cert);
  int32_t CheckCertAndPrivateKeyPair(const TOSSLParam& Param, const void* CertBuffer, int32_t CertBufSize,
                                     const void* SKEncBuffer, int32_t SKEncBufSize);
  int32_t ReadCertificateBuffer(const void* Buffer, int32_t Size, TX509Ptr& Cert);
  int32_t ReadCertificateFile(std::u16string_view FileName, TX509Ptr& Cert);
  int32_t ReadCRLFile(std::u16string_view FileName, TCRLPtr& Crl);
  // The serial text: the magnitude bytes in upper-case hex; empty when there are none.
  std::string GetCertSerialHex(X509* Cert) const;
  TX509Ptr CopyCert(X509* c) const;
  // Serial and issuer equal.
  bool SameCertificate(X509* A, X509* B) const;
  // The same encoding byte for byte.
  bool SameDer(X509* A, X509* B) const;
  bool VerifyCRLSignature(X509_CRL* L, const std::vector<X509*>& CAs);

  // ---- signatures (ossl_sign.cpp) ----
  // The digest of a hash code (1-5); false for another code. Codes 1 and 2 digest only the first
  // (size mod 256) bytes.
  bool Digest(int HashAlg, const void* Data, int32_t Size, std::vector<uint8_t>& Out);
  // The signature goes into Sign (the engine copies it out).
  int32_t SignData(const TOSSLParam& Param, int HashAlg, int32_t LastLoad, int32_t LastReq, const void* mData,
                   int32_t mSize, std::vector<uint8_t>& Sign);
  int32_t SignDataRSA(const TOSSLParam& Param, int HashAlg, const void* mData, int32_t mSize,
                      std::vector<uint8_t>& Sign);
  // Candidate: a certificate that may stand for a signer the store does not hold, when it passes
  // the check against the authorities of the store (a transfer that carries its signer's certificate).
  int32_t VerifySign(const TOSSLParam& Param, int Version, bool ValChk, const void* mData, int32_t mSize,
                     const void* mSignData, int32_t mSignSize, std::string& SignerUID, X509* Candidate = nullptr);
  int32_t HashData(const void* aBuffer, int32_t aBufSize, int HashAlg, int32_t aOutType, void* aHashBuffer,
                   int32_t& aHashSize);

  // ---- envelopes (ossl_envelope.cpp) ----
  static int32_t GetMaxEncodeAddition(int32_t N);
  // aCapacity: the room of the caller's buffer.
  int32_t EncryptData(const TOSSLParam& Param, bool ValidityCheck, int aMethod, const std::vector<std::string>& EncryptFor,
                      void* aBuffer, int32_t& aBufSize, int32_t aCapacity);
  int32_t DecryptData(const TOSSLParam& Param, int32_t LastLoad, int32_t LastReq, void* aBuffer, int32_t& aBufSize);

  // ---- reports and requests (ossl_reports.cpp) ----
  int32_t GetCertReportByBuffer(const void* CertBuf, int32_t CertBufLen, std::u16string& CertDump);
  int32_t GetCertReportByFile(std::u16string_view Filename, std::u16string& CertDump);
  int32_t GetCertReportBySN(const TOSSLParam& Param, std::string_view SN, std::u16string& CertDump);
  int32_t GetReqReportByBuffer(const void* ReqBuf, int32_t ReqBufLen, std::u16string& ReqDump);
  int32_t GetReqReportByFile(std::u16string_view Filename, std::u16string& ReqDump);
  int32_t BuildCertReport(X509* Cert, std::u16string& Report);
  int32_t BuildRequestReport(X509_REQ* Req, std::u16string& Report);
  // A request from DER or text (markers optional); -13 when neither decodes.
  int32_t ReadRequestBuffer(const void* Buf, int32_t Size, X509_REQ*& Req);
  int32_t CertAndRequestMatch(const void* CertBuffer, int32_t CertBufSize, const void* ReqBuffer, int32_t ReqBufSize,
                              bool& aMatchResult);
  int32_t GetCertKeyGenParams(const void* CertBuf, int32_t CertLen, const std::vector<std::u16string>& ParamNames,
                              std::string& sInfo);
  int32_t GetKeyAlgOIDBySN(const TOSSLParam& Param, std::string_view SN, std::string& OID);
  int32_t RegenerateRSAKey(const TOSSLParam& Param, int32_t KeyLength, std::u16string_view SKDir, std::string& Request);
  // The value of a name entry as a report value: no control character that could start a line.
  std::u16string NameEntryText(X509_NAME_ENTRY* Entry);
  std::u16string ASN1TimeText(const ASN1_TIME* Time);
  // The RSA_print text of a key (LF as it is); empty when it cannot be printed.
  std::string PrintRSAKey(EVP_PKEY* Key);
  // The text of a memory stream.
  std::string BioText(BIO* Bio);

  // Signature-type helpers (shared with signature verification).
  int RSA_verifyType(const unsigned char* sigbuf, unsigned int siglen, RSA* rsa);
  int RSA_verifyTypeByVersion() const;
  static int RSA_verifyTypeByHashAlg(int HashAlg);

  // Locks (re-entrant for the thread that holds them).
  std::recursive_mutex& SKSection() { return FSKSection; }
  std::recursive_mutex& OtherCertSection() { return FOtherCertSection; }

  // Test view of the stores.
  size_t AbonentCount();
  size_t CACount();
  size_t CRLCount();

 private:
  std::u16string RawNameEntryText(X509_NAME_ENTRY* Entry);
  void ClearCertificateStores(bool All);
  void LoadCertificateDir(std::u16string_view Dir, std::vector<TStoreEntry<TX509Ptr>>& Store);
  void LoadCRLDir(std::u16string_view Dir);
  int32_t ParsePEMCertificate(std::string_view Text, TX509Ptr& Cert);
  TX509Ptr DecodeDerCertificate(const uint8_t* p, size_t n) const;
  // Certificate files of a directory tree whose certificate is the same as Cert (or has serial SN).
  std::vector<std::u16string> FindCertFiles(std::u16string_view Dir, std::string_view SN, X509* Same);
  std::string GetCertFileSerial(std::u16string_view FileName, TX509Ptr* Keep = nullptr);
  void RemoveAbonentEntries(std::string_view SN, X509* Same, bool& Removed);
  int32_t DecodePrivateKeyDer(const std::vector<uint8_t>& Der, TPKeyPtr& Key);

  std::shared_ptr<TLibeay32Dll> FLib;
  // Key cache (FSKSection).
  std::u16string FSKDir;
  std::vector<uint8_t> FDerPrivateKey;
  // The parsed form of FDerPrivateKey, handed out with a reference of its own (parsing a key
  // costs more than the signature it serves).
  TPKeyPtr FPrivateKey{nullptr, {this}};
  Clock::time_point LastKeyRequestTime, LastLoadKeyTime;
  int32_t PreviousKeyRequestTimeOut = 0, PreviousLoadKeyTimeOut = 0;
  std::recursive_mutex FSKSection;

  // Certificate caches (FOtherCertSection).
  std::u16string FSelfCertFilename;
  TX509Ptr FSelfCertificate{nullptr, {this}};
  std::u16string FAbonentsDirName;
  std::vector<TStoreEntry<TX509Ptr>> FDerAbonentsCert;
  std::u16string FCADirName;
  std::vector<TStoreEntry<TX509Ptr>> FCACerts;
  std::u16string FCRLDirName;
  std::vector<TStoreEntry<TCRLPtr>> FCRLs;
  std::recursive_mutex FOtherCertSection;
};

// The DER encoding of an object through a library i2d function, into our own buffer.
template <class Fn, class T>
bool EncodeDer(Fn i2d, T* object, std::vector<uint8_t>& der) {
  int n = i2d(object, nullptr);
  if (n <= 0) return false;
  der.resize(static_cast<size_t>(n));
  unsigned char* p = der.data();
  n = i2d(object, &p);
  if (n <= 0) return false;
  der.resize(static_cast<size_t>(n));
  return true;
}

// Wipes a secret held in a string or byte vector.
void WipeSecret(std::string& s);
void WipeSecret(std::vector<uint8_t>& v);

}  // namespace zrs
