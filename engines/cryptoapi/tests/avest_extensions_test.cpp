// The Avest request extensions: validity periods and the card form, read back as report text.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "avest_extensions.h"
#include "capi2_h.h"
#include "platform/text.h"
#include "ce_capi2.h"
#include "request_extensions.h"
#include "request_oids.h"
#include "testsupport/temp_folder.h"

namespace zrs {
namespace {

// Encodes Avest period and card extensions from text, puts them in one extension list and reads
// them back with the report functions. Two different periods share one OID, so the last argument
// of GetAvestPeriodText can be seen to choose the first or the last match. Malformed period texts
// must give an error code. The library object lives in an inner scope, so it is gone before the
// cache is freed.
TEST(AvestExtensions, PeriodAndCardComeBackAsReportText) {
  testsupport::TTempFolder tmp("winprov_avest");
  setenv("ZRS_CAPI_HOME", (tmp.Path() + "/capi").c_str(), 1);
  {
    TCryptoAPI20_DLL dll(u"");
    TBytes p1, p2, card;
    ASSERT_EQ(CreateAvestPeriodExtension(dll, u"01-02-26 03:04:05 - 31-12-27 23:59:58", p1), 0);
    ASSERT_EQ(CreateAvestPeriodExtension(dll, u"02.03.26 10.00.00 / 03.03.26 11.00.00", p2), 0);
    ASSERT_EQ(CreateAvestCardExtension(dll, u"Карта №1", card), 0);
    // Empty text, a missing end, a day that February lacks, month 13 and letters for a day are
    // each refused.
    for (const char16_t* bad : {u"", u"01-02-26 03:04:05", u"31-02-26 00:00:00 - 01-01-27 00:00:00",
                                u"01-13-26 00:00:00 - 01-01-27 00:00:00", u"aa-02-26 00:00:00 - 01-01-27 00:00:00"}) {
      TBytes v;
      EXPECT_EQ(CreateAvestPeriodExtension(dll, bad, v), kCapiBadAvestPeriod);
    }
    // The entries only point at p1, p2 and card, so those buffers must outlive the list.
    CERT_EXTENSION exts[] = {
        {const_cast<LPSTR>(kOidAvestPeriod1Ext), 0, {DWORD(p1.size()), p1.data()}},
        {const_cast<LPSTR>(kOidAvestCardExt), 0, {DWORD(card.size()), card.data()}},
        {const_cast<LPSTR>(kOidAvestPeriod1Ext), 0, {DWORD(p2.size()), p2.data()}},
    };
    // The report readers find what the encoders wrote.
    TExtensions list(exts, 3);
    EXPECT_EQ(GetAvestCardText(dll, list), u"Карта №1");
    std::u16string first = GetAvestPeriodText(dll, list, kOidAvestPeriod1Ext, u"PK", false);
    EXPECT_NE(first.find(u"PKNotAfter=31-12-27 23:59:58"), std::u16string::npos) << plat::Utf16ToUtf8(first);
    EXPECT_NE(first.find(u"PKNotBefore=01-02-26 03:04:05"), std::u16string::npos);
    std::u16string last = GetAvestPeriodText(dll, list, kOidAvestPeriod1Ext, u"", true);
    // Input with dots and a slash comes back in the one report form, with hyphens and colons.
    EXPECT_NE(last.find(u"NotAfter=03-03-26 11:00:00"), std::u16string::npos) << plat::Utf16ToUtf8(last);
    EXPECT_EQ(GetAvestPeriodText(dll, list, kOidAvestPeriod2Ext, u"", true), u"");
  }
  FreeCryptoAPICache();
}

}  // namespace
}  // namespace zrs
