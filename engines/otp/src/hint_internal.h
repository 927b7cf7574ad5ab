#pragma once
// Magnitude helpers shared by the long-integer units.
#include "otp/hint.h"

namespace zrs::hint {

inline size_t Len(const THInt& x) { return static_cast<size_t>(x.Number[0]); }
inline int64_t* Limbs(THInt& x) { return x.Number.data() + 1; }
inline const int64_t* Limbs(const THInt& x) { return x.Number.data() + 1; }

// Sets the limb count to n (n >= 1); new limbs are zero.
inline void Resize(THInt& x, size_t n) {
  x.Number.resize(n + 1, 0);
  x.Number[0] = static_cast<int64_t>(n);
}

// Drops zero limbs at the top; a zero value becomes positive.
void Normalize(THInt& x);
int CompareMag(const int64_t* a, size_t na, const int64_t* b, size_t nb);

}  // namespace zrs::hint
