// ccm3x_h: loader and binding of the CryptoCom library, its result convention and the token
// password bridge.
#include "ccm3x_dll.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "framework/debug_log.h"
#include "framework/out_buffer.h"
#include "framework/rgen_util.h"
#include "framework/zrvk_lib.h"
#include "platform/library.h"
#include "platform/secure_wipe.h"
#include "platform/text.h"
#include "platform/version.h"

namespace zrs {
namespace {

// Loads ccom.dll, and ccomio.dll when needed, once per process, and fills each TCCom3x_DLL with
// pointers looked up by name. Loader() builds the shared state on first use; the wrapper's
// constructor then binds one group from either library and the rest from ccom, noting any required
// name that is missing. Operations pass library results through CheckLibResult, which turns an
// unexpected one into an error code. For token passwords the library calls back into
// SetPaswordForToken, which asks a process-wide callback or the on-screen keyboard. Wrappers must
// be gone before FreeCCom3xLoader runs, since their destructors still call the library.
class TCComModule : public plat::TOutsideLibrary {
 public:
  using TOutsideLibrary::TOutsideLibrary;
  template <class Fn>
  bool Find(const char* name, Fn& fn) {
    return BindOptional(name, fn);
  }
};

// The one loader of the process.
struct TCCom3xDll_loader {
  std::unique_ptr<TCComModule> ccom;
  std::unique_ptr<TCComModule> ccomio;
  PFN_CADB_close close = nullptr;
  // ccomio goes first, then CADB_close runs while ccom is still loaded; ccom itself is unloaded
  // after this body, when the members are destroyed. Loader() resets ccom when CADB_init is
  // missing, so a library that was not initialised is not closed either.
  ~TCCom3xDll_loader() {
    ccomio.reset();
    if (ccom && close) close();
  }
};

// Guards the creation and deletion of gLoader. The reference that Loader() returns is used after
// the lock is released, so FreeCCom3xLoader must not run while a wrapper is being built.
std::mutex gLoaderLock;
// Freed by FreeCCom3xLoader after the last wrapper, never by a static destructor of its own.
TCCom3xDll_loader* gLoader = nullptr;

// Each callback goes from null to a value once, in SetProcessPasswordCallbacks, and then stays.
// Being atomic, it can be read inside a library callback without a lock.
std::atomic<TPassRequestFunc> gPassReqFunc{nullptr};
std::atomic<TPassRequestExFunc> gPassReqExFunc{nullptr};

TCCom3xDll_loader& Loader() {
  std::lock_guard<std::mutex> g(gLoaderLock);
  if (gLoader) return *gLoader;
  auto l = std::make_unique<TCCom3xDll_loader>();
  l->ccom = std::make_unique<TCComModule>(u"ccom.dll");
  bool loaded = l->ccom->IsLibraryLoaded();
  // A library that did not load is no library: wrappers then report it as not loaded (-22).
  if (!loaded) l->ccom.reset();
  if (loaded) {
    PFN_CADB_init init = nullptr;
    l->ccom->Find("CADB_init", init);
    l->ccom->Find("CADB_close", l->close);
    // Without CADB_init the library counts as not loaded: the module is dropped and the wrappers
    // keep FIsLibraryLoaded false.
    if (init) {
      init();
    } else {
      l->ccom.reset();
      loaded = false;
    }
  }
  // ccomio is left out only when the version of ccom is known and above 3.2. For example 2.9 and
  // 3.2 need it, 3.3 and 4.0 do not; a version that cannot be read leaves needIo true.
  bool needIo = true;
  if (loaded) {
    uint16_t ma = 0, mi = 0, re = 0, bu = 0;
    if (plat::GetFileVersion(plat::GetModuleFileName(l->ccom->Module()), ma, mi, re, bu))
      needIo = ma < 3 || (ma == 3 && mi <= 2);
  }
  if (needIo) l->ccomio = std::make_unique<TCComModule>(u"ccomio.dll");
  // gLoader is set last, so an exception while loading leaves it null and the next call starts
  // afresh.
  gLoader = l.release();
  return *gLoader;
}

// The directory name of a token key path: the component before the last one.
std::string ExtractKeyNameFromTokenPath(const std::string& path) {
  LogAnsi("ExtractKeyNameFromTokenPath - " + path);
  std::string p = path;
  if (!p.empty() && p.back() == '\\') p.pop_back();
  size_t last = p.rfind('\\');
  if (last == std::string::npos) return {};
  // In "a\b\c" the last backslash is at 3 and the one before it at 1, which gives "b"; "b\c" has
  // no earlier one and gives "b" as well. The test for last == 0 keeps last - 1 from wrapping
  // round.
  size_t prev = last == 0 ? std::string::npos : p.rfind('\\', last - 1);
  return prev == std::string::npos ? p.substr(0, last) : p.substr(prev + 1, last - prev - 1);
}

// The library asks for the password of a token key.
int CCOM_CDECL SetPaswordForToken(char* buf, int size, int /*flag*/, const char* keyPath) {
  // The caller is a C library, so no exception may leave this function; a failure is answered with
  // 0, as is a refused password.
  try {
    std::string path = keyPath ? keyPath : "";
    std::string keyName = ExtractKeyNameFromTokenPath(path);
    if (keyName.empty()) keyName = path;
    LogAnsi("SetPaswordForToken - KeyName=" + keyName);
    // 512 characters for the password plus one for the terminator, which is set again below in
    // case a callback filled the whole buffer. The buffer is wiped when it goes out of scope.
    plat::TWiped<std::u16string> answer(513, u'\0');
    bool ok = false;
    std::u16string name16 = plat::Cp1251ToUtf16(keyName);
    // The first source that exists decides alone: the extended callback, then the keyboard, then
    // the plain callback. If the user cancels one, the next is not tried.
    if (TPassRequestExFunc ex = gPassReqExFunc.load()) {
      ok = ex(name16.c_str(), answer->data(), 512) != 0;
    } else if (LoadKeyboardLib()) {
      plat::TWiped<std::u16string> pin;
      ok = RequestPin(name16, *pin, -1, false) == 0;
      if (ok) std::copy_n(pin->data(), std::min<size_t>(pin->size(), 512), answer->data());
    } else if (TPassRequestFunc f = gPassReqFunc.load()) {
      ok = f(answer->data(), 512) != 0;
    }
    if (!ok) return 0;
    (*answer)[512] = 0;
    plat::TWiped<std::string> text(plat::Utf16ToCp1251(plat::FromPtr16(answer->data())));
    if (size > 0) CopyTextCut(std::string_view(*text), buf, TOutCapacity::WithZero(size));
    return int(text->size());
  } catch (...) {
    return 0;
  }
}

}  // namespace

void LogAnsi(std::string_view text) { CryptDebugOut(plat::Cp1251ToUtf16(text)); }

// Calling it with nothing loaded does no harm. A later Loader() call would load the libraries
// again.
void FreeCCom3xLoader() {
  std::lock_guard<std::mutex> g(gLoaderLock);
  delete gLoader;
  gLoader = nullptr;
}

// The exchange succeeds only while the stored pointer is null, so a second caller changes nothing
// and gets handed as false. One new callback of the two is enough to make it true.
void SetProcessPasswordCallbacks(TPassRequestFunc f, TPassRequestExFunc fEx, bool& handed) {
  handed = false;
  TPassRequestFunc none = nullptr;
  if (f && gPassReqFunc.compare_exchange_strong(none, f)) handed = true;
  TPassRequestExFunc noneEx = nullptr;
  if (fEx && gPassReqExFunc.compare_exchange_strong(noneEx, fEx)) handed = true;
}

bool HasProcessPasswordCallback() { return gPassReqFunc.load() || gPassReqExFunc.load(); }

// A callback is preferred: when one is set, the keyboard library is not loaded at all.
bool TCCom3x_DLL::HasTokenPasswordSource() {
  if (HasProcessPasswordCallback()) return true;
  if (!LoadKeyboardLib()) return false;
  // Without a caller's callback nobody has handed the bridge to the library yet; the keyboard
  // answers through it.
  if (ETOKEN_set_passwd_callback) ETOKEN_set_passwd_callback(&SetPaswordForToken);
  return true;
}

// Names of the io group are looked up in ccomio only while ioFromCcomio_ is set; the rest come
// from ccom. A missing module or name gives null.
void* TCCom3x_DLL::Find(const char* name, bool io) const {
  TCCom3xDll_loader& l = Loader();
  TCComModule* m = io && ioFromCcomio_ ? l.ccomio.get() : l.ccom.get();
  void* fn = nullptr;
  if (m) m->Find(name, fn);
  return fn;
}

// A missing name leaves the pointer null and sets missingRequired_, which stays set until the
// constructor clears it before the next group. That way one flag sums up a whole group.
template <class Fn>
void TCCom3x_DLL::BindRequired(const char* name, Fn& fn, bool io) {
  fn = reinterpret_cast<Fn>(Find(name, io));
  if (!fn) missingRequired_ = true;
}

template <class Fn>
void TCCom3x_DLL::BindOptional(const char* name, Fn& fn, bool io) {
  fn = reinterpret_cast<Fn>(Find(name, io));
}

TCCom3x_DLL::TCCom3x_DLL() {
  LogAnsi("Init engine - empty skpath.");
  TCCom3xDll_loader& l = Loader();
  // FIsLibraryLoaded stays false and the pointers stay null, so the caller must test that flag
  // before using the wrapper.
  if (!l.ccom) return;
  FIsLibraryLoaded = true;

  // The ccomio group: from ccomio when it is loaded and complete, else from ccom.
  ioFromCcomio_ = l.ccomio && l.ccomio->IsLibraryLoaded();
  LogAnsi(ioFromCcomio_ ? "FCCom3xDll_loader.CComIO_DllHandle present!"
                        : "FCCom3xDll_loader.CComIO_DllHandle NOT present!");
  // Binds the whole group from the library that ioFromCcomio_ selects and tells whether it is
  // complete. It may run twice; the second run overwrites each pointer of the first.
  auto bindIoGroup = [&] {
    missingRequired_ = false;
    BindRequired("PSE_CTX_new", PSE_CTX_new, true);
    BindRequired("PSE_CTX_write", PSE_CTX_write, true);
    BindRequired("PSE_CTX_read", PSE_CTX_read, true);
    BindRequired("ERR_get_last_error", ERR_get_last_error, true);
    BindRequired("ERR_get_errors", ERR_get_errors, true);
    BindRequired("CCLIB_mem_free", CCLIB_mem_free, true);
    BindRequired("CADB_write_file", CADB_write_file, true);
    BindRequired("CADB_read_file", CADB_read_file, true);
    BindRequired("CADB_file_exists", CADB_file_exists, true);
    BindRequired("CADB_access", CADB_access, true);
    BindRequired("CADB_erase_file", CADB_erase_file, true);
    // These names must exist for the group to count as complete, but their addresses are not kept.
    void* unused = nullptr;
    for (const char* n : {"ERR_set_last_error", "ERR_print_errors_file", "ERR_remove_state", "CCLIB_mem_clear_free",
                          "CADB_is_dir", "CADB_mkdir"})
      BindRequired(n, unused, true);
    BindOptional("CADB_rmdir", CADB_rmdir, true);
    if (ioFromCcomio_) {
      // The entry that takes the password callback has another name in each library, and two
      // possible names in ccom. The newer lookup is optional there, because the second name is
      // tried before anything is reported missing.
      BindRequired("CADB_set_token_passwd_callback", ETOKEN_set_passwd_callback, true);
    } else {
      BindOptional("CCOM_TokenSetPasswordCallback", ETOKEN_set_passwd_callback, false);
      if (ETOKEN_set_passwd_callback) {
        LogAnsi("Read FETOKEN_set_passwd_callback from CCOM_TokenSetPasswordCallback");
      } else {
        BindRequired("ETOKEN_set_passwd_callback", ETOKEN_set_passwd_callback, false);
        LogAnsi("Read FETOKEN_set_passwd_callback from ETOKEN_set_passwd_callback");
      }
    }
    BindOptional("CADB_token_logout", CADB_token_logout, true);
    BindOptional("CADB_token_get_id", CADB_token_get_id, true);
    BindOptional("CADB_token_get_label", CADB_token_get_label, true);
    return !missingRequired_;
  };
  // One missing required name in ccomio moves the entire group to ccom, so its functions are not
  // mixed from two libraries.
  if (!bindIoGroup() && ioFromCcomio_) {
    LogAnsi("FCCom3xDll_loader.CComIO_DllHandle NOT load!");
    ioFromCcomio_ = false;
    bindIoGroup();
  }
  // Saved before the flag is cleared for the ccom group; the last line of the constructor joins
  // both results.
  bool ioComplete = !missingRequired_;

  missingRequired_ = false;
  BindRequired("ECGOST_generate_key", ECGOST_generate_key, false);
  BindRequired("ECGOST_generate_public_key", ECGOST_generate_public_key, false);
  BindRequired("ECGOST_SIGN_new", ECGOST_SIGN_new, false);
  BindRequired("ECGOST_SIGN_free", ECGOST_SIGN_free, false);
  BindRequired("ECGOST_sign_init", ECGOST_sign_init, false);
  BindRequired("ECGOST_verify_init", ECGOST_verify_init, false);
  BindRequired("ECGOST_update", ECGOST_update, false);
  BindRequired("ECGOST_sign_final", ECGOST_sign_final, false);
  BindRequired("ECGOST_verify_final", ECGOST_verify_final, false);
  BindRequired("ECGOST_DH_new", ECGOST_DH_new, false);
  BindRequired("ECGOST_DH_free", ECGOST_DH_free, false);
  BindRequired("ECGOST_DH_generate_key", ECGOST_DH_generate_key, false);
  BindRequired("ECGOST_DH_compute_key", ECGOST_DH_compute_key, false);
  BindRequired("GOSTE_new", GOSTE_new, false);
  BindRequired("GOSTE_free", GOSTE_free, false);
  BindRequired("GOSTE_init", GOSTE_init, false);
  BindRequired("GOSTE_update", GOSTE_update, false);
  BindRequired("GOSTE_mac_update", GOSTE_mac_update, false);
  BindRequired("GOSTE_mac_final", GOSTE_mac_final, false);
  BindRequired("GOSTH_new", GOSTH_new, false);
  BindRequired("GOSTH_free", GOSTH_free, false);
  BindRequired("GOSTH_hash_init", GOSTH_hash_init, false);
  BindRequired("GOSTH_update", GOSTH_update, false);
  BindRequired("GOSTH_final", GOSTH_final, false);
  BindOptional("GOSTH_file_digest", GOSTH_file_digest, false);
  BindRequired("RAND_bytes", RAND_bytes, false);
  BindRequired("PSE_rand_inited", PSE_rand_inited, false);
  BindRequired("PSE_CTX_free", PSE_CTX_free, false);
  BindRequired("PSE_CTX_get_pse", PSE_CTX_get_pse, false);
  BindRequired("PSE_CTX_set_path", PSE_CTX_set_path, false);
  BindRequired("PSE_CTX_set_rand_callback", PSE_CTX_set_rand_callback, false);
  BindRequired("PSE_CTX_set_rand_user_data", PSE_CTX_set_rand_user_data, false);
  BindRequired("PSE_CTX_get_kek", PSE_CTX_get_kek, false);
  BindRequired("PSE_CTX_get_masks", PSE_CTX_get_masks, false);
  BindRequired("PSE_CTX_get_rand", PSE_CTX_get_rand, false);
  BindRequired("PSE_CTX_get_mkey", PSE_CTX_get_mkey, false);
  BindRequired("PSE_CTX_set_kek", PSE_CTX_set_kek, false);
  BindRequired("PSE_CTX_set_masks", PSE_CTX_set_masks, false);
  BindRequired("PSE_CTX_set_rand", PSE_CTX_set_rand, false);
  BindRequired("PSE_CTX_set_mkey", PSE_CTX_set_mkey, false);
  BindRequired("PSE_CTX_generate", PSE_CTX_generate, false);
  // The macro looks up the names that have no field of their own, only to prove that the library
  // is complete.
  void* unused = nullptr;
#define ZRS_CCOM_BIND_UNCALLED(name) BindRequired(#name, unused, false);
  CCOM_UNCALLED_ENTRY_POINTS(ZRS_CCOM_BIND_UNCALLED)
#undef ZRS_CCOM_BIND_UNCALLED
  FIsAllFunctionInited = ioComplete && !missingRequired_;
}

// The secrets held here are wiped before their memory is released. The function pointers are
// tested because a wrapper whose library did not load, or lacks a function, is destroyed this way
// too.
TCCom3x_DLL::~TCCom3x_DLL() {
  {
    std::lock_guard<std::mutex> g(FCKeySection);
    LogAnsi("ClearCommonKeyCash");
    for (auto& [uid, entry] : FCKeyList) plat::SecureWipe(entry.kek.data(), entry.kek.size());
    FCKeyList.clear();
    if (FDHA && ECGOST_DH_free) ECGOST_DH_free(FDHA);
    FDHA = nullptr;
    FCurveKey.fill(0);
  }
  if (FSKContainer && PSE_CTX_free) PSE_CTX_free(FSKContainer);
  plat::SecureWipe(&FSelf_SK, sizeof(FSelf_SK));
  // FSKTokenPath is set only when the own key was read from a token slot. The logout comes after
  // the container is freed.
  if (!FSKTokenPath.empty() && CADB_token_logout) CADB_token_logout(FSKTokenPath.c_str());
}

// The text is fetched even when no error file is wanted, and it belongs to the library, so its own
// CCLIB_mem_free must release it. A last error of 0 becomes CCOM_ERR_INTERNAL; otherwise callers,
// which take 0 for success, would miss the failure.
int32_t TCCom3x_DLL::GetLibraryError(const std::u16string& errorFile) const {
  int32_t code = ERR_get_last_error ? int32_t(uint32_t(ERR_get_last_error())) : 0;
  if (ERR_get_errors) {
    const char* text = ERR_get_errors();
    if (text) {
      // A failure is logged by the writer ("Write file %s error.\r\n%s") and otherwise ignored.
      if (!errorFile.empty() && *text) WriteBufferToFile(errorFile, text, uint32_t(std::strlen(text)));
      if (CCLIB_mem_free) CCLIB_mem_free(const_cast<char*>(text));
    }
  }
  return code ? code : CCOM_ERR_INTERNAL;
}

// The expected value depends on the function: 1 for many calls, a byte count for others, such as
// 32 from GOSTH_final. The library's error is read only on a mismatch.
int32_t TCCom3x_DLL::CheckLibResult(int64_t result, int64_t expected, const std::u16string& errorFile) const {
  return result == expected ? 0 : GetLibraryError(errorFile);
}

// The library is given the bridge SetPaswordForToken, not f itself, and only when f was the first
// callback of its kind. The bridge then reads f from the process-wide pointer.
void TCCom3x_DLL::SetOnPasswordRequest(TPassRequestFunc f) {
  bool handed = false;
  SetProcessPasswordCallbacks(f, nullptr, handed);
  if (handed && ETOKEN_set_passwd_callback) {
    ETOKEN_set_passwd_callback(&SetPaswordForToken);
    LogAnsi("SetPassReqFunc - FETOKEN_set_passwd_callback");
  }
}

void TCCom3x_DLL::SetOnPasswordRequestEx(TPassRequestExFunc f) {
  bool handed = false;
  SetProcessPasswordCallbacks(nullptr, f, handed);
  if (handed && ETOKEN_set_passwd_callback) {
    ETOKEN_set_passwd_callback(&SetPaswordForToken);
    LogAnsi("SetPassReqExFunc - FETOKEN_set_passwd_callback");
  }
}

}  // namespace zrs
