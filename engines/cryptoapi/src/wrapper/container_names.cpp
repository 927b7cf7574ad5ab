// container_names: container names from certificates, container enumeration and MY-store
// installation of container certificates.
#include "container_names.h"

#include <memory>

#include "capi_common.h"
#include "capi_texts.h"
#include "cert_loading.h"
#include "container_name_sources.h"
#include "framework/base64.h"
#include "framework/debug_log.h"
#include "framework/rgen_util.h"
#include "key_containers.h"
#include "key_regeneration.h"
#include "local_stores.h"
#include "platform/text.h"
#include "signing_context.h"

namespace zrs {

namespace {

// Turns a certificate into the name of the container that holds its key, lists the provider's
// containers, and installs container certificates in the MY store with a link to their key. The
// name lookup tries the configured location and, if that gives no name, retries with the
// common-name location. Installation goes from the certificate in use to its container name, then
// over the listed containers: each one handled is opened, its certificate read, matched against
// the wanted usages and added to the store. Provider contexts are held in TProvRelease, while
// certificate contexts are freed by hand, so a new early exit must free them itself.
constexpr DWORD kTumarType = 25;

struct TProvRelease {
  TCryptoAPI20_DLL& dll;
  // Callers pass the address of h to CryptAcquireContext and set it back to 0 when that fails, so
  // the destructor releases only handles really acquired. A copy would release the same handle
  // again.
  HCRYPTPROV h = 0;
  ~TProvRelease() {
    if (h) dll.Advapi()->CryptReleaseContext(h, 0);
  }
};

// Every OID of the criteria is among the certificate's extended key usages.
bool CertHasAllUsages(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT Cert, const std::vector<std::u16string>& oids) {
  const CERT_INFO& ci = *Cert->pCertInfo;
  const CERT_EXTENSION* ext = nullptr;
  for (DWORD i = 0; i < ci.cExtension; ++i)
    if (std::string_view(ci.rgExtension[i].pszObjId) == szOID_ENHANCED_KEY_USAGE) ext = &ci.rgExtension[i];
  // A missing extension counts as no match here, not as permission for every usage.
  if (!ext) return false;
  DWORD n = 0;
  TCapiCrypt32& c = *dll.Crypt();
  if (!c.CryptDecodeObject(kCapiEncoding, X509_ENHANCED_KEY_USAGE, ext->Value.pbData, ext->Value.cbData, 0, nullptr,
                           &n))
    return false;
  std::vector<uint64_t> buf(n / 8 + 1);
  if (!c.CryptDecodeObject(kCapiEncoding, X509_ENHANCED_KEY_USAGE, ext->Value.pbData, ext->Value.cbData, 0, buf.data(),
                           &n))
    return false;
  const auto* usage = reinterpret_cast<const CERT_ENHKEY_USAGE*>(buf.data());
  // Compared as exact text. With criteria A and B, a certificate for A, B and C passes and one for
  // A alone does not.
  for (const std::u16string& oid : oids) {
    bool found = false;
    for (DWORD i = 0; i < usage->cUsageIdentifier && !found; ++i)
      found = plat::Utf16ToUtf8(oid) == usage->rgpszUsageIdentifier[i];
    if (!found) return false;
  }
  return true;
}

}  // namespace

DWORD GetDefaultKeySpec(const TCryptoAPI20_DLL& dll, std::string_view aOID) {
  // Only this provider type tells the two key kinds apart. An empty OID, as the SSL installation
  // passes, gives the signature key here and the exchange key for other types.
  if (dll.FProviderType == kTumarType) return aOID == "1.3.6.1.4.1.6801.1.8.8" ? AT_KEYEXCHANGE : AT_SIGNATURE;
  return AT_KEYEXCHANGE;
}

std::u16string MakeProfileContainerName(const std::u16string& aName, PCCERT_CONTEXT Cert) {
  const CRYPT_INTEGER_BLOB& sn = Cert->pCertInfo->SerialNumber;
  static const char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string hex;
  // Bytes are written in stored order, which in CryptoAPI is least significant first, so the
  // digits run opposite to the usual display. Stored bytes 01 A4 make the name end in sn=01A4.
  for (DWORD i = 0; i < sn.cbData; ++i) {
    hex.push_back(kHex[sn.pbData[i] >> 4]);
    hex.push_back(kHex[sn.pbData[i] & 15]);
  }
  return u"profile://" + aName + u"/?sn=" + hex;
}

std::u16string GetCertSubjectText(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT Cert) {
  TCapiCrypt32& c = *dll.Crypt();
  if (!c.CertNameToStr || !Cert) return {};
  CERT_NAME_BLOB name = Cert->pCertInfo->Subject;
  DWORD n = c.CertNameToStr(kCapiEncoding, &name, CERT_X500_NAME_STR, nullptr, 0);
  if (n == 0) return {};
  std::u16string s(n, u'\0');
  n = c.CertNameToStr(kCapiEncoding, &name, CERT_X500_NAME_STR, s.data(), n);
  // The count includes the terminating zero: 12 means 11 characters are kept.
  s.resize(n ? n - 1 : 0);
  return s;
}

int32_t IGetContainerNameFromCert(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT Cert, const std::u16string& UIDLocation,
                                  std::u16string& ContainerName, std::u16string& DiskPath, int32_t IteratorLocation,
                                  const std::u16string& ContainerNameLocation) {
  ContainerName.clear();
  DiskPath.clear();
  const std::u16string& loc = ContainerNameLocation;
  const CERT_INFO& info = *Cert->pCertInfo;
  // The device number that key generation wrote into the certificate.
  int32_t n = 0;
  // The result is not looked at; n stays 0 unless the call sets it, and 0 adds no suffix below.
  GetDeviceNumberFromCert(dll, info, IteratorLocation, n);
  // The order of the branches is part of the rules. A location starting with DISK:, Ktr_NAME,
  // SYS_REF or FIXED_NAME: wins over a UID location of Ovl_SN, which in turn wins over TITLE,
  // CCERT and plain UID locations.
  if (StartsWithText(loc, u"DISK:")) {
    DiskPath = loc.substr(5);
    std::string path8 = plat::Utf16ToCp1251(DiskPath);
    // The path itself goes to DiskPath; the name is its code page 1251 bytes in Base64, so the
    // path "A:\" becomes "QTpc".
    ContainerName = AnsiText(EncodeBase64(path8.data(), path8.size()));
  } else if (StartsWithText(loc, u"Ktr_NAME")) {
    if (int32_t r = GetKtrContainerName(dll, info, ContainerName)) return r;
  } else if (StartsWithText(loc, u"SYS_REF")) {
    DWORD type = 0, spec = 0;
    std::u16string prov;
    // The name comes from the key link of the matching certificate in the MY store; the type,
    // provider and key spec read with it are dropped.
    if (int32_t r = GetCertKeyProvInfoEx(dll, Cert, ContainerName, false, type, prov, spec)) return r;
  } else if (StartsWithText(loc, u"FIXED_NAME:")) {
    // The prefix is 11 characters long: "FIXED_NAME:Client" with device number 3 gives "Client 3",
    // with 0 just "Client".
    ContainerName = loc.substr(11);
    if (n > 0) ContainerName += u" " + plat::DecimalText(n);
  } else if (UIDLocation == u"Ovl_SN") {
    ContainerName = GetContainerNameFromSKI(dll, Cert);
  } else if (StartsWithText(loc, u"TITLE")) {
    if (GetKeyContainerNameStr(dll, info, ContainerName) != 0) {
      CryptDebugOut(u"IGetContainerNameFromCert - error 15");
      return 15;
    }
  } else if (StartsWithText(loc, u"CCERT")) {
    ContainerName = GetCCertContainerName(info);
  } else {
    ContainerName = GetUIDFromCertContext(dll, Cert, loc);
    if (!ContainerName.empty() && n != 0) ContainerName += u" " + plat::DecimalText(n);
  }
  // Readers that find nothing may return 0 with an empty name; here that becomes error 32. The
  // test must stand before the next line, which would wrap an empty name into a non-empty one.
  if (ContainerName.empty()) return 32;
  if (dll.FProviderType == kTumarType) ContainerName = MakeProfileContainerName(ContainerName, Cert);
  return 0;
}

int32_t GetContainerNameFromCert(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT Cert, const TPubKeyIdentifiers& PubKeyIdent,
                                 std::u16string& ContainerName, std::u16string& DiskPath) {
  int32_t r = IGetContainerNameFromCert(dll, Cert, PubKeyIdent.aUIDLocation, ContainerName, DiskPath,
                                        PubKeyIdent.aIteratorLocation, PubKeyIdent.aContainerNameLocation);
  // The retry hangs on the empty name, not on r, and starts over: both outputs are cleared again,
  // and r becomes the result of the second attempt.
  if (ContainerName.empty()) {
    CryptDebugOut(u"GetContainerNameFromCert - error " + plat::DecimalText(r) + u". Try to Read from COMMON NAME");
    r = IGetContainerNameFromCert(dll, Cert, PubKeyIdent.aUIDLocation, ContainerName, DiskPath,
                                  PubKeyIdent.aIteratorLocation, u"2.5.4.3");
  }
  return r;
}

int32_t GetCertKeyProvInfoEx(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT Cert, std::u16string& Container, bool bUseAsIs,
                             DWORD& ProvType, std::u16string& ProvName, DWORD& KeySpec) {
  TCapiCrypt32& c = *dll.Crypt();
  PCCERT_CONTEXT source = Cert;
  PCCERT_CONTEXT mine = nullptr;
  // The link to the key is a property of a stored context, not part of the encoded certificate, so
  // a certificate from elsewhere is first exchanged for its twin in the MY store. bUseAsIs skips
  // that exchange.
  if (!bUseAsIs && !dll.FLocalStore_Is_MY) {
    if (int32_t r = GetCertFrom_MY_Store(dll, Cert, mine)) return r;
    source = mine;
  }
  DWORD n = 0;
  int32_t result = 0;
  if (!c.CertGetCertificateContextProperty(source, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n)) {
    // The returned code is dropped: each failure to read the property is reported as 58, with the
    // output arguments left as they were.
    LastCryptoError(u"GetCertKeyProvInfoEx - FCertGetCertificateContextProperty len", 81);
    result = 58;
  } else {
    std::vector<uint64_t> buf(n / 8 + 1);
    if (!c.CertGetCertificateContextProperty(source, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &n)) {
      LastCryptoError(u"GetCertKeyProvInfoEx - FCertGetCertificateContextProperty", 81);
      result = 58;
    } else {
      const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
      Container = plat::FromPtr16(info->pwszContainerName);
      ProvName = plat::FromPtr16(info->pwszProvName);
      ProvType = info->dwProvType;
      KeySpec = info->dwKeySpec;
      CryptDebugOut(u"GetCertKeyProvInfoEx - ContainerName=" + Container + u", ProvName=" + ProvName + u", ProvType=" +
                    plat::DecimalText(ProvType) + u", dwKeySpec=" + plat::DecimalText(KeySpec));
    }
  }
  if (mine) c.CertFreeCertificateContext(mine);
  return result;
}

std::string GetProvParamText(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, DWORD dwParam) {
  DWORD n = 0;
  TCapiAdvapi32& a = *dll.Advapi();
  if (!hProv || !a.CryptGetProvParam(hProv, dwParam, nullptr, &n, 0) || n == 0) return {};
  std::string s(n, '\0');
  if (!a.CryptGetProvParam(hProv, dwParam, reinterpret_cast<BYTE*>(s.data()), &n, 0)) return {};
  // n may cover the terminator and whatever follows it; the text is cut at the first zero.
  s.resize(std::string_view(s.c_str()).size());
  return s;
}

std::string GetUniqueContainerName(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv) {
  std::string s = GetProvParamText(dll, hProv, PP_UNIQUE_CONTAINER);
  // The zero is added as a real character, so size() counts it: a name of 7 characters returns 8.
  // An empty result stays empty and so still signals failure.
  return s.empty() ? s : s + '\0';
}

int32_t GetContainerNamesListEx(TCryptoAPI20_DLL& dll, std::vector<std::string>& CNameList,
                                const std::u16string& pszProvider, DWORD dwProvType, PCCERT_CONTEXT CertContext,
                                DWORD dwParam, DWORD& dwKeySpec) {
  CryptDebugOut(u"GetContainerNamesListEx - Start " + pszProvider + u" (" + plat::DecimalText(dwProvType) + u")");
  TCapiAdvapi32& a = *dll.Advapi();
  const char16_t* provName = pszProvider.empty() ? nullptr : pszProvider.c_str();
  TProvRelease enumCtx{dll};
  if (!a.CryptAcquireContext(&enumCtx.h, nullptr, provName, dwProvType, CRYPT_VERIFYCONTEXT)) {
    enumCtx.h = 0;
    return LastCryptoError(u"GetContainerNamesListEx - FCryptAcquireContext ", 81);
  }
  DWORD n = 0;
  if (!a.CryptGetProvParam(enumCtx.h, PP_ENUMCONTAINERS, nullptr, &n, CRYPT_FIRST)) {
    if (plat::GetLastError() == CAPI_ERROR_NO_MORE_ITEMS) return 0;
    return LastCryptoError(u"GetContainerNamesListEx - FCryptGetProvParam (first)", 81);
  }
  std::vector<std::string> names;
  // One buffer sized by the length query serves all names; the extra byte keeps a zero at the end.
  std::string buf(n + 1, '\0');
  DWORD len = n;
  if (!a.CryptGetProvParam(enumCtx.h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buf.data()), &len, CRYPT_FIRST))
    return LastCryptoError(u"GetContainerNamesListEx - FCryptGetProvParam ", 81);
  do {
    names.emplace_back(buf.c_str());
    // Each call overwrites len with the length of the name it returned, so the full size is
    // restored before the next.
    len = n;
  } while (a.CryptGetProvParam(enumCtx.h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buf.data()), &len, 0));

  for (const std::string& name : names) {
    CryptDebugOut(u"GetContainerNamesListEx - read container " + AnsiText(name));
    if (!CertContext && !dwParam) {
      CNameList.push_back(name);
      continue;
    }
    TProvRelease ctx{dll};
    std::u16string name16 = AnsiText(name);
    if (!a.CryptAcquireContext(&ctx.h, name16.c_str(), provName, dwProvType, 0)) {
      ctx.h = 0;
      LastCryptoError(u"GetContainerNamesListEx - CryptAcquireContext to match", 81);
      // A container that cannot be opened is listed under its plain name, without the certificate
      // check or the parameter. The list can therefore hold other entries besides the match.
      CNameList.push_back(name);
      continue;
    }
    if (CertContext && CertMatchKey(dll, ctx.h, CertContext, dwKeySpec) != 0) continue;
    std::string added = name;
    if (dwParam) {
      DWORD pn = 0;
      // A failure here ends the whole call; names added so far stay in CNameList.
      if (!a.CryptGetProvParam(ctx.h, dwParam, nullptr, &pn, 0))
        return LastCryptoError(u"GetContainerNamesListEx - FCryptGetProvParam CName (len)", 81);
      std::string v(pn, '\0');
      if (!a.CryptGetProvParam(ctx.h, dwParam, reinterpret_cast<BYTE*>(v.data()), &pn, 0))
        return LastCryptoError(u"GetContainerNamesListEx - FCryptGetProvParam CName", 81);
      added = v.c_str();
      CryptDebugOut(u"GetContainerNamesListEx - add container as " + AnsiText(added));
    }
    CNameList.push_back(added);
    if (CertContext) break;
  }
  return 0;
}

int32_t GetContainerNamesList(TCryptoAPI20_DLL& dll, std::vector<std::string>& CNameList, PCCERT_CONTEXT CertContext,
                              DWORD dwParam) {
  DWORD spec = 0;
  return GetContainerNamesListEx(dll, CNameList, dll.FProviderName, dll.FProviderType, CertContext, dwParam, spec);
}

// Without a certificate the filter is off and all containers are listed. aFlags is handed on as
// the provider parameter whose value replaces the container name; 0 keeps the names.
int32_t GetContainerNamesListByCert(TCryptoAPI20_DLL& dll, std::vector<std::string>& CNameList, const void* CertBuf,
                                    size_t CertSize, DWORD aFlags) {
  PCCERT_CONTEXT cert = nullptr;
  if (CertBuf && CertSize)
    if (int32_t r = FCreateCertContextByBuffer(dll, CertBuf, CertSize, cert)) return r;
  int32_t r = GetContainerNamesList(dll, CNameList, cert, aFlags);
  if (cert) dll.Crypt()->CertFreeCertificateContext(cert);
  return r;
}

int32_t GetCertificateFromContainer(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, DWORD KeySpec, PCCERT_CONTEXT& Cert) {
  Cert = nullptr;
  TCapiAdvapi32& a = *dll.Advapi();
  HCRYPTKEY key = 0;
  if (!a.CryptGetUserKey(hProv, KeySpec, &key)) return LastCryptoError(u"GetCertificateFromContainer - CryptGetUserKey", 81);
  DWORD n = 0;
  int32_t r = 0;
  if (!a.CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &n, 0)) {
    r = LastCryptoError(u"GetCertificateFromContainer - CryptGetKeyParam (len)", 81);
  } else {
    std::vector<BYTE> der(n);
    if (!a.CryptGetKeyParam(key, KP_CERTIFICATE, der.data(), &n, 0))
      r = LastCryptoError(u"GetCertificateFromContainer - CryptGetKeyParam", 81);
    else if (!(Cert = dll.Crypt()->CertCreateCertificateContext(kCapiEncoding, der.data(), n)))
      r = LastCryptoError(u"GetCertificateFromContainer - CertCreateCertificateContext", 81);
  }
  a.CryptDestroyKey(key);
  return r;
}

int32_t InstallCertWithKeyInMyStore(TCryptoAPI20_DLL& dll, const std::u16string& ProvName,
                                    const std::u16string& Container, bool& Installed, PCCERT_CONTEXT Cert,
                                    DWORD KeySpec, DWORD ProvType) {
  Installed = false;
  std::u16string prov = ProvName.empty() ? dll.FProviderName : ProvName;
  CryptDebugOut(u"InstallCertWithKeyInMyStore - Start: " + Container + u" " + prov);
  TCapiCrypt32& c = *dll.Crypt();
  CRYPT_KEY_PROV_INFO info{};
  // The structure takes non-const pointers but only borrows the strings; Container and prov
  // outlive the call that sets the property.
  info.pwszContainerName = const_cast<char16_t*>(Container.c_str());
  info.pwszProvName = const_cast<char16_t*>(prov.c_str());
  info.dwProvType = ProvType ? ProvType : dll.FProviderType;
  info.dwKeySpec = KeySpec;
  // Set before the store is touched, because the copy added to MY takes its properties from this
  // context. It stays on Cert afterwards.
  if (!c.CertSetCertificateContextProperty(Cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
    return LastCryptoError(u"InstallCertWithKeyInMyStore - FCertSetCertificateContextProperty", 81);
  CryptDebugOut(u"InstallCertWithKeyInMyStore - FCertSetCertificateContextProperty OK: ");
  HCERTSTORE my = c.CertOpenSystemStore(0, u"MY");
  if (!my) return LastCryptoError(u"InstallCertWithKeyInMyStore - FCertOpenSystemStore", 81);
  int32_t r = 0;
  // An identical certificate already in MY is left as it is, its key link included: the call
  // returns 0 with Installed false.
  PCCERT_CONTEXT same = c.CertFindCertificateInStore(my, kCapiEncoding, 0, CERT_FIND_EXISTING, Cert, nullptr);
  if (same) {
    c.CertFreeCertificateContext(same);
    CryptDebugOut(u"InstallCertWithKeyInMyStore - cert with container " + Container + u" already installed");
  } else if (c.CertAddCertificateContextToStore(my, Cert, CERT_STORE_ADD_ALWAYS, nullptr)) {
    Installed = true;
    CryptDebugOut(u"InstallCertWithKeyInMyStore - cert with container " + Container + u" installed");
  } else {
    r = LastCryptoError(u"InstallCertWithKeyInMyStore - FCertAddCertificateContextToStore", 81);
  }
  c.CertCloseStore(my, 0);
  return r;
}

int32_t InstallCertsInContainerInMY(TCryptoAPI20_DLL& dll, const std::string& CurrentContainer, DWORD KeySpec,
                                    bool InstallOnlyCurrent, const std::u16string& Criteria,
                                    const std::vector<std::string>& Containers) {
  CryptDebugOut(u"TCryptoAPI20_DLL.InstallCertsInContainerInMY Start. CurrentContainer=" + AnsiText(CurrentContainer) +
                u", Criteria=" + Criteria + u", InstallOnlyCurrent=" + (InstallOnlyCurrent ? u"True" : u"False"));
  std::vector<std::u16string> oids;
  DecodeUIDsList(Criteria, oids);
  int32_t count = 0;
  bool anyCert = false;
  for (const std::string& name : Containers) {
    // Only the current container may show provider dialogs, such as a password prompt; the others
    // are opened silently and skipped when that fails. An empty CurrentContainer makes all of them
    // silent.
    DWORD flags = !CurrentContainer.empty() && CurrentContainer == name ? 0 : CRYPT_SILENT;
    CryptDebugOut(u"TCryptoAPI20_DLL.InstallCertsInContainerInMY Process container=" + AnsiText(name) + u", Flags=" +
                  plat::DecimalText(flags));
    if (InstallOnlyCurrent && flags == CRYPT_SILENT) continue;
    TProvRelease ctx{dll};
    std::u16string name16 = AnsiText(name);
    if (!dll.Advapi()->CryptAcquireContext(&ctx.h, name16.c_str(), dll.ProviderNameOrNil(), dll.FProviderType, flags)) {
      ctx.h = 0;
      continue;
    }
    PCCERT_CONTEXT cert = nullptr;
    if (GetCertificateFromContainer(dll, ctx.h, KeySpec, cert) != 0 || !cert) continue;
    anyCert = true;
    bool installed = false;
    if (oids.empty()) {
      if (InstallCertWithKeyInMyStore(dll, u"", name16, installed, cert, KeySpec) == 0 && installed) ++count;
      CryptDebugOut(installed ? u"TCryptoAPI20_DLL.InstallCertsInContainerInMY Cert installed"
                              : u"TCryptoAPI20_DLL.InstallCertsInContainerInMY Cert NOT installed");
    } else if (CertHasAllUsages(dll, cert, oids)) {
      if (InstallCertWithKeyInMyStore(dll, u"", name16, installed, cert, KeySpec) == 0 && installed) ++count;
      CryptDebugOut(installed ? u"TCryptoAPI20_DLL.InstallCertsInContainerInMY Cert KeyUsages match and installed"
                              : u"TCryptoAPI20_DLL.InstallCertsInContainerInMY Cert KeyUsages match but NOT installed");
    } else {
      CryptDebugOut(u"TCryptoAPI20_DLL.InstallCertsInContainerInMY CertKeyUsages not match");
    }
    dll.Crypt()->CertFreeCertificateContext(cert);
  }
  // -2 says that no container gave a certificate, 0 that some were read but none was newly
  // installed. With three matching certificates read and one already in MY, the result is 2.
  return count == 0 && !anyCert ? -2 : count;
}

int32_t InstallContainerCertsForSSL(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& PubKeyIdent,
                                    const std::u16string& Criteria) {
  CryptDebugOut(u"TCryptoAPI20_DLL.InstallContainerCertsForSSL - start");
  PCCERT_CONTEXT cert = nullptr;
  int32_t r = GetPublicKeyObjects(dll, PubKeyIdent, nullptr, true, cert);
  CryptDebugOut(u"TCryptoAPI20_DLL.InstallContainerCertsForSSL GetPublicKeyObjects - " + plat::DecimalText(r));
  std::u16string current, disk;
  if (r == 0 && cert) {
    // A failed lookup is not fatal: current stays empty, and the containers are then all opened
    // silently.
    if (GetContainerNameFromCert(dll, cert, PubKeyIdent, current, disk) != 0) current.clear();
    dll.Crypt()->CertFreeCertificateContext(cert);
  }
  CryptDebugOut(u"TCryptoAPI20_DLL.InstallContainerCertsForSSL GetContainerNameFromCert - " + current);
  std::vector<std::string> list;
  int32_t lr = GetContainerNamesList(dll, list, nullptr, 0);
  CryptDebugOut(u"TCryptoAPI20_DLL.InstallContainerCertsForSSL GetContainerNamesList " +
                plat::DecimalText(int64_t(list.size())));
  if (lr != 0 || list.empty()) return -2;
  // Container names are compared as narrow text, hence the conversion to code page 1251. With the
  // CCERT location only the current container is handled, so an empty current name then yields -2.
  int32_t n = InstallCertsInContainerInMY(dll, plat::Utf16ToCp1251(current), GetDefaultKeySpec(dll, ""),
                                          PubKeyIdent.aContainerNameLocation == u"CCERT", Criteria, list);
  CryptDebugOut(u"TCryptoAPI20_DLL.InstallContainerCertsForSSL InstallCertsInContainerInMY " + plat::DecimalText(n));
  return n;
}

}  // namespace zrs
