// Test library B: logs through whatever callback it was given. Built twice with different
// identities to tell which copy the loader picked.
#include "framework/debug_log.h"
#include "platform/text.h"

#ifndef LIB_B_IDENTITY
#define LIB_B_IDENTITY 1
#endif

ZRS_DEFINE_DEBUG_CALLBACK_EXPORT

ZRS_EXPORT int ZRS_STDCALL LibBIdentity() { return LIB_B_IDENTITY; }
ZRS_EXPORT void ZRS_STDCALL LibBLog(const char16_t* text) { zrs::CryptDebugOut(plat::FromPtr16(text)); }
