#pragma once
// The CA folder check of a signer's certificate, over OpenSSL and its GOST engine (kept apart
// from the CryptoAPI names of the parser, which clash with OpenSSL's).
#include <cstdint>
#include <string_view>
#include <vector>

namespace zrs::ard {

// True when a certificate (*.cer, DER or PEM) of the folder issued the signer's certificate and
// its key checks the certificate's signature.
bool ChainsToCaDir(const std::vector<uint8_t>& signerDer, std::u16string_view caDir);

// Initialises libcrypto, which registers its exit-time clean-up now (once per process).
void InitCryptoLibrary();

}  // namespace zrs::ard
