#pragma once
// The port records in the browser's per-site Local Storage files, so that a trusted page can
// find the gateway: key "portgate_Port", value the port as UTF-16LE digits.
#include <string>
#include <vector>

namespace portgate {

// $XDG_CONFIG_HOME/google-chrome/Default/Local Storage/ (with the trailing separator).
std::u16string LocalStorageFolder();
bool LocalStorageExists(bool logMissing, const std::u16string& folder = LocalStorageFolder());

// The trusted-domain text expanded to entries "scheme://host:port" (warnings for paths and
// empty ports; a bare host gives an https and an http entry).
std::vector<std::string> ExpandDomainList(const std::string& domainsText);
// "https_example.com_8443" for "https://Example.com:8443"; empty when the entry is not a
// scheme with a valid host[:port], so that no file outside the folder can be named.
std::string DomainToStorageFileName(const std::string& entry);
// Each byte of the port's UTF-16LE decimal text as two upper-case hexadecimal digits.
std::string PortToUtf16Hex(int port);

// Writes the record for every domain; a file that fails is logged and the others are still
// written. The last port given is the one that stays.
void WritePortsToLocalStorage(const std::string& domainsText, const std::vector<int>& ports,
                              const std::u16string& folder = LocalStorageFolder());

}  // namespace portgate
