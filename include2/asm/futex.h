#pragma once
// Atomic operations on futex words in user memory. They never sleep: a
// fault (or an address out of the caller's reach) is -EFAULT.
#include <quarn/compiler.h>
#include <quarn/types.h>

EXTERN_C_BEGIN
// Applies a wake-op's operation to *uaddr and compares the old value:
// 1 when the comparison holds, 0 when not, -ENOSYS for an unknown
// operation or comparison, -EFAULT.
[[nodiscard]] int futex_atomic_op_inuser(int encoded_op, u32 *uaddr);
// Stores newval when *uaddr is oldval; *curval gets what was there.
// 0 or -EFAULT.
[[nodiscard]] int futex_atomic_cmpxchg_inatomic(u32 *uaddr, u32 oldval, u32 newval, u32 *curval);
EXTERN_C_END
