#pragma once
// What the identification code of this folder shares: the vendor records
// and the probes through which it reads the processor. The probes are an
// operation table so that host tests can replay CPUID leaves recorded from
// real or emulated processors.
#include <quarn/compiler.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/msr-index.h>

struct cpu_probe_ops {
	struct cpuid_regs (*cpuid)(u32 leaf, u32 subleaf);
	// 0, or -EIO when the register does not exist (the read faulted).
	int (*rdmsr_safe)(u32 msr, u64 *value);
	int (*wrmsr_safe)(u32 msr, u64 value);
	// Whether the long NOP (0F 1F) runs without an invalid-opcode fault.
	bool (*nopl_works)(void);
};

EXTERN_C_BEGIN
extern const struct cpu_probe_ops *cpu_probe;
extern const struct cpu_probe_ops native_cpu_probe;
EXTERN_C_END

static inline struct cpuid_regs cpuid(u32 leaf) { return cpu_probe->cpuid(leaf, 0); }
static inline u32 cpuid_eax(u32 leaf) { return cpuid(leaf).eax; }
static inline u32 cpuid_ebx(u32 leaf) { return cpuid(leaf).ebx; }
static inline u32 cpuid_ecx(u32 leaf) { return cpuid(leaf).ecx; }
static inline u32 cpuid_edx(u32 leaf) { return cpuid(leaf).edx; }

// One vendor: its name, the CPUID vendor strings that select it (the
// second may be empty), and what it adds to the common identification.
struct cpu_dev {
	const char *c_vendor;
	const char *c_ident[2];
	void (*c_early_init)(struct cpu_info *c);
	void (*c_init)(struct cpu_info *c);
};

struct cpu_vendor_dev {
	int vendor;
	const struct cpu_dev *cpu_dev;
};

// Vendor records are collected at link time into the vendor table.
#define cpu_vendor_dev_register(vendor_num, dev)                                  \
	static const struct cpu_vendor_dev __cpu_vendor_dev_##dev __used            \
		__section("x86_cpu_dev") __aligned(8) = {vendor_num, &dev}

EXTERN_C_BEGIN
extern const struct cpu_vendor_dev __start_x86_cpu_dev[], __stop_x86_cpu_dev[];
extern const struct cpu_dev *cpu_devs[X86_VENDOR_NUM];
extern unsigned long bts_debugctl_mask;
void early_identify_cpu(struct cpu_info *c);
void identify_cpu(struct cpu_info *c);
void detect_ht(struct cpu_info *c);
void display_cacheinfo(struct cpu_info *c);
void get_model_name(struct cpu_info *c);
void init_scattered_features(struct cpu_info *c);
// The package id the interrupt-controller driver derives from the APIC id.
int phys_pkg_id(const struct cpu_info *c, int index_msb);
int cpu_id_order(unsigned int n);
// Handlers of "clearcpuid=", "noclflush", "noexec=" and "noexec32=".
int setup_disablecpuid(char *arg);
int setup_noclflush(char *arg);
int noexec_setup(char *str);
int nonx32_setup(char *str);
// Family 10h: the extended configuration window, on every such CPU.
void fam10h_check_enable_mmcfg(void);
EXTERN_C_END

#define MSR_K8_HWCR 0xc0010015
#define MSR_K8_TSEG_ADDR 0xc0010112

struct seq_file;
EXTERN_C_BEGIN
// The "cpuinfo" text of one processor into buf (cut to size, always
// terminated); returns its length. khz: the processor's clock; siblings:
// the processors in its core map.
int cpuinfo_format(char *buf, size_t size, const struct cpu_info *c, unsigned int khz, int siblings);
void *cpuinfo_start(struct seq_file *m, long long *pos);
void *cpuinfo_next(struct seq_file *m, void *v, long long *pos);
void cpuinfo_stop(struct seq_file *m, void *v);
EXTERN_C_END
