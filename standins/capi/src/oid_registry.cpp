// oid_registry: reading and writing the lines of the registered OID information file.
#include "oid_registry.h"

#include <cstdlib>

#include "platform/text.h"

namespace capi {

std::vector<OidRegistration> ParseOidRegistrations(std::string_view file) {
  std::vector<OidRegistration> out;
  size_t pos = 0;
  while (pos < file.size()) {
    size_t nl = file.find('\n', pos);
    if (nl == std::string_view::npos) nl = file.size();
    const std::string line(file.substr(pos, nl - pos));
    pos = nl + 1;
    const size_t a = line.find('\t');
    if (a == std::string::npos) continue;
    const size_t b = line.find('\t', a + 1);
    if (b == std::string::npos) continue;
    const size_t c = line.find('\t', b + 1);
    if (c == std::string::npos) continue;
    OidRegistration r;
    r.oid = line.substr(0, a);
    r.group = static_cast<DWORD>(std::strtoul(line.substr(a + 1, b - a - 1).c_str(), nullptr, 10));
    r.value = static_cast<DWORD>(std::strtoul(line.substr(b + 1, c - b - 1).c_str(), nullptr, 10));
    r.name = plat::Utf8ToUtf16(line.substr(c + 1));
    out.push_back(std::move(r));
  }
  return out;
}

std::string OidRegistrationLine(const OidRegistration& r) {
  return r.oid + "\t" + std::to_string(r.group) + "\t" + std::to_string(r.value) + "\t" +
         plat::Utf16ToUtf8(r.name) + "\n";
}

}  // namespace capi
