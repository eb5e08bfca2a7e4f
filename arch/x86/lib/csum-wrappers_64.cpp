// Copy and sum between user and kernel memory: the copy core does the work
// after a range check and a 2-byte alignment of the user side; a fault
// shows in the status, never as an oops.
#include <quarn/checksum.h>
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <quarn/uaccess.h>
#include <quarn/export.h>
#include "user_access.h"

namespace {
typedef u16 __attribute__((may_alias, aligned(1))) half_t;

// The user side is aligned to 8 bytes 2 at a time, so the core's 8-byte
// accesses do not straddle a user page boundary needlessly. Odd addresses
// are left as they are.
bool needs_align(const void *p) { return (unsigned long)p & 6; }
} // namespace

EXTERN_C u32 csum_partial_copy_from_user(const void *src, void *dst, int len, u32 sum, int *errp)
{
	__might_sleep("arch/x86/lib/csum-wrappers_64", 25);
	*errp = 0;
	const u8 *s = static_cast<const u8 *>(src);
	u8 *d = static_cast<u8 *>(dst);
	unsigned long n = len > 0 ? (unsigned long)len : 0;
	if (access_ok(s, n)) {
		while (needs_align(s) && n >= 2) {
			u16 v;
			// A fault here zero-fills the rest like any other, so no
			// stale kernel bytes are passed on.
			if (!load_user(s, &v))
				goto fault;
			*reinterpret_cast<half_t *>(d) = v;
			sum = csum_add(sum, v);
			s += 2;
			d += 2;
			n -= 2;
		}
		sum = csum_partial_copy_core(s, d, (int)n, sum, errp, nullptr);
		if (!*errp)
			return sum;
	}
fault:
	*errp = -EFAULT;
	__builtin_memset(d, 0, n);
	return sum;
}
EXPORT_SYMBOL(csum_partial_copy_from_user);

EXTERN_C u32 csum_partial_copy_to_user(const void *src, void *dst, int len, u32 sum, int *errp)
{
	__might_sleep("arch/x86/lib/csum-wrappers_64", 85);
	const u8 *s = static_cast<const u8 *>(src);
	u8 *d = static_cast<u8 *>(dst);
	unsigned long n = len > 0 ? (unsigned long)len : 0;
	if (!access_ok(d, n)) {
		*errp = -EFAULT;
		return 0;
	}
	while (needs_align(d) && n >= 2) {
		u16 v = *reinterpret_cast<const half_t *>(s);
		sum = csum_add(sum, v);
		if (!store_user(d, v)) {
			*errp = -EFAULT;
			return sum;
		}
		s += 2;
		d += 2;
		n -= 2;
	}
	*errp = 0;
	return csum_partial_copy_core(s, d, (int)n, sum, nullptr, errp);
}
EXPORT_SYMBOL(csum_partial_copy_to_user);
