// pubkey_identifiers: FillPubKeyIdentifiers and the anywhere-in-text root marker.
#include "param_readers.h"
#include "capi_texts.h"
#include "winprov_utils.h"

#include <vector>

#include "ce_capi2.h"
#include "framework/rgen_util.h"
#include "platform/text.h"

namespace zrs {

namespace {

// Turns the engine's path, UID and verification parameters into one TPubKeyIdentifiers, and
// expands the root marker in paths. FillPubKeyIdentifiers settles the container name first, then
// the certificate paths, then the CRL checks, which come either from the "CRL dir" text or from
// the caller's flags. The marker must stay in upper case, because ReplaceRootMarker looks for it
// in an upper-cased copy of the path.
constexpr std::u16string_view kRootMarker = u"%ZRSROOT%";

}  // namespace

// A leading "%ZrsRoot%" becomes the root; the file name keeps its letter case.
std::u16string ExpandLeadingRoot(std::u16string_view path, std::u16string_view root) {
  if (!StartsWithText(path, kRootMarker)) return std::u16string(path);
  std::u16string_view rest = path.substr(kRootMarker.size());
  if (!rest.empty() && rest.front() == u'\\') rest.remove_prefix(1);
  return std::u16string(root) + std::u16string(rest);
}

std::u16string ReplaceRootMarker(std::u16string_view path, std::u16string_view root) {
  // The copy serves only for searching, while the output is cut from the original path to keep its
  // letter case. Positions are shared between the two, so upper-casing must not change the text's
  // length.
  std::u16string upper = plat::UpperCase16(path);
  std::u16string out;
  size_t from = 0;
  for (;;) {
    size_t p = upper.find(kRootMarker, from);
    if (p == std::u16string::npos) break;
    out.append(path.substr(from, p - from));
    out.append(root);
    from = p + kRootMarker.size();
    if (from < path.size() && path[from] == u'\\') ++from;
  }
  out.append(path.substr(from));
  return out;
}

void FillPubKeyIdentifiers(TCryptoAPI20Engine& engine, TPubKeyIdentifiers& ident, bool VerifyCert,
                           int32_t VerifyFlags) {
  ident.aUIDLocation = UIDLocationToOID(engine.EngineParam(cpUIDLocation));

  std::u16string cnl = engine.EngineParam(cpContainerNameLocation);
  // Compared before the text is rewritten below, since the conversion may replace it.
  ident.aKtrKey = plat::SameText16(cnl, u"Ktr_CN");
  // A "DISK:" value is a path with the marker somewhere after the prefix, so the anywhere-in-text
  // replacement is needed; other values are treated as UID locations.
  if (StartsWithText(cnl, u"DISK:"))
    cnl = ReplaceRootMarker(cnl, engine.RootPath());
  else
    cnl = UIDLocationToOID(cnl);
  if (cnl.size() < 3) cnl = plat::UpperCase16(cnl);
  ident.aIteratorLocation = 0;
  // A "_UN" ending sets the iterator and is cut off: "CN_UN" has length 5 with the suffix at 2,
  // leaving "CN" to convert. The length test must come first, because for a two-character text
  // size() - 3 wraps round to npos and would match a failed search.
  if (cnl.size() >= 4 && cnl.find(u"_UN") == cnl.size() - 3 && !StartsWithText(cnl, u"FIXED_NAME:")) {
    ident.aIteratorLocation = 1;
    cnl = UIDLocationToOID(cnl.substr(0, cnl.size() - 3));
  }
  ident.aContainerNameLocation = cnl;

  ident.aCACertificate = plat::UpperCase16(engine.ExpandRootPath(engine.EngineParam(cpCADir)));
  ident.aCurrentUserCertificate = ExpandLeadingRoot(Trim16(engine.EngineParam(cpUserCertFile)), engine.RootPath());
  ident.aAbonentCertPath = plat::UpperCase16(engine.ExpandRootPath(engine.EngineParam(cpAbonentDir)));
  ident.aVerifyCert = VerifyCert;
  // Only "NO" turns this off; an empty parameter leaves the check on.
  ident.aVerifyCertOnSign = plat::UpperCase16(Trim16(engine.EngineParam(cpVerifyCertOnSign))) != u"NO";
  ident.aRemoveBadCertFromStore = false;
  ident.CashVerifyContext = plat::SameText16(engine.EngineParam(cpCashMethod), u"VERIFY_CONTEXT");
  if (!ParseInt32(Trim16(engine.EngineParam(cpUseHardwareDigest)), ident.UseHardwareDigest)) ident.UseHardwareDigest = 0;

  if (VerifyFlags <= 0) {
    ident.aVerifyCertIgnoreUntrustedRoot = ident.aCRLVerifyComplete = ident.aCRLVerifyTimeValid = false;
    std::u16string crl = engine.EngineParam(cpCRLDir);
    std::vector<std::u16string> items;
    DecodeUIDsList(crl, items);
    ident.aCRLPath.clear();
    ident.aCRLVerifyChain = ident.aCRLVerifyDir = false;
    auto isKeyword = [](std::u16string_view s) { return s == u"USE_URL" || s == u"CHAIN_CHECK"; };
    // A single item is either a keyword, which turns on chain checking, or a folder, which turns
    // on the folder check.
    if (items.size() == 1) {
      if (isKeyword(items[0])) {
        ident.aCRLVerifyChain = true;
      } else {
        ident.aCRLPath = engine.ExpandRootDir(items[0]);
        ident.aCRLVerifyDir = true;
      }
    } else if (items.size() == 2) {
      // Two items may come in either order: with the keyword at index 0 the folder is item 1 - 0 =
      // 1. Without a keyword, or with another number of items, both CRL checks stay off.
      int found = -1;
      for (std::u16string_view kw : {u"USE_URL", u"CHAIN_CHECK"}) {
        for (int i = 0; i < 2 && found < 0; ++i)
          if (plat::SameText16(items[size_t(i)], kw)) found = i;
        if (found >= 0) break;
      }
      if (found >= 0) {
        ident.aCRLPath = engine.ExpandRootDir(items[size_t(1 - found)]);
        ident.aCRLVerifyChain = ident.aCRLVerifyDir = true;
      }
    }
  } else {
    ident.aCRLPath.clear();
    // Positive flags override the VerifyCert argument and the sign setting. Flags of 6 turn on the
    // chain and complete checks but not the time check, as 6 & 8 is 0.
    ident.aVerifyCert = ident.aVerifyCertOnSign = ident.aVerifyCertIgnoreUntrustedRoot = true;
    ident.aCRLVerifyChain = (VerifyFlags & 2) != 0;
    ident.aCRLVerifyDir = false;
    ident.aCRLVerifyComplete = (VerifyFlags & 4) != 0;
    ident.aCRLVerifyTimeValid = (VerifyFlags & 8) != 0;
  }
}

}  // namespace zrs
