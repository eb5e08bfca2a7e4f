#pragma once
// Single loads and stores that may fault: each has an exception-table
// entry, and a fault makes it report false instead of an oops. Shared by
// the user copies and the checksum copies of this folder.
#include <quarn/compiler.h>
#include <quarn/extable.h>

// One value of a user address: true, or false when the access faulted.

#define USER_ACCESSORS(type, suffix, reg)                                                     \
	static __always_inline bool load_user(const void *p, type *out)                            \
	{                                                                                     \
		int err = 0;                                                                  \
		type v = 0;                                                                   \
		__asm__ __volatile__("1:	mov" suffix " (%2), %0\n"                     \
				     "2:\n"                                                   \
				     ".pushsection .text.fixup,\"ax\"\n"                      \
				     "3:	mov" suffix " $0, %0\n"                       \
				     "	movl $1, %1\n"                                        \
				     "	jmp 2b\n"                                             \
				     ".popsection\n" _ASM_EXTABLE(1b, 3b)                     \
				     : "=" reg(v), "+r"(err)                                  \
				     : "r"(p)                                                 \
				     : "memory");                                             \
		*out = v;                                                                     \
		return !err;                                                                  \
	}                                                                                     \
	static __always_inline bool store_user(void *p, type v)                                    \
	{                                                                                     \
		int err = 0;                                                                  \
		__asm__ __volatile__("1:	mov" suffix " %1, (%2)\n"                     \
				     "2:\n"                                                   \
				     ".pushsection .text.fixup,\"ax\"\n"                      \
				     "3:	movl $1, %0\n"                                \
				     "	jmp 2b\n"                                             \
				     ".popsection\n" _ASM_EXTABLE(1b, 3b)                     \
				     : "+r"(err)                                              \
				     : reg(v), "r"(p)                                         \
				     : "memory");                                             \
		return !err;                                                                  \
	}

USER_ACCESSORS(u8, "b", "q")
USER_ACCESSORS(u16, "w", "r")
USER_ACCESSORS(u32, "l", "r")
USER_ACCESSORS(u64, "q", "r")
#undef USER_ACCESSORS
