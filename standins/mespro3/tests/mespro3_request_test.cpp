// Subjects of mespro3's certificate requests as OpenSSL reads them: the Russian register numbers
// of qualified certificates are NumericStrings, and a value outside that alphabet is refused.
#include "mespro3_fixture.h"

namespace mptest {
namespace {

class RequestTest : public MesproTest {
 protected:
  void SetUp() override {
    MesproTest::SetUp();
    store_ = Path("req");
    ASSERT_EQ(MP(PSE_Generation)(store_.c_str(), "pw", 0, 1), 0);
    ASSERT_EQ(MP(SetNewKeysAlgorithm)("GOST3410-2012-256-A-ParamSet"), 0);
    ASSERT_EQ(MP(NewKeysGenerationEx)(store_.c_str(), "pw", nullptr, nullptr, 0), 0);
    MP(ResetDistinguishedName)();
    MP(ResetExtensions)();
    ASSERT_EQ(MP(SetCommonName)("Сидоров Иван"), 0);
    ASSERT_EQ(MP(SetCertificateRequestFlags)(MP_REQUEST_PEM), 0);
  }
  int32_t MakeRequest(const std::string& file) {
    return MP(MakePSECertificateRequestEx)(Path(file).c_str(), store_.c_str(), nullptr, nullptr, nullptr, 0, nullptr,
                                           nullptr);
  }
  std::string store_;
};

struct Numeric {
  const char* oid;
  const char* value;
};
// INN, OGRN, SNILS, INNLE and OGRNIP.
constexpr Numeric kNumbers[] = {
    {"1.2.643.3.131.1.1", "007712345678"}, {"1.2.643.100.1", "1027700132195"}, {"1.2.643.100.3", "12345678901"},
    {"1.2.643.100.4", "7712345678"},       {"1.2.643.100.5", "304500116000157"},
};

TEST_F(RequestTest, RegisterNumbersAreNumericStrings) {
  for (const Numeric& n : kNumbers) ASSERT_EQ(MP(SetDistinguishedNameAttribute)(n.oid, n.value), 0) << n.oid;
  ASSERT_EQ(MakeRequest("r.pem"), 0);
  ASSERT_EQ(Openssl("req -engine gost -in r.pem -verify -noout"), 0) << last_output_;
  ASSERT_EQ(Openssl("asn1parse -in r.pem"), 0) << last_output_;
  const std::string dump = last_output_;
  for (const Numeric& n : kNumbers) {
    SCOPED_TRACE(n.oid);
    // The value follows its OID in the dump, typed NumericString.
    EXPECT_NE(dump.find(std::string("prim: NUMERICSTRING     :") + n.value), std::string::npos) << dump;
    EXPECT_EQ(dump.find(std::string("UTF8STRING        :") + n.value), std::string::npos) << dump;
  }
}

TEST_F(RequestTest, RegisterNumbersOutsideTheNumericAlphabetAreRefused) {
  const Numeric bad[] = {
      {"1.2.643.3.131.1.1", "12AB"}, {"1.2.643.100.1", "ABC"},  {"1.2.643.100.3", "12-34"},
      {"1.2.643.100.4", "77123X5678"}, {"1.2.643.100.5", "3045-00116"},
  };
  for (const Numeric& n : bad) {
    SCOPED_TRACE(n.oid);
    MP(ResetDistinguishedName)();
    ASSERT_EQ(MP(SetCommonName)("Сидоров Иван"), 0);
    ASSERT_EQ(MP(SetDistinguishedNameAttribute)(n.oid, n.value), 0);
    EXPECT_EQ(MakeRequest("bad.pem"), MP_E_NAME_FORMAT);
    EXPECT_FALSE(std::filesystem::exists(Path("bad.pem")));
  }
}

}  // namespace
}  // namespace mptest
