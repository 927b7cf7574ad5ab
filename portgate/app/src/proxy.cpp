#include "proxy.h"

#include "platform/text.h"
#include "portgate/log.h"

namespace portgate {

namespace {
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}
}  // namespace

bool ProxyOverrideHasHost(std::string_view overrides, std::string_view host) {
  host = TrimBlanks(host);
  if (host.empty()) return false;
  while (true) {
    size_t sep = overrides.find(';');
    if (plat::SameText16(plat::Utf8ToUtf16(TrimBlanks(overrides.substr(0, sep))), plat::Utf8ToUtf16(host))) return true;
    if (sep == std::string_view::npos) return false;
    overrides.remove_prefix(sep + 1);
  }
}

std::string AppendProxyHost(std::string_view overrides, std::string_view host) {
  std::string out(overrides);
  if (!out.empty() && out.back() != ';') out += ';';
  out += host;
  return out;
}

std::string ProxyQuestionText(bool changed) {
  std::string text = changed ? "Изменились настройки исключений прокси.\r\n" : "";
  return text + "Добавить криптоплагин в список исключений прокси?";
}

TProxyCheckResult CheckProxyOverride(bool changed, const std::function<bool(const std::string&)>& confirm,
                                     std::string_view host, uint32_t root) {
  plat::RegKey key;
  if (!key.Open(root, kInternetSettingsKey, false)) return TProxyCheckResult::NoKey;
  std::string overrides;
  if (auto v = key.GetValue(u"ProxyOverride"); v && v->type == plat::REG_SZ) overrides = plat::Utf16ToUtf8(v->text);
  uint32_t enabled = 0;  // a missing value: no proxy
  if (auto v = key.GetValue(u"ProxyEnable")) {
    if (v->type != plat::REG_DWORD) throw ERegistryException("Invalid registry data type");
    enabled = v->dword;
  }
  if (enabled != 1) return TProxyCheckResult::ProxyOff;
  if (ProxyOverrideHasHost(overrides, host)) return TProxyCheckResult::HostListed;
  LogMessage(nullptr, "Domain not found in proxy overrides!", 2);
  if (!confirm || !confirm(ProxyQuestionText(changed))) return TProxyCheckResult::Declined;
  LogMessage(nullptr, "Adding domain to proxy overrides...", 2);
  // Written again from what the key holds now: the question may have been open for a while.
  key.Close();
  if (!key.Open(root, kInternetSettingsKey, false)) {
    LogMessage(nullptr, "Adding domain to proxy overrides: the key is gone", 0);
    return TProxyCheckResult::WriteFailed;
  }
  if (auto v = key.GetValue(u"ProxyOverride"); v && v->type == plat::REG_SZ) overrides = plat::Utf16ToUtf8(v->text);
  if (ProxyOverrideHasHost(overrides, host)) return TProxyCheckResult::HostListed;
  if (!key.SetString(u"ProxyOverride", plat::Utf8ToUtf16(AppendProxyHost(overrides, host)))) {
    LogMessage(nullptr, "Adding domain to proxy overrides: the value cannot be written", 0);
    return TProxyCheckResult::WriteFailed;
  }
  return TProxyCheckResult::Added;
}

}  // namespace portgate
