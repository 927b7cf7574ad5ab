#include "framework/exceptions.h"

#include <new>
#include <stdexcept>

#include "platform/text.h"

namespace zrs {

Exception::Exception(std::u16string message, const char* className)
    : message_(std::move(message)), className_(className), utf8_(plat::Utf16ToUtf8(message_)) {}

std::u16string ExceptionClassName(const std::exception& e) {
  if (auto* z = dynamic_cast<const Exception*>(&e)) return plat::Utf8ToUtf16(z->ClassName());
  if (dynamic_cast<const std::bad_alloc*>(&e)) return u"EOutOfMemory";
  if (dynamic_cast<const std::out_of_range*>(&e)) return u"ERangeError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return u"EConvertError";
  return u"Exception";
}

std::u16string ExceptionMessage(const std::exception& e) {
  if (auto* z = dynamic_cast<const Exception*>(&e)) return z->Message();
  return plat::Utf8ToUtf16(e.what());
}

}  // namespace zrs
