// The performance counters: who owns which counter and event-select
// register, and the NMI watchdog's use of one counter per processor.
#include <quarn/bitops.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/smp.h>
#include <asm/apic.h>
#include <asm/nmi.h>
#include <asm/perfctr.h>
#include <asm/tsc.h>
#include "cpu.h"

namespace {

// Bits 0 to 66 of each family's registers; the sets are 128 bits wide.
constexpr unsigned int nmi_max_counter_bits = 66;
// Bit n set means that counter n has an owner. One set serves the whole machine, so a reservation
// covers that register on every processor.
unsigned long perfctr_owner_bits[128 / BITS_PER_LONG];
unsigned long evntsel_owner_bits[128 / BITS_PER_LONG];

// A register's bit in its set, from the boot processor's family.
unsigned int perfctr_bit(u32 msr)
{
	// On family 6, 0xc1 gives 0 and 0xc2 gives 1; on family 0xf, 0x30c gives 12. A register below
	// the base wraps to a huge number, beyond nmi_max_counter_bits. Processors not listed here map
	// every register to bit 0.
	const struct cpu_info *c = &boot_cpu_data;
	if (c->x86_vendor == X86_VENDOR_AMD)
		return msr - 0xc0010004;
	if (c->x86_vendor == X86_VENDOR_INTEL) {
		if (cpu_has(c, X86_FEATURE_ARCH_PERFMON) || c->x86 == 6)
			return msr - 0xc1;
		if (c->x86 == 0xf)
			return msr - 0x300;
	}
	return 0;
}

unsigned int evntsel_bit(u32 msr)
{
	const struct cpu_info *c = &boot_cpu_data;
	if (c->x86_vendor == X86_VENDOR_AMD)
		return msr - 0xc0010000;
	if (c->x86_vendor == X86_VENDOR_INTEL) {
		if (cpu_has(c, X86_FEATURE_ARCH_PERFMON) || c->x86 == 6)
			return msr - 0x186;
		if (c->x86 == 0xf)
			return msr - 0x3a0;
	}
	return 0;
}

int reserve_bit(unsigned long *set, unsigned int bit)
{
	// Registers beyond the set count as reserved but are not recorded, and release_bit ignores
	// them in the same way.
	if (bit > nmi_max_counter_bits)
		return 1;
	return !test_and_set_bit((int)bit, set);
}

void release_bit(unsigned long *set, unsigned int bit)
{
	if (bit <= nmi_max_counter_bits)
		clear_bit((int)bit, set);
}

// What one processor's counter uses.
struct watchdog_counter_block {
	u32 cccr_msr; // the P4 control register, else 0
	u32 perfctr_msr;
	u32 evntsel_msr;
};
struct watchdog_counter_block nmi_watchdog_blocks[NR_CPUS];

// reserve and unreserve act once for the machine, while setup, rearm and stop work on the
// registers of the processor they run on. reserve and setup return 1 for success and 0 for
// failure.
struct watchdog_ops {
	int (*reserve)(void);
	void (*unreserve)(void);
	int (*setup)(unsigned int nmi_hz);
	void (*rearm)(struct watchdog_counter_block *wd, unsigned int nmi_hz);
	void (*stop)(void);
	u32 perfctr;
	u32 evntsel;
	u64 checkbit;
};

const struct watchdog_ops *active_watchdog_ops;

u64 msr_read(u32 msr)
{
	u64 v = 0;
	(void)cpu_probe->rdmsr_safe(msr, &v);
	return v;
}
int msr_write(u32 msr, u64 v) { return cpu_probe->wrmsr_safe(msr, v); }

// Clock cycles in one period: 2000000 kHz at 1 Hz gives 2000000000. The cast widens before the
// multiplication, and nmi_hz must not be 0.
u64 watchdog_count(unsigned int nmi_hz) { return (u64)cpu_khz * 1000 / nmi_hz; }

// The counter counts up, so starting it at minus n makes it overflow after n cycles.
void write_watchdog_counter(u32 msr, unsigned int nmi_hz) { (void)msr_write(msr, -watchdog_count(nmi_hz)); }
// P6-style counters take 32 bits and extend the sign from bit 31; a count of up to 0x7fffffff
// keeps that bit set in the start value.
void write_watchdog_counter32(u32 msr, unsigned int nmi_hz)
{
	(void)msr_write(msr, (u32)-watchdog_count(nmi_hz));
}

unsigned int adjust_hz_for_32bit_counter(unsigned int nmi_hz)
{
	const u64 hz = (u64)cpu_khz * 1000;
	// 3 GHz at 1 Hz needs 3000000000 cycles, over the limit; 3000000000 / 2147483647 + 1 is 2, and
	// at 2 Hz the count is 1500000000.
	if (hz / nmi_hz > 0x7fffffff)
		nmi_hz = (unsigned int)(hz / 0x7fffffff + 1);
	return nmi_hz;
}

void record_block(u32 cccr, u32 perfctr, u32 evntsel)
{
	struct watchdog_counter_block *wd = &nmi_watchdog_blocks[smp_processor_id()];
	wd->cccr_msr = cccr;
	wd->perfctr_msr = perfctr;
	wd->evntsel_msr = evntsel;
}

int single_reserve(void)
{
	if (!reserve_perfctr_nmi(active_watchdog_ops->perfctr))
		return 0;
	if (!reserve_evntsel_nmi(active_watchdog_ops->evntsel)) {
		release_perfctr_nmi(active_watchdog_ops->perfctr);
		return 0;
	}
	return 1;
}

void single_unreserve(void)
{
	release_evntsel_nmi(active_watchdog_ops->evntsel);
	release_perfctr_nmi(active_watchdog_ops->perfctr);
}

void single_stop(void) { (void)msr_write(active_watchdog_ops->evntsel, 0); }

// Bits 16 and 17 count in user and kernel mode, bit 20 raises an interrupt on overflow, and bit 22
// starts the count.
constexpr u64 evntsel_int = 1u << 20, evntsel_os = 1u << 17, evntsel_usr = 1u << 16, evntsel_enable = 1u << 22;

// The event is first selected without the enable bit, then the counter is loaded and the overflow
// vector set to NMI. Enabling comes last, so that no overflow arrives before the rest is ready.
int setup_k7(unsigned int nmi_hz)
{
	const u32 perfctr = 0xc0010004, evntsel = 0xc0010000;
	(void)msr_write(perfctr, 0);
	u64 sel = evntsel_int | evntsel_os | evntsel_usr | 0x76;
	(void)msr_write(evntsel, sel);
	write_watchdog_counter(perfctr, nmi_hz);
	apic_write(APIC_LVTPC, APIC_DM_NMI);
	(void)msr_write(evntsel, sel | evntsel_enable);
	record_block(0, perfctr, evntsel);
	return 1;
}

void rearm_plain(struct watchdog_counter_block *wd, unsigned int nmi_hz) { write_watchdog_counter(wd->perfctr_msr, nmi_hz); }

int setup_p6(unsigned int nmi_hz)
{
	const u32 perfctr = 0xc1, evntsel = 0x186;
	// A processor without the counter faults here: no watchdog then.
	if (msr_write(perfctr, 0))
		return 0;
	u64 sel = evntsel_int | evntsel_os | evntsel_usr | 0x79;
	(void)msr_write(evntsel, sel);
	write_watchdog_counter32(perfctr, adjust_hz_for_32bit_counter(nmi_hz));
	apic_write(APIC_LVTPC, APIC_DM_NMI);
	(void)msr_write(evntsel, sel | evntsel_enable);
	record_block(0, perfctr, evntsel);
	return 1;
}

void rearm_p6(struct watchdog_counter_block *wd, unsigned int nmi_hz)
{
	// Some models mask the vector after each overflow.
	apic_write(APIC_LVTPC, APIC_DM_NMI);
	write_watchdog_counter32(wd->perfctr_msr, nmi_hz);
}

int setup_intel_arch(unsigned int nmi_hz);
// Its registers change on one model, its check bit with the counter width.
struct watchdog_ops arch_perfmon_watchdog_ops = {single_reserve, single_unreserve, setup_intel_arch, rearm_p6,
						 single_stop, 0xc2, 0x187, 0};

int setup_intel_arch(unsigned int nmi_hz)
{
	struct cpuid_regs r = cpuid(0xa);
	// In leaf 0xa, bits 24 to 31 of eax give the number of event flags in ebx, and a set bit 0 of
	// ebx means that the core cycle event is missing.
	if (((r.eax >> 24) & 0xff) == 0 || (r.ebx & 1))
		return 0;
	const u32 perfctr = arch_perfmon_watchdog_ops.perfctr, evntsel = arch_perfmon_watchdog_ops.evntsel;
	(void)msr_write(perfctr, 0);
	u64 sel = evntsel_int | evntsel_os | evntsel_usr | 0x3c;
	(void)msr_write(evntsel, sel);
	write_watchdog_counter32(perfctr, adjust_hz_for_32bit_counter(nmi_hz));
	apic_write(APIC_LVTPC, APIC_DM_NMI);
	(void)msr_write(evntsel, sel | evntsel_enable);
	record_block(0, perfctr, evntsel);
	// Bits 16 to 23 hold the counter width: 40 gives bit 39, the counter's top bit.
	arch_perfmon_watchdog_ops.checkbit = 1ull << (((r.eax >> 16) & 0xff) - 1);
	return 1;
}

constexpr u32 p4_escr = 0x3b8;

int p4_reserve(void)
{
	if (!reserve_perfctr_nmi(0x30c))
		return 0;
	// With two threads per core each uses a counter of its own, so both are reserved. A failure at
	// any step gives back what was taken before it.
	if (smp_num_siblings > 1 && !reserve_perfctr_nmi(0x30d)) {
		release_perfctr_nmi(0x30c);
		return 0;
	}
	if (!reserve_evntsel_nmi(p4_escr)) {
		if (smp_num_siblings > 1)
			release_perfctr_nmi(0x30d);
		release_perfctr_nmi(0x30c);
		return 0;
	}
	return 1;
}

void p4_unreserve(void)
{
	release_evntsel_nmi(p4_escr);
	if (smp_num_siblings > 1)
		release_perfctr_nmi(0x30d);
	release_perfctr_nmi(0x30c);
}

int setup_p4(unsigned int nmi_hz)
{
	if (!(msr_read(MSR_IA32_MISC_ENABLE) & (1u << 7)))
		return 0;
	const struct cpu_info *c = &boot_cpu_data;
	u32 perfctr, cccr;
	u64 cccr_val;
	// The top byte of ebx is the initial APIC ID. An odd one marks the second thread, which gets
	// 0x30d and 0x36d so that the two do not share a counter.
	if (smp_num_siblings == 2 && ((cpuid_ebx(1) >> 24) & 1)) {
		perfctr = 0x30d;
		cccr = 0x36d;
		cccr_val = (c->x86_model == 4 && c->x86_mask == 4 ? 0x4000000u : 0x8000000u) | 0x8000u;
	} else {
		perfctr = 0x30c;
		cccr = 0x36c;
		cccr_val = 0x4008000u;
	}
	(void)msr_write(p4_escr, 0x7e00000cu);
	cccr_val |= 0xff0000u;
	(void)msr_write(cccr, cccr_val);
	// Counter and vector are made ready while the control register still lacks 0x1000; adding that
	// bit below starts the count.
	write_watchdog_counter(perfctr, nmi_hz);
	apic_write(APIC_LVTPC, APIC_DM_NMI);
	(void)msr_write(cccr, cccr_val | 0x1000u);
	record_block(cccr, perfctr, p4_escr);
	return 1;
}

void rearm_p4(struct watchdog_counter_block *wd, unsigned int nmi_hz)
{
	(void)msr_write(wd->cccr_msr, (u32)msr_read(wd->cccr_msr) & ~(1u << 31));
	// The overflow flag, bit 31, is cleared first: while it is set the P4 keeps asserting the
	// interrupt, and unmasking the vector would bring the same NMI again.
	apic_write(APIC_LVTPC, APIC_DM_NMI);
	write_watchdog_counter(wd->perfctr_msr, nmi_hz);
}

void stop_p4(void)
{
	const struct watchdog_counter_block *wd = &nmi_watchdog_blocks[smp_processor_id()];
	if (wd->cccr_msr)
		(void)msr_write(wd->cccr_msr, 0);
	(void)msr_write(p4_escr, 0);
}

// The check bit is the counter's top bit: 47 for 48-bit counters here, 39 for the 40-bit ones
// below.
const struct watchdog_ops k7_watchdog_ops = {single_reserve, single_unreserve, setup_k7, rearm_plain, single_stop,
					     0xc0010004, 0xc0010000, 1ull << 47};
const struct watchdog_ops p6_watchdog_ops = {single_reserve, single_unreserve, setup_p6, rearm_p6, single_stop,
					     0xc1, 0x186, 1ull << 39};
const struct watchdog_ops p4_watchdog_ops = {p4_reserve, p4_unreserve, setup_p4, rearm_p4, stop_p4,
					     0x300, 0x3a0, 1ull << 39};
const struct watchdog_ops *probe_nmi_watchdog(void)
{
	const struct cpu_info *c = &boot_cpu_data;
	if (c->x86_vendor == X86_VENDOR_AMD) {
		if (c->x86 == 6 || c->x86 == 0xf || c->x86 == 0x10 || c->x86 == 0x11)
			return &k7_watchdog_ops;
		return nullptr;
	}
	if (c->x86_vendor != X86_VENDOR_INTEL)
		return nullptr;
	// Model 14 uses counter 0 instead of counter 1. The table has to change before reserve and
	// setup read it.
	if (c->x86 == 6 && c->x86_model == 14) {
		arch_perfmon_watchdog_ops.perfctr = 0xc1;
		arch_perfmon_watchdog_ops.evntsel = 0x186;
	}
	if (cpu_has(c, X86_FEATURE_ARCH_PERFMON))
		return &arch_perfmon_watchdog_ops;
	if (c->x86 == 6 && c->x86_model <= 13)
		return &p6_watchdog_ops;
	if (c->x86 == 0xf)
		return &p4_watchdog_ops;
	return nullptr;
}

// Set on the first attempt even if that fails, so lapic_watchdog_init repeats neither the probe
// nor the reservation.
bool watchdog_probed;

} // namespace

extern "C" int avail_to_resrv_perfctr_nmi_bit(unsigned int counter)
{
	BUG_ON(counter > nmi_max_counter_bits);
	return !test_bit((int)counter, perfctr_owner_bits);
}
EXPORT_SYMBOL(avail_to_resrv_perfctr_nmi_bit);

extern "C" int reserve_perfctr_nmi(unsigned int msr) { return reserve_bit(perfctr_owner_bits, perfctr_bit(msr)); }
EXPORT_SYMBOL(reserve_perfctr_nmi);
extern "C" void release_perfctr_nmi(unsigned int msr) { release_bit(perfctr_owner_bits, perfctr_bit(msr)); }
EXPORT_SYMBOL(release_perfctr_nmi);
extern "C" int reserve_evntsel_nmi(unsigned int msr) { return reserve_bit(evntsel_owner_bits, evntsel_bit(msr)); }
EXPORT_SYMBOL(reserve_evntsel_nmi);
extern "C" void release_evntsel_nmi(unsigned int msr) { release_bit(evntsel_owner_bits, evntsel_bit(msr)); }
EXPORT_SYMBOL(release_evntsel_nmi);

extern "C" int lapic_watchdog_init(unsigned int nmi_hz)
{
	// The first processor to come here chooses the table and reserves for all; later ones go
	// straight to setup.
	if (!watchdog_probed) {
		watchdog_probed = true;
		active_watchdog_ops = probe_nmi_watchdog();
		if (!active_watchdog_ops) {
			printk(KERN_INFO "NMI watchdog: CPU not supported\n");
			return -1;
		}
		if (!active_watchdog_ops->reserve()) {
			printk(KERN_ERR "NMI watchdog: cannot reserve perfctrs\n");
			active_watchdog_ops = nullptr;
			return -1;
		}
	}
	if (!active_watchdog_ops)
		return -1;
	if (!active_watchdog_ops->setup(nmi_hz)) {
		printk(KERN_ERR "Cannot setup NMI watchdog on CPU %d\n", smp_processor_id());
		return -1;
	}
	return 0;
}

extern "C" void lapic_watchdog_stop(void)
{
	if (active_watchdog_ops)
		active_watchdog_ops->stop();
}

extern "C" int lapic_watchdog_event(unsigned int nmi_hz)
{
	if (!active_watchdog_ops)
		return 0;
	// Loaded with minus n, the counter keeps its top bit set until n cycles have passed. A clear
	// bit means it has wrapped: it is loaded again, and 1 tells the caller that the watchdog's
	// counter fired.
	struct watchdog_counter_block *wd = &nmi_watchdog_blocks[smp_processor_id()];
	// The top bit stays set until the counter wraps.
	if (msr_read(wd->perfctr_msr) & active_watchdog_ops->checkbit)
		return 0;
	active_watchdog_ops->rearm(wd, nmi_hz);
	return 1;
}

extern "C" unsigned int lapic_watchdog_adjust_hz(unsigned int nmi_hz)
{
	const struct watchdog_counter_block *wd = &nmi_watchdog_blocks[smp_processor_id()];
	// These two counters are loaded with 32 bits. The block must already be recorded on this
	// processor, or nmi_hz comes back unchanged.
	if (wd->perfctr_msr == 0xc1 || wd->perfctr_msr == 0xc2)
		nmi_hz = adjust_hz_for_32bit_counter(nmi_hz);
	return nmi_hz;
}

extern "C" void disable_lapic_watchdog(void)
{
	BUG_ON(nmi_watchdog != NMI_LOCAL_APIC);
	if (atomic_read(&nmi_active) <= 0)
		return;
	(void)on_each_cpu(stop_apic_nmi_watchdog, nullptr, 1);
	// Released after the stop has finished on every processor, as the 1 above waits for it;
	// otherwise a new owner could get a counter that the watchdog still runs.
	if (active_watchdog_ops)
		active_watchdog_ops->unreserve();
	BUG_ON(atomic_read(&nmi_active) != 0);
}

extern "C" void enable_lapic_watchdog(void)
{
	BUG_ON(nmi_watchdog != NMI_LOCAL_APIC);
	// Disabling keeps the chosen table, so no new probe is needed here.
	if (atomic_read(&nmi_active) || !active_watchdog_ops)
		return;
	// Another user may have taken the registers while the watchdog was off.
	if (!active_watchdog_ops->reserve()) {
		printk(KERN_ERR "NMI watchdog: cannot reserve perfctrs\n");
		return;
	}
	(void)on_each_cpu(setup_apic_nmi_watchdog, nullptr, 1);
	touch_nmi_watchdog();
}

// Host tests start each case from nothing reserved and nothing chosen.
extern "C" void perfctr_watchdog_reset(void)
{
	for (auto &w : perfctr_owner_bits)
		w = 0;
	for (auto &w : evntsel_owner_bits)
		w = 0;
	active_watchdog_ops = nullptr;
	watchdog_probed = false;
	// Put back because probing a model 14 processor changes them.
	arch_perfmon_watchdog_ops.perfctr = 0xc2;
	arch_perfmon_watchdog_ops.evntsel = 0x187;
	arch_perfmon_watchdog_ops.checkbit = 0;
	for (auto &b : nmi_watchdog_blocks)
		b = {};
}
