#pragma once
// Kernel access to user memory. Every routine checks the range against the
// current thread's address limit and then moves the data with instructions
// that have exception-table entries, so a bad user address gives a short
// count or -EFAULT, never an oops. Counts are 64-bit throughout: a 32-bit
// count would turn a copy of 4 GiB or more into a short one reading as
// success.
#include <quarn/compiler.h>

// The two-register result of the single-value reads: status in the first,
// the zero-extended value (0 after a fault) in the second.
struct get_user_result {
	long err;
	unsigned long val;
};

EXTERN_C_BEGIN
#if defined(QUARN_HOST) || !defined(__cplusplus)
// Whether [p, p + n) may be reached: no overflow, the end at most the
// current address limit. Host tests give their own.
int access_ok(const void *p, unsigned long n);
#endif

// Each returns the bytes not copied: 0 means all went through.
unsigned long copy_to_user(void *to, const void *from, unsigned long n);
// The destination bytes not copied are zero-filled.
unsigned long copy_from_user(void *to, const void *from, unsigned long n);
// No range check; both sides may fault.
unsigned long copy_user_generic(void *to, const void *from, unsigned long n);
// For callers that must not sleep: they keep the source from faulting in.
unsigned long __copy_from_user_inatomic(void *to, const void *from, unsigned long n);
// With stores that bypass the caches.
unsigned long __copy_user_nocache(void *to, const void *from, unsigned long n);
// n when either range fails the check, else the bytes not copied.
unsigned long copy_in_user(void *to, const void *from, unsigned long n);
// The two copier bodies copy_user_generic chooses between at start-up.
unsigned long copy_user_generic_unrolled(void *to, const void *from, unsigned long n);
unsigned long copy_user_generic_string(void *to, const void *from, unsigned long n);

struct get_user_result __get_user_1(const void *addr);
struct get_user_result __get_user_2(const void *addr);
struct get_user_result __get_user_4(const void *addr);
struct get_user_result __get_user_8(const void *addr);
[[nodiscard]] int __put_user_1(void *addr, u8 val);
[[nodiscard]] int __put_user_2(void *addr, u16 val);
[[nodiscard]] int __put_user_4(void *addr, u32 val);
[[nodiscard]] int __put_user_8(void *addr, u64 val);

// Bytes copied before the NUL (count when there is none), or -EFAULT.
[[nodiscard]] long strncpy_from_user(char *dst, const char *src, long count);
[[nodiscard]] long __strncpy_from_user(char *dst, const char *src, long count);
// Length including the NUL; n + 1 when none is in the first n + 1 bytes;
// 0 on a fault or a failed range check.
long strnlen_user(const char *s, long n);
long __strnlen_user(const char *s, long n);
long strlen_user(const char *s);
// Bytes not cleared (n when the range fails the check).
unsigned long clear_user(void *to, unsigned long n);
unsigned long __clear_user(void *to, unsigned long n);
EXTERN_C_END

#ifdef __cplusplus
#include <asm/thread_info.h>

#ifndef QUARN_HOST
// Whether [p, p + n) may be reached: no overflow, the end at most the
// current address limit. Inline: it guards every transfer call.
static __always_inline int access_ok(const void *p, unsigned long n)
{
	unsigned long end;
	return !__builtin_add_overflow((unsigned long)p, n, &end) && end <= current_thread_info()->addr_limit;
}
#endif

// Lets the user-copy routines reach kernel memory until the scope ends, for
// code written for user pointers that is handed kernel records. Only the
// files tools/limitcheck/lifted_limit.txt names may use it; new code hands
// kernel records to a body that takes them instead.
class kernel_limit_guard {
public:
	kernel_limit_guard() : ti_(current_thread_info()), saved_(ti_->addr_limit) { ti_->addr_limit = KERNEL_ADDR_LIMIT; }
	~kernel_limit_guard() { ti_->addr_limit = saved_; }
	kernel_limit_guard(const kernel_limit_guard &) = delete;
	kernel_limit_guard &operator=(const kernel_limit_guard &) = delete;

private:
	struct thread_info *ti_;
	unsigned long saved_;
};
#endif
