#pragma once
// The CA folder check of a signer's certificate, over OpenSSL and its GOST engine (kept apart
// from the CryptoAPI names of the parser, which clash with OpenSSL's).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zrs::ard {

// True when the signer's certificate has a valid certification path, now, to a certificate
// (*.cer, DER or PEM) of the folder: dates, CA flags, path lengths and critical extensions
// checked by X509_verify_cert. The certificates a PKCS#7 message carries may complete the path;
// only the folder's are trusted. `why` names the fault of a refusal.
bool ChainsToCaDir(const std::vector<uint8_t>& signerDer, const void* message, size_t messageSize,
                   std::u16string_view caDir, std::string& why);

// True when a certificate the wrapper knows (its own, or one imported) holds in itself, now:
// its dates and critical extensions, as X509_verify_cert checks them with the certificate as
// its own anchor.
bool KnownCertificateValid(const std::vector<uint8_t>& signerDer, std::string& why);

// Initialises libcrypto, which registers its exit-time clean-up now (once per process).
void InitCryptoLibrary();

}  // namespace zrs::ard
