#pragma once
// Errors of the library: the thread's last error code with its detail text, the exception
// that carries a code out of the inner routines, and the failure switch used by tests.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace ccom {

struct Error : std::runtime_error {
  Error(uint32_t c, const std::string& detail) : std::runtime_error(detail), code(c) {}
  uint32_t code;
};

[[noreturn]] void Fail(uint32_t code, const std::string& detail);

// Clears the calling thread's last error; every entry point starts with it.
void ClearLastError();
void SetLastError(uint32_t code, const char* function, const std::string& detail);
uint32_t LastError();
// The detail text of the thread's errors since it was last taken; empty when none.
std::string TakeErrorText();

// The code that ZRS_CCOM_FAIL assigns to the entry point, or 0.
uint32_t InjectedFailure(const char* function);
// ZRS_CCOM_KILL="NAME=STEP": the process kills itself (SIGKILL) before that step of the named
// entry point's file writes, as a crash or kill -9 would stop it there.
void KillPoint(const char* function, int step);

}  // namespace ccom
