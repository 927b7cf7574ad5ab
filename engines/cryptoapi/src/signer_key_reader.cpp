// signer_key_reader: reader names of contexts.
#include "signer_key_reader.h"

#include "framework/debug_log.h"
#include "platform/text.h"

namespace zrs {

namespace {
// Asks a provider context for the name of its reader; CheckSignerKeyReader logs that name and
// returns 75 whatever it is.
constexpr DWORD kPPReader = 111;  // "\\.\READER" of the context's container
}

std::string GetContextReaderName(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv) {
  DWORD n = 0;
  TCapiAdvapi32& a = *dll.Advapi();
  // A zero context, a failed query and a zero length all give an empty name.
  if (!hProv || !a.CryptGetProvParam(hProv, kPPReader, nullptr, &n, 0) || n == 0) return {};
  std::string s(n, '\0');
  if (!a.CryptGetProvParam(hProv, kPPReader, reinterpret_cast<BYTE*>(s.data()), &n, 0)) return {};
  // Cuts at the first zero byte, which drops the terminator counted in n.
  s.resize(std::string_view(s.c_str()).size());
  if (s.rfind("\\\\.\\", 0) == 0) s.erase(0, 4);
  return s;
}

int32_t CheckSignerKeyReader(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv) {
  CryptDebugOut(u"CheckSignerKeyReader - reader " + plat::Cp1251ToUtf16(GetContextReaderName(dll, hProv)) +
                u" cannot show the signed data");
  return 75;
}

}  // namespace zrs
