// Processor identification common to every vendor: the CPUID leaves every
// processor has, the vendor choice, the topology, and the options that
// force capabilities off.
#include <quarn/personality.h>
#include <quarn/compiler.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/mce.h>
#include <quarn/cmdline.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/delay.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <asm/msr-index.h>
#include <asm/mtrr.h>
#include <asm/pgtable.h>
#include "cpu.h"

// early_cpu_init gathers the linked vendor records into cpu_devs and does a first pass over
// boot_cpu_data. identify_cpu later repeats that pass on a CPU's record and adds the vendor's own
// setup, the sibling and core ids and the idle routine. Each further CPU narrows boot_cpu_data to
// the capabilities all have in common. Options that switch a capability off also note it in
// cleared_cpu_caps, which identify_cpu applies at its end. Processor reads go through cpu_probe.
struct cpu_info boot_cpu_data;
EXPORT_SYMBOL(boot_cpu_data);
struct cpu_info cpu_info_of[64];
int smp_num_siblings = 1;
EXPORT_SYMBOL(smp_num_siblings);
u32 cleared_cpu_caps[NCAPINTS];
// Indexed by vendor number; null where no record was linked in.
const struct cpu_dev *cpu_devs[X86_VENDOR_NUM];
// The boot processor's vendor record; none for an unknown vendor.
static const struct cpu_dev *this_cpu;
// Vendor lookup runs again at every identification, so this keeps the warning to one printing.
static bool vendor_unknown_reported;

// Rounds the base-2 logarithm up, giving the bits needed to number n things: 1 gives 0, 4 gives 2,
// 6 gives 3. Zero is answered first because __builtin_clz(0) is undefined.
extern "C" int cpu_id_order(unsigned int n)
{
	if (!n)
		return 0;
	int order = 31 - __builtin_clz(n);
	return (n & (n - 1)) ? order + 1 : order;
}

// The flat interrupt-controller driver numbers packages by the initial
// APIC id's upper bits.
extern "C" int phys_pkg_id(const struct cpu_info *c, int index_msb)
{
	return c->initial_apicid >> index_msb;
}

extern "C" void __init early_cpu_init(void)
{
	// The table has to be filled before early_identify_cpu below, whose vendor lookup reads it.
	// Numbers out of range are ignored, and a later record replaces an earlier one with the same
	// number.
	for (const struct cpu_vendor_dev *d = __start_x86_cpu_dev; d < __stop_x86_cpu_dev; d++)
		if (d->vendor >= 0 && d->vendor < X86_VENDOR_NUM)
			cpu_devs[d->vendor] = d->cpu_dev;

	printk("KERNEL supported cpus:\n");
	for (const struct cpu_dev *dev : cpu_devs) {
		if (!dev)
			continue;
		for (const char *ident : dev->c_ident)
			if (ident && *ident)
				printk("  %s %s\n", dev->c_vendor, ident);
	}
	early_identify_cpu(&boot_cpu_data);
}

static void get_cpu_vendor(struct cpu_info *c)
{
	for (int i = 0; i < X86_VENDOR_NUM; i++) {
		const struct cpu_dev *dev = cpu_devs[i];
		if (!dev)
			continue;
		for (const char *ident : dev->c_ident) {
			// An empty second string must not match an empty vendor.
			if (ident && *ident && !strcmp(c->x86_vendor_id, ident)) {
				c->x86_vendor = (u8)i;
				this_cpu = dev;
				return;
			}
		}
	}
	if (!vendor_unknown_reported) {
		vendor_unknown_reported = true;
		printk(KERN_ERR "CPU: Vendor unknown, using generic init.\n");
		printk(KERN_ERR "CPU: Your system may be unstable.\n");
	}
	c->x86_vendor = X86_VENDOR_UNKNOWN;
	this_cpu = nullptr;
}

extern "C" void get_model_name(struct cpu_info *c)
{
	if (c->extended_cpuid_level < 0x80000004)
		return;
	// Three leaves of four registers fill 48 bytes, so the terminator goes at index 48.
	u32 *v = (u32 *)c->x86_model_id;
	for (u32 leaf = 0x80000002; leaf <= 0x80000004; leaf++) {
		struct cpuid_regs r = cpuid(leaf);
		*v++ = r.eax;
		*v++ = r.ebx;
		*v++ = r.ecx;
		*v++ = r.edx;
	}
	c->x86_model_id[48] = 0;
}

extern "C" void display_cacheinfo(struct cpu_info *c)
{
	u32 n = c->extended_cpuid_level;
	if (n >= 0x80000005) {
		struct cpuid_regs r = cpuid(0x80000005);
		printk(KERN_INFO "CPU: L1 I Cache: %dK (%d bytes/line), D cache %dK (%d bytes/line)\n",
		       r.edx >> 24, r.edx & 0xff, r.ecx >> 24, r.ecx & 0xff);
		c->x86_cache_size = (s32)((r.ecx >> 24) + (r.edx >> 24));
		c->x86_tlbsize = 0;
	}
	if (n < 0x80000006)
		return;
	struct cpuid_regs r = cpuid(0x80000006);
	// Replaces the L1 sum stored above with the L2 size in KB, the value amd_cpuid4 later reads as
	// its L2 size.
	c->x86_cache_size = (s32)(r.ecx >> 16);
	c->x86_tlbsize = (s32)(((r.ebx >> 16) & 0xfff) + (r.ebx & 0xfff));
	printk(KERN_INFO "CPU: L2 Cache: %dK (%d bytes/line)\n", r.ecx >> 16, r.ecx & 0xff);
}

extern "C" void early_identify_cpu(struct cpu_info *c)
{
	// The boot record passes through here twice, so earlier results, capabilities included, are
	// reset first.
	c->loops_per_jiffy = loops_per_jiffy;
	c->x86_cache_size = -1;
	c->x86_vendor = X86_VENDOR_UNKNOWN;
	c->x86_model = c->x86_mask = 0;
	c->x86_vendor_id[0] = 0;
	c->x86_model_id[0] = 0;
	c->x86_clflush_size = 64;
	c->x86_cache_alignment = 64;
	c->x86_max_cores = 1;
	c->x86_coreid_bits = 0;
	c->extended_cpuid_level = 0;
	memset(c->x86_capability, 0, sizeof(c->x86_capability));

	struct cpuid_regs r = cpuid(0);
	c->cpuid_level = (s32)r.eax;
	// The string arrives in the order EBX, EDX, ECX: "Cent", "aurH", "auls".
	memcpy(c->x86_vendor_id, &r.ebx, 4);
	memcpy(c->x86_vendor_id + 4, &r.edx, 4);
	memcpy(c->x86_vendor_id + 8, &r.ecx, 4);
	c->x86_vendor_id[12] = 0;
	get_cpu_vendor(c);

	if (c->cpuid_level > 0) {
		r = cpuid(1);
		c->x86_capability[0] = r.edx;
		c->x86_capability[4] = r.ecx;
		// Signature 0x106a5 gives family 6, model 0xa + 0x10 = 0x1a and stepping 5. The extended
		// family is added only when the base family is 0xf: 0x100f42 gives 0xf + 1 = 0x10.
		u32 sig = r.eax;
		c->x86 = (sig >> 8) & 0xf;
		c->x86_model = (sig >> 4) & 0xf;
		c->x86_mask = sig & 0xf;
		if (c->x86 == 0xf)
			c->x86 += (sig >> 20) & 0xff;
		if (c->x86 > 5)
			c->x86_model += ((sig >> 16) & 0xf) << 4;
		// The field counts 8-byte units, so 8 means 64 bytes.
		if (cpu_has(c, X86_FEATURE_CLFLSH))
			c->x86_clflush_size = ((r.ebx >> 8) & 0xff) * 8;
		c->initial_apicid = (r.ebx >> 24) & 0xff;
		c->phys_proc_id = c->initial_apicid;
	} else {
		c->x86 = 4;
	}

	u32 xlvl = cpuid_eax(0x80000000);
	c->extended_cpuid_level = xlvl;
	// A processor without extended leaves may answer with unrelated data; only a maximum in the
	// 0x8000xxxx range is believed.
	if ((xlvl & 0xffff0000) == 0x80000000) {
		if (xlvl >= 0x80000001) {
			r = cpuid(0x80000001);
			c->x86_capability[1] = r.edx;
			c->x86_capability[6] = r.ecx;
		}
		if (xlvl >= 0x80000004)
			get_model_name(c);
	}

	u32 tfms = cpuid_eax(0x80860000);
	if ((tfms & 0xffff0000) == 0x80860000 && tfms > 0x80860000)
		c->x86_capability[2] = cpuid_edx(0x80860001);

	if (c->extended_cpuid_level >= 0x80000007)
		c->x86_power = cpuid_edx(0x80000007);
	if (c->extended_cpuid_level >= 0x80000008) {
		u32 eax = cpuid_eax(0x80000008);
		c->x86_virt_bits = (eax >> 8) & 0xff;
		c->x86_phys_bits = eax & 0xff;
	}

	// This bit is found by trying the instruction, and only from family 6 up.
	clear_cpu_cap(c, X86_FEATURE_NOPL);
	if (c->x86 >= 6 && cpu_probe->nopl_works())
		set_cpu_cap(c, X86_FEATURE_NOPL);

	// Runs after the capability words are filled, so the vendor can correct them. The table entry
	// is not null, as get_cpu_vendor picks a vendor only from an existing record.
	if (c->x86_vendor != X86_VENDOR_UNKNOWN && cpu_devs[c->x86_vendor]->c_early_init)
		cpu_devs[c->x86_vendor]->c_early_init(c);
}

// Capabilities reported outside the leaves that fill whole words.
struct cpuid_bit {
	u16 feature;
	u8 reg; // 0 EAX, 1 EBX, 2 ECX, 3 EDX
	u8 bit;
	u32 leaf;
};
static constexpr struct cpuid_bit scattered_bits[] = {
	{X86_FEATURE_IDA, 0, 1, 0x00000006},
};

extern "C" void init_scattered_features(struct cpu_info *c)
{
	for (const struct cpuid_bit &cb : scattered_bits) {
		u32 base = cb.leaf & 0xffff0000;
		u32 max_level = cpuid_eax(base);
		// The leaf must lie within its range's reported maximum, and that maximum must itself
		// belong to the range.
		if (max_level < cb.leaf || max_level > base + 0xffff)
			continue;
		struct cpuid_regs r = cpuid(cb.leaf);
		u32 regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
		if (regs[cb.reg] & (1u << cb.bit))
			set_cpu_cap(c, cb.feature);
	}
}

extern "C" void detect_ht(struct cpu_info *c)
{
	if (!cpu_has(c, X86_FEATURE_HT))
		return;
	if (!cpu_has(c, X86_FEATURE_CMP_LEGACY)) {
		smp_num_siblings = (cpuid_ebx(1) >> 16) & 0xff;
		if (smp_num_siblings == 1) {
			printk(KERN_INFO "CPU: Hyper-Threading is disabled\n");
		} else if (smp_num_siblings > 64) {
			printk(KERN_WARNING "CPU: Unsupported number of siblings %d", smp_num_siblings);
			smp_num_siblings = 1;
			return;
		} else if (smp_num_siblings > 1) {
			// The package id needs the total of logical processors, so it is taken before the
			// division. With 8 in total and 4 cores, APIC id 13 gives package 13 >> 3 = 1, then 2
			// siblings per core and core (13 >> 1) & 3 = 2.
			c->phys_proc_id = (u16)phys_pkg_id(c, cpu_id_order(smp_num_siblings));
			smp_num_siblings /= c->x86_max_cores;
			int index_msb = cpu_id_order(smp_num_siblings);
			int core_bits = cpu_id_order(c->x86_max_cores);
			c->cpu_core_id = (u16)(phys_pkg_id(c, index_msb) & ((1 << core_bits) - 1));
		}
	}
	if (c->x86_max_cores * smp_num_siblings > 1) {
		printk(KERN_INFO "CPU: Physical Processor ID: %d\n", c->phys_proc_id);
		printk(KERN_INFO "CPU: Processor Core ID: %d\n", c->cpu_core_id);
	}
}

extern "C" void choose_idle_routine(const struct cpu_info *c);

// The order matters: apicid is set before the vendor's c_init because describe_intel_caches reads
// it, and detect_ht comes after c_init so that it divides by the core count the vendor code may
// have set.
extern "C" void identify_cpu(struct cpu_info *c)
{
	early_identify_cpu(c);
	init_scattered_features(c);
	c->apicid = (u16)phys_pkg_id(c, 0);
	if (c->x86_vendor != X86_VENDOR_UNKNOWN && cpu_devs[c->x86_vendor]->c_init)
		cpu_devs[c->x86_vendor]->c_init(c);
	detect_ht(c);
	machine_check_cpu_setup(c);
	choose_idle_routine(c);

	// The boot record keeps what every processor has.
	if (c != &boot_cpu_data)
		for (int i = 0; i < NCAPINTS; i++)
			boot_cpu_data.x86_capability[i] &= c->x86_capability[i];
	// Done last, so that neither CPUID nor a vendor hook can bring back a capability that was
	// forced off.
	for (int i = 0; i < NCAPINTS; i++)
		c->x86_capability[i] &= ~cleared_cpu_caps[i];
}

extern "C" void __init identify_boot_cpu(void) { identify_cpu(&boot_cpu_data); }

extern "C" void identify_secondary_cpu(struct cpu_info *c)
{
	BUG_ON(c == &boot_cpu_data);
	identify_cpu(c);
	mtrr_cpu_init();
}

extern "C" void print_cpu_info(struct cpu_info *c)
{
	if (c->x86_model_id[0])
		printk("%s", c->x86_model_id);
	if (c->x86_mask || c->cpuid_level >= 0)
		printk(" stepping %02x\n", c->x86_mask);
	else
		printk("\n");
}

// Clearing the boot record takes effect at once; the mask is needed as well because identify_cpu
// reads the capabilities afresh.
static void force_cap_off(unsigned int bit)
{
	clear_cpu_cap(&boot_cpu_data, bit);
	cap_set(cleared_cpu_caps, bit);
}

extern "C" int __init setup_disablecpuid(char *arg)
{
	int bit;
	// A bit outside this range has no word in the capability arrays, so it is refused before
	// anything is written.
	if (!get_option(&arg, &bit) || bit < 0 || bit >= NCAPINTS * 32)
		return 0;
	force_cap_off((unsigned int)bit);
	return 1;
}
__setup("clearcpuid=", setup_disablecpuid);

extern "C" int __init setup_noclflush(char *arg)
{
	force_cap_off(X86_FEATURE_CLFLSH);
	return 1;
}
__setup("noclflush", setup_noclflush);

// "noexec=off" keeps the no-execute bit out of every page entry, even where
// the processor has it.
static int nx_disabled;

// Any word other than "on" or "off" changes nothing and still returns 0.
extern "C" int __init noexec_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "on")) {
		__supported_pte_mask |= _PAGE_NX;
		nx_disabled = 0;
	} else if (!strcmp(str, "off")) {
		__supported_pte_mask &= ~_PAGE_NX;
		nx_disabled = 1;
	}
	return 0;
}
early_param("noexec", noexec_setup);

// An entry with the bit set faults as reserved unless EFER enables it.
extern "C" void check_efer(void)
{
	u64 efer;
	// A failed read ends the test before efer, then unset, is looked at. The option is checked
	// too, so "noexec=off" holds even where EFER has the bit enabled.
	if (cpu_probe->rdmsr_safe(MSR_EFER, &efer) || !(efer & EFER_NX) || nx_disabled)
		__supported_pte_mask &= ~_PAGE_NX;
}

unsigned long force_personality32;

// "on" stops readable memory from implying executable, "off" forces it; other words leave the mask
// as it was.
extern "C" int __init nonx32_setup(char *str)
{
	if (!strcmp(str, "on"))
		force_personality32 &= ~READ_IMPLIES_EXEC;
	else if (!strcmp(str, "off"))
		force_personality32 |= READ_IMPLIES_EXEC;
	return 1;
}
__setup("noexec32=", nonx32_setup);
