// algorithm_names: keyword tables of the algorithm parameters.
#include "algorithm_names.h"

#include <utility>

#include "platform/text.h"

namespace zrs {

namespace {

using TKeyword = std::pair<const char16_t*, const char*>;

// Keywords are compared exactly, case included, and win over the parentheses rule. Text that
// matches neither is returned whole, which lets a bare OID through.
std::string Resolve(const std::u16string& name, std::initializer_list<TKeyword> keywords) {
  for (const TKeyword& k : keywords)
    if (name == k.first) return k.second;
  std::string result = plat::Utf16ToCp1251(name);
  if (!name.empty() && name.back() == u')') {
    size_t open = name.rfind(u'(');
    // The last opening parenthesis counts, so a name may contain others. For "A(1.2)" the size is
    // 6 and open is 1, so 3 characters from index 2 give "1.2".
    if (open != std::u16string::npos) result = plat::Utf16ToCp1251(name.substr(open + 1, name.size() - open - 2));
  }
  return result;
}

}  // namespace

std::string HashAlgNameToOID(const std::u16string& aName) {
  return Resolve(aName, {{u"GOST_R3411", "1.2.643.2.2.9"},
                         {u"SHA1", "1.3.14.3.2.26"},
                         {u"MD2", "1.2.840.113549.2.2"},
                         {u"MD5", "1.2.840.113549.2.5"}});
}

std::string EncryptAlgNameToOID(const std::u16string& aName) {
  return Resolve(aName, {{u"GOST_28147", "1.2.643.2.2.21"},
                         {u"RC2CBC", "1.2.840.113549.3.2"},
                         {u"RC4", "1.2.840.113549.3.4"},
                         {u"DESCBC", "1.3.14.3.2.7"}});
}

}  // namespace zrs
