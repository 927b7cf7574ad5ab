// folder_writer: TFolderWriter, certificates and CRLs added to a folder without replacing a file.
#include "folder_writer.h"

#include <vector>

#include "capi_common.h"
#include "cert_loading.h"
#include "crls.h"
#include "framework/debug_log.h"
#include "framework/rgen_util.h"
#include "platform/files.h"
#include "platform/text.h"

namespace zrs {

namespace {
// Adds DER objects to a folder as PEM files, writing a content only once and leaving existing
// files alone. The constructor loads what the folder holds into a set of DER strings; Add consults
// that set first, then looks for a free name. Each successful write joins the set, so a repeated
// Add of the same object writes nothing. This constant bounds the name search.
constexpr int kMaxNames = 10000;
}  // namespace

TFolderWriter::TFolderWriter(TCryptoAPI20_DLL& dll, std::u16string dir, std::u16string_view ext)
    : dir_(std::move(dir)), ext_(ext) {
  plat::RemoveStaleTempFiles(dir_);
  std::vector<std::u16string> files;
  FindFilesByExtension(dir_, ext_, files, TDirRecursion::drTopOnly);
  const bool crls = plat::SameText16(ext_, u"crl");
  for (const std::u16string& f : files) {
    if (crls) {
      PCCRL_CONTEXT crl = nullptr;
      // A file that does not load is skipped here, but its name still counts as taken in Add.
      if (LoadCRLFromFile(dll, f, crl) != 0 || !crl) continue;
      held_.emplace(reinterpret_cast<const char*>(crl->pbCrlEncoded), crl->cbCrlEncoded);
      dll.Crypt()->CertFreeCRLContext(crl);
    } else {
      PCCERT_CONTEXT cert = nullptr;
      if (LoadCertContextFromFile(dll, f, cert) != 0 || !cert) continue;
      held_.emplace(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
      dll.Crypt()->CertFreeCertificateContext(cert);
    }
  }
}

bool TFolderWriter::Add(std::u16string_view base, const BYTE* der, size_t size, const std::string& pem,
                        bool numbered) {
  std::string key(reinterpret_cast<const char*>(der), size);
  // Equality is by DER bytes, whatever the file is called.
  if (held_.count(key)) return true;
  const std::u16string stem = plat::IncludeTrailingBackslash(dir_) + std::u16string(base);
  for (int i = 0; i < kMaxNames; ++i) {
    // For base "ca" and "cer" the names run "ca.cer", "ca (2).cer", "ca (3).cer"; numbered, "crl"
    // gives "crl0.crl", "crl1.crl".
    std::u16string name = numbered ? stem + plat::DecimalText(int64_t(i))
                                   : i == 0 ? stem : stem + u" (" + plat::DecimalText(int64_t(i) + 1) + u")";
    name += u"." + ext_;
    if (plat::FileExists(name)) continue;
    if (plat::CreateFileAtomic(name, pem, 0600)) {
      held_.insert(std::move(key));
      return true;
    }
    // Taken meanwhile by another writer: the next name; anything else is a failure.
    if (plat::FileExists(name)) continue;
    CryptDebugOut(u"TFolderWriter - cannot write " + name);
    ok_ = false;
    return false;
  }
  CryptDebugOut(u"TFolderWriter - no free name for " + stem);
  // A failure stays recorded: later successful calls do not set ok_ back to true.
  ok_ = false;
  return false;
}

}  // namespace zrs
