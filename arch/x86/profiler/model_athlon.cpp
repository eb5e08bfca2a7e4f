// The Athlon and P6 counter models: one counter and one event select per
// counter index, counters loaded with minus their count.
#include "counter_model.h"
#include <asm/apicdef.h>
#include <quarn/profiler.h>
#include <asm/perfctr.h>

namespace {

// Drives paired counters and event selects through two tables of callbacks that share the claim,
// release and enable helpers. Claiming fills in the register addresses, programming loads the
// counters and leaves them stopped, and arming then starts them. Each overflow is recorded as a
// sample and its counter reloaded. Programming must come before arming, because it sets the reload
// counts that arming, disarming and servicing use to pick counters.
constexpr u32 athlon_counter0 = 0xc0010004, athlon_select0 = 0xc0010000;
constexpr u32 p6_counter0 = 0xc1, p6_select0 = 0x186;
constexpr u32 select_enable = 0x400000;
constexpr u32 select_int = 0x100000;

// Zero marks a counter that set_enable and the service routine skip; any other value is the count
// loaded again after each overflow.
unsigned long athlon_reload[4];
unsigned long p6_reload[2];

void claim(struct msr_set *set, unsigned n, u32 counter0, u32 select0)
{
	for (unsigned i = 0; i < n; i++) {
		// A failed reservation leaves address 0, which release later skips, so only registers
		// obtained here are given back.
		set->counter_slots[i].address = reserve_perfctr_nmi(counter0 + i) ? counter0 + i : 0;
		set->control_slots[i].address = reserve_evntsel_nmi(select0 + i) ? select0 + i : 0;
	}
}

void release(struct msr_set *set, unsigned n)
{
	for (unsigned i = 0; i < n; i++) {
		if (set->counter_slots[i].address)
			release_perfctr_nmi(set->counter_slots[i].address);
		if (set->control_slots[i].address)
			release_evntsel_nmi(set->control_slots[i].address);
	}
}

void set_enable(struct msr_set *set, unsigned n, const unsigned long *reload, bool on)
{
	for (unsigned i = 0; i < n; i++) {
		if (!reload[i])
			continue;
		u32 a = set->control_slots[i].address, low, high;
		// Read, change and write back, so the event and mode bits set by programming survive
		// arming and disarming.
		msr_read(a, &low, &high);
		low = on ? low | select_enable : low & ~select_enable;
		msr_write(a, low, high);
	}
}

u32 mode_bits(const struct counter_setting *c)
{
	// Masking with 1 keeps other bits of the settings out of neighbouring fields; user and kernel
	// both 1 give 0x30000.
	return (u32)((c->user & 1) << 16 | (c->kernel & 1) << 17);
}

void athlon_claim(struct msr_set *set) { claim(set, 4, athlon_counter0, athlon_select0); }
void athlon_release(struct msr_set *set) { release(set, 4); }
void athlon_arm(struct msr_set *set) { set_enable(set, 4, athlon_reload, true); }
void athlon_disarm(struct msr_set *set) { set_enable(set, 4, athlon_reload, false); }

void athlon_program(struct msr_set *set)
{
	for (unsigned i = 0; i < 4; i++) {
		u32 a = set->control_slots[i].address, low, high;
		if (!a)
			continue;
		msr_read(a, &low, &high);
		// Keeps only bit 21 of the low half, which also clears the enable bit, so the counter is
		// stopped before it is loaded below.
		msr_write(a, low & 0x00200000, high & 0xfffffcf0);
	}
	for (unsigned i = 0; i < 4; i++)
		if (set->counter_slots[i].address)
			msr_write(set->counter_slots[i].address, 0xffffffff, 0xffffffff);
	for (unsigned i = 0; i < 4; i++) {
		const struct counter_setting *c = &counter_config[i];
		u32 ctr = set->counter_slots[i].address, sel = set->control_slots[i].address;
		if (!c->enabled || !ctr) {
			athlon_reload[i] = 0;
			continue;
		}
		athlon_reload[i] = c->count;
		// A count of 100000 is loaded as 0xfffe7960; after 100000 events the low half wraps to 0
		// and bit 31 reads clear, which is the overflow test.
		counter_load(ctr, c->count, 0xffffffff);
		u32 low, high;
		msr_read(sel, &low, &high);
		low = (low & 0x00200000) | (u32)(c->unit_mask << 8) | (u32)(c->event & 0xff) | select_int | mode_bits(c);
		// The event number is split: its low 8 bits go in the low half and bits 8 to 11 here, so
		// 0x1c0 becomes 0xc0 and 1.
		high = (high & 0xfffffcf0) | (u32)((c->event >> 8) & 0xf);
		msr_write(sel, low, high);
	}
}

int athlon_service(struct entry_regs *regs, struct msr_set *set)
{
	for (unsigned i = 0; i < 4; i++) {
		u32 ctr = set->counter_slots[i].address;
		if (!athlon_reload[i] || !counter_overflowed(ctr))
			continue;
		record_sample(regs, i);
		counter_load(ctr, athlon_reload[i], 0xffffffff);
	}
	// Returns 1 even when no counter had overflowed.
	return 1;
}

void p6_claim(struct msr_set *set) { claim(set, 2, p6_counter0, p6_select0); }
void p6_release(struct msr_set *set) { release(set, 2); }
void p6_arm(struct msr_set *set) { set_enable(set, 2, p6_reload, true); }
void p6_disarm(struct msr_set *set) { set_enable(set, 2, p6_reload, false); }

void p6_program(struct msr_set *set)
{
	for (unsigned i = 0; i < 2; i++) {
		u32 a = set->control_slots[i].address, low, high;
		if (!a)
			continue;
		msr_read(a, &low, &high);
		msr_write(a, low & 0x00200000, high);
	}
	for (unsigned i = 0; i < 2; i++)
		if (set->counter_slots[i].address)
			msr_write(set->counter_slots[i].address, 0xffffffff, 0);
	for (unsigned i = 0; i < 2; i++) {
		const struct counter_setting *c = &counter_config[i];
		u32 ctr = set->counter_slots[i].address, sel = set->control_slots[i].address;
		if (!c->enabled || !ctr) {
			p6_reload[i] = 0;
			continue;
		}
		p6_reload[i] = c->count;
		counter_load(ctr, c->count, 0);
		u32 low, high;
		msr_read(sel, &low, &high);
		// The enable bit is left out, so counting waits for p6_arm.
		low = (low & 0x00200000) | (u32)c->event | select_int | (u32)(c->unit_mask << 8) | mode_bits(c);
		msr_write(sel, low, high);
	}
}

int p6_service(struct entry_regs *regs, struct msr_set *set)
{
	for (unsigned i = 0; i < 2; i++) {
		u32 ctr = set->counter_slots[i].address;
		if (!p6_reload[i] || !counter_overflowed(ctr))
			continue;
		record_sample(regs, i);
		// Reloading sets bit 31 again for counts up to 0x80000000; otherwise the next call would
		// take the same overflow for a new one.
		counter_load(ctr, p6_reload[i], 0);
	}
	// The processor masks the vector when it delivers the overflow.
	prof_msr->apic_write(APIC_LVTPC, prof_msr->apic_read(APIC_LVTPC) & ~APIC_LVT_MASKED);
	return 1;
}

} // namespace

struct counter_model athlon_model = {
	.counter_count = 4,
	.control_count = 4,
	.claim_registers = athlon_claim,
	.program = athlon_program,
	.service_overflow = athlon_service,
	.arm = athlon_arm,
	.disarm = athlon_disarm,
	.release_registers = athlon_release,
};

struct counter_model p6_model = {
	.counter_count = 2,
	.control_count = 2,
	.claim_registers = p6_claim,
	.program = p6_program,
	.service_overflow = p6_service,
	.arm = p6_arm,
	.disarm = p6_disarm,
	.release_registers = p6_release,
};
