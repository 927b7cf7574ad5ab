// The CryptoAPI engine of the engine_cms target, over the stand-in beside the binary.
#include <stdlib.h>

#include <string_view>
#include <utility>

#include "capi2_h.h"
#include "ce_capi2.h"
#include "engine_cms.h"
#include "platform/text.h"
#include "testsupport/fuzz_files.h"
#include "testsupport/fuzz_pki.h"

namespace enginecms {

zrs::TCryptoEngine* MakeCapiEngine(const std::string& dir) {
  // The stand-in's state and the data-protection key that seals its containers are the target's
  // own, with no Secret Service to keep that key elsewhere.
  setenv("ZRS_CAPI_HOME", (dir + "/capi").c_str(), 1);
  setenv("ZRS_PROTECT_HOME", (dir + "/protect").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  fuzzsupport::MakeDirs(dir + "/capi");
  fuzzsupport::WriteFile(dir + "/capi/capi.ini", "[Consent]\nRoot=yes\n");
  fuzzsupport::MakeDirs(dir + "/capi-ca");
  fuzzsupport::MakeDirs(dir + "/capi-abon");
  fuzzsupport::WriteFile(dir + "/capi-ca/ca.cer", fuzzpki::Pki().caDer);
  fuzzsupport::WriteFile(dir + "/capi-self.cer", fuzzpki::Pki().userDer);
  auto* e = new zrs::TCryptoAPI20Engine();
  const std::pair<std::u16string_view, std::u16string> params[] = {
      {u"Crypto Provider", u"Microsoft Enhanced RSA and AES Cryptographic Provider"},
      {u"Hash Algorithm", u"SHA-256 (2.16.840.1.101.3.4.2.1)"},
      {u"Encrypt Algorithm", u"AES-128 (2.16.840.1.101.3.4.1.2)"},
      {u"CA certificates dir", plat::Utf8ToUtf16(dir + "/capi-ca")},
      {u"Abonents cerificates dir", plat::Utf8ToUtf16(dir + "/capi-abon")},
      {u"User certificate file", plat::Utf8ToUtf16(dir + "/capi-self.cer")},
      {u"User UID Location", u"CN"}};
  for (const auto& [name, value] : params) SetNamed(*e, name, value);
  // The user's key in a container of the stand-in and its certificate in "MY", linked to it, so
  // that the engine opens what is enveloped for the user. Imported through the engine's own
  // wrapper, which keeps the stand-in's libraries loaded for the whole run.
  zrs::TCryptoAPI20_DLL* dll = nullptr;
  if (e->GetCryptoAPI(true, dll, true) != 0 || !dll->Crypt()) std::abort();
  zrs::TCapiCrypt32& c = *dll->Crypt();
  std::string pfx = fuzzpki::UserPfx("fuzz");
  CRYPT_DATA_BLOB blob{DWORD(pfx.size()), reinterpret_cast<BYTE*>(pfx.data())};
  HCERTSTORE imported = c.PFXImportCertStore ? c.PFXImportCertStore(&blob, u"fuzz", 0) : nullptr;
  HCERTSTORE my = c.CertOpenSystemStore(0, u"MY");
  if (!imported || !my) std::abort();
  for (PCCERT_CONTEXT x = c.CertEnumCertificatesInStore(imported, nullptr); x; x = c.CertEnumCertificatesInStore(imported, x))
    if (!c.CertAddCertificateContextToStore(my, x, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) std::abort();
  c.CertCloseStore(my, 0);
  c.CertCloseStore(imported, 0);
  return e;
}

}  // namespace enginecms
