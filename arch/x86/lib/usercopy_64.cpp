// Copies between kernel and user memory. Every instruction that touches a
// user address has an exception-table entry: a fault resumes in the
// routine's failure path, which reports what was not done.
#include <quarn/compiler.h>
#include <quarn/export.h>
#include <quarn/errno.h>
#include <quarn/extable.h>
#include <quarn/sched.h>
#include <quarn/uaccess.h>
#include <asm/alternative.h>
#include <asm/thread_info.h>
#include "user_access.h"

// The block copier: rdi destination, rsi source, rdx count; returns the
// bytes not copied. r8 holds the destination's end, so after a fault
// anywhere the count left is r8 - rdi; each phase advances rdi only past
// stores that are done, and the tail copier redoes the rest a byte at a
// time, so the count comes out exact to the byte.
//
// The tail copier (label 40) copies bytes until a read or a write faults or
// nothing is left, then zero-fills what is left of the destination up to
// the first fault. The normal path ends in it too, for the last bytes.
// clang-format off
__asm__(
	".macro copy_user_tail fence\n"
	"40:	\\fence\n"
	"	movq %r8, %rcx\n"
	"	subq %rdi, %rcx\n"
	"41:	testq %rcx, %rcx\n"
	"	jz 49f\n"
	"42:	movb (%rsi), %al\n"
	"43:	movb %al, (%rdi)\n"
	"	incq %rsi\n"
	"	incq %rdi\n"
	"	decq %rcx\n"
	"	jmp 41b\n"
	"45:	movq %rcx, %rdx\n"
	"46:	testq %rdx, %rdx\n"
	"	jz 49f\n"
	"47:	movb $0, (%rdi)\n"
	"	incq %rdi\n"
	"	decq %rdx\n"
	"	jmp 46b\n"
	"49:	movq %rcx, %rax\n"
	"	popq %r13\n"
	"	popq %r12\n"
	"	popq %rbx\n"
	"	ret\n"
	"	.pushsection __ex_table, \"a\"\n"
	"	.balign 8\n"
	"	.quad 42b, 45b\n"
	"	.quad 43b, 45b\n"
	"	.quad 47b, 49b\n"
	"	.popsection\n"
	".endm\n"

	// Destination alignment, shared by both variants.
	".macro copy_user_align\n"
	"	pushq %rbx\n"
	"	pushq %r12\n"
	"	pushq %r13\n"
	"	leaq (%rdi, %rdx), %r8\n"
	"	cmpq $8, %rdx\n"
	"	jb 40f\n"
	"1:	testl $7, %edi\n"
	"	jz 3f\n"
	"10:	movb (%rsi), %al\n"
	"11:	movb %al, (%rdi)\n"
	"	incq %rsi\n"
	"	incq %rdi\n"
	"	jmp 1b\n"
	"	.pushsection __ex_table, \"a\"\n"
	"	.balign 8\n"
	"	.quad 10b, 40f\n"
	"	.quad 11b, 40f\n"
	"	.popsection\n"
	"3:\n"
	".endm\n"

	// Blocks of 64 bytes through eight registers, then 8-byte words.
	".macro copy_user_unrolled st\n"
	"	copy_user_align\n"
	"	movq %r8, %rcx\n"
	"	subq %rdi, %rcx\n"
	"	shrq $6, %rcx\n"
	"	jz 5f\n"
	"4:\n"
	"20:	movq 0*8(%rsi), %rax\n"
	"21:	movq 1*8(%rsi), %rbx\n"
	"22:	movq 2*8(%rsi), %rdx\n"
	"23:	movq 3*8(%rsi), %r9\n"
	"24:	movq 4*8(%rsi), %r10\n"
	"25:	movq 5*8(%rsi), %r11\n"
	"26:	movq 6*8(%rsi), %r12\n"
	"27:	movq 7*8(%rsi), %r13\n"
	"30:	\\st %rax, 0*8(%rdi)\n"
	"31:	\\st %rbx, 1*8(%rdi)\n"
	"32:	\\st %rdx, 2*8(%rdi)\n"
	"33:	\\st %r9, 3*8(%rdi)\n"
	"34:	\\st %r10, 4*8(%rdi)\n"
	"35:	\\st %r11, 5*8(%rdi)\n"
	"36:	\\st %r12, 6*8(%rdi)\n"
	"37:	\\st %r13, 7*8(%rdi)\n"
	"	addq $64, %rsi\n"
	"	addq $64, %rdi\n"
	"	decq %rcx\n"
	"	jnz 4b\n"
	"5:	movq %r8, %rcx\n"
	"	subq %rdi, %rcx\n"
	"	shrq $3, %rcx\n"
	"	jz 40f\n"
	"6:\n"
	"28:	movq (%rsi), %rax\n"
	"38:	\\st %rax, (%rdi)\n"
	"	addq $8, %rsi\n"
	"	addq $8, %rdi\n"
	"	decq %rcx\n"
	"	jnz 6b\n"
	"	.pushsection __ex_table, \"a\"\n"
	"	.balign 8\n"
	"	.quad 20b, 40f\n	.quad 21b, 40f\n	.quad 22b, 40f\n	.quad 23b, 40f\n"
	"	.quad 24b, 40f\n	.quad 25b, 40f\n	.quad 26b, 40f\n	.quad 27b, 40f\n"
	"	.quad 30b, 40f\n	.quad 31b, 40f\n	.quad 32b, 40f\n	.quad 33b, 40f\n"
	"	.quad 34b, 40f\n	.quad 35b, 40f\n	.quad 36b, 40f\n	.quad 37b, 40f\n"
	"	.quad 28b, 40f\n	.quad 38b, 40f\n"
	"	.popsection\n"
	".endm\n"

	"	.pushsection .text.copy_user, \"ax\"\n"
	"	.globl copy_user_generic_unrolled\n"
	"	.type copy_user_generic_unrolled, @function\n"
	"copy_user_generic_unrolled:\n"
	"	copy_user_unrolled movq\n"
	"	copy_user_tail nop\n"
	"	.size copy_user_generic_unrolled, . - copy_user_generic_unrolled\n"

	"	.globl copy_user_generic_string\n"
	"	.type copy_user_generic_string, @function\n"
	"copy_user_generic_string:\n"
	"	copy_user_align\n"
	"	movq %r8, %rcx\n"
	"	subq %rdi, %rcx\n"
	"	shrq $3, %rcx\n"
	"50:	rep movsq\n"
	"	movq %r8, %rcx\n"
	"	subq %rdi, %rcx\n"
	"51:	rep movsb\n"
	"	.pushsection __ex_table, \"a\"\n"
	"	.balign 8\n"
	"	.quad 50b, 40f\n"
	"	.quad 51b, 40f\n"
	"	.popsection\n"
	"	copy_user_tail nop\n"
	"	.size copy_user_generic_string, . - copy_user_generic_string\n"

	"	.globl __copy_user_nocache\n"
	"	.type __copy_user_nocache, @function\n"
	"__copy_user_nocache:\n"
	"	copy_user_unrolled movnti\n"
	"	copy_user_tail sfence\n"
	"	.size __copy_user_nocache, . - __copy_user_nocache\n"

	// The string variant where the processor makes string moves fast:
	// the jump to the unrolled one is patched out.
	"	.globl copy_user_generic\n"
	"	.type copy_user_generic, @function\n"
	"copy_user_generic:\n"
	ALTERNATIVE("jmp copy_user_generic_unrolled", "", X86_FEATURE_REP_GOOD) "\n"
	"	jmp copy_user_generic_string\n"
	"	.size copy_user_generic, . - copy_user_generic\n"
	"	.popsection\n");
// clang-format on
EXPORT_SYMBOL(copy_user_generic);
EXPORT_SYMBOL(__copy_user_nocache);

namespace {

unsigned long addr_limit() { return current_thread_info()->addr_limit; }

// The copy rule: [a, a + n) must end below the limit.
bool copy_range_ok(const void *p, unsigned long n)
{
	unsigned long end;
	return !__builtin_add_overflow((unsigned long)p, n, &end) && end < addr_limit();
}


// The single-value read rule: a + s - 1 neither overflows nor reaches the
// limit.
template <typename T> struct get_user_result get_user(const void *p)
{
	unsigned long last;
	T v;
	if (__builtin_add_overflow((unsigned long)p, sizeof(T) - 1, &last) || last >= addr_limit() ||
	    !load_user(p, &v))
		return {-EFAULT, 0};
	return {0, v};
}

// The single-value write rule: a below the limit minus (s - 1).
template <typename T> int put_user(void *p, T v)
{
	if ((unsigned long)p >= addr_limit() - (sizeof(T) - 1) || !store_user(p, v))
		return -EFAULT;
	return 0;
}

} // namespace

EXTERN_C_BEGIN

#ifdef QUARN_HOST
// Kernel builds have it inline in the header.
int access_ok(const void *p, unsigned long n)
{
	unsigned long end;
	return !__builtin_add_overflow((unsigned long)p, n, &end) && end <= addr_limit();
}
#endif

unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	if (!copy_range_ok(to, n))
		return n;
	return copy_user_generic(to, from, n);
}
EXPORT_SYMBOL(copy_to_user);

unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	if (!copy_range_ok(from, n)) {
		__builtin_memset(to, 0, n);
		return n;
	}
	return copy_user_generic(to, from, n);
}
EXPORT_SYMBOL(copy_from_user);

unsigned long __copy_from_user_inatomic(void *to, const void *from, unsigned long n)
{
	return copy_user_generic(to, from, n);
}
EXPORT_SYMBOL(__copy_from_user_inatomic);

unsigned long copy_in_user(void *to, const void *from, unsigned long n)
{
	if (!access_ok(to, n) || !access_ok(from, n))
		return n;
	return copy_user_generic(to, from, n);
}
EXPORT_SYMBOL(copy_in_user);

struct get_user_result __get_user_1(const void *addr) { return get_user<u8>(addr); }
EXPORT_SYMBOL(__get_user_1);
struct get_user_result __get_user_2(const void *addr) { return get_user<u16>(addr); }
EXPORT_SYMBOL(__get_user_2);
struct get_user_result __get_user_4(const void *addr) { return get_user<u32>(addr); }
EXPORT_SYMBOL(__get_user_4);
struct get_user_result __get_user_8(const void *addr) { return get_user<u64>(addr); }
EXPORT_SYMBOL(__get_user_8);
int __put_user_1(void *addr, u8 val) { return put_user<u8>(addr, val); }
EXPORT_SYMBOL(__put_user_1);
int __put_user_2(void *addr, u16 val) { return put_user<u16>(addr, val); }
EXPORT_SYMBOL(__put_user_2);
int __put_user_4(void *addr, u32 val) { return put_user<u32>(addr, val); }
EXPORT_SYMBOL(__put_user_4);
int __put_user_8(void *addr, u64 val) { return put_user<u64>(addr, val); }
EXPORT_SYMBOL(__put_user_8);

long __strncpy_from_user(char *dst, const char *src, long count)
{
	__might_sleep("arch/x86/lib/usercopy_64", 45);
	long i = 0;
	for (; i < count; i++) {
		u8 c;
		if (!load_user(src + i, &c))
			return -EFAULT;
		dst[i] = (char)c;
		if (!c)
			break;
	}
	return i;
}
EXPORT_SYMBOL(__strncpy_from_user);

long strncpy_from_user(char *dst, const char *src, long count)
{
	if (!access_ok(src, 1))
		return -EFAULT;
	return __strncpy_from_user(dst, src, count);
}
EXPORT_SYMBOL(strncpy_from_user);

// A word at a time, aligned: a word lies in one page, so it faults only
// where a byte of the string in it would.
long __strnlen_user(const char *s, long n)
{
	if (n < 0)
		return n + 1;
	const unsigned long off = (unsigned long)s & 7;
	const u64 *w = reinterpret_cast<const u64 *>((unsigned long)s - off);
	u64 v;
	if (!load_user(w, &v))
		return 0;
	// The bytes before the string are no end.
	v |= (1ul << (8 * off)) - 1;
	for (long i = -(long)off;; i += 8) {
		if (u64 zero = (v - 0x0101010101010101ul) & ~v & 0x8080808080808080ul) {
			long at = i + (__builtin_ctzll(zero) >> 3);
			return at <= n ? at + 1 : n + 1;
		}
		if (i + 8 > n)
			return n + 1;
		if (!load_user(++w, &v))
			return 0;
	}
}
EXPORT_SYMBOL(__strnlen_user);

long strnlen_user(const char *s, long n)
{
	if (n < 0 || !access_ok(s, (unsigned long)n))
		return 0;
	return __strnlen_user(s, n);
}
EXPORT_SYMBOL(strnlen_user);

long strlen_user(const char *s)
{
	for (long i = 0;; i++) {
		struct get_user_result r = __get_user_1(s + i);
		if (r.err)
			return 0;
		if (!r.val)
			return i + 1;
	}
}
EXPORT_SYMBOL(strlen_user);

// Eight zero words from p: how many were stored before a fault, 8 when
// none faulted.
static __always_inline unsigned int clear_user_block(void *p)
{
	unsigned int stored = 8;
	__asm__ __volatile__("1:	movq $0, (%1)\n"
			     "2:	movq $0, 8(%1)\n"
			     "3:	movq $0, 16(%1)\n"
			     "4:	movq $0, 24(%1)\n"
			     "5:	movq $0, 32(%1)\n"
			     "6:	movq $0, 40(%1)\n"
			     "7:	movq $0, 48(%1)\n"
			     "8:	movq $0, 56(%1)\n"
			     "9:\n"
			     ".pushsection .text.fixup,\"ax\"\n"
			     "11:	movl $0, %0\n	jmp 9b\n"
			     "12:	movl $1, %0\n	jmp 9b\n"
			     "13:	movl $2, %0\n	jmp 9b\n"
			     "14:	movl $3, %0\n	jmp 9b\n"
			     "15:	movl $4, %0\n	jmp 9b\n"
			     "16:	movl $5, %0\n	jmp 9b\n"
			     "17:	movl $6, %0\n	jmp 9b\n"
			     "18:	movl $7, %0\n	jmp 9b\n"
			     ".popsection\n" _ASM_EXTABLE(1b, 11b) _ASM_EXTABLE(2b, 12b) _ASM_EXTABLE(3b, 13b)
				     _ASM_EXTABLE(4b, 14b) _ASM_EXTABLE(5b, 15b) _ASM_EXTABLE(6b, 16b)
					     _ASM_EXTABLE(7b, 17b) _ASM_EXTABLE(8b, 18b)
			     : "+r"(stored)
			     : "r"(p)
			     : "memory");
	return stored;
}

unsigned long __clear_user(void *to, unsigned long n)
{
	__might_sleep("arch/x86/lib/usercopy_64", 67);
	u8 *p = static_cast<u8 *>(to);
	for (; n >= 64; n -= 64, p += 64)
		if (unsigned int stored = clear_user_block(p); stored != 8)
			return n - 8 * stored;
	for (; n >= 8; n -= 8, p += 8)
		if (!store_user(p, (u64)0))
			return n;
	for (; n; n--, p++)
		if (!store_user(p, (u8)0))
			return n;
	return 0;
}
EXPORT_SYMBOL(__clear_user);

unsigned long clear_user(void *to, unsigned long n)
{
	if (!access_ok(to, n))
		return n;
	return __clear_user(to, n);
}
EXPORT_SYMBOL(clear_user);

EXTERN_C_END
