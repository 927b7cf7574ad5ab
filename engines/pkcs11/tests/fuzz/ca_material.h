#pragma once
// The OpenSSL part of the token signatures target, in a unit of its own (the token headers'
// CryptoAPI names clash with OpenSSL's): an authority made at start, and certificates issued and
// signed again by it.
#include <string>
#include <string_view>

namespace tokenfuzz {

// The authority's certificate (DER), made on first use.
const std::string& AuthorityDer();
// The certificate (DER) with everything as it was but its issuer, the authority, and its
// signature, the authority's: DER, or empty when OpenSSL does not read it.
std::string IssueAgain(std::string_view certDer);

}  // namespace tokenfuzz
