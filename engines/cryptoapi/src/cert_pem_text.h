#pragma once
// cert_pem_text: a certificate's PEM text as the wrapper writes it (base64 in 76-character lines,
// CR LF line ends, no line end after the END marker).
#include <string>
#include <string_view>

#include "framework/base64.h"

namespace zrs {

inline std::string CertPemText(std::string_view der) {
  std::string b64 = EncodeBase64(der.data(), der.size());
  std::string text = "-----BEGIN CERTIFICATE-----\r\n";
  for (size_t i = 0; i < b64.size(); i += 76) {
    text.append(b64, i, 76);
    text += "\r\n";
  }
  return text + "-----END CERTIFICATE-----";
}

}  // namespace zrs
