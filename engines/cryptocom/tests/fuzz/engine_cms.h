#pragma once
// The engines of the engine_cms target, each made in a unit of its own (their headers are those
// of the libraries they bind, which clash with one another).
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/crypto_engine.h"

namespace enginecms {

// An engine of the type whose library keeps its state under the folder. The CryptoAPI engine
// trusts the target's own authority (testsupport/fuzz_pki.h), names signers by their CN and
// holds the user's key; the Message-PRO engine has a key of its own under that authority.
zrs::TCryptoEngine* MakeCapiEngine(const std::string& dir);
zrs::TCryptoEngine* MakeMproEngine(const std::string& dir);

// Sets the parameter of that name; a name the engine does not have stops the run.
inline void SetNamed(zrs::TCryptoEngine& e, std::u16string_view name, const std::u16string& value) {
  std::u16string buf(size_t(e.GetMaxCryptoParamNameLength()) + 1, u'\0');
  for (int32_t i = 1, n = e.GetCryptoParamNumber(); i <= n; ++i) {
    std::fill(buf.begin(), buf.end(), u'\0');
    e.GetCryptoParamName(i, buf.data());
    if (std::u16string_view(buf.c_str()) == name) {
      if (e.SetCryptoParamValue(i, value.c_str()) != 0) std::abort();
      return;
    }
  }
  std::abort();
}

}  // namespace enginecms
