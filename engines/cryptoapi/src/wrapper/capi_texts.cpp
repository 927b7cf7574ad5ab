// capi_texts: numbers, 8-bit texts and wrapped exception messages as UTF-16.
#include "capi_texts.h"

#include <typeinfo>

#include "platform/text.h"

namespace zrs {

std::u16string WrapperExceptionText(const char* where, const std::exception& e) {
  return AnsiText(std::string("Error on TCryptoAPI20_DLL.") + where + ":" + typeid(e).name() + ": " + e.what());
}

std::u16string NumText(int64_t v) { return plat::Utf8ToUtf16(std::to_string(v)); }

std::u16string AnsiText(std::string_view s) { return plat::Cp1251ToUtf16(s); }

}  // namespace zrs
