// The library manager over the signbridge library: sharing by module, reference counts,
// clearing of bound variables, and its failure reports.
#include <gtest/gtest.h>

#include "platform/library.h"
#include "platform/process.h"
#include "platform/text.h"
#include "portgate/lib_manager.h"

namespace portgate {
namespace {

struct TReports {
  std::vector<std::string> errors, messages;
  void Attach(TZrLibManager& m) {
    m.SetEvents([this](const TZrLibManager*, const std::string& msg, const std::string& d) { errors.push_back(msg + " | " + d); },
                [this](const TZrLibManager*, const std::string& msg, const std::string&) { messages.push_back(msg); });
  }
};

const std::u16string kFull = plat::GetExeDir() + u"signbridge.dll";

TEST(LibManager, SameModuleByFullPathAndBySearchFolderIsSharedAndClearedAtTheLastRelease) {
  TZrLibManager m;
  TReports r;
  r.Attach(m);
  void* a1 = nullptr;
  void* a2 = nullptr;
  void* b1 = nullptr;
  ASSERT_TRUE(m.LoadLibraryProcs(kFull, nullptr, {"WS_ExecuteEx", "WS_Shutdown"}, {&a1, &a2}));
  // The bare name found through a search folder is the same module.
  TPathList paths = {plat::GetExeDir()};
  ASSERT_TRUE(m.LoadLibraryProcs(u"signbridge.dll", &paths, {"WS_ExecuteEx"}, {&b1}));
  EXPECT_EQ(m.GetRefCount(kFull), 2);
  EXPECT_EQ(r.messages, std::vector<std::string>{"Library loaded: signbridge.dll"});
  EXPECT_EQ(a1, b1);
  EXPECT_NE(a2, nullptr);

  EXPECT_TRUE(m.UnloadLibraryByName(kFull));
  EXPECT_TRUE(m.IsLoaded(kFull));
  EXPECT_NE(a1, nullptr);
  EXPECT_NE(b1, nullptr);
  EXPECT_TRUE(m.UnloadLibraryByName(u"signbridge.dll"));
  EXPECT_FALSE(m.IsLoaded(kFull));
  EXPECT_EQ(a1, nullptr);
  EXPECT_EQ(a2, nullptr);
  EXPECT_EQ(b1, nullptr);
  EXPECT_EQ(r.messages.back(), "Unloaded library signbridge.dll");
  EXPECT_EQ(plat::GetModuleHandle(u"signbridge.dll"), nullptr);  // really gone
  EXPECT_TRUE(r.errors.empty());
}

TEST(LibManager, MissingExportFailsButKeepsTheOthersBound) {
  TZrLibManager m;
  TReports r;
  r.Attach(m);
  void* a = nullptr;
  void* missing = reinterpret_cast<void*>(1);
  EXPECT_FALSE(m.LoadLibraryProcs(kFull, nullptr, {"WS_Initialize", "NoSuchExport"}, {&a, &missing}));
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(missing, nullptr);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0], "Failed to load procedures from signbridge.dll | NoSuchExport");
  EXPECT_EQ(m.GetRefCount(kFull), 1);  // loaded and counted: the caller decides
  EXPECT_TRUE(m.UnloadLibraryByName(kFull));
  EXPECT_EQ(a, nullptr);
}

TEST(LibManager, FailuresAreReportedAndNeverLoadSomethingElse) {
  TZrLibManager m;
  TReports r;
  r.Attach(m);
  void* a = nullptr;
  EXPECT_FALSE(m.LoadLibraryProcs(kFull, nullptr, {"WS_Initialize", "WS_Shutdown"}, {&a}));
  EXPECT_EQ(r.errors.at(0), "signbridge.dll: Names and procedures count do not match! | ");
  EXPECT_TRUE(m.UnloadLibraryByName(kFull));

  r.errors.clear();
  // A folder that does not hold the file: the same file name elsewhere is not taken instead.
  EXPECT_FALSE(m.LoadLibraryProcs(u"/nonexistent/folder/signbridge.dll", nullptr, {"WS_Initialize"}, {&a}));
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].rfind("Failed to load library /nonexistent/folder/signbridge.dll | (126) ", 0), 0u) << r.errors[0];

  r.errors.clear();
  EXPECT_FALSE(m.LoadLibraryProcs(u"", nullptr, {}, {}));
  EXPECT_EQ(r.errors.at(0), "Empty library name! | ");

  r.errors.clear();
  EXPECT_FALSE(m.UnloadLibraryByName(u"never_loaded.dll"));
  EXPECT_TRUE(r.errors.empty());
}

}  // namespace
}  // namespace portgate
