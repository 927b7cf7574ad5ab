// Passwords kept in TRefStringList leave no copy in freed memory: this program replaces the
// global allocator and searches every block freed while a test watches for a password's bytes.
// (A program of its own: the replaced allocator serves every allocation in it.)
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/secure_wipe.h"
#include "ref_string_list.h"

namespace {
std::atomic<bool> gWatching{false};
std::atomic<int> gFound{0};
char16_t gPattern[8] = {};
size_t gPatternBytes = 0;

void Inspect(void* p) {
  if (!p || !gWatching.load()) return;
  const size_t n = malloc_usable_size(p);
  const auto* bytes = static_cast<const unsigned char*>(p);
  for (size_t i = 0; gPatternBytes && i + gPatternBytes <= n; ++i)
    if (std::memcmp(bytes + i, gPattern, gPatternBytes) == 0) {
      gFound.fetch_add(1);
      return;
    }
}
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  Inspect(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace zrs {
namespace {

// Watches freed blocks for `text` while it lives.
struct TWatch {
  explicit TWatch(std::u16string_view text) {
    std::memcpy(gPattern, text.data(), text.size() * sizeof(char16_t));
    gPatternBytes = text.size() * sizeof(char16_t);
    gFound = 0;
    gWatching = true;
  }
  ~TWatch() { gWatching = false; }
};

TEST(RefStringListWipe, ShortPasswordsLeaveNoCopyWhenTheListGrowsShrinksOrChanges) {
  // Short texts live inside a string object; moving the object copies them. The watched part
  // leaves out the first character, which a moved-from string overwrites.
  plat::TWiped<std::u16string> secret(u"Qz7%kP");
  {
    TWatch watch(u"z7%kP");
    {
      TRefStringList list(true);
      list.AddRef(u"PSE:C:\\KEYS\\", *secret);
      for (int i = 0; i < 64; ++i) list.AddRef(u"id" + std::u16string(static_cast<size_t>(i % 10 + 1), u'x'), u"other");
      for (int i = 0; i < 40; ++i) list.AddRef(u"more" + std::u16string(static_cast<size_t>(i + 1), u'y'), u"v");
      list.RemoveRef(u"idx");                       // entries behind it move up
      list.AddRef(u"PSE:C:\\KEYS\\", u"replaced");  // the old value goes
      list.AddRef(u"second", *secret);
      for (int i = 0; i < 40; ++i) list.RemoveRef(u"more" + std::u16string(static_cast<size_t>(i + 1), u'y'));
      std::u16string back;
      ASSERT_TRUE(list.GetRefID(u"second", back));
      EXPECT_EQ(back, *secret);
      plat::SecureWipe(back.data(), back.capacity() * sizeof(char16_t));
      list.Clear();
      list.AddRef(u"third", *secret);
    }  // the list goes with its last entry
    EXPECT_EQ(gFound.load(), 0) << "a freed block held the password";
  }
}

}  // namespace
}  // namespace zrs
