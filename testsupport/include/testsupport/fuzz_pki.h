#pragma once
// The key material the fuzz targets make when they start (no key is kept in the tree): an RSA
// authority and a user certificate it issued, and CRLs and certificates issued again by that
// authority, so that a mutated input passes the signature in front of the reader under test.
// The header names no OpenSSL type: units whose headers clash with OpenSSL's use it too
// (testsupport/fuzz/fuzz_pki.cpp, built into the targets that use it).
#include <string>
#include <string_view>

namespace fuzzpki {

struct TPki {
  std::string caDer;       // self-signed authority
  std::string userDer;     // issued by the authority, serial 0A1B
  std::string userKeyDer;  // the user's private key, PKCS#8
  std::string userUid;     // "0A1B"
};
// Made on first use, the same for the whole run.
const TPki& Pki();

// The user's key and certificate as a PKCS#12 file (DER) under the password.
std::string UserPfx(const char* password);

// The content signed by the user's key (CMS, DER, the user's certificate inside), with the
// content or detached from it; enveloped for the user's certificate (CMS, DER).
std::string SignCms(std::string_view content, bool detached);
std::string EnvelopeCms(std::string_view content);

// A certificate (DER) of the authority for the request's key and subject (the request in PEM
// or DER), with this serial; empty when OpenSSL does not read the request.
std::string IssueForRequest(std::string_view request, long serial);

// The certificate (DER) with everything as it was but its issuer, the authority, and its
// signature, the authority's: DER, or empty when OpenSSL does not read it.
std::string IssueAgain(std::string_view certDer);
// The same for a CRL (DER).
std::string ResignCrl(std::string_view crlDer);
// A CRL of the authority that lists nothing, in force from yesterday for a month (DER).
std::string EmptyCrl();
// The user's entry in a CRL (DER), by OpenSSL's reading.
struct TCrlEntry {
  bool listed = false;
  int reason = -1;          // the reason code, -1 when the entry has none
  bool dateHasCome = true;  // its revocation date is not later than now
  bool listInForce = false; // the CRL's last update has come and its next update has not
};
TCrlEntry UserEntry(std::string_view crlDer);
constexpr int kRemoveFromCrl = 8;  // the reason that lifts a hold: the certificate is valid

}  // namespace fuzzpki
