#pragma once
// pkcs11_token_serial (U_PKCS11): the serial number of the token in a PKCS#11 slot, read from
// the eToken PKCS#11 library, which is loaded for each query and freed afterwards.
#include <cstdint>
#include <string>
#include <string_view>

namespace zrs {

// 0 with the serial (blanks and leading "0" removed) in sID; -1 when the library or one of
// its entry points is missing; otherwise the CK_RV of C_Initialize or C_GetTokenInfo.
// Queries are serialised; a library that someone else in the process has initialised is
// used and left initialised.
int32_t GetTokenSerialBySlot(int32_t SlotNumber, std::string& sID, std::u16string_view aLibrary = u"eTPKCS11.dll");

}  // namespace zrs
