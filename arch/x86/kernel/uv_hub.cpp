// The UV hub: its registers, its description of blades and processors,
// interrupts and processor wake-up through it, and the firmware's clock
// query.
#include <quarn/bitops.h>
#include <quarn/bug.h>
#include <quarn/delay.h>
#include <quarn/export.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/smp.h>
#include <quarn/string.h>
#include <asm/apic.h>
#include <asm/genapic.h>
#include <asm/ioremap.h>
#include <asm/uv_hub.h>

// Reads the hub's registers once at set-up, turns them into a description of the blades and of
// each present processor, and afterwards sends interrupts and processor wake-ups by writing hub
// registers. Register accesses go through uv_mmr, whose native version looks the address up in a
// table of mapped windows. uv_hub_setup has to run first: uv_hub_cpu_start stops the kernel
// without it, and the addresses of other nodes' registers are built from the calling processor's
// __uv_hub_info, which set-up fills.
DEFINE_PER_CPU(struct uv_hub_info_s, __uv_hub_info);
EXPORT_SYMBOL(per_cpu____uv_hub_info);
DEFINE_PER_CPU(unsigned int, x2apic_extra_bits);
struct uv_blade_info *uv_blade_info;
EXPORT_SYMBOL(uv_blade_info);
short uv_possible_blades;
EXPORT_SYMBOL(uv_possible_blades);
short *uv_cpu_to_blade;
EXPORT_SYMBOL(uv_cpu_to_blade);
short *uv_node_to_blade;
EXPORT_SYMBOL(uv_node_to_blade);
unsigned long sn_rtc_cycles_per_second;
EXPORT_SYMBOL(sn_rtc_cycles_per_second);

namespace {

// Set as the last step of uv_hub_setup, so uv_hub_cpu_start cannot pass its check on half-built
// tables.
bool uv_hub_initialized;

// The real hub's registers through uncached windows mapped at set-up.
struct mmr_window {
	unsigned long phys, size;
	void *virt;
};
mmr_window windows[8];
int nr_windows;

// A full table or a failed mapping adds nothing and reports nothing; later reads in that range
// give all ones and writes are dropped.
void map_window(unsigned long phys, unsigned long size, bool cached)
{
	if (nr_windows == (int)ARRAY_SIZE(windows))
		return;
	void *v = cached ? ioremap_cache(phys, size) : ioremap_nocache(phys, size);
	if (v)
		windows[nr_windows++] = {phys, size, v};
}

volatile u64 *window_word(unsigned long paddr)
{
	// The subtraction is unsigned, so one comparison checks both ends: for a window at 0x1000 of
	// size 0x100, 0x1080 gives 0x80 and matches, while 0xfff wraps to a huge number and does not.
	for (int i = 0; i < nr_windows; i++)
		if (paddr - windows[i].phys < windows[i].size)
			return (volatile u64 *)((char *)windows[i].virt + (paddr - windows[i].phys));
	return nullptr;
}

u64 native_read(unsigned long paddr)
{
	volatile u64 *w = window_word(paddr);
	return w ? *w : ~0ull;
}

void native_write(unsigned long paddr, u64 value)
{
	if (volatile u64 *w = window_word(paddr))
		*w = value;
}

struct uv_hub_info_s *hub_info(int cpu) { return &per_cpu(__uv_hub_info, cpu); }

} // namespace

constinit const struct uv_mmr_ops uv_native_mmr_ops = {native_read, native_write};
constinit const struct uv_mmr_ops *uv_mmr = &uv_native_mmr_ops;

extern "C" u64 uv_read_local_mmr(unsigned long offset) { return uv_mmr->read(UV_LOCAL_MMR_BASE + offset); }
extern "C" void uv_write_local_mmr(unsigned long offset, u64 value)
{
	uv_mmr->write(UV_LOCAL_MMR_BASE + offset, value);
}

// The parts are joined with OR, so the offset has to stay below 1 << 26 and the base must have the
// pnode's bits clear. Pnode 2 with offset 0x100 adds 0x8000100 to the base.
static unsigned long global_mmr_address(int pnode, unsigned long offset)
{
	return hub_info(smp_processor_id())->global_mmr_base | ((unsigned long)pnode << 26) | offset;
}
extern "C" u64 uv_read_global_mmr64(int pnode, unsigned long offset)
{
	return uv_mmr->read(global_mmr_address(pnode, offset));
}
extern "C" void uv_write_global_mmr64(int pnode, unsigned long offset, u64 value)
{
	uv_mmr->write(global_mmr_address(pnode, offset), value);
}

extern "C" void uv_ipi_one(int cpu, int vector)
{
	// APIC id 0x47 splits into pnode 1 and the number 7 within it; with vector 0xfd the value
	// written is 0x80000000000700fd.
	const unsigned long apicid = cpu_to_apicid(cpu);
	const int pnode = (int)(apicid >> 6);
	uv_write_global_mmr64(pnode, UVH_IPI_INT, 1ul << 63 | (apicid & 0x3f) << 16 | (unsigned long)vector);
}

extern "C" void uv_ipi_mask(cpumask_t mask, int vector)
{
	int cpu;
	for_each_possible_cpu(cpu)
		if (cpu_isset(cpu, mask))
			uv_ipi_one(cpu, vector);
}

extern "C" void uv_ipi_allbutself(int vector)
{
	cpumask_t mask = cpu_online_map;
	cpu_clear(smp_processor_id(), mask);
	if (!cpus_empty(mask))
		uv_ipi_mask(mask, vector);
}

extern "C" void uv_ipi_all(int vector) { uv_ipi_mask(cpu_online_map, vector); }

extern "C" int uv_wake_processor(int apicid, unsigned long start_eip)
{
	const int pnode = apicid >> 6;
	// The start address is passed as a page number, so it must be page aligned and below 1 MB to
	// fit the eight-bit vector field: 0x6000 becomes 6, and the STARTUP write ends in 0x606.
	const unsigned long target = 1ul << 63 | (unsigned long)apicid << 16 | (start_eip >> 12);
	uv_write_global_mmr64(pnode, UVH_IPI_INT, target | 0x500); // INIT
	for (int i = 0; i < 10; i++)
		mdelay(1);
	uv_write_global_mmr64(pnode, UVH_IPI_INT, target | 0x600); // STARTUP
	return 0;
}

extern "C" long x86_bios_freq_base(unsigned long which, unsigned long *ticks_per_second, unsigned long *drift_info)
{
	// No firmware answers this call here.
	*ticks_per_second = 0;
	*drift_info = 0;
	return -1;
}
EXPORT_SYMBOL(x86_bios_freq_base);

extern "C" const char *x86_bios_strerror(long status)
{
	switch (status) {
	case 0: return "Call completed without error";
	case -1: return "Not implemented";
	case -2: return "Invalid argument";
	case -3: return "Call completed with error";
	default: return "Unknown BIOS status code";
	}
}

extern "C" void uv_hub_setup(void)
{
	// These come first because the register reads below need a mapped window. The overlays'
	// addresses are themselves read from registers, so those are mapped last.
	map_window(UV_GLOBAL_MMR32_BASE, UV_MMR_WINDOW_SIZE, false);
	map_window(UV_LOCAL_MMR_BASE, UV_MMR_WINDOW_SIZE, false);

	const u64 gam = uv_read_local_mmr(UVH_RH_GAM_CONFIG_MMR);
	// A register value of 0x727 gives m_val 39 and n_val 7, and so a gpa_mask of 46 one bits.
	const unsigned int m_val = (unsigned int)(gam & 0x3f), n_val = (unsigned int)((gam >> 8) & 0xf);
	// Bit 63 is the overlay's enable flag, tested further down, and not part of the address.
	const unsigned long mmr_base = uv_read_local_mmr(UVH_RH_GAM_MMR_OVERLAY_CONFIG_MMR) & ~(1ul << 63);
	printk(KERN_DEBUG "UV: global MMR base 0x%lx\n", mmr_base);

	int blades = 0;
	u64 present[16];
	// Sixteen words of 64 bits give room for 1024 pnodes. The bits are counted here to size
	// uv_blade_info and walked again later to fill it.
	for (int i = 0; i < 16; i++) {
		present[i] = uv_read_local_mmr(UVH_NODE_PRESENT_TABLE + 8 * i);
		blades += (int)hweight64(present[i]);
	}
	uv_possible_blades = (short)blades;
	printk(KERN_DEBUG "UV: Found %d blades\n", blades);
	// This runs after the boot allocator is gone: the tables come from
	// the slab.
	uv_blade_info = (struct uv_blade_info *)kzalloc(sizeof(*uv_blade_info) * (blades ? blades : 1), GFP_KERNEL);
	BUG_ON(!uv_blade_info);

	unsigned long lowmem_base = 0, lowmem_size = 0;
	bool found = false;
	for (int i = 0; i < 3 && !found; i++) {
		const u64 alias = uv_read_local_mmr(UVH_RH_GAM_ALIAS210_OVERLAY_CONFIG_0_MMR + 8 * i);
		if ((alias >> 24) & 0xff)
			continue;
		lowmem_size = 1ul << ((alias >> 48) & 0x1f);
		lowmem_base = uv_read_local_mmr(UVH_RH_GAM_ALIAS210_REDIRECT_CONFIG_0_MMR + 0x10 * i) & 0x3fffff000000ul;
		found = true;
	}
	BUG_ON(!found);

	uv_node_to_blade = (short *)kmalloc(sizeof(short), GFP_KERNEL);
	uv_cpu_to_blade = (short *)kmalloc(sizeof(short) * NR_CPUS, GFP_KERNEL);
	BUG_ON(!uv_node_to_blade || !uv_cpu_to_blade);
	// Bytes of 0xff make each short -1, meaning no blade.
	memset(uv_node_to_blade, 0xff, sizeof(short));
	memset(uv_cpu_to_blade, 0xff, sizeof(short) * NR_CPUS);

	int blade = 0;
	// Blade numbers are dense and follow rising pnodes: with only bits 0 and 2 of the first word
	// set, blade 0 is pnode 0 and blade 1 is pnode 2.
	for (int i = 0; i < 16; i++)
		for (int j = 0; j < 64; j++)
			if (present[i] & (1ull << j)) {
				uv_blade_info[blade].pnode = (unsigned short)(i * 64 + j);
				uv_blade_info[blade].nr_possible_cpus = 0;
				uv_blade_info[blade].nr_online_cpus = 0;
				blade++;
			}

	const unsigned long node_id = (uv_read_local_mmr(UVH_NODE_ID) >> 32) & 0x7fff;
	// Keeps only the node id bits above the n_val low ones: id 0x85 with n_val 7 leaves 0x80,
	// which is then shifted past the m_val address bits.
	const unsigned long gnode_upper = (node_id & ~((1ul << n_val) - 1)) << m_val;

	unsigned long ticks = 0, drift = 0;
	long status = x86_bios_freq_base(2, &ticks, &drift);
	// x86_bios_freq_base returns -1, so the guessed rate is used; a rate below 100000 would be
	// refused as well.
	if (status || ticks < 100000) {
		printk(KERN_WARNING "unable to determine platform RTC clock frequency, guessing.\n");
		sn_rtc_cycles_per_second = 33333333;
	} else {
		sn_rtc_cycles_per_second = ticks;
	}

	int cpu;
	for_each_present_cpu(cpu) {
		const int apicid = cpu_to_apicid(cpu);
		const unsigned short pnode = (unsigned short)(apicid >> 6);
		int b = 0;
		while (b < blades && uv_blade_info[b].pnode != pnode)
			b++;
		BUG_ON(b == blades);
		// The count before the increment is the processor's index in its blade, so the first one
		// found gets 0.
		const unsigned char lcpu = (unsigned char)uv_blade_info[b].nr_possible_cpus++;
		struct uv_hub_info_s *info = hub_info(cpu);
		info->global_mmr_base = mmr_base;
		info->gpa_mask = (1ul << (m_val + n_val)) - 1;
		info->gnode_upper = gnode_upper;
		info->lowmem_remap_top = lowmem_base + lowmem_size;
		info->lowmem_remap_base = lowmem_base;
		info->pnode = pnode;
		info->pnode_mask = (unsigned short)((1u << n_val) - 1);
		info->coherency_domain_number = 0;
		info->numa_blade_id = (unsigned short)b;
		info->blade_processor_id = lcpu;
		info->m_val = (unsigned char)m_val;
		info->n_val = (unsigned char)m_val;
		uv_node_to_blade[0] = (short)b;
		uv_cpu_to_blade[cpu] = (short)b;
		printk(KERN_DEBUG "UV: cpu %d, apicid 0x%x, pnode %d, nid %d, lcpu %d, blade %d\n", cpu, apicid, pnode, 0,
		       lcpu, b);
	}

	static const struct {
		const char *name;
		unsigned long reg;
		int shift, top;
		bool cached;
	} highs[] = {
		{"GRU", UVH_RH_GAM_GRU_OVERLAY_CONFIG_MMR, 28, 45, true},
		{"MMR", UVH_RH_GAM_MMR_OVERLAY_CONFIG_MMR, 26, 45, false},
		{"CONFIG", UVH_RH_GAM_CFG_OVERLAY_CONFIG_MMR, 26, 45, false},
		{"MMIOH", UVH_RH_GAM_MMIOH_OVERLAY_CONFIG_MMR, 30, 45, false},
	};
	for (const auto &h : highs) {
		const u64 v = uv_read_local_mmr(h.reg);
		if (!(v & (1ull << 63)))
			continue;
		// The mask is as wide as the field: shift 26 and top 45 give 20 bits.
		const unsigned long field = (v >> h.shift) & ((1ul << (h.top - h.shift + 1)) - 1);
		const unsigned long start = field << h.shift, size = 1ul << h.shift;
		printk(KERN_INFO "UV: Map %s_HI 0x%lx - 0x%lx\n", h.name, start, start + size);
		map_window(start, size, h.cached);
	}
	uv_hub_initialized = true;
}

extern "C" void uv_hub_cpu_start(void)
{
	BUG_ON(!uv_hub_initialized);
	const int cpu = smp_processor_id();
	const struct uv_hub_info_s *info = hub_info(cpu);
	uv_blade_info[info->numa_blade_id].nr_online_cpus++;
	// These are the APIC id bits above the low six: pnode 1 gives 0x40.
	if (uv_system_type == 3)
		per_cpu(x2apic_extra_bits, cpu) = (unsigned int)info->pnode << 6;
}

// Host tests describe a fresh hub in each case.
extern "C" void uv_hub_reset(void)
{
	uv_hub_initialized = false;
	kfree(uv_blade_info);
	kfree(uv_cpu_to_blade);
	kfree(uv_node_to_blade);
	uv_blade_info = nullptr;
	uv_cpu_to_blade = uv_node_to_blade = nullptr;
	uv_possible_blades = 0;
}
