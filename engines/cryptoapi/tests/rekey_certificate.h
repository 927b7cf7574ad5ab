// The current certificate of the renewal tests: self-signed over a container's key.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capi2_h.h"
#include "capi_codec.h"
#include "key_generation.h"
#include "request_content.h"

namespace zrs::rekeytest {

// A certificate (DER) of the key `spec` of the container, signed by it with `signAlg`: the
// subject of kg, an e-mail name and a title entry (then a directory name when asked), a
// subject key identifier DE:AD:BE:EF and key usage digitalSignature (critical), serial 21 43;
// then the extra extensions.
inline void MakeRekeyCertificate(TCryptoAPI20_DLL& dll, const std::u16string& container, DWORD spec, const char* signAlg,
                                 const TKeyGenParameters& kg, bool directoryName, std::string& der,
                                 TBytes* subjectOut = nullptr, std::u16string_view titleText = u"3",
                                 const std::vector<CERT_EXTENSION>& extra = {}) {
  // Cleared first and filled only in the closing lines: a failing ASSERT returns from this helper
  // alone, so the caller then finds der empty rather than holding an older certificate.
  der.clear();
  TCapiAdvapi32& a = *dll.Advapi();
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(a.CryptAcquireContext(&prov, container.c_str(), dll.FProviderName.c_str(), dll.FProviderType, 0));
  TBytes subject;
  ASSERT_EQ(FCreateEncodedSubject(dll, kg, u"0", subject), 0);
  DWORD n = 0;
  ASSERT_TRUE(dll.Crypt()->CryptExportPublicKeyInfo(prov, spec, kCapiEncoding, nullptr, &n));
  // The structure holds pointers, so the buffer is made of 8-byte units to be aligned for it; n /
  // 8 + 1 rounds up, so 100 bytes give 13 units, or 104 bytes. Pointers inside it lead into the
  // same buffer, which must stay alive until signing is done.
  std::vector<uint64_t> pub(n / 8 + 1);
  ASSERT_TRUE(dll.Crypt()->CryptExportPublicKeyInfo(prov, spec, kCapiEncoding,
                                                    reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(pub.data()), &n));
  TBytes title, dirName;
  ASSERT_EQ(CreateEncodeContainerNameValue(dll, titleText, title), 0);
  ASSERT_EQ(EncodeKtrDirectoryName(u"Каталог", dirName), 0);
  CERT_OTHER_NAME other{const_cast<LPSTR>("2.5.4.12"), {DWORD(title.size()), title.data()}};
  CERT_ALT_NAME_ENTRY entries[3] = {};
  entries[0].dwAltNameChoice = CERT_ALT_NAME_RFC822_NAME;
  entries[0].pwszRfc822Name = const_cast<char16_t*>(u"ivanov@example.ru");
  entries[1].dwAltNameChoice = CERT_ALT_NAME_OTHER_NAME;
  entries[1].pOtherName = &other;
  entries[2].dwAltNameChoice = CERT_ALT_NAME_DIRECTORY_NAME;
  entries[2].DirectoryName = {DWORD(dirName.size()), dirName.data()};
  // The directory name is encoded and placed in entries[2] in either case; the count alone decides
  // whether the encoder sees it.
  CERT_ALT_NAME_INFO alt{directoryName ? 3u : 2u, entries};
  TBytes altValue, ku;
  ASSERT_TRUE(CapiEncode(dll, X509_ALTERNATE_NAME, &alt, altValue));
  BYTE kuBits = 0x80;
  CRYPT_BIT_BLOB kuBlob{1, &kuBits, 0};
  ASSERT_TRUE(CapiEncode(dll, szOID_KEY_USAGE, &kuBlob, ku));
  // An extension value is itself DER, so the identifier carries its OCTET STRING header: tag 04,
  // length 04, then the four bytes.
  BYTE ski[] = {0x04, 0x04, 0xDE, 0xAD, 0xBE, 0xEF};
  std::vector<CERT_EXTENSION> exts = {
      {const_cast<LPSTR>(szOID_SUBJECT_ALT_NAME2), 0, {DWORD(altValue.size()), altValue.data()}},
      {const_cast<LPSTR>(szOID_SUBJECT_KEY_IDENTIFIER), 0, {sizeof ski, ski}},
      {const_cast<LPSTR>(szOID_KEY_USAGE), 1, {DWORD(ku.size()), ku.data()}},
  };
  // This copies only the structures. The OIDs and values of the extra extensions stay in the
  // caller's memory and must live through the call.
  exts.insert(exts.end(), extra.begin(), extra.end());
  CERT_INFO ci{};
  ci.dwVersion = CERT_V3;
  // CryptoAPI keeps integers with the lowest byte first, so this is the number 0x4321 and the DER
  // shows 43 21.
  BYTE serial[] = {0x21, 0x43};
  ci.SerialNumber = {2, serial};
  CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<LPSTR>(signAlg), {}};
  ci.SignatureAlgorithm = alg;
  ci.Issuer = {DWORD(subject.size()), subject.data()};
  ci.Subject = ci.Issuer;
  ci.NotBefore = CurrentFileTime();
  ci.NotAfter = AddDays(ci.NotBefore, 365);
  ci.SubjectPublicKeyInfo = *reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(pub.data());
  ci.cExtension = DWORD(exts.size());
  ci.rgExtension = exts.data();
  ASSERT_TRUE(dll.Crypt()->CryptSignAndEncodeCertificate(prov, spec, kCapiEncoding, X509_CERT_TO_BE_SIGNED, &ci, &alg,
                                                         nullptr, nullptr, &n));
  std::string out(n, '\0');
  ASSERT_TRUE(dll.Crypt()->CryptSignAndEncodeCertificate(prov, spec, kCapiEncoding, X509_CERT_TO_BE_SIGNED, &ci, &alg,
                                                         nullptr, reinterpret_cast<BYTE*>(out.data()), &n));
  // The size query may answer with more than the final encoding needs, so the string is cut to the
  // count that was written.
  out.resize(n);
  a.CryptReleaseContext(prov, 0);
  der = std::move(out);
  // Moved out last, because the issuer and subject of ci point into this buffer while the
  // certificate is signed.
  if (subjectOut) *subjectOut = std::move(subject);
}

}  // namespace zrs::rekeytest
