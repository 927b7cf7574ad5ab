// The stand-alone header describes every export exactly as the library defines it.
#include <gtest/gtest.h>

#include <type_traits>

#include "platform/process.h"
#include "platform/text.h"
#include "signhub/signhub_api.h"
#include "signhub/signhub_binding.h"

namespace {

// The header spells out its own callback types, so nothing but these checks ties them to the
// library's. is_same_v allows no conversion: a changed parameter or return type stops the build
// instead of passing wrong arguments at run time.
static_assert(std::is_same_v<SignhubPassRequestFunc, zrs::TPassRequestFunc>);
static_assert(std::is_same_v<SignhubPassRequestExFunc, zrs::TPassRequestExFunc>);
static_assert(std::is_same_v<SignhubPassRequestEx2Func, zrs::TPassRequestEx2Func>);
static_assert(std::is_same_v<SignhubTMRequestFunc, zrs::TTMRequestFunc>);

// Passing #Name as the message makes a failed build name the export whose signature differs.
#define ZRS_SAME_OWN_(Name) static_assert(std::is_same_v<SignhubFn_##Name, zrs::signhub_entry::Name>, #Name);
ZRS_SIGNHUB_OWN_EXPORTS(ZRS_SAME_OWN_)
#undef ZRS_SAME_OWN_

#define ZRS_SAME_ROUTED_(C, n, Name, Kind, ...) ZRS_SAME_ROUTED_##Kind##_(Name)
#define ZRS_SAME_ROUTED_CREATOR_(Name)
#define ZRS_SAME_ROUTED_DONE_(Name)
#define ZRS_SAME_ROUTED_NONE_(Name)
#define ZRS_SAME_ROUTED_SIZE_(Name) static_assert(std::is_same_v<SignhubFn_##Name, zrs::engine_entry::Name>, #Name);
#define ZRS_SAME_ROUTED_PROCEDURE_(Name) ZRS_SAME_ROUTED_SIZE_(Name)
#define ZRS_SAME_ROUTED_OPERATION_(Name) ZRS_SAME_ROUTED_SIZE_(Name)
#define ZRS_SAME_ROUTED_FIXED_(Name) ZRS_SAME_ROUTED_SIZE_(Name)
ZRS_ENGINE_ENTRY_POINTS(ZRS_SAME_ROUTED_, ~)

// Both lists name the same exports: the stand-alone record has one field for each.
constexpr int CountOwn() {
  // Each list entry expands to one increment or to nothing, by its Kind. A Kind with no macro here
  // leaves an undeclared name, so it cannot go uncounted silently.
  int n = 0;
#define ZRS_COUNT_(Name) ++n;
  ZRS_SIGNHUB_OWN_EXPORTS(ZRS_COUNT_)
#undef ZRS_COUNT_
#define ZRS_COUNT_ROUTED_(C, i, Name, Kind, ...) ZRS_COUNT_ROUTED_##Kind##_
#define ZRS_COUNT_ROUTED_CREATOR_
#define ZRS_COUNT_ROUTED_DONE_
#define ZRS_COUNT_ROUTED_NONE_
#define ZRS_COUNT_ROUTED_SIZE_ ++n;
#define ZRS_COUNT_ROUTED_PROCEDURE_ ++n;
#define ZRS_COUNT_ROUTED_OPERATION_ ++n;
#define ZRS_COUNT_ROUTED_FIXED_ ++n;
  ZRS_ENGINE_ENTRY_POINTS(ZRS_COUNT_ROUTED_, ~)
  return n;
}
constexpr int CountStandAlone() {
  int n = 0;
#define ZRS_COUNT_(Name) ++n;
  SIGNHUB_EXPORTS(ZRS_COUNT_)
#undef ZRS_COUNT_
  return n;
}
// The signature checks above start from the library's lists, so they miss an export that only the
// header names. One such extra entry makes the right side larger by one and fails here.
static_assert(CountOwn() == CountStandAlone());

TEST(SignhubApiHeader, LoadsEveryExportOfTheBuiltLibrary) {
  SignhubApi api{};
  const std::string path = plat::Utf16ToUtf8(plat::GetExeDir() + u"signhub.so");
  ASSERT_EQ(SignhubLoad(&api, path.c_str()), 0) << (api.missing ? api.missing : "");
  void* e = api.InitCryptoEngine(u"Emulation/2.0");
  ASSERT_NE(e, nullptr);
  // Zero-filled, so the 13 characters expected below are followed by a terminator.
  char16_t type[64] = {};
  api.GetCryptoEngineType(e, type);
  EXPECT_EQ(std::u16string(type), u"Emulation/2.0");
  // The engine goes first: this call runs through a pointer into the library that SignhubUnload
  // releases.
  api.DoneCryptoEngine(e);
  SignhubUnload(&api);

  SignhubApi none{};
  EXPECT_EQ(SignhubLoad(&none, "/nonexistent/signhub.so"), -1);
  EXPECT_STREQ(none.missing, "signhub");
}

}  // namespace
