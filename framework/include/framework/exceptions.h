#pragma once
// The engine half's exception: a message and the class name that error texts carry
// ("<Class>.<Method>: <exception class>: <message>").
#include <exception>
#include <string>
#include <string_view>

namespace zrs {

class Exception : public std::exception {
 public:
  explicit Exception(std::u16string message, const char* className = "Exception");
  const std::u16string& Message() const noexcept { return message_; }
  const char* ClassName() const noexcept { return className_; }
  const char* what() const noexcept override { return utf8_.c_str(); }

 private:
  std::u16string message_;
  const char* className_;
  std::string utf8_;
};

// Class name and message of any exception, for error texts.
std::u16string ExceptionClassName(const std::exception& e);
std::u16string ExceptionMessage(const std::exception& e);

}  // namespace zrs
