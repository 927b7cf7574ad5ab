// The exported interface of textcodeeng: the guarded stubs over TSMSEngine, whatever engine type the
// caller names.
#include <array>
#include <string_view>

#include "framework/export_layer.h"
#include "otp_engine_classes.h"

namespace zrs {
namespace {

struct TOTPLibrary {
  static constexpr TStubVariant kVariant = TStubVariant::Guarded;
  static constexpr int32_t kExceptionCode = otpException;  // -2
  static constexpr bool kSetLibraryRoot = true;
  static constexpr std::array<std::u16string_view, 2> kCompatibles{u"Ms Crypto API 2.0", u"OpenSSL"};
  static TCryptoEngine* CreateEngine(std::u16string_view) { return new TSMSEngine(); }
};

}  // namespace
}  // namespace zrs

ZRS_DEFINE_ENGINE_EXPORTS(zrs::TOTPLibrary)
