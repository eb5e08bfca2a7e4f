#pragma once
// What the MTRR files of this folder share: the boot processor's saved
// registers, the register operations, and the processor access that host
// tests replace.
#include <asm/msr-index.h>
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <asm/mtrr.h>
#include <asm/processor.h>

#define MTRR_MAX_VAR_RANGES 256
#define MTRR_NUM_FIXED_MSRS 11
#define MTRR_NUM_FIXED_RANGES 88

#define MSR_MTRRcap 0xfe
#define MSR_MTRRdefType 0x2ff
#define MSR_MTRRphysBase(n) (0x200 + 2 * (n))
#define MSR_MTRRphysMask(n) (0x201 + 2 * (n))
#define K8_MTRRFIXRANGE_DRAM_MODIFY (1u << 19)
#define K8_MTRRVARDRAM_TOM2 ((1u << 21) | (1u << 22))

struct mtrr_var_range {
	u32 base_lo, base_hi, mask_lo, mask_hi;
};

struct mtrr_state_type {
	struct mtrr_var_range var_ranges[MTRR_MAX_VAR_RANGES];
	u8 fixed_ranges[MTRR_NUM_FIXED_RANGES];
	u8 have_fixed;
	u8 enabled; // bit 0 fixed ranges, bit 1 variable ranges
	u8 def_type;
	u8 valid;
};

struct mtrr_driver {
	u32 vendor;
	u32 uses_architectural_registers;
	void (*set)(unsigned int reg, unsigned long base, unsigned long size, u8 type);
	void (*set_all)(void);
	void (*get)(unsigned int reg, unsigned long *base, unsigned long *size, u8 *type);
	int (*get_free_region)(unsigned long base, unsigned long size, int replace);
	int (*validate_add_page)(unsigned long base, unsigned long size, unsigned int type);
	bool (*have_wrcomb)(void);
};

// The processor: CPUID, MSRs read and written without faulting (0 or an
// error), and the cache switch around a register change.
struct mtrr_hw_ops {
	struct cpuid_regs (*cpuid)(u32 leaf, u32 subleaf);
	int (*rdmsr)(u32 msr, u64 *value);
	int (*wrmsr)(u32 msr, u64 value);
	// Caches off (CR0.CD), written back, global pages off, TLB flushed;
	// returns the CR4 to restore.
	unsigned long (*caches_off)(void);
	void (*caches_on)(unsigned long cr4);
};

EXTERN_C_BEGIN
extern const struct mtrr_hw_ops *mtrr_hw;
extern const struct mtrr_driver generic_mtrr_driver;
extern const struct mtrr_driver *active_mtrr_driver;
extern struct mtrr_state_type mtrr_saved_state;
extern unsigned int variable_range_count;
extern u32 usage_counts[MTRR_MAX_VAR_RANGES];
extern u32 address_high_mask, address_high_bits;
extern u64 top_of_memory_2;
extern unsigned long changed_settings;
extern int mtrr_show;

const char *mtrr_type_name(unsigned int type);
void read_variable_range(unsigned int reg, unsigned long *base, unsigned long *size, u8 *type);
void write_variable_range(unsigned int reg, unsigned long base, unsigned long size, u8 type);
void apply_saved_state(void);
void read_fixed_ranges(u8 *fixed);
int find_free_range(unsigned long base, unsigned long size, int replace);
int validate_range(unsigned long base, unsigned long size, unsigned int type);
bool has_write_combining(void);
void cache_disable_enter(void);
void cache_disable_exit(void);
// Every online CPU sets reg (or copies the saved state for -1) at once.
void set_mtrr_all_cpus(int reg, unsigned long base, unsigned long size, u8 type);
// The /proc line of one register, or 0 bytes for an empty one.
int mtrr_format_line(char *buf, size_t size, unsigned int reg, unsigned long base, unsigned long pages,
		     u8 type, u32 count);
EXTERN_C_END
