#pragma once
// Libraries by Windows name. "crypt32", "mespro3.dll" or "C:\x\ZrVK.dll" become "<name>.so";
// "winscard", the OpenSSL and SQLite names become the system's own libraries.
#include <string>
#include <string_view>

#include "platform/winbase.h"

namespace plat {

// The Linux file name that a Windows library name stands for (directory part dropped).
std::string MapLibraryFileName(std::u16string_view winName);
// True when the mapped name is a system library that the system loader finds by itself.
bool IsSystemLibraryName(std::u16string_view winName);

// Loads a library. A name with a directory part is loaded from there (path mapped).
// A bare name is looked for beside the calling library, in the PATH directories,
// in the program's folder, and finally by the system loader; the first file found is the one
// loaded, and one that cannot be loaded ends the search. nullptr on failure,
// with the reason in GetLastError / GetLastErrorText.
HMODULE LoadLibrary(std::u16string_view name);
bool FreeLibrary(HMODULE module);
void* GetProcAddress(HMODULE module, const char* name);

// A module of that file name (compared without case) already loaded in the process,
// without taking a reference; nullptr when none. These lookups read the loader's module list
// under the loader's own lock, so another thread may load and unload libraries meanwhile.
HMODULE GetModuleHandle(std::u16string_view fileName);
// The same module with a reference of the caller's own (FreeLibrary gives it back); nullptr
// when none is loaded.
HMODULE ReferenceLoadedModule(std::u16string_view fileName);
// Whether the handle names a module loaded in the process.
bool IsLoadedModule(HMODULE module);
// Full path of a loaded module; empty when the handle names none. nullptr: the program.
std::u16string GetModuleFileName(HMODULE module);
// Full path of the library (or program) that contains the calling copy of this layer.
std::u16string GetSelfModuleFileName();
// Folder of GetSelfModuleFileName, with a trailing "/".
std::u16string GetSelfModuleDir();

// Last system error of the calling thread: a code and its text.
uint32_t GetLastError();
void SetLastError(uint32_t code, std::string text = {});
std::u16string GetLastErrorText();
std::u16string SysErrorMessage(uint32_t code);

constexpr uint32_t kErrorModNotFound = 126;
constexpr uint32_t kErrorProcNotFound = 127;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorInvalidHandle = 6;

}  // namespace plat
