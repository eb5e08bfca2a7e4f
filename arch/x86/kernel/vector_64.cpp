// Which vector an interrupt uses on which processors, and the move of an
// interrupt to other processors without losing one: the new vector is live
// first, the old one goes only once the first interrupt reached the new.
#include <quarn/irq.h>
#include <quarn/bug.h>
#include <quarn/cpumask.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/hardirq.h>
#include <quarn/percpu.h>
#include <quarn/printk.h>
#include <quarn/spinlock.h>
#include <asm/apic.h>
#include <asm/genapic.h>
#include <asm/hw_irq.h>
#include <asm/irqflags.h>
#include <asm/ptrace.h>

// The 8259A's lines sit at 0x30-0x3f on every processor from the start.
static constexpr struct vector_irq_table {
	// -1 marks a free vector, since 0 is a real interrupt number.
	int v[NR_VECTORS];
	constexpr vector_irq_table() : v()
	{
		for (int i = 0; i < NR_VECTORS; i++)
			v[i] = -1;
		for (int i = 0; i < NR_IRQS_LEGACY; i++)
			v[IRQ0_VECTOR + i] = i;
	}
} initial_vector_irq;

// The macros spell the table out element by element, because an array cannot initialise another
// array; the assertion holds NR_VECTORS to the 256 values they list.
#define VI(n) initial_vector_irq.v[n]
#define VI4(n) VI(n), VI(n + 1), VI(n + 2), VI(n + 3)
#define VI16(n) VI4(n), VI4(n + 4), VI4(n + 8), VI4(n + 12)
#define VI64(n) VI16(n), VI16(n + 16), VI16(n + 32), VI16(n + 48)
#define VI256 {VI64(0), VI64(64), VI64(128), VI64(192)}
static_assert(NR_VECTORS == 256);
DEFINE_PER_CPU(vector_irq_t, vector_irq) = VI256;

#ifdef QUARN_HOST
// Host tests run every processor on one per-CPU copy; the others' tables
// are kept apart here.
static int *host_vector_irqs(int cpu)
{
	static vector_irq_t tables[NR_CPUS];
	static bool filled;
	if (!filled) {
		for (auto &t : tables)
			for (int v = 0; v < NR_VECTORS; v++)
				t[v] = initial_vector_irq.v[v];
		filled = true;
	}
	return tables[cpu];
}
#define cpu_vector_irq(cpu) (host_vector_irqs(cpu))
#else
#define cpu_vector_irq(cpu) per_cpu(vector_irq, cpu)
#endif
#undef VI
#undef VI4
#undef VI16
#undef VI64
#undef VI256

int *vector_irq_of(int cpu) { return cpu_vector_irq(cpu); }

// The legacy lines start on their 8259A vectors, on every processor.
#define LEGACY_CFG(n) {.domain = CPU_MASK_ALL, .old_domain = CPU_MASK_NONE, .move_cleanup_count = 0, \
		       .vector = IRQ0_VECTOR + (n), .move_in_progress = 0}
#define LEGACY_CFG4(n) LEGACY_CFG(n), LEGACY_CFG(n + 1), LEGACY_CFG(n + 2), LEGACY_CFG(n + 3)
static_assert(NR_IRQS_LEGACY == 16);
// Only the sixteen legacy entries start with a vector; elsewhere vector 0 means that none is
// assigned, which create_irq takes as a free interrupt number.
constinit struct irq_cfg irq_cfg[NR_IRQS] = {LEGACY_CFG4(0), LEGACY_CFG4(4), LEGACY_CFG4(8), LEGACY_CFG4(12)};
#undef LEGACY_CFG4
#undef LEGACY_CFG

static DEFINE_SPINLOCK(vector_lock);
// The search position is kept between calls, so a new search goes on from the last vector handed
// out.
static constinit int current_vector = FIRST_DEVICE_VECTOR;
static constinit int current_offset;
constinit int first_system_vector = 0xfe;
static constinit bool system_vector_used[NR_VECTORS];

void lock_vector_lock(void) { spin_lock(&vector_lock); }
void unlock_vector_lock(void) { spin_unlock(&vector_lock); }

// The caller holds vector_lock. Returns 0 when the interrupt already has a vector on some online
// processor in the mask or has been given a new one, -EBUSY while an earlier move is unfinished,
// and -ENOSPC when no free vector is found or the mask has no online processor. On failure nothing
// is changed.
int assign_irq_vector_locked(int irq, cpumask_t mask)
{
	BUG_ON((unsigned int)irq >= NR_IRQS);
	struct irq_cfg *cfg = &irq_cfg[irq];
	cpus_and(mask, mask, cpu_online_map);
	if (cfg->move_in_progress || cfg->move_cleanup_count)
		return -EBUSY;

	cpumask_t both;
	cpus_and(both, cfg->domain, mask);
	if (cfg->vector && !cpus_empty(both))
		return 0;

	int cpu;
	for_each_cpu_mask(cpu, mask) {
		cpumask_t domain = genapic->vector_domain(cpu), live;
		cpus_and(live, domain, cpu_online_map);
		// The position is worked on in copies, so a failed search leaves current_vector alone for
		// the next processor's domain.
		int vector = current_vector, offset = current_offset;
		for (;;) {
			// Steps of 8 spread the interrupts over the priority classes.
			vector += 8;
			// At the limit the search restarts one vector higher: after FIRST_DEVICE_VECTOR, +8,
			// +16 and so on come +1, +9, +17, and offset 7 is followed by offset 0.
			if (vector >= first_system_vector) {
				offset = (offset + 1) % 8;
				vector = FIRST_DEVICE_VECTOR + offset;
			}
			if (vector == current_vector)
				break;
			if (vector == IA32_SYSCALL_VECTOR)
				continue;
			// One table entry in use anywhere in the domain's online part rules the vector out,
			// because the interrupt gets the same vector on all of them.
			bool taken = false;
			int other;
			for_each_cpu_mask(other, live)
				taken |= cpu_vector_irq(other)[vector] != -1;
			if (taken)
				continue;
			current_vector = vector;
			current_offset = offset;
			// The old table entries stay, so interrupts still sent to the old vector find their
			// number. old_domain records which processors must drop them once irq_complete_move
			// sees the new vector in use.
			if (cfg->vector) {
				cfg->move_in_progress = 1;
				cfg->old_domain = cfg->domain;
			}
			for_each_cpu_mask(other, live)
				cpu_vector_irq(other)[vector] = irq;
			cfg->vector = (u8)vector;
			cfg->domain = domain;
			return 0;
		}
	}
	return -ENOSPC;
}

int assign_irq_vector(int irq, cpumask_t mask)
{
	irqsave_guard guard(vector_lock);
	return assign_irq_vector_locked(irq, mask);
}

void clear_irq_vector(int irq)
{
	BUG_ON((unsigned int)irq >= NR_IRQS);
	struct irq_cfg *cfg = &irq_cfg[irq];
	BUG_ON(!cfg->vector);
	cpumask_t mask;
	cpus_and(mask, cfg->domain, cpu_online_map);
	int cpu;
	for_each_cpu_mask(cpu, mask)
		cpu_vector_irq(cpu)[cfg->vector] = -1;
	cfg->vector = 0;
	cpus_clear(cfg->domain);
}

void setup_vector_irq(int cpu)
{
	int *table = cpu_vector_irq(cpu);
	// Fills in vectors assigned while the processor was offline, since assign_irq_vector_locked
	// writes only to the tables of online processors.
	for (int irq = 0; irq < NR_IRQS; irq++)
		if (irq_cfg[irq].vector && cpu_isset(cpu, irq_cfg[irq].domain))
			table[irq_cfg[irq].vector] = irq;
	// Interrupts moved away while the processor was down.
	for (int v = 0; v < NR_VECTORS; v++) {
		int irq = table[v];
		if (irq >= 0 && irq < NR_IRQS && !cpu_isset(cpu, irq_cfg[irq].domain))
			table[v] = -1;
	}
}

void irq_complete_move(unsigned int irq)
{
	struct irq_cfg *cfg = &irq_cfg[irq];
	if (!cfg->move_in_progress)
		return;
	struct entry_regs *regs = get_irq_regs();
	// orig_ax holds the complement of the vector: ~0x51 gives back 0x51.
	unsigned int vector = ~regs->orig_ax & 0xff;
	// An interrupt still arriving at the old vector leaves the move pending.
	if (vector != cfg->vector || !cpu_isset(smp_processor_id(), cfg->domain))
		return;
	cpumask_t cleanup;
	cpus_and(cleanup, cfg->old_domain, cpu_online_map);
	// The count is set before the interrupt goes out because the receivers lower it.
	// move_in_progress is cleared only afterwards, so assign_irq_vector_locked sees one or the
	// other and refuses a second move until the cleanup is done.
	cfg->move_cleanup_count = (u32)cpus_weight(cleanup);
	genapic->send_ipi_mask(cleanup, IRQ_MOVE_CLEANUP_VECTOR);
	cfg->move_in_progress = 0;
}

extern "C" void irq_move_cleanup_interrupt(struct entry_regs *regs)
{
	ack_APIC_irq();
	irq_enter();
	int me = smp_processor_id();
	int *table = cpu_vector_irq(me);
	for (int v = FIRST_EXTERNAL_VECTOR; v < NR_VECTORS; v++) {
		int irq = table[v];
		if (irq < 0 || irq >= NR_IRQS)
			continue;
		struct irq_desc *desc = &irq_desc[irq];
		struct irq_cfg *cfg = &irq_cfg[irq];
		spin_lock_irqs_off(&desc->lock);
		// A processor can be in both the old and the new domain, so the entry for the current
		// vector must stay; only another entry for the same interrupt is stale.
		if (cfg->move_cleanup_count && !(v == cfg->vector && cpu_isset(me, cfg->domain))) {
			table[v] = -1;
			cfg->move_cleanup_count--;
		}
		spin_unlock_irqs_off(&desc->lock);
	}
	irq_exit();
}

int apic_retrigger_irq(unsigned int irq)
{
	irqsave_guard guard(vector_lock);
	struct irq_cfg *cfg = &irq_cfg[irq];
	genapic->send_ipi_mask(cpumask_of_cpu(first_cpu(cfg->domain)), cfg->vector);
	return 1;
}

int create_irq(void)
{
	int found = -ENOSPC;
	{
		irqsave_guard guard(vector_lock);
		for (int irq = NR_IRQS - 1; irq >= NR_IRQS_LEGACY; irq--) {
			if (irq_cfg[irq].vector)
				continue;
			if (!assign_irq_vector_locked(irq, genapic->target_cpus()))
				found = irq;
			break;
		}
	}
	// The assigned vector already marks the number as taken, so this step can run without
	// vector_lock.
	if (found >= 0)
		init_dynamic_irq(found);
	return found;
}

void destroy_irq(unsigned int irq)
{
	release_dynamic_irq(irq);
	irqsave_guard guard(vector_lock);
	clear_irq_vector(irq);
}

void alloc_system_vector(int vector)
{
	BUG_ON(system_vector_used[vector]);
	system_vector_used[vector] = true;
	// Device vectors are handed out below the lowest system vector: from the initial 0xfe, taking
	// 0xf0 makes 0xef the highest one left to devices.
	if (first_system_vector > vector)
		first_system_vector = vector;
}

// A processor going down: its interrupts move to those that stay.
void fixup_irqs(cpumask_t map)
{
	static bool warned_once;
	for (unsigned int irq = 0; irq < NR_IRQS; irq++) {
		// Interrupt 2 is the cascade between the two 8259As, not a device.
		if (irq == 2)
			continue;
		struct irq_desc *desc = &irq_desc[irq];
		bool broke = false, set = true;
		{
			irqsave_guard guard(desc->lock);
			if (!desc->action || desc->affinity == map.bits[0])
				continue;
			u64 mask = desc->affinity & map.bits[0];
			// With no processor of the old affinity left, the interrupt may go to any processor in
			// map.
			if (!mask) {
				broke = true;
				mask = map.bits[0];
			}
			if (desc->chip->mask)
				desc->chip->mask(irq);
			if (desc->chip->set_affinity)
				desc->chip->set_affinity(irq, mask);
			else if (!warned_once) {
				set = false;
				warned_once = true;
			}
			if (desc->chip->unmask)
				desc->chip->unmask(irq);
		}
		if (broke && set)
			printk("Broke affinity for irq %i\n", irq);
		else if (!set)
			printk("Cannot set affinity for irq %i\n", irq);
	}
	// Interrupts still pending at the old processors are taken now.
	local_irq_enable();
	mdelay(1);
	local_irq_disable();
}
