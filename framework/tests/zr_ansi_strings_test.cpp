// 8-bit string lists: items, sorting, duplicates, names and values, delimited texts, files.
#include <gtest/gtest.h>

#include "framework/streams.h"
#include "framework/zr_ansi_strings.h"
#include "platform/text.h"
#include "strings_test_util.h"

namespace zrs {
namespace {

using strtest::TempFolder;

std::string Cp(std::u16string_view s) { return plat::Utf16ToCp1251(s); }

std::vector<std::string> Items(const TZrANSIStrings& l) { return l.ToStringArray(); }

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EStringListError& e) {
    return plat::Utf16ToUtf8(e.Message());
  }
  return "no error";
}

TEST(TZrANSIStringList, FreshListSettings) {
  TZrANSIStringList l;
  EXPECT_EQ(l.Delimiter(), ',');
  EXPECT_EQ(l.NameValueSeparator(), '=');
  EXPECT_EQ(l.QuoteChar(), '"');
  EXPECT_EQ(l.LineBreak(), "\r\n");
  EXPECT_FALSE(l.StrictDelimiter());
  EXPECT_FALSE(l.Sorted());
  EXPECT_FALSE(l.CaseSensitive());
  EXPECT_EQ(l.Duplicates(), TDuplicates::dupIgnore);
  EXPECT_EQ(l.Count(), 0);
  EXPECT_EQ(l.Text(), "");
}

TEST(TZrANSIStringList, CommaTextOut) {
  struct Case {
    std::vector<std::string> items;
    std::string text;
  };
  const Case cases[] = {
      {{"a b", "c"}, "\"a b\",c"},
      {{""}, "\"\""},
      {{}, ""},
      {{"", ""}, ","},
      {{"x\"y"}, "\"x\"\"y\""},
      {{"a,b", "c"}, "\"a,b\",c"},
      {{"tab\there"}, "\"tab\there\""},
      {{"1.2.643", "OID=1"}, "1.2.643,OID=1"},
  };
  for (const auto& c : cases) {
    TZrANSIStringList l;
    l.AddStrings(c.items);
    EXPECT_EQ(l.CommaText(), c.text);
    TZrANSIStringList back;
    back.SetCommaText(c.text);
    EXPECT_EQ(Items(back), c.items.empty() ? std::vector<std::string>{} : c.items) << c.text;
  }
}

TEST(TZrANSIStringList, DelimitedTextIn) {
  struct Case {
    std::string text;
    char delimiter;
    bool strict;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"a, b", ',', false, {"a", "b"}},
      {"a b", ',', false, {"a", "b"}},          // a blank splits unless strict
      {"a b;c", ';', true, {"a b", "c"}},
      {"a,", ',', false, {"a", ""}},
      {",a", ',', false, {"", "a"}},
      {"  \"q \"\"x\"\"\" , z ", ',', false, {"q \"x\"", "z"}},
      {"\"open", ',', false, {"open"}},
      {"", ',', false, {}},
      {"a;;b", ';', true, {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    TZrANSIStringList l;
    l.SetDelimiter(c.delimiter);
    l.SetStrictDelimiter(c.strict);
    l.SetDelimitedText(c.text);
    EXPECT_EQ(Items(l), c.items) << c.text;
  }
  TZrANSIStringList l;
  l.SetDelimiter(';');
  l.SetStrictDelimiter(true);
  l.AddStrings(std::vector<std::string>{"a b", "c;d"});
  EXPECT_EQ(l.DelimitedText(), "a b;\"c;d\"");
  EXPECT_EQ(l.CommaText(), "\"a b\",c;d");  // the comma settings hold only for the call
  EXPECT_EQ(l.Delimiter(), ';');
  EXPECT_TRUE(l.StrictDelimiter());
}

TEST(TZrANSIStringList, SettingText) {
  struct Case {
    std::string lineBreak;
    std::string text;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"\r\n", "a\r\nb\n\nc\rd", {"a", "b", "", "c", "d"}},
      {"\r\n", "a\r\n", {"a"}},
      {"\r\n", "a\r\r\nb", {"a", "", "b"}},
      {"\r\n", "\n", {""}},
      {"\r\n", "", {}},
      {"|", "a|b|", {"a", "b"}},
      {"|", "a\r\nb|c", {"a\r\nb", "c"}},
      {"<>", "x<>y<z", {"x", "y<z"}},
  };
  for (const auto& c : cases) {
    TZrANSIStringList l;
    l.Add("old");
    l.SetLineBreak(c.lineBreak);
    l.SetText(c.text);
    EXPECT_EQ(Items(l), c.items) << c.text;
  }
  TZrANSIStringList l;
  l.AddStrings(std::vector<std::string>{"a", "", "b"});
  EXPECT_EQ(l.Text(), "a\r\n\r\nb\r\n");
  char* z = l.GetText();
  EXPECT_STREQ(z, "a\r\n\r\nb\r\n");
  std::free(z);
}

TEST(TZrANSIStringList, SortedListWithoutCase) {
  TZrANSIStringList l;
  l.SetSorted(true);
  int32_t first = l.Add("Abc");
  EXPECT_EQ(l.Add("zeta"), 1);
  EXPECT_EQ(l.Add("aBC"), first);  // same text in another case: the existing index
  EXPECT_EQ(l.Count(), 2);
  // Cyrillic compares without case through the code page, whatever the process locale says.
  int32_t ru = l.Add(Cp(u"Привет"));
  EXPECT_EQ(l.Add(Cp(u"пРИВЕТ")), ru);
  EXPECT_EQ(l.IndexOf(Cp(u"ПРИВЕТ")), ru);
  EXPECT_EQ(l.Count(), 3);
  int32_t at;
  EXPECT_TRUE(l.Find("ZETA", at));
  EXPECT_EQ(at, 1);
  EXPECT_FALSE(l.Find("m", at));
  EXPECT_EQ(at, 1);  // insertion point

  l.SetDuplicates(TDuplicates::dupError);
  EXPECT_EQ(ErrorOf([&] { l.Add("ABC"); }), "String list does not allow duplicates");
  l.SetDuplicates(TDuplicates::dupAccept);
  l.Add("ABC");
  EXPECT_EQ(l.Count(), 4);
}

TEST(TZrANSIStringList, SortedListRefusesPlacementButKeepsItems) {
  TZrANSIStringList l;
  l.AddStrings(std::vector<std::string>{"c", "a", "b"});
  l.SetSorted(true);
  EXPECT_EQ(Items(l), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ErrorOf([&] { l.Insert(0, "x"); }), "Operation not allowed on sorted list");
  EXPECT_EQ(ErrorOf([&] { l.InsertObject(0, "x", nullptr); }), "Operation not allowed on sorted list");
  EXPECT_EQ(ErrorOf([&] { l.Put(0, "x"); }), "Operation not allowed on sorted list");
  EXPECT_EQ(ErrorOf([&] { l.Move(0, 2); }), "Operation not allowed on sorted list");
  EXPECT_EQ(Items(l), (std::vector<std::string>{"a", "b", "c"}));  // the refused move lost nothing
  l.Exchange(0, 2);
  EXPECT_EQ(Items(l), (std::vector<std::string>{"c", "b", "a"}));
  l.CustomSort([](const TZrANSIStringList&, int32_t, int32_t) { return 0; });  // no effect when sorted
  EXPECT_EQ(Items(l), (std::vector<std::string>{"c", "b", "a"}));
}

TEST(TZrANSIStringList, IndexErrors) {
  TZrANSIStringList l;
  l.Add("a");
  EXPECT_EQ(ErrorOf([&] { l.Get(5); }), "List index out of bounds (5)");
  EXPECT_EQ(ErrorOf([&] { l.Delete(-1); }), "List index out of bounds (-1)");
  EXPECT_EQ(ErrorOf([&] { l.Insert(2, "x"); }), "List index out of bounds (2)");
  EXPECT_EQ(ErrorOf([&] { l.Exchange(0, 1); }), "List index out of bounds (1)");
  EXPECT_EQ(ErrorOf([&] { l.GetObject(1); }), "List index out of bounds (1)");
  EXPECT_EQ(ErrorOf([&] { l.Move(0, 3); }), "List index out of bounds (3)");
  EXPECT_EQ(Items(l), std::vector<std::string>{"a"});
  l.Insert(1, "b");  // at the end is allowed
  EXPECT_EQ(l.Count(), 2);
}

TEST(TZrANSIStringList, SortOrder) {
  TZrANSIStringList l;
  l.AddStrings(std::vector<std::string>{"b", Cp(u"я"), "A", Cp(u"Б"), "a", "C", Cp(u"а")});
  l.Sort();
  std::vector<std::string> s = Items(l);
  // Latin before Cyrillic; each alphabet in order without regard to case.
  EXPECT_EQ(plat::Cp1251UpperStr(s[0]), "A");
  EXPECT_EQ(plat::Cp1251UpperStr(s[1]), "A");
  EXPECT_EQ(s[2], "b");
  EXPECT_EQ(s[3], "C");
  EXPECT_EQ(s[4], Cp(u"а"));
  EXPECT_EQ(s[5], Cp(u"Б"));
  EXPECT_EQ(s[6], Cp(u"я"));

  TZrANSIStringList cs;
  cs.SetCaseSensitive(true);
  cs.AddStrings(std::vector<std::string>{"B", "A", "b", "a"});
  cs.SetSorted(true);
  EXPECT_EQ(Items(cs), (std::vector<std::string>{"a", "A", "b", "B"}));
  EXPECT_EQ(cs.IndexOf("A"), 1);
  EXPECT_EQ(cs.Add("a"), 0);  // a duplicate only in the same case

  TZrANSIStringList custom;
  custom.AddStrings(std::vector<std::string>{"ccc", "a", "bb"});
  custom.CustomSort([](const TZrANSIStringList& l, int32_t i, int32_t j) {
    return static_cast<int32_t>(l[i].size()) - static_cast<int32_t>(l[j].size());
  });
  EXPECT_EQ(Items(custom), (std::vector<std::string>{"a", "bb", "ccc"}));

  // A compare function that contradicts itself must not walk off the list.
  TZrANSIStringList bad;
  for (int i = 0; i < 50; ++i) bad.Add(std::to_string(i));
  bad.CustomSort([](const TZrANSIStringList&, int32_t, int32_t) { return -1; });
  EXPECT_EQ(bad.Count(), 50);
}

TEST(TZrANSIStringList, NamesAndValues) {
  TZrANSIStringList l;
  l.AddStrings(std::vector<std::string>{"Key=1", "=empty", "plain", "Path=C:\\a=b"});
  EXPECT_EQ(l.GetName(0), "Key");
  EXPECT_EQ(l.GetName(1), "");
  EXPECT_EQ(l.GetName(2), "");
  EXPECT_EQ(l.GetValue("KEY"), "1");
  EXPECT_EQ(l.GetValue("path"), "C:\\a=b");
  EXPECT_EQ(l.GetValue("plain"), "");
  EXPECT_EQ(l.IndexOfName("PATH"), 3);
  EXPECT_EQ(l.GetValueFromIndex(3), "C:\\a=b");
  EXPECT_EQ(l.GetValueFromIndex(2), "");
  EXPECT_EQ(l.GetValueFromIndex(-1), "");
  l.SetValue("key", "2");
  EXPECT_EQ(l[0], "key=2");
  l.SetValue("New", "v");
  EXPECT_EQ(l[4], "New=v");
  l.SetValue("new", "");
  EXPECT_EQ(l.Count(), 4);
  l.SetValueFromIndex(0, "3");
  EXPECT_EQ(l[0], "key=3");
  l.SetNameValueSeparator(':');
  l.Add("a:b");
  EXPECT_EQ(l.GetValue("A"), "b");
}

TEST(TZrANSIStringList, OwnedObjectsAreFreed) {
  int freed = 0;
  auto deleter = [&freed](void* p) {
    ++freed;
    delete static_cast<int*>(p);
  };
  {
    TZrANSIStringList l(deleter);
    EXPECT_TRUE(l.OwnsObjects());
    l.AddObject("a", new int(1));
    l.AddObject("b", new int(2));
    l.AddObject("c", new int(3));
    l.AddObject("d", new int(4));
    l.Add("no object");
    l.Delete(0);
    EXPECT_EQ(freed, 1);
    l.Move(0, 2);  // moving keeps the object alive
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(*static_cast<int*>(l.GetObject(2)), 2);
    l.Delete(2);
    EXPECT_EQ(freed, 2);
  }
  EXPECT_EQ(freed, 4);  // the rest with the list

  TZrANSIStringList plain;
  int x = 0;
  plain.AddObject("x", &x);
  plain.Delete(0);  // not owned: left alone
  EXPECT_EQ(plain.IndexOfObject(&x), -1);
}

TEST(TZrANSIStringList, ChangeNotifications) {
  TZrANSIStringList l;
  int changing = 0, changed = 0;
  l.OnChanging = [&](TZrANSIStringList&) { ++changing; };
  l.OnChange = [&](TZrANSIStringList&) { ++changed; };
  l.Clear();  // empty: nothing
  EXPECT_EQ(changed, 0);
  l.Add("a");
  l.Add("b");
  EXPECT_EQ(changing, 2);
  EXPECT_EQ(changed, 2);
  l.BeginUpdate();
  l.Add("c");
  l.Delete(0);
  l.BeginUpdate();
  l.Exchange(0, 1);
  l.EndUpdate();
  EXPECT_EQ(changed, 2);
  l.EndUpdate();
  EXPECT_EQ(changing, 3);
  EXPECT_EQ(changed, 3);
  l.SetText("x\r\ny");  // one update for the whole load
  EXPECT_EQ(changed, 4);
}

TEST(TZrANSIStringList, CapacityGrowth) {
  TZrANSIStringList l;
  std::vector<int32_t> seen;
  for (int i = 0; i < 100; ++i) {
    l.Add("x");
    if (seen.empty() || seen.back() != l.Capacity()) seen.push_back(l.Capacity());
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{4, 8, 12, 28, 44, 60, 76, 95, 118}));
  EXPECT_EQ(ErrorOf([&] { l.SetCapacity(10); }), "List capacity out of bounds (10)");
}

TEST(TZrANSIStringList, BulkOperations) {
  TZrANSIStringList a;
  a.SetDelimiter(';');
  a.AddStrings(std::vector<std::string>{"x", "Y"});
  TZrANSIStringList b;
  b.Assign(a);
  EXPECT_TRUE(b.Equals(a));
  EXPECT_EQ(b.Delimiter(), ';');
  b.Put(1, "y");
  EXPECT_FALSE(b.Equals(a));  // case counts here
  b.AddStrings(b);            // a list added to itself doubles once
  EXPECT_EQ(Items(b), (std::vector<std::string>{"x", "y", "x", "y"}));
  int o1 = 0, o2 = 0;
  TZrANSIStringList c;
  c.AddStrings({"p", "q"}, {&o1, &o2});
  EXPECT_EQ(c.ToObjectArray(), (std::vector<void*>{&o1, &o2}));
  EXPECT_EQ(c.IndexOfObject(&o2), 1);
  std::string joined;
  for (const auto& s : c) joined += s;
  auto e = c.GetEnumerator();
  while (e.MoveNext()) joined += e.GetCurrent();
  EXPECT_EQ(joined, "pqpq");
}

TEST(TZrANSIStringList, FileRoundTripKeepsCodePage1251Bytes) {
  TempFolder tmp;
  std::string bytes = Cp(u"Иванов Иван\r\nОрганизация=ООО \"Ромашка\"\r\n\r\nЁжик ёжик №1\r\n");
  bytes += std::string("\x80\x98\xFF\x01\r\n");
  tmp.Write("in.txt", bytes);
  TZrANSIStringList l;
  l.LoadFromFile(tmp.Win("in.txt"));
  EXPECT_EQ(l.Count(), 5);
  EXPECT_EQ(l.GetValue(Cp(u"организация")), Cp(u"ООО \"Ромашка\""));
  l.SaveToFile(tmp.Win("out.txt"));
  EXPECT_EQ(tmp.Read("out.txt"), bytes);

  TZrANSIStringList empty;
  empty.SaveToFile(tmp.Win("empty.txt"));
  EXPECT_EQ(tmp.Read("empty.txt"), "");
  TMemoryStream ms;
  empty.SaveToStream(ms);
  EXPECT_EQ(ms.GetSize(), 0);

  TMemoryStream in("skipped|a\r\nb");
  in.SetPosition(8);
  l.LoadFromStream(in);
  EXPECT_EQ(Items(l), (std::vector<std::string>{"a", "b"}));

  try {
    l.LoadFromFile(tmp.Win("missing.txt"));
    FAIL() << "no exception";
  } catch (const EStreamError& e) {
    EXPECT_EQ(e.Message().rfind(u"Cannot open file \"" + tmp.Win("missing.txt") + u"\". ", 0), 0u);
  }
}

}  // namespace
}  // namespace zrs
