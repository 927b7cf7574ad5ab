#pragma once
// Proxy exceptions of the current user's Internet settings: while a proxy is switched on, pages
// reach the gateway's host name only when it is listed in ProxyOverride.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace portgate {

inline constexpr char16_t kInternetSettingsKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\";

// A value of the wrong type ("Invalid registry data type").
class ERegistryException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether one ";"-separated entry of overrides is host (without case, blanks around entries
// ignored); a longer name that merely contains host does not count.
bool ProxyOverrideHasHost(std::string_view overrides, std::string_view host);
// overrides, a ";" unless it is empty or ends with one, then host.
std::string AppendProxyHost(std::string_view overrides, std::string_view host);
// The question, with the note about changed settings in front when changed.
std::string ProxyQuestionText(bool changed);

enum class TProxyCheckResult { NoKey, ProxyOff, HostListed, Declined, Added, WriteFailed };

// The check (GUI thread): when the proxy is on and host is not an exception, asks confirm and on
// yes appends host to ProxyOverride. A missing ProxyEnable counts as 0; a ProxyEnable that is
// not a 32-bit number throws ERegistryException.
TProxyCheckResult CheckProxyOverride(bool changed, const std::function<bool(const std::string&)>& confirm,
                                     std::string_view host, uint32_t root = plat::HKEY_CURRENT_USER);

}  // namespace portgate
