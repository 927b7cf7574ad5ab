// capi_common: the OID of a UID location.
#include "capi_common.h"

#include <utility>

#include "platform/text.h"

namespace zrs {

// Scans a short table from the top, letter case aside, and returns the OID of the first name that
// matches; a location not listed, such as one already in dotted form, comes back unchanged.
std::u16string UIDLocationToOID(std::u16string_view aLocation) {
  static const std::pair<const char16_t*, const char16_t*> kMap[] = {
      {u"CN", u"2.5.4.3"}, {u"Ktr_CN", u"2.5.4.3"}, {u"", u"2.5.4.3"},  {u"C", u"2.5.4.6"},
      {u"L", u"2.5.4.7"},  {u"S", u"2.5.4.8"},      {u"O", u"2.5.4.10"}, {u"OU", u"2.5.4.11"},
      {u"E", u"1.2.840.113549.1.9.1"}};
  for (const auto& [name, oid] : kMap)
    if (plat::SameText16(aLocation, name)) return oid;
  return std::u16string(aLocation);
}

}  // namespace zrs
