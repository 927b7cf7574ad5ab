#pragma once
// Certificates made at run time by openssl for the wrapper's tests: a CA (key usage for
// certificates and CRLs), the current user and partners issued by it, one key for all. The
// CryptoAPI stand-in stays loaded for the whole program, as it does beside a loaded winprov.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/library.h"
#include "platform/text.h"
#include "testsupport/temp_folder.h"

namespace zrs::capitest {

class TMaterial {
 public:
  TMaterial() {
    setenv("ZRS_CAPI_HOME", (tmp.Path() + "/capi").c_str(), 1);
    // The user consents to the CA becoming a trusted root.
    Run("mkdir -p " + tmp.Path() + "/capi && printf '[Consent]\\nRoot=yes\\n' > " + tmp.Path() + "/capi/capi.ini");
    kept_ = plat::LoadLibrary(plat::GetSelfModuleDir() + u"crypt32.dll");
    std::string cmd =
        "cd " + tmp.Path() +
        " && openssl genrsa -out k.pem 2048 2>/dev/null"
        " && openssl req -x509 -new -key k.pem -subj '/CN=Test CA' -set_serial 0x11 -days 30"
        " -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=keyCertSign,cRLSign' -out ca.pem";
    Run(cmd);
  }
  // A certificate issued by the CA, as PEM in rel.pem and DER in rel.der.
  void Leaf(const std::string& rel, const std::string& subject, const std::string& serial) {
    Run("cd " + tmp.Path() + " && openssl req -new -key k.pem -subj '" + subject + "' -out " + rel +
        ".csr && openssl x509 -req -in " + rel + ".csr -CA ca.pem -CAkey k.pem -set_serial " + serial +
        " -days 30 -out " + rel + ".pem 2>/dev/null && openssl x509 -in " + rel + ".pem -outform DER -out " + rel +
        ".der");
  }
  static void Run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }
  std::string Read(const std::string& rel) const { return tmp.Read(rel); }
  // PEM without its armour lines.
  std::string Base64Only(const std::string& rel) const {
    std::string pem = Read(rel), out;
    size_t pos = 0;
    while (pos < pem.size()) {
      size_t end = pem.find('\n', pos);
      if (end == std::string::npos) end = pem.size();
      std::string line = pem.substr(pos, end - pos);
      if (line.rfind("-----", 0) != 0) out += line + "\r\n";
      pos = end + 1;
    }
    return out;
  }
  testsupport::TTempFolder tmp{"winprov-material"};

 private:
  plat::HMODULE kept_ = nullptr;
};

}  // namespace zrs::capitest
