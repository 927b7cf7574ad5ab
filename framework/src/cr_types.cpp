#include "framework/cr_types.h"

namespace zrs {

bool IsMProGostAlgOID(std::string_view oid) {
  return oid == "1.3.6.1.4.1.5849.1.1.5" || oid == "1.3.6.1.4.1.5849.1.6.2";
}

bool IsCProGostAlgOID(std::string_view oid) { return oid == "1.2.643.2.2.20" || oid == "1.2.643.2.2.19"; }

}  // namespace zrs
