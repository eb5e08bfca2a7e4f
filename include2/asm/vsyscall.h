#pragma once
// The vsyscall page: user-mode code and the time data it reads, at a fixed
// address above the kernel in every address space.
#include <quarn/compiler.h>
#include <quarn/types.h>

#define VSYSCALL_START 0xffffffffff600000ul
#define VSYSCALL_END 0xffffffffffe00000ul
// The page's entries, by number: gettimeofday, time, getcpu.
#define VSYSCALL_ADDR(n) (VSYSCALL_START + 1024ul * (n))

// Where each part sits in the page.
#define VSYSCALL_VREAD_OFFSET 0x100
#define VSYSCALL_GTOD_OFFSET 0x180
#define VSYSCALL_VGETCPU_MODE_OFFSET 0x860
#define VSYSCALL_JIFFIES_OFFSET 0x880

// The build's value in each of the vDSO's three slots, which start-up
// replaces with the user addresses of the jiffies counter, vgetcpu_mode and
// the time data.
#define VDSO_MARKER 0xfeedbabeabcdefabul

// The page's user address of a routine placed in it (a clock's user-mode
// read); the kernel sees the routine at its image address.
#define VSYSCALL_USER_ADDR(fn) ((void *)(VSYSCALL_START + ((unsigned long)(fn) - (unsigned long)__vsyscall_0)))
// The section of the clocks' user-mode reads: no calls, no jump tables,
// nothing but fixed addresses.
#define __vsyscall_vread __attribute__((section(".vsyscall_vread"), used, __noinline__))

// vgetcpu_mode: read the processor number with RDTSCP, else (any other
// value) from the limit of the per-CPU segment.
#define VGETCPU_RDTSCP 1
#define VGETCPU_LSL 2
// Its selector: descriptor 15, privilege 3.
#define GDT_ENTRY_PER_CPU 15
#define __PER_CPU_SEG (GDT_ENTRY_PER_CPU * 8 + 3)

#ifndef __ASSEMBLY__
#include <quarn/spinlock.h>

// Written by timekeeping under the lock and the sequence; read lock-free
// by user mode.
struct vsyscall_gtod_data {
	u32 seq; // odd while being written
	u32 pad;
	spinlock_t lock;
	u64 wall_sec;
	u32 wall_nsec;
	u32 sysctl_enabled; // 0: the entries make the real calls
	s32 tz_minuteswest;
	s32 tz_dsttime;
	u64 vread; // the clock's user-mode read routine, or 0
	u64 cycle_last;
	u64 mask;
	u32 mult;
	u32 shift;
	s64 wtm_sec; // wall to monotonic
	s64 wtm_nsec;
};
static_assert(sizeof(struct vsyscall_gtod_data) == 104);
static_assert(__builtin_offsetof(struct vsyscall_gtod_data, wall_sec) == 0x20 &&
	      __builtin_offsetof(struct vsyscall_gtod_data, sysctl_enabled) == 0x2c &&
	      __builtin_offsetof(struct vsyscall_gtod_data, vread) == 0x38 &&
	      __builtin_offsetof(struct vsyscall_gtod_data, wtm_nsec) == 0x60);

EXTERN_C_BEGIN
// The page's image in the kernel, where its code is patched before mapping.
extern char __vsyscall_0[];
// Their kernel-side copies (inside that image).
extern struct vsyscall_gtod_data vsyscall_gtod_data;
extern int vgetcpu_mode;
// Installs the page's user mapping (read-only, executable, global).
void map_vsyscall(void);
// Puts this processor's number where vgetcpu reads it.
void set_cpu_number_encoding(void *unused);
EXTERN_C_END
#endif
