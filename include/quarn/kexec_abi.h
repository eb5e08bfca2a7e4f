#pragma once
/* The loading call's records and flags; plain C so user programs share
 * them. */
struct kexec_segment {
	const void *buf;
	unsigned long bufsz;
	unsigned long mem; /* physical, page aligned */
	unsigned long memsz;
};

/* The 32-bit programs' record: the same fields, 32 bits each. */
struct compat_kexec_segment {
	unsigned int buf, bufsz, mem, memsz;
};

#define KEXEC_ON_CRASH 0x00000001ul
#define KEXEC_ARCH_MASK 0xffff0000ul
#define KEXEC_ARCH_DEFAULT 0ul
#define KEXEC_ARCH_X86_64 (62ul << 16)
#define KEXEC_ARCH_386 (3ul << 16)
#define KEXEC_SEGMENT_MAX 16
