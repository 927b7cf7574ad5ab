#include "portgate/server_status.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <mutex>

#include "platform/files.h"
#include "platform/text.h"

namespace portgate {
namespace {

// Path of the loaded library that holds a symbol; empty when it cannot be told.
std::string LibraryOf(const void* symbol) {
  Dl_info info{};
  if (dladdr(symbol, &info) && info.dli_fname) return info.dli_fname;
  return {};
}

std::string LibraryLine(const char* name, const void* symbol) {
  std::string path = LibraryOf(symbol);
  if (path.empty() || !plat::FileExists(plat::Utf8ToUtf16(path))) return std::string("\t") + name + " не найдена!";
  // The system's libraries carry no version record of ours: the library's own version stands in.
  return "\t[загружена] " + path + " (" + OpenSSL_version(OPENSSL_VERSION_STRING) + ")";
}

}  // namespace

bool ResolveHostName(const std::string& host, std::string& address) {
  address.clear();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  char buf[INET_ADDRSTRLEN] = {};
  auto* in = reinterpret_cast<sockaddr_in*>(res->ai_addr);
  if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf))) address = buf;
  freeaddrinfo(res);
  return !address.empty();
}

bool IsHostResolvable(const std::string& host) {
  std::string a;
  return ResolveHostName(host, a);
}

std::string GetHostNameStatus(const std::string& host) {
  static std::once_flag once;
  static std::string text;
  std::call_once(once, [&] {
    std::string address;
    text = ResolveHostName(host, address) ? "Адрес " + host + " (" + address + ") доступен!"
                                          : "Адрес " + host + " НЕ доступен!";
  });
  return text;
}

bool IsOpenSSLLoaded() {
  // Linked with the program: present whenever the program runs, but say what the loader found.
  return !LibraryOf(reinterpret_cast<const void*>(&SSL_new)).empty() &&
         !LibraryOf(reinterpret_cast<const void*>(&OpenSSL_version)).empty();
}

std::string GetOpenSSLStatus() {
  static std::once_flag once;
  static std::string text;
  std::call_once(once, [] {
    text = IsOpenSSLLoaded() ? "Библиотеки OpenSSL загружены" : "Библиотеки OpenSSL не загружены!";
    text += ":";
    text += "\r\n" + LibraryLine("libssl.so.3", reinterpret_cast<const void*>(&SSL_new));
    text += "\r\n" + LibraryLine("libcrypto.so.3", reinterpret_cast<const void*>(&OpenSSL_version));
  });
  return text;
}

}  // namespace portgate
