/*
 * Turns an engine type name into a table of engine functions, and uses that table to create engine
 * objects, free them and compare types. A name is looked up in a fixed table that gives either the
 * built-in emulators or a library file. The library is loaded and bound on first use, then its
 * function table is published through an atomic pointer that later calls read without the lock.
 * Loading, binding and unloading share one mutex. Libraries stay loaded until the collection is
 * destroyed, which releases them in a fixed order.
 */
#include "crypt_set.h"

#include <exception>

#include "framework/debug_log.h"
#include "framework/engine_loader.h"
#include "framework/zr_sys_tools.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/text.h"

namespace zrs {

namespace {

// Several types may name one library: "Message-PRO" and "M-Pro v2.x" both lead to MessagePro2x, so
// they share one handle and one function table.
struct TypeRow {
  std::u16string_view type;
  std::u16string_view file;  // empty: built in
  TEngineLibrary library;
};

using L = TEngineLibrary;
// Compared in this order, exactly and case-sensitively; the first match wins.
constexpr TypeRow kTypeTable[] = {
    {u"Emulation/1.0", u"", L::Count},
    {u"Emulation/2.0", u"", L::Count},
    {u"Excellence/4.0", u"sgx01.dll", L::Excellence4},
    {u"LAN Crypto/2.35", u"sgx02.dll", L::Vesta235},
    {u"Verba-OW/4", u"sgx03.dll", L::VerbaOW4},
    {u"Message-PRO 1.1", u"sgx04.dll", L::MessagePro},
    {u"Crypto COM/2.2", u"sgx05.dll", L::Ccom22},
    {u"Message-PRO", u"mproeng.dll", L::MessagePro2x},
    {u"M-Pro v2.x", u"mproeng.dll", L::MessagePro2x},
    {u"Ms Crypto API 2.0", u"winprov.dll", L::CryptoPro},
    {u"M-Pro v1.34 (GOST PSE)", u"sgx06.dll", L::MessageProWin},
    {u"CryptoPro CSP/1.1", u"winprov.dll", L::CryptoPro},
    {u"Base Guard", u"sgx07.dll", L::Bazis},
    {u"OpenSSL", u"libcryptoeng.dll", L::OSSL},
    {u"Domain-K (c) Infotecs JSC.", u"sgx08.dll", L::Infotex},
    {u"Validata Crypto Engine", u"sgx09.dll", L::Validata},
    {u"Crypto-C", u"sgx10.dll", L::CryptoC},
    {u"Tumar CSP", u"sgx11.dll", L::Tumar},
    {u"CryptoCom 32x", u"ccomeng.dll", L::CryptoCom3x},
    {u"Agava-C", u"sgx12.dll", L::AgavaC},
    {u"LirSSL", u"sgx13.dll", L::LirSSL},
    {u"SMS", u"textcodeeng.dll", L::SMS},
    {u"Password", u"pwdeng.dll", L::PASS},
    {u"eToken Pass", u"otptokeng.dll", L::EPASS},
    {u"CryptoCom 33x", u"sgx14.dll", L::CryptoCom33},
    {u"ARD Token GOST", u"ardeng.dll", L::ARDToken},
    {u"PayControl", u"sgx15.dll", L::PayControl},
    {u"myDSS", u"remotesigneng.dll", L::MyDSS},
};

// The result points into the constant table, so it stays valid. "openssl" finds nothing, because
// only "OpenSSL" is listed.
const TypeRow* FindRow(std::u16string_view type) {
  for (const auto& row : kTypeTable)
    if (row.type == type) return &row;
  return nullptr;
}

// Unload order: field order, except that MessagePro2x comes before CryptoC.
constexpr TEngineLibrary kUnloadOrder[] = {
    L::Excellence4, L::Vesta235, L::VerbaOW4, L::MessagePro, L::Ccom22, L::CryptoPro, L::MessageProWin,
    L::Bazis, L::OSSL, L::Infotex, L::Validata, L::MessagePro2x, L::CryptoC, L::Tumar, L::CryptoCom3x,
    L::AgavaC, L::LirSSL, L::SMS, L::PASS, L::EPASS, L::CryptoCom33, L::ARDToken, L::PayControl, L::MyDSS,
};
// A library added to the enumeration must be placed in the unload order too, or the build stops.
// Only the count is compared.
static_assert(std::size(kUnloadOrder) == kEngineLibraryCount);

std::u16string Num(const void* h) { return plat::DecimalText(reinterpret_cast<uintptr_t>(h)); }

}  // namespace

// Copies the published table for the caller; on false aFunctions is left as it was.
bool TCryptoCollections::GetFunctionsForEngineType(std::u16string_view aEngineType,
                                                   TCryptEngineFunctions& aFunctions) {
  const TCryptEngineFunctions* t = ReadyFunctions(aEngineType);
  if (t) aFunctions = *t;
  return t != nullptr;
}

// The pointer returned leads into this collection's own storage and must not be used after its
// destructor. Null covers an empty or unknown type, a library that did not load, an incomplete
// table and any exception.
const TCryptEngineFunctions* TCryptoCollections::ReadyFunctions(std::u16string_view aEngineType) {
  if (aEngineType.empty()) return nullptr;
  try {
    const TypeRow* row = FindRow(aEngineType);
    if (row) {
      // Built-in rows carry L::Count, which is no library's index, so the empty file name has to
      // be tested before libraries_ is indexed.
      Library& lib = row->file.empty() ? emulators_ : libraries_[static_cast<size_t>(row->library)];
      // The acquire load pairs with the release stores below: a thread that sees the pointer also
      // sees the filled table behind it. A published table is not written again.
      if (const TCryptEngineFunctions* t = lib.ready.load(std::memory_order_acquire)) return t;
      TCryptEngineFunctions copy;
      if (row->file.empty()) {
        std::lock_guard<std::mutex> g(collectionsLock_);
        // Checked again under the lock, since two threads may both have found ready null.
        if (!CheckFunctionsReady(lib.functions)) InitEmulatorFunctions(lib.functions);
        copy = lib.functions;
        if (CheckFunctionsReady(copy)) lib.ready.store(&lib.functions, std::memory_order_release);
      } else if (!LoadCryptFunctions(row->file, lib, copy)) {
        return nullptr;
      }
      // A complete copy means the pointer was published under the lock, by this call or an earlier
      // one.
      if (CheckFunctionsReady(copy)) return lib.ready.load(std::memory_order_acquire);
    }
    CryptDebugOut(u"GetFunctionsForEngineType - Functions not Ready for " + std::u16string(aEngineType));
    return nullptr;
  } catch (...) {
    return nullptr;
  }
}

// False means only that the library did not load. True may still come with an incomplete table, so
// the caller checks the copy.
bool TCryptoCollections::LoadCryptFunctions(std::u16string_view aLibraryName, Library& lib,
                                            TCryptEngineFunctions& aFunctions) {
  std::lock_guard<std::mutex> g(collectionsLock_);
  // One load per library keeps one reference, matching the single release at unload. After a
  // failed load the handle stays null and the next call tries again.
  if (!lib.handle) {
    plat::HMODULE h = LoadEngineLibrary(aLibraryName);
    if (!IsValidModuleHandle(h)) {
      CryptDebugOut(u"LoadCryptFunctions - can not load library " + std::u16string(aLibraryName));
      return false;
    }
    lib.handle = h;
  }
  if (!CheckFunctionsReady(lib.functions)) {
    BindEngineFunctions(lib.handle, lib.functions);
    if (CheckFunctionsReady(lib.functions)) lib.ready.store(&lib.functions, std::memory_order_release);
  }
  aFunctions = lib.functions;
  return true;
}

// Releases the one reference that signhub took when it loaded the library; references that
// other code holds stay theirs, so the module stays usable for them.
void TCryptoCollections::SignhubFreeLibrary(plat::HMODULE& handle) {
  // The name is read before the release, while the handle still refers to a loaded module.
  std::u16string path = GetTrimmedModuleName(handle);
  std::u16string quoted = u"\"" + path + u"\"";
  CryptDebugOut(u"Start exec SignhubFreeLibrary: " + quoted + u" Handle: " + Num(handle));
  if (!IsValidModuleHandle(handle)) return;
  CryptDebugOut(u"Before FreeLibrary " + quoted + u" Handle: " + Num(handle) + u" Attempt: 1");
  plat::HMODULE freed = handle;
  plat::FreeLibrary(freed);
  CryptDebugOut(u"After FreeLibrary " + quoted + u" Handle: " + Num(freed) + u" Attempt: 1. " +
                GetLastSystemErrorText());
  std::u16string file = plat::ExtractFileName(path);
  // This lookup serves the log: a non-zero handle shows that the module is still loaded.
  handle = plat::GetModuleHandle(file);
  CryptDebugOut(u"Check loaded library \"" + file + u"\" Handle: " + Num(handle) + u" Attempt: 1. " +
                GetLastSystemErrorText());
  handle = nullptr;  // our reference is gone either way
}

void* TCryptoCollections::InitCryptoEngine(const char16_t* EngineType) {
  std::u16string type = plat::FromPtr16(EngineType);
  TCryptEngineFunctions t;
  if (!GetFunctionsForEngineType(type, t)) {
    CryptDebugOut(u"InitCryptoEngine - Can not GetFunctionsForEngineType " + type);
    return nullptr;
  }
  // The type is passed on because one library can serve several types.
  void* engine = t.GetCryptObj(type.c_str());
  if (!engine) CryptDebugOut(u"InitCryptoEngine - Can not GetCryptObj " + type);
  return engine;
}

// A null object is ignored. If the type's functions are not ready, the object is not freed.
void TCryptoCollections::DoneCryptoEngine(void* aEngine, std::u16string_view aEngineType) {
  TCryptEngineFunctions t;
  if (aEngine && GetFunctionsForEngineType(aEngineType, t)) t.DoneEngine(aEngine);
}

// Asking for the status loads and binds the library if needed, and it then stays loaded.
int32_t TCryptoCollections::GetCryptoEngineStatus(const char16_t* EngineType) {
  TCryptEngineFunctions t;
  return GetFunctionsForEngineType(plat::FromPtr16(EngineType), t) ? 1 : 0;
}

int32_t TCryptoCollections::CheckEngineCompatibles(const char16_t* EngineType1, const char16_t* EngineType2) {
  if (!EngineType1 || !EngineType2) return 0;
  std::u16string a = plat::FromPtr16(EngineType1), b = plat::FromPtr16(EngineType2);
  // Equal names answer 1 before any lookup, even for a type that is not in the table.
  if (a == b) return 1;
  TCryptEngineFunctions ta, tb;
  if (!GetFunctionsForEngineType(a, ta) || !GetFunctionsForEngineType(b, tb)) return 0;
  if (!ta.CheckCompatibles || !tb.CheckCompatibles) return 0;
  // The second library is asked only when the first accepts.
  return ta.CheckCompatibles(b.c_str()) == 1 && tb.CheckCompatibles(a.c_str()) == 1 ? 1 : 0;
}

// Libraries never loaded are skipped, and the emulators have nothing to unload.
TCryptoCollections::~TCryptoCollections() {
  std::lock_guard<std::mutex> g(collectionsLock_);
  for (TEngineLibrary l : kUnloadOrder) {
    Library& lib = libraries_[static_cast<size_t>(l)];
    if (!lib.handle) continue;
    // Withdrawn before the release, so that the lookup stops handing out pointers to functions
    // about to be unloaded.
    lib.ready.store(nullptr);
    try {
      SignhubFreeLibrary(lib.handle);
    } catch (...) {
      // Unloading goes on with the other libraries.
    }
  }
}

// Built on the first call; other threads calling meanwhile wait until it is complete.
TCryptoCollections& CryptoCollections() {
  // Destroyed when signhub is unloaded (or at process exit), which unloads the engine libraries.
  static TCryptoCollections instance;
  return instance;
}

}  // namespace zrs
