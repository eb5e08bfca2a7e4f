// The Pentium 4 counter model. Counters, their configuration registers
// (CCCRs) and the event-select registers (ESCRs) are shared by the two
// hyper-threads of a core: each sibling takes its own half through the
// virtual counter numbers.
#include "counter_model.h"
#include <asm/apicdef.h>
#include <quarn/printk.h>
#include <quarn/profiler.h>
#include <asm/perfctr.h>

namespace {

// Drives the Pentium 4 counters for counter mode, with one set of functions behind two models that
// differ in how many counters and control slots they own. Claiming fills an msr_set: CCCRs take
// the first counter_count control slots, ESCRs follow, and address 0 means not claimed.
// Programming writes event, mode and start value and notes the count in p4_reload; arming,
// disarming and overflow service skip a counter whose entry there is 0. So claiming, programming
// and arming must run in that order, with p4_sibling_index set before the first of them.
constexpr unsigned num_counters_non_ht = 8, num_controls_non_ht = 63;
constexpr unsigned num_counters_ht2 = 4, num_controls_ht2 = 32;
constexpr u32 cccr_overflow = 0x80000000u, cccr_enable = 0x1000;
constexpr u32 misc_enable = 0x1a0, misc_pmc_available = 0x80;

struct counter_pair {
	u32 counter, cccr;
};
// Indexed by virtual counter number. The second row is the half sibling 1 uses when the counters
// are split: virtual counter 5 is counter 0x306 with CCCR 0x366.
constexpr counter_pair p4_counter_map[8] = {
	{0x300, 0x360}, {0x304, 0x364}, {0x308, 0x368}, {0x310, 0x370},
	{0x302, 0x362}, {0x306, 0x366}, {0x30a, 0x36a}, {0x311, 0x371},
};

// An event can be counted just where it has a binding. Where both are present, one names a counter
// in 0..3 and the other one in 4..7, so either sibling finds its own; event 13 has counter 0
// alone, so sibling 1 cannot count it.
struct binding {
	u8 virt_counter; // 0xff: none
	u16 escr;
};
struct p4_event {
	u8 escr_select, event_select;
	binding bindings[2];
};
constexpr u8 none = 0xff;
// Indexed by event code - 1.
constexpr p4_event p4_event_map[39] = {
	{5, 0x06, {{3, 0x3cc}, {7, 0x3cd}}}, {4, 0x03, {{3, 0x3b8}, {7, 0x3b9}}},
	{1, 0x01, {{1, 0x3c4}, {5, 0x3c5}}}, {0, 0x03, {{0, 0x3b2}, {4, 0x3b3}}},
	{3, 0x18, {{0, 0x3b6}, {4, 0x3b7}}}, {5, 0x02, {{2, 0x3a8}, {6, 0x3a9}}},
	{2, 0x08, {{2, 0x3ae}, {6, 0x3af}}}, {2, 0x04, {{2, 0x3ae}, {6, 0x3af}}},
	{2, 0x05, {{2, 0x3ae}, {6, 0x3af}}}, {2, 0x03, {{0, 0x3aa}, {4, 0x3ab}}},
	{4, 0x01, {{0, 0x3ac}, {4, 0x3ad}}}, {7, 0x0c, {{0, 0x3a0}, {4, 0x3a1}}},
	{6, 0x03, {{0, 0x3a2}, {none, 0}}},  {6, 0x1a, {{4, 0x3a3}, {none, 0}}},
	{6, 0x17, {{0, 0x3a2}, {4, 0x3a3}}}, {7, 0x05, {{0, 0x3a0}, {none, 0}}},
	{7, 0x06, {{4, 0x3a1}, {none, 0}}},  {5, 0x03, {{3, 0x3cc}, {7, 0x3cd}}},
	{1, 0x34, {{2, 0x3a4}, {6, 0x3a5}}}, {1, 0x08, {{2, 0x3a4}, {6, 0x3a5}}},
	{1, 0x0c, {{2, 0x3a4}, {6, 0x3a5}}}, {1, 0x0a, {{2, 0x3a4}, {6, 0x3a5}}},
	{1, 0x0e, {{2, 0x3a4}, {6, 0x3a5}}}, {1, 0x02, {{2, 0x3a4}, {6, 0x3a5}}},
	{1, 0x1a, {{2, 0x3a4}, {6, 0x3a5}}}, {1, 0x04, {{2, 0x3a4}, {6, 0x3a5}}},
	{1, 0x2e, {{2, 0x3a4}, {6, 0x3a5}}}, {5, 0x02, {{3, 0x3cc}, {7, 0x3cd}}},
	{6, 0x13, {{0, 0x3a2}, {4, 0x3a3}}}, {0, 0x05, {{1, 0x3c0}, {5, 0x3c1}}},
	{0, 0x09, {{1, 0x3c0}, {5, 0x3c1}}}, {5, 0x08, {{3, 0x3cc}, {7, 0x3cd}}},
	{5, 0x0c, {{3, 0x3cc}, {7, 0x3cd}}}, {5, 0x09, {{3, 0x3cc}, {7, 0x3cd}}},
	{4, 0x02, {{3, 0x3b8}, {7, 0x3b9}}}, {4, 0x01, {{3, 0x3b8}, {7, 0x3b9}}},
	{2, 0x02, {{3, 0x3bc}, {7, 0x3bd}}}, {2, 0x05, {{1, 0x3c2}, {5, 0x3c3}}},
	{2, 0x04, {{1, 0x3c2}, {5, 0x3c3}}},
};

// One array serves all processors, so each processor's programming pass stores the same counts
// from counter_config here.
unsigned long p4_reload[num_counters_non_ht];

unsigned num_counters(const struct counter_model *m) { return m->counter_count; }
bool ht2(const struct counter_model *m) { return m->counter_count == num_counters_ht2; }
// In the split model, counter 1 stays 1 on sibling 0 and becomes 1 + 4 = 5 on sibling 1. With
// eight counters the sibling index must be 0, since even 0 + 8 lies past p4_counter_map.
unsigned virt(const struct counter_model *m, unsigned i)
{
	return i + num_counters(m) * (unsigned)p4_sibling_index();
}

struct escr_range {
	u32 first, last;
};

// The ESCRs in claim order; the second range depends on the processor model.
void claim_escrs(const struct counter_model *m, struct msr_set *set, unsigned *slot)
{
	// When split, a sibling takes every second address: sibling 0 the even ones, sibling 1 the odd
	// ones. From 0x3bc to 0x3be that is two registers for sibling 0 but only 0x3bd for sibling 1.
	unsigned stag = (unsigned)p4_sibling_index(), step = ht2(m) ? 2 : 1;
	escr_range ranges[] = {
		{0x3a0, 0x3b9},
		p4_cpu_model >= 3 ? escr_range{0x3a0, 0x3a1} : escr_range{0x3ba, 0x3bb},
		{0x3bc, 0x3be},
		{0x3c0, 0x3c5},
		{0x3c8, 0x3cd},
	};
	// The slot number advances even when a reservation fails, which leaves that slot's address at
	// 0. The check against control_count keeps the walk inside the array.
	for (const escr_range &r : ranges)
		for (u32 a = r.first + stag; a <= r.last && *slot < m->control_count; a += step, ++*slot)
			if (reserve_evntsel_nmi(a))
				set->control_slots[*slot].address = a;
}

void claim_last_escrs(const struct counter_model *m, struct msr_set *set, unsigned slot)
{
	if (!ht2(m)) {
		if (slot < m->control_count && reserve_evntsel_nmi(0x3e1))
			set->control_slots[slot++].address = 0x3e1;
		if (slot < m->control_count && reserve_evntsel_nmi(0x3e0))
			set->control_slots[slot].address = 0x3e0;
		return;
	}
	if (!p4_sibling_index()) {
		if (slot < m->control_count && reserve_evntsel_nmi(0x3e0))
			set->control_slots[slot].address = 0x3e0;
	} else if (reserve_evntsel_nmi(0x3e1)) {
		// Storing 0x3e1 twice gives both siblings the same number of ESCR slots: 21 + 2 here, 22 +
		// 1 on sibling 0.
		for (unsigned k = 0; k < 2 && slot + k < m->control_count; k++)
			set->control_slots[slot + k].address = 0x3e1;
	}
}

void p4_claim(struct counter_model *m, struct msr_set *set)
{
	// Cleared first because a refused reservation below just skips its slot, and later passes read
	// address 0 as not claimed.
	for (unsigned i = 0; i < m->counter_count; i++)
		set->counter_slots[i].address = 0;
	for (unsigned i = 0; i < m->control_count; i++)
		set->control_slots[i].address = 0;
	for (unsigned i = 0; i < m->counter_count; i++) {
		const counter_pair &p = p4_counter_map[virt(m, i)];
		if (!reserve_perfctr_nmi(p.counter))
			continue;
		// The CCCR has no reservation of its own: it comes with its counter, or both stay 0.
		set->counter_slots[i].address = p.counter;
		set->control_slots[i].address = p.cccr;
	}
	unsigned slot = m->counter_count;
	claim_escrs(m, set, &slot);
	claim_last_escrs(m, set, slot);
}

void program_event(const struct counter_model *m, unsigned i)
{
	const struct counter_setting *c = &counter_config[i];
	// Valid codes are 1 to 39; code 0 would index before the start of the table.
	if (!c->event || c->event > 39) {
		printk(KERN_ERR "oprofile: P4 event code 0x%lx out of range\n", c->event);
		return;
	}
	const p4_event &ev = p4_event_map[c->event - 1];
	unsigned v = virt(m, i), stag = (unsigned)p4_sibling_index();
	const binding *b = nullptr;
	// Event 3 on counter 1 finds ESCR 0x3c4 on sibling 0 and 0x3c5 on sibling 1. On counter 0 it
	// matches nothing and is refused below.
	for (const binding &cand : ev.bindings)
		if (cand.virt_counter == v) {
			b = &cand;
			break;
		}
	if (!b) {
		printk(KERN_ERR "oprofile: P4 event code 0x%lx no binding, stag %d ctr %d\n", c->event,
		       (int)stag, (int)i);
		return;
	}
	u32 low, high;
	msr_read(b->escr, &low, &high);
	// An ESCR has separate mode bits for each sibling: user and kernel are bits 0 and 1 for
	// sibling 1, bits 2 and 3 for sibling 0. User alone gives 1 or 4.
	u32 mode = stag ? (u32)((c->user & 1) | (c->kernel & 1) << 1)
			: (u32)((c->user & 1) << 2 | (c->kernel & 1) << 3);
	// The event goes to bits 25 to 30 and the unit mask to bits 9 to 24; masking both keeps an
	// oversized setting out of the neighbouring fields.
	low = (low & 0x80000003) | (u32)(ev.event_select & 0x3f) << 25 | (u32)((c->unit_mask & 0xffff) << 9) | mode;
	msr_write(b->escr, low, high);
	u32 cccr = p4_counter_map[v].cccr;
	msr_read(cccr, &low, &high);
	// The mask drops the enable bit 0x1000, so the counter stands still until p4_enable. The ESCR
	// selector fills bits 13 to 15, and the last term sends the overflow interrupt to the sibling
	// doing the programming.
	low = (low & 0x38030fff) | 0x30000 | (u32)(ev.escr_select & 7) << 13 | (stag ? 0x8000000 : 0x4000000);
	msr_write(cccr, low, high);
}

void p4_program(struct counter_model *m, struct msr_set *set)
{
	u32 low, high;
	msr_read(misc_enable, &low, &high);
	if (!(low & misc_pmc_available)) {
		printk(KERN_ERR "oprofile: P4 PMC not available\n");
		return;
	}
	// Stops the claimed counters before their ESCRs are zeroed below, so none counts on a
	// half-written setup.
	for (unsigned i = 0; i < m->counter_count; i++) {
		u32 a = set->control_slots[i].address;
		if (!a)
			continue;
		msr_read(a, &low, &high);
		msr_write(a, (low & 0x38030fff) | 0x30000, high);
	}
	for (unsigned i = m->counter_count; i < m->control_count; i++)
		if (set->control_slots[i].address)
			msr_write(set->control_slots[i].address, 0, 0);
	for (unsigned i = 0; i < m->counter_count; i++) {
		if (!counter_config[i].enabled || !set->control_slots[i].address) {
			p4_reload[i] = 0;
			continue;
		}
		p4_reload[i] = counter_config[i].count;
		program_event(m, i);
		// The counter starts at minus the count and so passes zero after that many events: for
		// 1000 its low half is 2^32 - 1000.
		counter_load(p4_counter_map[virt(m, i)].counter, p4_reload[i], 0xffffffff);
	}
}

// Runs in the NMI. Either the CCCR's overflow bit or the counter's own value is enough to count as
// an overflow. The result is 1 even when no counter had overflowed, so nmi_overflow_notify ends
// the notifier chain.
int p4_service(struct counter_model *m, struct entry_regs *regs)
{
	for (unsigned i = 0; i < m->counter_count; i++) {
		if (!p4_reload[i])
			continue;
		const counter_pair &p = p4_counter_map[virt(m, i)];
		u32 low, high;
		msr_read(p.cccr, &low, &high);
		if (!(low & cccr_overflow) && !counter_overflowed(p.counter))
			continue;
		record_sample(regs, i);
		counter_load(p.counter, p4_reload[i], 0xffffffff);
		msr_write(p.cccr, low & ~cccr_overflow, high);
		// A counter can overflow again between the load and the write.
		counter_load(p.counter, p4_reload[i], 0xffffffff);
	}
	// The processor masks this entry when it delivers the interrupt; left masked, no further
	// overflow would arrive.
	prof_msr->apic_write(APIC_LVTPC, prof_msr->apic_read(APIC_LVTPC) & ~APIC_LVT_MASKED);
	return 1;
}

void p4_enable(struct counter_model *m, bool on)
{
	for (unsigned i = 0; i < m->counter_count; i++) {
		if (!p4_reload[i])
			continue;
		u32 cccr = p4_counter_map[virt(m, i)].cccr, low, high;
		msr_read(cccr, &low, &high);
		msr_write(cccr, on ? low | cccr_enable : low & ~cccr_enable, high);
	}
}

void p4_release(struct counter_model *m, struct msr_set *set)
{
	// Releases counters by counter address, then ESCRs. The second loop starts past the CCCRs,
	// which were never reserved themselves.
	for (unsigned i = 0; i < m->counter_count; i++)
		if (set->counter_slots[i].address)
			release_perfctr_nmi(set->counter_slots[i].address);
	for (unsigned i = m->counter_count; i < m->control_count; i++)
		if (set->control_slots[i].address)
			release_evntsel_nmi(set->control_slots[i].address);
}

} // namespace

int (*p4_sibling_index)(void);
int p4_cpu_model;

namespace {
// The hooks receive no model, so each of the two models needs its own thin set that passes the
// right one.
void p4_claim_8(struct msr_set *s) { p4_claim(&p4_model, s); }
void p4_program_8(struct msr_set *s) { p4_program(&p4_model, s); }
int p4_service_8(struct entry_regs *r, struct msr_set *) { return p4_service(&p4_model, r); }
void p4_arm_8(struct msr_set *) { p4_enable(&p4_model, true); }
void p4_disarm_8(struct msr_set *) { p4_enable(&p4_model, false); }
void p4_release_8(struct msr_set *s) { p4_release(&p4_model, s); }

void p4_claim_4(struct msr_set *s) { p4_claim(&p4_ht2_model, s); }
void p4_program_4(struct msr_set *s) { p4_program(&p4_ht2_model, s); }
int p4_service_4(struct entry_regs *r, struct msr_set *) { return p4_service(&p4_ht2_model, r); }
void p4_arm_4(struct msr_set *) { p4_enable(&p4_ht2_model, true); }
void p4_disarm_4(struct msr_set *) { p4_enable(&p4_ht2_model, false); }
void p4_release_4(struct msr_set *s) { p4_release(&p4_ht2_model, s); }
} // namespace

struct counter_model p4_model = {
	.counter_count = num_counters_non_ht,
	.control_count = num_controls_non_ht,
	.claim_registers = p4_claim_8,
	.program = p4_program_8,
	.service_overflow = p4_service_8,
	.arm = p4_arm_8,
	.disarm = p4_disarm_8,
	.release_registers = p4_release_8,
};

// Two siblings per core split the counters and the ESCRs between them.
struct counter_model p4_ht2_model = {
	.counter_count = num_counters_ht2,
	.control_count = num_controls_ht2,
	.claim_registers = p4_claim_4,
	.program = p4_program_4,
	.service_overflow = p4_service_4,
	.arm = p4_arm_4,
	.disarm = p4_disarm_4,
	.release_registers = p4_release_4,
};
