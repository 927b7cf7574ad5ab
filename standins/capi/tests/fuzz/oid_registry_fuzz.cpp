// The registered OID information file over any bytes: what is read, written again as lines,
// reads back as the same registrations, and those lines are then written byte for byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "oid_registry.h"
#include "testsupport/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto read = capi::ParseOidRegistrations(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string written;
  for (const auto& r : read) written += capi::OidRegistrationLine(r);
  const auto again = capi::ParseOidRegistrations(written);
  std::string rewritten;
  for (const auto& r : again) rewritten += capi::OidRegistrationLine(r);
  ZRS_FUZZ_REQUIRE(again == read);
  ZRS_FUZZ_REQUIRE(rewritten == written);
  return 0;
}
