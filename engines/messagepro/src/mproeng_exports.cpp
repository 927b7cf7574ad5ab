// The exported interface of mproeng: the guarded stubs over TMPro2xCryptoEngine.
#include <array>
#include <string_view>

#include "framework/export_layer.h"
#include "mpro2x_engine.h"

namespace zrs {
namespace {

struct TMProEngLibrary {
  static constexpr TStubVariant kVariant = TStubVariant::Guarded;
  static constexpr int32_t kExceptionCode = kEngineExceptionCode;  // -102
  static constexpr bool kSetLibraryRoot = true;
  static constexpr std::array<std::u16string_view, 4> kCompatibles{u"Ms Crypto API 2.0", u"Message-PRO",
                                                                   u"LirSSL", u"ARD Token GOST"};
  // One engine class serves every type text.
  static TCryptoEngine* CreateEngine(std::u16string_view) { return new TMPro2xCryptoEngine(); }
};

}  // namespace
}  // namespace zrs

ZRS_DEFINE_ENGINE_EXPORTS(zrs::TMProEngLibrary)
