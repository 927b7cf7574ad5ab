#pragma once
// The library-wide root directory (ZrsRoot) and the search for outside libraries under it.
#include <string>
#include <string_view>
#include <vector>

#include "platform/winbase.h"

namespace zrs {

// Sets the root once; a different later root raises Exception
// "Could not set ZrsRoot to '<new>'. Already set to '<old>'.".
void SetLibRootPath(std::u16string_view root);
std::u16string GetLibRootPath();  // empty until set; always ends in "\" once set
std::vector<std::u16string> GetLibSearchList();
// Forgets the root and the search list (library unload; tests).
void ResetLibRootPath();

std::u16string FindLibraryFile(std::u16string_view fileName);
plat::HMODULE ZrLoadLibrary(std::u16string_view fileName);

}  // namespace zrs
