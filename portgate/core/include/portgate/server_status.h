#pragma once
// What the status page and the start-up steps report about the machine: whether the gateway
// host name resolves and which OpenSSL libraries serve the HTTPS listener.
#include <string>

namespace portgate {

// IPv4 resolution of the host name (a literal IPv4 address stands for itself); `address` is the
// first address found.
bool ResolveHostName(const std::string& host, std::string& address);
bool IsHostResolvable(const std::string& host);
// "Адрес <host> (<address>) доступен!" or "Адрес <host> НЕ доступен!"; computed once per process.
std::string GetHostNameStatus(const std::string& host);
// Whether the TLS layer's libraries are loaded, and one line for each of them; computed once.
std::string GetOpenSSLStatus();
bool IsOpenSSLLoaded();

}  // namespace portgate
