// TOpenSSL_DLL: the stores of the own, the correspondents' and the authorities' certificates and
// the revocation lists, their files, the lookup by UID and the verification of a certificate.
#include <algorithm>
#include <cstring>

#include "framework/base64.h"
#include "framework/debug_log.h"
#include "framework/rgen_util.h"
#include "ossl_dll.h"
#include "platform/files.h"
#include "platform/text.h"

namespace zrs {

namespace {

// ParsePEMCertificate looks for these two markers and WriteCertificateInBufferBySN writes them, so
// a change must keep the two in step.
constexpr std::string_view kCertBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kCertEnd = "-----END CERTIFICATE-----";
constexpr std::string_view kCrlBegin = "-----BEGIN X509 CRL-----";
constexpr std::string_view kCrlEnd = "-----END X509 CRL-----";

std::string ToAnsi(std::u16string_view s) { return plat::Utf16ToCp1251(s); }

}  // namespace

// Turns an ASN.1 integer into the hex text used as a certificate's UID and for matching revocation
// entries. Both sides of such a comparison must come from here, because it drops leading zero
// bytes. An empty result means that there is no usable number.
std::string TOpenSSL_DLL::IntegerHex(const ASN1_INTEGER* a) const {
  if (!a) return {};
  auto* ai = const_cast<ASN1_INTEGER*>(a);
  int n = Lib().i2c_ASN1_INTEGER(ai, nullptr);
  if (n <= 0) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(n));
  // The first call measured the length and this one writes. The library moves p forward past what
  // it wrote, so bytes.data() is used afterwards and not p.
  unsigned char* p = bytes.data();
  n = Lib().i2c_ASN1_INTEGER(ai, &p);
  if (n <= 0) return {};
  bytes.resize(static_cast<size_t>(n));
  // The magnitude: without the zero byte that keeps a positive number's top bit clear.
  size_t skip = 0;
  while (skip + 1 < bytes.size() && bytes[skip] == 0) ++skip;
  // A serial number of zero counts as none: the callers take the empty text as a missing serial.
  if (bytes.size() == 1 && bytes[0] == 0) return {};
  return BufferToHex(bytes.data() + skip, bytes.size() - skip, 255, 255);
}

std::string TOpenSSL_DLL::GetCertSerialHex(X509* Cert) const {
  if (!Cert) return {};
  return IntegerHex(Lib().X509_get_serialNumber(Cert));
}

// Compares identity, not content: X.509 names a certificate by its issuer and serial number
// together. A certificate without a usable serial number matches nothing, not even itself. Where
// the contents must agree too, SameDer is called in addition.
bool TOpenSSL_DLL::SameCertificate(X509* A, X509* B) const {
  if (!A || !B) return false;
  std::string sa = GetCertSerialHex(A), sb = GetCertSerialHex(B);
  return !sa.empty() && sa == sb && Lib().X509_NAME_cmp(Lib().X509_get_issuer_name(A), Lib().X509_get_issuer_name(B)) == 0;
}

// Encodes both certificates and compares the bytes, so a certificate that merely copies the issuer
// and serial number of another is told apart from it. A failed encoding counts as different.
bool TOpenSSL_DLL::SameDer(X509* A, X509* B) const {
  std::vector<uint8_t> a, b;
  return A && B && EncodeDer(Lib().i2d_X509, A, a) && EncodeDer(Lib().i2d_X509, B, b) && a == b;
}

// A certificate handed out of a store: a reference of its own where the library counts them
// (certificates are not changed after they are read), else a copy.
TX509Ptr TOpenSSL_DLL::CopyCert(X509* c) const {
  if (c && Lib().X509_up_ref && Lib().X509_up_ref(c) == 1) return TX509Ptr(c, {this});
  return TX509Ptr(c ? Lib().X509_dup(c) : nullptr, {this});
}

TX509Ptr TOpenSSL_DLL::DecodeDerCertificate(const uint8_t* p, size_t n) const {
  if (!p || n == 0) return TX509Ptr(nullptr, {this});
  // The library advances the pointer it is given, so it gets a copy of p.
  const unsigned char* q = p;
  X509* c = Lib().d2i_X509(nullptr, &q, static_cast<long>(n));
  if (!c) GetLastLibraryError();
  // OpenSSL fills a certificate's cached extension values (key identifiers, usages) on first
  // use, and other threads then read them without the certificate's lock: filled here, before
  // the certificate reaches a store that threads share, verification only reads it.
  if (c && Lib().X509_check_purpose) Lib().X509_check_purpose(c, -1, 0);
  return TX509Ptr(c, {this});
}

int32_t TOpenSSL_DLL::ParsePEMCertificate(std::string_view Text, TX509Ptr& Cert) {
  std::vector<uint8_t> der = DecodeMarkedText(Text, kCertBegin, kCertEnd);
  Cert = DecodeDerCertificate(der.data(), der.size());
  return Cert ? osslOk : osslBadCertFormat;
}

// Tries the bytes as DER first and as marked Base64 text second, so callers need not know the
// form. A buffer that is null or empty returns before Cert is touched; a failed decoding leaves
// Cert null.
int32_t TOpenSSL_DLL::ReadCertificateBuffer(const void* Buffer, int32_t Size, TX509Ptr& Cert) {
  if (!Buffer || Size <= 0) return osslBadCertFormat;
  Cert = DecodeDerCertificate(static_cast<const uint8_t*>(Buffer), static_cast<size_t>(Size));
  if (Cert) return osslOk;
  return ParsePEMCertificate(std::string_view(static_cast<const char*>(Buffer), static_cast<size_t>(Size)), Cert);
}

int32_t TOpenSSL_DLL::ReadCertificateFile(std::u16string_view FileName, TX509Ptr& Cert) {
  std::string buf(kMaxCertFileSize, '\0');
  // Goes in as the capacity of buf and is afterwards taken as the number of bytes read. Together
  // with buf it sets the limit for the size of a certificate file.
  uint32_t size = kMaxCertFileSize;
  if (FileName.empty() || !plat::FileExists(FileName) || !ReadFileToBuffer(FileName, buf.data(), size))
    return osslCertFileError;
  return ReadCertificateBuffer(buf.data(), static_cast<int32_t>(size), Cert);
}

// Accepts a list in DER or in marked Base64 text, the latter only if the begin marker is at the
// very start of the file. Crl is assigned on success alone. The signature of the list is not
// looked at here; CheckRevocation and IncludeCRLFile do that.
int32_t TOpenSSL_DLL::ReadCRLFile(std::u16string_view FileName, TCRLPtr& Crl) {
  std::string data;
  if (FileName.empty() || !plat::ReadFileBytes(FileName, data)) return osslCRLFileError;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  X509_CRL* c = data.empty() ? nullptr : Lib().d2i_X509_CRL(nullptr, &p, static_cast<long>(data.size()));
  if (!c) {
    // Takes the failed DER attempt's error out of the library's queue, so that a later
    // LibraryErrorOr does not report it for some other step.
    GetLastLibraryError();
    std::string_view text(data);
    if (text.substr(0, kCrlBegin.size()) != kCrlBegin || text.find(kCrlEnd) == std::string_view::npos)
      return osslBadCRLFormat;
    text.remove_prefix(kCrlBegin.size());
    std::vector<uint8_t> der = DecodeBase64Text(text.substr(0, text.find(kCrlEnd)));
    const unsigned char* q = der.data();
    c = der.empty() ? nullptr : Lib().d2i_X509_CRL(nullptr, &q, static_cast<long>(der.size()));
    if (!c) {
      GetLastLibraryError();
      return osslBadCRLFormat;
    }
  }
  Crl = TCRLPtr(c, {this});
  return osslOk;
}

// An empty result covers both an unreadable file and a certificate without a serial number. In the
// second case Keep still receives the certificate.
std::string TOpenSSL_DLL::GetCertFileSerial(std::u16string_view FileName, TX509Ptr* Keep) {
  TX509Ptr cert(nullptr, {this});
  if (ReadCertificateFile(FileName, cert) != osslOk) return {};
  std::string sn = GetCertSerialHex(cert.get());
  if (Keep) *Keep = std::move(cert);
  return sn;
}

// ---- Loading and clearing -----------------------------------------------------------------------

void TOpenSSL_DLL::ClearCertificateStores(bool All) {
  // With All false, a store is emptied if it was read from a directory. Entries added from buffers
  // while no directory was set have no file to come back from, so they stay. The revocation lists
  // go in both cases, and the own certificate is not touched here.
  if (All || !FAbonentsDirName.empty()) {
    FDerAbonentsCert.clear();
    FAbonentsDirName.clear();
  }
  if (All || !FCADirName.empty()) {
    FCACerts.clear();
    FCADirName.clear();
  }
  FCRLs.clear();
  FCRLDirName.clear();
}

// Appends to Store and does not clear it. Files that cannot be read or carry no serial number are
// passed over, so one bad file does not stop the rest from loading. Duplicates are kept, and the
// lookup by UID then takes the first.
void TOpenSSL_DLL::LoadCertificateDir(std::u16string_view Dir, std::vector<TStoreEntry<TX509Ptr>>& Store) {
  std::vector<std::u16string> files;
  FindFilesByExtension(Dir, u"cer", files, TDirRecursion::drRecursive);
  for (const std::u16string& f : files) {
    TX509Ptr cert(nullptr, {this});
    if (ReadCertificateFile(f, cert) != osslOk) continue;
    std::string sn = GetCertSerialHex(cert.get());
    if (sn.empty()) continue;
    Store.push_back({sn, std::move(cert)});
  }
}

void TOpenSSL_DLL::LoadCRLDir(std::u16string_view Dir) {
  std::vector<std::u16string> files;
  FindFilesByExtension(Dir, u"crl", files, TDirRecursion::drRecursive);
  for (const std::u16string& f : files) {
    TCRLPtr crl(nullptr, {this});
    if (ReadCRLFile(f, crl) != osslOk) continue;
    // The entry's name is the path of the file, unlike a certificate's, which is its serial
    // number. IncludeCRLFile turns it back into a path to retire the file.
    FCRLs.push_back({ToAnsi(f), std::move(crl)});
  }
}

// Brings the stores in line with Param. The four remembered names are the key of the cache: while
// they equal those in Param nothing is read again, so a file changed on disk goes unnoticed until
// a name differs or ReloadCertInCash clears them. Methods that add or remove entries call this
// first, since a later reload would throw their change away.
int32_t TOpenSSL_DLL::LoadCertificateStores(const TOSSLParam& Param) {
  std::lock_guard<std::recursive_mutex> g(FOtherCertSection);
  if (FAbonentsDirName == Param.AbonentsDirName && FCADirName == Param.CADirName &&
      FCRLDirName == Param.CRLDirName && FSelfCertFilename == Param.SelfCertFilename)
    return osslOk;
  ClearCertificateStores(false);
  if (!Param.SelfCertFilename.empty()) {
    FSelfCertificate.reset();
    FSelfCertFilename.clear();
    TX509Ptr cert(nullptr, {this});
    int32_t rc = ReadCertificateFile(Param.SelfCertFilename, cert);
    // The remembered own file name is still empty here and so differs from Param, which makes the
    // next call try the file again.
    if (rc != osslOk) return rc;
    FSelfCertificate = std::move(cert);
    FSelfCertFilename = Param.SelfCertFilename;
  }
  // The own certificate also goes into the correspondents' list, so that a signature made by its
  // owner can be looked up by serial number like others. It is added before the directory is read
  // and so comes ahead of a file with the same serial number. With no file name in Param, the
  // certificate already in memory is used.
  if (FSelfCertificate) {
    std::string sn = GetCertSerialHex(FSelfCertificate.get());
    TX509Ptr copy = CopyCert(FSelfCertificate.get());
    if (sn.empty() || !copy) return osslBadCertFormat;
    FDerAbonentsCert.push_back({sn, std::move(copy)});
  }
  // The clearing above left the remembered name empty, and it is set again after the directory has
  // been read.
  if (FAbonentsDirName.empty() && !Param.AbonentsDirName.empty()) LoadCertificateDir(Param.AbonentsDirName, FDerAbonentsCert);
  FAbonentsDirName = Param.AbonentsDirName;
  if (FCADirName.empty() && !Param.CADirName.empty()) LoadCertificateDir(Param.CADirName, FCACerts);
  FCADirName = Param.CADirName;
  if (FCRLDirName.empty() && !Param.CRLDirName.empty()) LoadCRLDir(Param.CRLDirName);
  FCRLDirName = Param.CRLDirName;
  return osslOk;
}

// ---- Lookup and verification --------------------------------------------------------------------

int32_t TOpenSSL_DLL::GetCertificateByUID(const TOSSLParam& Param, std::string_view UID, TX509Ptr& Cert, bool Verify) {
  if (UID.empty()) return osslBadUID;
  {
    std::lock_guard<std::recursive_mutex> g(FOtherCertSection);
    int32_t rc = LoadCertificateStores(Param);
    if (rc != osslOk) return rc;
    if (UID == kSelfUID) {
      Cert = CopyCert(FSelfCertificate.get());
    } else {
      auto it = std::find_if(FDerAbonentsCert.begin(), FDerAbonentsCert.end(),
                             [&](const auto& e) { return plat::SameTextCp1251(e.Name, UID); });
      if (it == FDerAbonentsCert.end()) return osslUIDNotInStore;
      Cert = CopyCert(it->Object.get());
    }
  }
  // Also reached when no own certificate is loaded: CopyCert gives null for null.
  if (!Cert) return LibraryErrorOr(osslCertCopyFailed);
  if (Verify) {
    int32_t rc = VerifyCertificate(Cert.get());
    if (rc != osslOk) {
      Cert.reset();
      return rc;
    }
  }
  return osslOk;
}

int32_t TOpenSSL_DLL::GetSelfSN(const TOSSLParam& Param, std::string& S) {
  S.clear();
  // Mode 5 signs with a bare key file and needs no own certificate, so S stays empty with osslOk.
  // Callers therefore test for an empty text before they compare it.
  if (Param.SVMode == u"5") return osslOk;
  TX509Ptr cert(nullptr, {this});
  int32_t rc = GetCertificateByUID(Param, kSelfUID, cert, false);
  if (rc != osslOk) return rc;
  S = GetCertSerialHex(cert.get());
  return S.empty() ? osslNoSerial : osslOk;
}

// These functions are reached through pointers that may be null. OpenVerifier asks here first and
// refuses to work without them, so CheckRevocation can call them without a test of its own.
bool TOpenSSL_DLL::CRLAccessorsBound() const {
  return Lib().X509_CRL_get_issuer && Lib().X509_CRL_get0_lastUpdate && Lib().X509_CRL_get0_nextUpdate && Lib().X509_CRL_get_REVOKED &&
         Lib().X509_REVOKED_get0_serialNumber && Lib().X509_REVOKED_get0_revocationDate && Lib().X509_cmp_current_time;
}

// The first authority whose subject equals the issuer of the list decides the result. If no
// authority has that name, the list is not accepted.
bool TOpenSSL_DLL::VerifyCRLSignature(X509_CRL* L, const std::vector<X509*>& CAs) {
  if (!L || !Lib().X509_CRL_get_issuer) return false;
  for (X509* ca : CAs) {
    if (Lib().X509_NAME_cmp(Lib().X509_get_subject_name(ca), Lib().X509_CRL_get_issuer(L)) != 0) continue;
    TPKeyPtr key(Lib().X509_get_pubkey(ca), {this});
    // The library may return a negative number for an error, so the test is for greater than zero
    // and not for nonzero.
    bool ok = key && Lib().X509_CRL_verify(L, key.get()) > 0;
    if (!ok) GetLastLibraryError();
    return ok;
  }
  return false;
}

bool TOpenSSL_DLL::IsRemoveFromCRL(X509_REVOKED* Entry) {
  // Without these functions the reason cannot be read, and the entry then counts as a normal
  // revocation. The same holds for an entry that has no reason.
  if (!Lib().X509_REVOKED_get_ext_d2i || !Lib().ASN1_ENUMERATED_get || !Lib().ASN1_ENUMERATED_free) return false;
  int critical = 0;
  auto* reason = static_cast<ASN1_ENUMERATED*>(Lib().X509_REVOKED_get_ext_d2i(Entry, NID_crl_reason, &critical, nullptr));
  if (!reason) return false;
  constexpr long kRemoveFromCRL = 8;  // the CRLReason code
  const bool lifted = Lib().ASN1_ENUMERATED_get(reason) == kRemoveFromCRL;
  // The decoded reason is a new object that belongs to the caller, so it is freed here.
  Lib().ASN1_ENUMERATED_free(reason);
  return lifted;
}

// Goes through the lists of the certificate's issuer and returns the first objection. If there is
// no such list, the certificate passes. Crls and CAs must stay alive during the call, which
// TCertVerifier sees to.
int32_t TOpenSSL_DLL::CheckRevocation(X509* Cert, const std::vector<X509_CRL*>& Crls, const std::vector<X509*>& CAs) {
  std::string sn = GetCertSerialHex(Cert);
  if (sn.empty()) return osslOk;
  for (X509_CRL* L : Crls) {
    if (Lib().X509_NAME_cmp(Lib().X509_CRL_get_issuer(L), Lib().X509_get_issuer_name(Cert)) != 0) continue;
    // A list that no held authority has signed has no say: neither its dates nor its entries are
    // looked at.
    if (!VerifyCRLSignature(L, CAs)) continue;
    // An issuer's list that is not valid now cannot vouch for the certificate.
    if (Lib().X509_cmp_current_time(Lib().X509_CRL_get0_lastUpdate(L)) > 0) return osslVerifyBase - X509_V_ERR_CRL_NOT_YET_VALID;
    const ASN1_TIME* next = Lib().X509_CRL_get0_nextUpdate(L);
    // The next update is optional in a list; without it the list does not expire.
    if (next && Lib().X509_cmp_current_time(next) < 0) return osslVerifyBase - X509_V_ERR_CRL_HAS_EXPIRED;
    STACK_OF(X509_REVOKED)* revoked = Lib().X509_CRL_get_REVOKED(L);
    int n = revoked ? Lib().sk_num(reinterpret_cast<LIBEAY32_STACK*>(revoked)) : 0;
    for (int i = 0; i < n; ++i) {
      auto* r = static_cast<X509_REVOKED*>(Lib().sk_value(reinterpret_cast<LIBEAY32_STACK*>(revoked), i));
      if (IntegerHex(Lib().X509_REVOKED_get0_serialNumber(r)) != sn) continue;
      // An entry whose reason is removeFromCRL lifts a hold: the certificate is valid, as
      // OpenSSL's own check has it.
      if (IsRemoveFromCRL(r)) break;
      // Revoked once the revocation date has come (a failed comparison counts as come).
      if (Lib().X509_cmp_current_time(Lib().X509_REVOKED_get0_revocationDate(r)) <= 0) return osslCertRevoked;
      break;
    }
  }
  return osslOk;
}

// The library's store holds references of its own to what was added, so it can go before the
// copies. Both pointers are tested because OpenVerifier may have failed before it set them.
TOpenSSL_DLL::TCertVerifier::~TCertVerifier() {
  if (Store && Api) Api->Lib().X509_STORE_free(Store);
}

// Copies the authorities and revocation lists under the lock, then builds the library's store
// without it, so a verification does not hold up changes of the stores. It takes what is loaded
// now and loads nothing itself: LoadCertificateStores must have run before. One V can serve
// several calls of VerifyWith.
int32_t TOpenSSL_DLL::OpenVerifier(TCertVerifier& V) {
  if (!CRLAccessorsBound()) return osslFuncsMissing;
  V.Api = this;
  {
    std::lock_guard<std::recursive_mutex> g(FOtherCertSection);
    for (const auto& e : FCACerts) {
      TX509Ptr c = CopyCert(e.Object.get());
      if (!c) return LibraryErrorOr(osslNoMemory);
      V.CAs.push_back(std::move(c));
    }
    for (const auto& e : FCRLs) {
      TCRLPtr c(Lib().X509_CRL_dup(e.Object.get()), {this});
      if (!c) return LibraryErrorOr(osslNoMemory);
      V.CRLs.push_back(std::move(c));
    }
  }
  V.Store = Lib().X509_STORE_new();
  if (!V.Store) return LibraryErrorOr(osslNoMemory);
  for (const auto& c : V.CAs) {
    Lib().X509_STORE_add_cert(V.Store, c.get());
    // A plain pointer into V.CAs, valid as long as V lives. CheckRevocation takes vectors of such
    // pointers.
    V.CAPtrs.push_back(c.get());
  }
  for (const auto& c : V.CRLs) {
    Lib().X509_STORE_add_crl(V.Store, c.get());
    V.CRLPtrs.push_back(c.get());
  }
  GetLastLibraryError();  // duplicates in the store are not errors
  return osslOk;
}

// Lets the library check the chain first and asks CheckRevocation afterwards. No revocation flag
// is set on the context, so the library itself does not consult the lists. Each call has its own
// context, freed on every path.
int32_t TOpenSSL_DLL::VerifyWith(TCertVerifier& V, X509* Cert) {
  X509_STORE_CTX* ctx = Lib().X509_STORE_CTX_new();
  int32_t rc = osslOk;
  if (!ctx) {
    rc = LibraryErrorOr(osslNoMemory);
  } else if (Lib().X509_STORE_CTX_init(ctx, V.Store, Cert, nullptr) != 1) {
    rc = LibraryErrorOr(osslCertUnverifiable);
  } else {
    Lib().X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_CB_ISSUER_CHECK);
    if (Lib().X509_STORE_CTX_set_purpose(ctx, 0) != 1) {
      rc = LibraryErrorOr(osslCertUnverifiable);
    } else if (Lib().X509_verify_cert(ctx) != 1) {
      int n = Lib().X509_STORE_CTX_get_error(ctx);
      GetLastLibraryError();
      // Library errors are counted down from osslVerifyBase: code 10, an expired certificate,
      // gives osslVerifyBase - 10. If the library names no code, the general error is used, so
      // that a failure is not returned as the bare base.
      rc = n ? osslVerifyBase - n : osslCertUnverifiable;
    } else {
      rc = CheckRevocation(Cert, V.CRLPtrs, V.CAPtrs);
    }
  }
  if (ctx) Lib().X509_STORE_CTX_free(ctx);
  return rc;
}

int32_t TOpenSSL_DLL::VerifyCertificate(X509* Cert) {
  TCertVerifier v;
  int32_t rc = OpenVerifier(v);
  return rc != osslOk ? rc : VerifyWith(v, Cert);
}

// ---- Changes of the stores ----------------------------------------------------------------------

void TOpenSSL_DLL::RemoveAbonentEntries(std::string_view SN, X509* Same, bool& Removed) {
  Removed = false;
  for (auto it = FDerAbonentsCert.begin(); it != FDerAbonentsCert.end();) {
    bool match = Same ? SameCertificate(it->Object.get(), Same) : plat::SameTextCp1251(it->Name, SN);
    if (match) {
      it = FDerAbonentsCert.erase(it);
      Removed = true;
    } else {
      ++it;
    }
  }
}

// The counterpart of RemoveAbonentEntries on disk, with the same rule for Same and SN. It opens
// the files and compares their contents, because a certificate may lie under a numbered name such
// as c12.cer.
std::vector<std::u16string> TOpenSSL_DLL::FindCertFiles(std::u16string_view Dir, std::string_view SN, X509* Same) {
  std::vector<std::u16string> files, out;
  FindFilesByExtension(Dir, u"cer", files, TDirRecursion::drRecursive);
  for (const std::u16string& f : files) {
    TX509Ptr cert(nullptr, {this});
    std::string sn = GetCertFileSerial(f, &cert);
    if (sn.empty()) continue;
    if (Same ? SameCertificate(cert.get(), Same) : plat::SameTextCp1251(sn, SN)) out.push_back(f);
  }
  return out;
}

// Adds or replaces a correspondent's certificate, in memory first and then, if SaveFlag is set, in
// the directory. A failed write returns osslWriteError, but the entry in memory remains. The own
// certificate is left alone and reported as success.
int32_t TOpenSSL_DLL::IncludePKeyFromBuffer(const TOSSLParam& Param, const void* aCertBuffer, int32_t aCertBufferSize,
                                            bool SaveFlag) {
  std::string own;
  int32_t rc = GetSelfSN(Param, own);
  if (rc != osslOk) return rc;
  TX509Ptr cert(nullptr, {this});
  rc = ReadCertificateBuffer(aCertBuffer, aCertBufferSize, cert);
  if (rc != osslOk) return rc;
  std::string sn = GetCertSerialHex(cert.get());
  if (sn.empty()) return osslNoSerial;
  bool removed = false;
  {
    std::lock_guard<std::recursive_mutex> g(FOtherCertSection);
    if (FSelfCertificate && SameCertificate(FSelfCertificate.get(), cert.get())) return osslOk;
    rc = LoadCertificateStores(Param);
    if (rc != osslOk) return rc;
    // Must come after the load, which could bring the old entry back, and before the new one is
    // added, which would match as well.
    RemoveAbonentEntries(sn, cert.get(), removed);
    TX509Ptr copy = CopyCert(cert.get());
    if (!copy) return LibraryErrorOr(osslNoMemory);
    FDerAbonentsCert.push_back({sn, std::move(copy)});
  }
  if (!SaveFlag || Param.AbonentsDirName.empty()) return osslOk;
  std::u16string dir = AppendDirDelimiter(Param.AbonentsDirName);
  std::u16string target = dir + plat::Cp1251ToUtf16(sn) + u".cer";
  // The directory is searched if memory held the certificate before. This happens before the new
  // file is written, so the new file is not among the old ones by accident.
  std::vector<std::u16string> old = removed ? FindCertFiles(dir, sn, cert.get()) : std::vector<std::u16string>{};
  bool replacesTarget = std::any_of(old.begin(), old.end(), [&](const auto& f) { return plat::SameText16(f, target); });
  // The file name is the serial number, but two issuers may use the same one. If the name belongs
  // to a different certificate, a numbered name is taken and that file stays; if it belongs to the
  // one being replaced, it is overwritten.
  if (plat::FileExists(target) && !replacesTarget) {
    int32_t n = GetNextFileNumber(dir, u"c*.cer");
    target = dir + u"c" + plat::DecimalText(n) + u".cer";
  }
  // The new file is written before the files of the certificate it replaces go.
  if (!WriteBufferToFile(target, aCertBuffer, static_cast<uint32_t>(aCertBufferSize))) return osslWriteError;
  for (const std::u16string& f : old)
    if (!plat::SameText16(f, target)) plat::DeleteFile(f);
  return osslOk;
}

// Makes a certificate from a buffer the own one, in memory alone. The remembered file name is
// cleared, which fits a Param without an own file, so the certificate stays until a call names
// one.
int32_t TOpenSSL_DLL::IncludeSelfPKeyFromBufferInCash(const TOSSLParam& Param, const void* aCertBuffer,
                                                      int32_t aCertBufferSize) {
  TX509Ptr cert(nullptr, {this});
  int32_t rc = ReadCertificateBuffer(aCertBuffer, aCertBufferSize, cert);
  if (rc != osslOk) return rc;
  std::string sn = GetCertSerialHex(cert.get());
  if (sn.empty()) return osslNoSerial;
  // The key lock is taken before the certificate lock, as in ExchangeKeysInCash. Taking them in
  // the opposite order elsewhere could deadlock the two threads.
  std::lock_guard<std::recursive_mutex> k(FSKSection);
  std::lock_guard<std::recursive_mutex> g(FOtherCertSection);
  if (FSelfCertificate) {
    std::string own;
    rc = GetSelfSN(Param, own);
    if (rc != osslOk) return rc;
    // Tested again because GetSelfSN may have reloaded the stores and with them the own
    // certificate.
    if (FSelfCertificate && SameCertificate(FSelfCertificate.get(), cert.get())) return osslOk;
  }
  // A cached secret key belongs to the previous certificate and would otherwise be used to sign
  // under the new one.
  ClearSecretKeyCache();
  FSelfCertFilename.clear();
  TX509Ptr previous = std::move(FSelfCertificate);
  FSelfCertificate = CopyCert(cert.get());
  if (!FSelfCertificate) return LibraryErrorOr(osslNoMemory);
  if (previous) {
    bool removed = false;
    RemoveAbonentEntries({}, previous.get(), removed);
  }
  FDerAbonentsCert.push_back({sn, std::move(cert)});
  return osslOk;
}

// Reads one certificate again from disk. For the own one the stores are cleared and loaded anew;
// for a correspondent the files are read before the lock is taken, and just that entry is
// replaced. If no file has the serial number, the stores keep what they had.
int32_t TOpenSSL_DLL::ReloadCertInCash(const TOSSLParam& Param, std::string_view SN) {
  std::string own;
  int32_t rc = GetSelfSN(Param, own);
  if (rc == osslOk && !own.empty() && plat::SameTextCp1251(own, SN)) {
    std::lock_guard<std::recursive_mutex> g(FOtherCertSection);
    ClearCertificateStores(false);
    // Without this the remembered names could still equal Param, and the load would return at once
    // with the old certificate.
    FSelfCertFilename.clear();
    return LoadCertificateStores(Param);
  }
  if (Param.AbonentsDirName.empty()) return osslAbonentNotFound;
  std::u16string dir = AppendDirDelimiter(Param.AbonentsDirName);
  TX509Ptr found(nullptr, {this});
  std::u16string direct = dir + plat::Cp1251ToUtf16(std::string(SN)) + u".cer";
  // The file named after the serial number is tried first to save opening the whole directory. Its
  // content is compared too, since the name alone proves nothing.
  if (plat::FileExists(direct)) {
    TX509Ptr c(nullptr, {this});
    if (plat::SameTextCp1251(GetCertFileSerial(direct, &c), SN)) found = std::move(c);
  }
  if (!found) {
    std::vector<std::u16string> files;
    FindFilesByExtension(dir, u"cer", files, TDirRecursion::drRecursive);
    for (const std::u16string& f : files) {
      TX509Ptr c(nullptr, {this});
      if (plat::SameTextCp1251(GetCertFileSerial(f, &c), SN)) {
        found = std::move(c);
        break;
      }
    }
  }
  if (!found) return osslAbonentNotFound;
  std::lock_guard<std::recursive_mutex> g(FOtherCertSection);
  rc = LoadCertificateStores(Param);
  if (rc != osslOk) return rc;
  bool removed = false;
  RemoveAbonentEntries(SN, nullptr, removed);
  // The parts of a braced list are evaluated from left to right, so the serial number is read
  // before found is moved away.
  FDerAbonentsCert.push_back({GetCertSerialHex(found.get()), std::move(found)});
  return osslOk;
}

int32_t TOpenSSL_DLL::RemoveAbonent(const TOSSLParam& Param, std::string_view SN) {
  std::string own;
  int32_t rc = GetSelfSN(Param, own);
  // If the own serial number cannot be found out, the removal goes on; the refusal needs a certain
  // match.
  if (rc == osslOk && !own.empty() && plat::SameTextCp1251(own, SN)) return osslCannotRemoveOwn;
  bool removed = false;
  {
    std::lock_guard<std::recursive_mutex> g(FOtherCertSection);
    rc = LoadCertificateStores(Param);
    if (rc != osslOk) return rc;
    RemoveAbonentEntries(SN, nullptr, removed);
  }
  // Without deleting the files, the next load of the directory would bring the certificate back. A
  // serial number that was not in the store still gives osslOk.
  if (removed && !Param.AbonentsDirName.empty())
    for (const std::u16string& f : FindCertFiles(Param.AbonentsDirName, SN, nullptr)) plat::DeleteFile(f);
  return osslOk;
}

// Adds an authority that OpenVerifier will use from its next call on. The entry is named by its
// file when it is saved and by its serial number when it is not; verification uses just the
// certificate, so the difference does not matter there.
int32_t TOpenSSL_DLL::IncludeCACertFromBuffer(const TOSSLParam& Param, const void* aCertBuffer, int32_t aCertBufferSize,
                                              bool SaveFlag) {
  TX509Ptr cert(nullptr, {this});
  int32_t rc = ReadCertificateBuffer(aCertBuffer, aCertBufferSize, cert);
  if (rc != osslOk) return rc;
  std::u16string file;
  std::string name;
  if (SaveFlag) {
    std::u16string dir = AppendDirDelimiter(Param.CADirName);
    file = dir + u"c" + plat::DecimalText(GetNextFileNumber(dir, u"c*.cer")) + u".cer";
    name = ToAnsi(file);
  } else {
    name = GetCertSerialHex(cert.get());
    if (name.empty()) return osslNoSerial;
  }
  {
    std::lock_guard<std::recursive_mutex> g(FOtherCertSection);
    rc = LoadCertificateStores(Param);
    if (rc != osslOk) return rc;
    FCACerts.push_back({name, std::move(cert)});
  }
  // Written after the load above. Were the file already in the directory, that load could read it
  // too and the authority would be in the store twice.
  if (SaveFlag && !WriteBufferToFile(file, aCertBuffer, static_cast<uint32_t>(aCertBufferSize))) return osslWriteError;
  return osslOk;
}

// Moves the given file into the directory of revocation lists, so it is gone from its old place on
// success. The list must be signed by an authority in the store, and it replaces the earlier lists
// of the same issuer.
int32_t TOpenSSL_DLL::IncludeCRLFile(const TOSSLParam& Param, std::u16string_view aCRLFilename) {
  TCRLPtr crl(nullptr, {this});
  int32_t rc = ReadCRLFile(aCRLFilename, crl);
  if (rc != osslOk) return rc;
  // Asked separately because VerifyCRLSignature would return false without this function, and the
  // caller would be told of a bad signature.
  if (!Lib().X509_CRL_get_issuer) return osslFuncsMissing;
  std::u16string dir = AppendDirDelimiter(Param.CRLDirName);
  std::u16string target = dir + u"c" + plat::DecimalText(GetNextFileNumber(dir, u"c*.crl")) + u".crl";
  std::lock_guard<std::recursive_mutex> g(FOtherCertSection);
  rc = LoadCertificateStores(Param);
  if (rc != osslOk) return rc;
  std::vector<X509*> cas;
  // Plain pointers into the store; they hold because the lock is kept until the method returns.
  for (const auto& e : FCACerts) cas.push_back(e.Object.get());
  if (!VerifyCRLSignature(crl.get(), cas)) return osslCRLSignBad;
  // The new list takes its place on disk first; the lists it replaces are retired afterwards, so
  // a failed move leaves the previous lists in force.
  if (!plat::RenameFile(aCRLFilename, target, false)) return osslWriteError;
  for (auto it = FCRLs.begin(); it != FCRLs.end();) {
    if (Lib().X509_NAME_cmp(Lib().X509_CRL_get_issuer(it->Object.get()), Lib().X509_CRL_get_issuer(crl.get())) != 0) {
      ++it;
      continue;
    }
    std::u16string path = plat::Cp1251ToUtf16(it->Name);
    size_t dot = path.rfind(u'.');
    size_t slash = path.find_last_of(u"\\/");
    // A dot counts as the start of an extension if it comes after the last slash: c3.crl becomes
    // c3.old, while a file named list in a directory d.1 becomes list.old there. LoadCRLDir looks
    // for the extension crl and so no longer finds it.
    std::u16string old = (dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash))
                             ? path.substr(0, dot) + u".old"
                             : path + u".old";
    if (plat::FileExists(path) && !plat::RenameFile(path, old, true))
      CryptDebugOut(u"IncludeCRLFile - could not retire " + path);
    it = FCRLs.erase(it);
  }
  // Added after the loop, or the loop would find its issuer equal and retire the new list as well.
  FCRLs.push_back({ToAnsi(target), std::move(crl)});
  return osslOk;
}

// Puts a new own key and certificate in place of the old: the key file is renamed first, then the
// old certificate is moved aside, the new one written and the caches emptied. The next use of the
// stores then reads the new file.
int32_t TOpenSSL_DLL::ExchangeKeysInCash(const TOSSLParam& Param, const void* SelfCert, int32_t SelfCertSize,
                                         std::u16string_view NewKeyPath) {
  TX509Ptr cert(nullptr, {this});
  int32_t rc = ReadCertificateBuffer(SelfCert, SelfCertSize, cert);
  if (rc != osslOk) return rc;
  std::string sn = GetCertSerialHex(cert.get());
  if (sn.empty()) return osslNoSerial;
  // SKDir is joined without AppendDirDelimiter, so it has to end in a delimiter already.
  std::u16string key = Param.SKDir + plat::Cp1251ToUtf16(sn) + u".key";
  // The new key takes the name by a rename over it: an old file of that name is never deleted first.
  if (!plat::RenameFile(NewKeyPath, key, true) || !plat::FileExists(key)) return osslWriteError;

  std::lock_guard<std::recursive_mutex> k(FSKSection);
  std::lock_guard<std::recursive_mutex> g(FOtherCertSection);
  const std::u16string& self = Param.SelfCertFilename;
  std::u16string moved;
  // Set in advance, so the file steps below can return rc as it is, and restore sees a failure
  // until the success is recorded.
  rc = osslWriteError;
  // Captures by reference and so acts on the values at the time of the call: nothing happens
  // before a file was moved or after success.
  auto restore = [&]() {
    if (rc != osslOk && !moved.empty()) plat::RenameFile(moved, self, true);
  };
  if (!self.empty()) {
    std::u16string backup = AppendDirDelimiter(plat::ExtractFileDir(self)) + u"oldcer.cer";
    // The rename to this name below does not replace an existing file, so an earlier backup has to
    // go first.
    if (plat::FileExists(backup) && !plat::DeleteFile(backup)) return rc;
    if (plat::FileExists(self)) {
      if (!Param.AbonentsDirName.empty()) {
        std::u16string dir = AppendDirDelimiter(Param.AbonentsDirName);
        if (!plat::DirectoryExists(dir)) return rc;
        // The old certificate moves among the correspondents', where a later load still finds it
        // by its serial number. It gets a numbered name that is not in use.
        std::u16string to = dir + u"c" + plat::DecimalText(GetNextFileNumber(dir, u"c*.cer")) + u".cer";
        if (!plat::RenameFile(self, to, false)) return rc;
        moved = to;
      } else {
        if (!plat::RenameFile(self, backup, false)) return rc;
        moved = backup;
      }
    }
    if (!WriteBufferToFile(self, SelfCert, static_cast<uint32_t>(SelfCertSize))) {
      restore();
      return rc;
    }
  }
  ClearSecretKeyCache();
  ClearCertificateStores(false);
  FSelfCertificate.reset();
  FSelfCertFilename.clear();
  // Without a file name the certificate can come from the buffer alone, so it is installed in
  // memory. With one, the cleared names make the next load read the file just written.
  rc = self.empty() ? IncludeSelfPKeyFromBufferInCash(Param, SelfCert, SelfCertSize) : osslOk;
  restore();
  return rc;
}

int32_t TOpenSSL_DLL::WriteCertificateInBufferBySN(const TOSSLParam& Param, std::string_view SN, std::string& Buf) {
  TX509Ptr cert(nullptr, {this});
  int32_t rc = GetCertificateByUID(Param, SN, cert, false);
  if (rc != osslOk) return rc;
  std::vector<uint8_t> der;
  if (!EncodeDer(Lib().i2d_X509, cert.get(), der)) return LibraryErrorOr(osslNoMemory);
  std::string lines = EncodeBase64Lines(der.data(), der.size());
  // The markers take 27 and 25 characters and the two line breaks 4; the fifth byte keeps the text
  // one below the limit. What is written here therefore fits the buffer of ReadCertificateFile.
  if (lines.size() + kCertBegin.size() + kCertEnd.size() + 5 > kMaxCertFileSize) return osslCertTooLarge;
  Buf = std::string(kCertBegin) + "\r\n" + lines + "\r\n" + std::string(kCertEnd);
  return osslOk;
}

// Checks the certificate's signature with its own public key. A missing key or a library error
// counts as not self-signed, and the error queue is emptied.
bool TOpenSSL_DLL::IsSelfSignedCertificate(X509* Cert) {
  TPKeyPtr key(Lib().X509_get_pubkey(Cert), {this});
  bool ok = key && Lib().X509_verify(Cert, key.get()) > 0;
  if (!ok) GetLastLibraryError();
  return ok;
}

// Tries a certificate first and a request second, each as DER and then as marked text. A
// self-signed certificate is classed as an authority's and another one as a user's; the extensions
// are not consulted.
TOsslPkeyTypes TOpenSSL_DLL::GetOSSLCertOrRequestTypeByBuffer(const void* Buffer, int32_t BufSize) {
  if (!Buffer || BufSize <= 0) return osslIncorrectFormat;
  TX509Ptr cert(nullptr, {this});
  if (ReadCertificateBuffer(Buffer, BufSize, cert) == osslOk)
    return IsSelfSignedCertificate(cert.get()) ? osslCACertificate : osslUserCertificate;
  auto decodeReq = [this](const uint8_t* p, size_t n) {
    const unsigned char* q = p;
    X509_REQ* r = n ? Lib().d2i_X509_REQ(nullptr, &q, static_cast<long>(n)) : nullptr;
    if (!r) {
      GetLastLibraryError();
      return false;
    }
    // The decoded request serves just as proof that the format fits, so it is freed at once.
    Lib().X509_REQ_free(r);
    return true;
  };
  if (decodeReq(static_cast<const uint8_t*>(Buffer), static_cast<size_t>(BufSize))) return osslRequest;
  std::vector<uint8_t> der =
      DecodeMarkedText(std::string_view(static_cast<const char*>(Buffer), static_cast<size_t>(BufSize)), kReqBegin, kReqEnd);
  if (decodeReq(der.data(), der.size())) return osslRequest;
  return osslIncorrectFormat;
}

int32_t TOpenSSL_DLL::GetCertSNByBuffer(const void* aBuffer, int32_t aBufSize, std::string& SN) {
  switch (GetOSSLCertOrRequestTypeByBuffer(aBuffer, aBufSize)) {
    case osslRequest:
      // A request has no serial number. The caller gets this fixed text with osslOk and must not
      // use it as a UID.
      SN = "Certificate Request.";
      return osslOk;
    case osslIncorrectFormat:
      return osslBadCertFormat;
    default: {
      TX509Ptr cert(nullptr, {this});
      int32_t rc = ReadCertificateBuffer(aBuffer, aBufSize, cert);
      if (rc != osslOk) return rc;
      SN = GetCertSerialHex(cert.get());
      return SN.empty() ? osslNoSerial : osslOk;
    }
  }
}

// Checks a key and a certificate before they are put to use: the key must decode, the certificate
// must pass the chain and revocation check, and the two must belong together. The stores and files
// are not changed by the new pair.
int32_t TOpenSSL_DLL::CheckCertAndPrivateKeyPair(const TOSSLParam& Param, const void* CertBuffer, int32_t CertBufSize,
                                                 const void* SKEncBuffer, int32_t SKEncBufSize) {
  if (!SKEncBuffer || SKEncBufSize <= 0) return osslBadKeyFile;
  std::vector<uint8_t> der;
  TKeyPassword password(Param.PassReq);
  int32_t rc = DecodeSecretKey(std::string_view(static_cast<const char*>(SKEncBuffer), static_cast<size_t>(SKEncBufSize)),
                               der, password);
  if (rc != osslOk) return rc;
  TPKeyPtr key(nullptr, {this});
  rc = DecodePrivateKeyDer(der, key);
  // Wiped before rc is tested, so the plain key bytes do not stay in memory when the decoding
  // fails either.
  WipeSecret(der);
  if (rc != osslOk) return rc;
  TX509Ptr cert(nullptr, {this});
  rc = ReadCertificateBuffer(CertBuffer, CertBufSize, cert);
  if (rc != osslOk) return rc;
  {
    std::lock_guard<std::recursive_mutex> g(FOtherCertSection);
    // VerifyCertificate uses the authorities and lists that are in memory, so they have to be
    // loaded for this Param first.
    rc = LoadCertificateStores(Param);
    if (rc != osslOk) return rc;
  }
  rc = VerifyCertificate(cert.get());
  if (rc != osslOk) return rc;
  TPKeyPtr pub(Lib().X509_get_pubkey(cert.get()), {this});
  if (!pub) return osslNoPublicKey;
  // The pair matches when the certificate carries the key's public half.
  if (Lib().EVP_PKEY_cmp(key.get(), pub.get()) != 1) {
    GetLastLibraryError();
    return osslKeyCertMismatch;
  }
  return osslOk;
}

// Like the two counts below, this tells what is in memory now and loads nothing. The own
// certificate is included, since the load puts a copy of it in this list.
size_t TOpenSSL_DLL::AbonentCount() {
  std::lock_guard<std::recursive_mutex> g(FOtherCertSection);
  return FDerAbonentsCert.size();
}
size_t TOpenSSL_DLL::CACount() {
  std::lock_guard<std::recursive_mutex> g(FOtherCertSection);
  return FCACerts.size();
}
size_t TOpenSSL_DLL::CRLCount() {
  std::lock_guard<std::recursive_mutex> g(FOtherCertSection);
  return FCRLs.size();
}

}  // namespace zrs
