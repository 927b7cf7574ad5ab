// A tiny library for the loader tests.
#include "platform/winbase.h"

ZRS_EXPORT int ZRS_STDCALL ProbeAnswer() { return 42; }
