// The exported interface of winprov: the 78 entry points over the CryptoAPI engine objects.
#include <array>
#include <string_view>

#include "ce_capi2.h"
#include "ce_cpro11.h"
#include "framework/export_layer.h"

namespace zrs {
namespace {

// Compile-time settings and the engine factory, handed as a type to the export macro at the end.
struct TWinprovLibrary {
  static constexpr TStubVariant kVariant = TStubVariant::Guarded;
  static constexpr int32_t kExceptionCode = kCapiException;
  static constexpr bool kSetLibraryRoot = true;
  static constexpr std::array<std::u16string_view, 7> kCompatibles{
      u"Validata Crypto Engine", u"Ms Crypto API 2.0", u"CryptoPro CSP/1.1", u"Message-PRO",
      u"LirSSL",                 u"OpenSSL",           u"ARD Token GOST"};
  // Only two of the seven names in kCompatibles produce an engine here; any other gives nullptr,
  // which the caller must expect. The object comes from new, so the caller takes over its
  // lifetime.
  static TCryptoEngine* CreateEngine(std::u16string_view aEngineType) {
    if (aEngineType == u"Ms Crypto API 2.0") return new TCryptoAPI20Engine();
    if (aEngineType == u"CryptoPro CSP/1.1") return new TCryptoPro11Engine();
    return nullptr;
  }
};

}  // namespace
}  // namespace zrs

ZRS_DEFINE_ENGINE_EXPORTS(zrs::TWinprovLibrary)
