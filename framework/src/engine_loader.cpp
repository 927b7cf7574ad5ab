#include "framework/engine_loader.h"

#include "framework/debug_log.h"
#include "framework/ext_libs.h"
#include "framework/file_version.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/text.h"

namespace zrs {

namespace {

std::u16string LoadedLine(const std::u16string& name, plat::HMODULE h) {
  std::u16string full = plat::GetModuleFileName(h);
  return u"Library " + name + u" loaded Handle: " + plat::DecimalText(reinterpret_cast<uintptr_t>(h)) +
         u" FullName: \"" + full + u"\" version: " + GetFileVersionString(full);
}

}  // namespace

std::u16string GetLastSystemErrorText() {
  uint32_t code = plat::GetLastError();
  return u"System error " + plat::DecimalText(code) + u". " + plat::SysErrorMessage(code);
}

plat::HMODULE LoadEngineLibrary(std::u16string_view fileName) {
  CryptDebugOut(u"Start exec LoadLibrary: " + std::u16string(fileName));
  std::u16string name = plat::ExtractFileName(fileName);
  CryptDebugOut(u"Check Library " + name + u" is loaded");

  // A module found loaded comes with a reference of our own, as loading it again would give:
  // every successful return carries exactly one reference for the caller to free.
  if (plat::HMODULE h = plat::ReferenceLoadedModule(name); IsValidModuleHandle(h)) {
    std::u16string full = plat::GetModuleFileName(h);
    CryptDebugOut(u"Library " + name + u" already loaded Handle: " + plat::DecimalText(reinterpret_cast<uintptr_t>(h)) +
                  u" FullName: \"" + full + u"\" version: " + GetFileVersionString(full));
    return h;
  }
  plat::SetLastError(plat::kErrorModNotFound, {});
  CryptDebugOut(u"Library \"" + name + u"\" not loaded yet. " + GetLastSystemErrorText());

  std::u16string nearSelf = plat::GetSelfModuleDir() + name;
  CryptDebugOut(u"Try LoadLibrary near self: " + nearSelf);
  plat::HMODULE h = plat::LoadLibrary(nearSelf);
  if (IsValidModuleHandle(h)) {
    SetCryptDebugCallBackProcToLib(h);
    CryptDebugOut(LoadedLine(nearSelf, h));
    return h;
  }
  CryptDebugOut(u"Library \"" + nearSelf + u"\" not loaded. " + GetLastSystemErrorText());

  CryptDebugOut(u"Try ZrLoadLibrary: " + name);
  h = ZrLoadLibrary(name);
  if (IsValidModuleHandle(h)) {
    SetCryptDebugCallBackProcToLib(h);
    CryptDebugOut(LoadedLine(name, h));
    return h;
  }
  CryptDebugOut(u"Library \"" + name + u"\" not loaded. " + GetLastSystemErrorText());
  return h;
}

}  // namespace zrs
