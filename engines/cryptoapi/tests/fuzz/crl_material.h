#pragma once
// The OpenSSL part of the CRL target, in a unit of its own (the CryptoAPI names of the wrapper
// clash with OpenSSL's): an authority and a certificate it issued, made at start, and CRLs
// issued and signed again by that authority.
#include <string>
#include <string_view>

namespace crlfuzz {

struct TMaterial {
  std::string caDer;    // self-signed authority
  std::string userDer;  // issued by it
};
TMaterial MakeMaterial();

// The CRL (DER) with its entries, dates and extensions as they were, issued and signed by the
// authority: DER, or empty when OpenSSL does not read it.
std::string ResignCrl(std::string_view der);

// Whether a CRL (DER) lists the certificate, by OpenSSL's reading.
bool ListsUser(std::string_view crlDer);

}  // namespace crlfuzz
