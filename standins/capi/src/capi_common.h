// capi_common: what every CryptoAPI stand-in entry point shares: the error type, the one guard
// that turns exceptions and the ZRS_CAPI_FAIL switch into FALSE and the thread's last error,
// the one writer into callers' buffers (size-query protocol), handle registries and text helpers.
#pragma once
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "capi/cryptoapi.h"

namespace capi {

using Bytes = std::vector<uint8_t>;

// Thrown inside the stand-in; the guard turns it into the caller's last error.
struct Error {
  uint32_t code;
};
[[noreturn]] void Fail(uint32_t code);
inline void Check(bool ok, uint32_t code) {
  if (!ok) Fail(code);
}
// An OpenSSL call that failed: the queue is logged and cleared, the caller gets `code`.
[[noreturn]] void FailOpenSsl(const char* call, uint32_t code);
inline void CheckSsl(int rc, const char* call, uint32_t code) {
  if (rc <= 0) FailOpenSsl(call, code);
}

void SetLastError(uint32_t code);

// ZRS_CAPI_FAIL="Name=code,Name2=code": the named entry points fail with that last error
// (0 included) before doing anything. Returns true and sets the error when `name` is listed.
bool InjectedFailure(const char* name);

// The guard of every entry point: injected failure, then the body; Error and any other
// exception become `failValue` with the last error set.
template <class R, class F>
R Guard(const char* name, R failValue, F&& body) noexcept {
  try {
    if (InjectedFailure(name)) return failValue;
    return body();
  } catch (const Error& e) {
    SetLastError(e.code);
  } catch (const std::bad_alloc&) {
    SetLastError(NTE_NO_MEMORY);
  } catch (...) {
    SetLastError(NTE_FAIL);
  }
  return failValue;
}
#define CAPI_GUARD_BOOL(name, ...) ::capi::Guard<BOOL>(name, 0, [&]() -> BOOL { __VA_ARGS__; return 1; })

// The one writer into a caller's buffer: out null asks for the size; a short buffer gets the
// size and ERROR_MORE_DATA; otherwise the bytes are copied and *cb set to their length.
void PutBytes(void* out, DWORD* cb, const void* data, size_t n);
inline void PutBytes(void* out, DWORD* cb, const Bytes& b) { PutBytes(out, cb, b.data(), b.size()); }
void PutDword(void* out, DWORD* cb, DWORD v);
// A text with its terminating zero.
inline void PutText(void* out, DWORD* cb, const std::string& s) { PutBytes(out, cb, s.c_str(), s.size() + 1); }

// Registry of live handles of one kind, so that a stale or foreign handle is refused.
template <class T>
class HandleSet {
 public:
  void Add(T* p) {
    std::lock_guard<std::mutex> g(m_);
    live_.insert(p);
  }
  bool Remove(T* p) {
    std::lock_guard<std::mutex> g(m_);
    return live_.erase(p) > 0;
  }
  bool Has(const T* p) const {
    std::lock_guard<std::mutex> g(m_);
    return live_.count(const_cast<T*>(p)) > 0;
  }

 private:
  mutable std::mutex m_;
  std::unordered_set<T*> live_;
};

// Texts
std::u16string U16(LPCWSTR s);  // null gives empty
std::string ToUtf8(std::u16string_view s);
std::u16string FromUtf8(std::string_view s);
std::string Hex(const uint8_t* p, size_t n);

// Byte order helpers: CryptoAPI keeps big integers and signatures little-endian.
inline Bytes Reversed(const uint8_t* p, size_t n) { return Bytes(std::make_reverse_iterator(p + n), std::make_reverse_iterator(p)); }
// Appends a DWORD of a key blob, little-endian.
inline void PutU32(Bytes& out, DWORD v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

// Equal blobs: the same length and bytes.
inline bool SameBlob(const CRYPT_DATA_BLOB& a, const CRYPT_DATA_BLOB& b) {
  return a.cbData == b.cbData && (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

// Deleters for OpenSSL objects
struct SslFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
  void operator()(X509* p) const { X509_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, SslFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, SslFree>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, SslFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, SslFree>;
using X509Ptr = std::unique_ptr<X509, SslFree>;

// Secrets are wiped when they go.
struct SecureBytes {
  Bytes b;
  ~SecureBytes();
};

}  // namespace capi
