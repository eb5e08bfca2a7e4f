#pragma once
// Control registers, model-specific registers and the time-stamp counter.
#include <quarn/compiler.h>
#include <quarn/cpumask.h>

#define X86_CR4_VME 0x1
#define X86_CR4_PVI 0x2
#define X86_CR4_TSD 0x4
#define X86_CR4_DE 0x8
#define X86_CR4_PGE 0x80

#define DEFINE_CR(n)                                                                   \
	static __always_inline unsigned long read_cr##n(void)                          \
	{                                                                              \
		unsigned long v;                                                       \
		__asm__ __volatile__("mov %%cr" #n ", %0" : "=r"(v));                  \
		return v;                                                              \
	}                                                                              \
	static __always_inline void write_cr##n(unsigned long v)                       \
	{                                                                              \
		__asm__ __volatile__("mov %0, %%cr" #n : : "r"(v) : "memory");         \
	}
DEFINE_CR(0)
DEFINE_CR(2)
DEFINE_CR(3)
DEFINE_CR(4)
#undef DEFINE_CR

static __always_inline u64 rdmsr(u32 msr)
{
	u32 lo, hi;
	__asm__ __volatile__("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
	return ((u64)hi << 32) | lo;
}
static __always_inline void wrmsr(u32 msr, u64 v)
{
	__asm__ __volatile__("wrmsr" : : "c"(msr), "a"((u32)v), "d"((u32)(v >> 32)) : "memory");
}
static __always_inline u64 rdtsc(void)
{
	u32 lo, hi;
	__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
	return ((u64)hi << 32) | lo;
}

#include <asm/msr-index.h>

// Kernel-image and direct-map address conversions.
#include <asm/page.h>

// CPUID: one leaf (and sub-leaf) as the processor reports it.
struct entry_regs;
struct mm_struct;

struct cpuid_regs {
	u32 eax, ebx, ecx, edx;
};
static __always_inline struct cpuid_regs native_cpuid(u32 leaf, u32 subleaf)
{
	struct cpuid_regs r;
	__asm__ __volatile__("cpuid"
			     : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx)
			     : "a"(leaf), "c"(subleaf));
	return r;
}
// CPUID serialises the processor: patched code is fetched afresh after it.
static __always_inline void sync_core(void) { (void)native_cpuid(1, 0); }

// The identification record of one processor. Loadable modules read its
// fields, so every offset is fixed.
struct cpu_info {
	u8 x86;		    // family, extended family added when the base is 0xf
	u8 x86_vendor;	    // X86_VENDOR_*
	u8 x86_model;	    // extended model added for family 6 and above
	u8 x86_mask;	    // stepping
	s32 x86_tlbsize;    // 4-KB TLB entries, 0 when not reported
	u8 x86_virt_bits;
	u8 x86_phys_bits;
	u8 x86_coreid_bits; // bits of the APIC id that number cores in a package
	u8 pad0;
	u32 extended_cpuid_level; // highest 0x8000xxxx leaf, 0 when absent
	s32 cpuid_level;	  // highest standard leaf, -1 without CPUID
	u32 x86_capability[8];
	char x86_vendor_id[16];
	char x86_model_id[64];
	s32 x86_cache_size; // KB, -1 when not reported
	s32 x86_cache_alignment;
	u32 x86_power; // CPUID 0x80000007 EDX
	unsigned long loops_per_jiffy;
	cpumask_t llc_shared_map; // processors sharing the last-level cache
	u16 x86_max_cores;
	u16 apicid;
	u16 initial_apicid;
	u16 x86_clflush_size;
	u16 booted_cores;
	u16 phys_proc_id;
	u16 cpu_core_id;
	u16 cpu_index;
};
static_assert(__builtin_offsetof(cpu_info, x86_tlbsize) == 0x04);
static_assert(__builtin_offsetof(cpu_info, x86_virt_bits) == 0x08);
static_assert(__builtin_offsetof(cpu_info, x86_coreid_bits) == 0x0a);
static_assert(__builtin_offsetof(cpu_info, extended_cpuid_level) == 0x0c);
static_assert(__builtin_offsetof(cpu_info, cpuid_level) == 0x10);
static_assert(__builtin_offsetof(cpu_info, x86_capability) == 0x14);
static_assert(__builtin_offsetof(cpu_info, x86_vendor_id) == 0x34);
static_assert(__builtin_offsetof(cpu_info, x86_model_id) == 0x44);
static_assert(__builtin_offsetof(cpu_info, x86_cache_size) == 0x84);
static_assert(__builtin_offsetof(cpu_info, x86_cache_alignment) == 0x88);
static_assert(__builtin_offsetof(cpu_info, x86_power) == 0x8c);
static_assert(__builtin_offsetof(cpu_info, loops_per_jiffy) == 0x90);
static_assert(__builtin_offsetof(cpu_info, llc_shared_map) == 0x98);
static_assert(__builtin_offsetof(cpu_info, x86_max_cores) == 0xa0);
static_assert(__builtin_offsetof(cpu_info, apicid) == 0xa2);
static_assert(__builtin_offsetof(cpu_info, initial_apicid) == 0xa4);
static_assert(__builtin_offsetof(cpu_info, x86_clflush_size) == 0xa6);
static_assert(__builtin_offsetof(cpu_info, booted_cores) == 0xa8);
static_assert(__builtin_offsetof(cpu_info, phys_proc_id) == 0xaa);
static_assert(__builtin_offsetof(cpu_info, cpu_core_id) == 0xac);
static_assert(__builtin_offsetof(cpu_info, cpu_index) == 0xae);
static_assert(sizeof(cpu_info) == 0xb0);

#define X86_VENDOR_INTEL 0
#define X86_VENDOR_AMD 2
#define X86_VENDOR_CENTAUR 5
#define X86_VENDOR_NUM 9
#define X86_VENDOR_UNKNOWN 0xff

EXTERN_C_BEGIN
extern struct cpu_info boot_cpu_data;
// Every processor's record, by processor number.
extern struct cpu_info cpu_info_of[64];
extern int smp_num_siblings;
// The /proc/cpuinfo sequence: one record per online processor.
struct seq_operations;
extern const struct seq_operations cpuinfo_op;
extern u32 cleared_cpu_caps[8];
extern unsigned long force_personality32;
void early_cpu_init(void);
void identify_boot_cpu(void);
void identify_secondary_cpu(struct cpu_info *c);
void print_cpu_info(struct cpu_info *c);
// Exec: a new program's thread starts without debug, TLS or FPU state; the
// first frame and the 64-bit personality.
void reset_thread_for_exec(void);
void set_64bit_personality(void);
unsigned long arch_align_stack(unsigned long sp);
unsigned long randomize_brk(struct mm_struct *mm);
unsigned long get_wchan(struct task_struct *p);
void start_thread(struct entry_regs *regs, unsigned long new_ip, unsigned long new_sp);
// User reads of the time-stamp counter: mode 1 allowed, 2 they fault.
[[nodiscard]] int set_user_tsc_mode(unsigned long mode);
[[nodiscard]] int get_user_tsc_mode(unsigned long addr);
void disable_user_tsc(void);
EXTERN_C_END
#define cpu_data(cpu) (cpu_info_of[(cpu)])
