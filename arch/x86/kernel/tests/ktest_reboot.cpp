// The machine's last steps on a running machine. Each suite ends what the
// machine can still do, so each runs only when named, alone and last:
// the orderly shutdown (the other processors stop, the interrupt hardware
// goes quiet), the NMI shootdown, the crash shutdown, and a whole restart.
#include <quarn/cpumask.h>
#include <quarn/delay.h>
#include <quarn/kthread.h>
#include <quarn/ktest.h>
#include <quarn/printk.h>
#include <quarn/reboot.h>
#include <quarn/sched.h>
#include <quarn/smp.h>
#include <asm/apic.h>
#include <asm/apicdef.h>
#include <asm/hpet.h>
#include <asm/io_apic.h>
#include <asm/irqflags.h>
#include <asm/mpspec.h>
#include <asm/ptrace.h>

namespace {

unsigned long spins[NR_CPUS];
// Set before an NMI: a spinner stopped by one must hold no lock.
bool spin_tight;

int spinner(void *arg)
{
	int cpu = (int)(long)arg;
	for (;;) {
		WRITE_ONCE(spins[cpu], spins[cpu] + 1);
		if (!READ_ONCE(spin_tight))
			cond_resched();
		cpu_relax();
	}
	return 0;
}

int last_online_cpu(void)
{
	int cpu, last = 0;
	for_each_online_cpu(cpu)
		last = cpu;
	return last;
}

// Busy work on every other processor, and the caller moved to the last
// one, so that the shutdown has something to stop and a move to make.
bool start_spinners(struct ktest *t)
{
	int last = last_online_cpu();
	if (last == 0) {
		ktest_fail(t, __FILE__, __LINE__, "needs two processors or more");
		return false;
	}
	int cpu;
	for_each_online_cpu(cpu) {
		if (cpu == 0)
			continue;
		struct task_struct *k = kthread_create(spinner, (void *)(long)cpu, "ktest_spin/%d", cpu);
		if (IS_ERR(k)) {
			ktest_fail(t, __FILE__, __LINE__, "spinner for CPU %d: %ld", cpu, PTR_ERR(k));
			return false;
		}
		kthread_bind(k, cpu);
		wake_up_process(k);
	}
	for (int ms = 0; ms < 2000; ms++) {
		bool all = true;
		for_each_online_cpu(cpu)
			all &= cpu == 0 || READ_ONCE(spins[cpu]) != 0;
		if (all)
			break;
		msleep(1);
	}
	cpumask_t one = cpumask_of_cpu(last);
	if (int err = set_cpus_allowed_ptr(current, &one); err < 0 || smp_processor_id() != last) {
		ktest_fail(t, __FILE__, __LINE__, "cannot move to CPU %d: %d", last, err);
		return false;
	}
	return true;
}

void shutdown_stops_the_others(struct ktest *t)
{
	if (!start_spinners(t))
		return;
	machine_shutdown();
	KEXPECT_EQ(t, smp_processor_id(), 0);

	// The stop is sent without waiting; each processor takes itself off,
	// on a busy host after seconds, and the delay loop's calibration may
	// have come out short: a minute's bound is for a hang.
	for (int ms = 0; ms < 60000 && !cpus_equal(cpu_online_map, cpumask_of_cpu(0)); ms++)
		mdelay(1);
	KEXPECT(t, cpus_equal(cpu_online_map, cpumask_of_cpu(0)));
	unsigned long before[NR_CPUS];
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		before[cpu] = READ_ONCE(spins[cpu]);
	mdelay(100);
	for (int cpu = 1; cpu < NR_CPUS; cpu++)
		if (READ_ONCE(spins[cpu]) != before[cpu])
			ktest_fail(t, __FILE__, __LINE__, "CPU %d still runs: %lu, then %lu", cpu, before[cpu],
				   READ_ONCE(spins[cpu]));

	// The local APIC is left in virtual-wire mode for the 8259, its
	// timer masked.
	KEXPECT(t, apic_read(APIC_LVTT) & APIC_LVT_MASKED);
	// Every pin masked but the 8259's line, which goes back to ExtINT.
	for (int apic = 0; apic < nr_ioapics; apic++)
		for (int pin = 0; pin < nr_ioapic_registers[apic]; pin++) {
			u64 e = ioapic_read_entry(apic, pin);
			if (!(e & IOAPIC_MASKED) && IOAPIC_ENTRY_DELIVERY(e) != IOAPIC_DM_EXTINT)
				ktest_fail(t, __FILE__, __LINE__, "IO-APIC %d pin %d live: %#llx", apic, pin,
					   (unsigned long long)e);
		}
	if (hpet_address)
		KEXPECT_EQ(t, hpet_read_reg(HPET_CFG) & (HPET_CFG_ENABLE | HPET_CFG_LEGACY), 0u);
}

KTEST_SUITE_EXPLICIT(machine_shutdown, "machine_shutdown", KTEST_LATE,
		     {"shutdown_stops_the_others", shutdown_stops_the_others});

cpumask_t shot;
struct entry_regs *shot_regs[NR_CPUS];

void note_shot(int cpu, struct entry_regs *regs)
{
	shot_regs[cpu] = regs;
	cpu_set(cpu, shot);
}

void shootdown_reaches_every_other_cpu(struct ktest *t)
{
	if (!start_spinners(t))
		return;
	int me = smp_processor_id();
	cpumask_t others = cpu_online_map;
	cpu_clear(me, others);
	WRITE_ONCE(spin_tight, true);
	mdelay(10);
	nmi_shootdown_cpus(note_shot);
	KEXPECT(t, irqs_disabled());
	// Each one ran the callback on its own frame and halted.
	KEXPECT(t, cpus_equal(shot, others));
	int cpu;
	for_each_cpu_mask(cpu, others)
		if (!shot_regs[cpu])
			ktest_fail(t, __FILE__, __LINE__, "CPU %d ran without a frame", cpu);
	unsigned long before[NR_CPUS];
	for (cpu = 0; cpu < NR_CPUS; cpu++)
		before[cpu] = READ_ONCE(spins[cpu]);
	mdelay(100);
	for_each_cpu_mask(cpu, others)
		if (READ_ONCE(spins[cpu]) != before[cpu])
			ktest_fail(t, __FILE__, __LINE__, "CPU %d still runs", cpu);
}

KTEST_SUITE_EXPLICIT(nmi_shootdown, "nmi_shootdown", KTEST_LATE,
		     {"shootdown_reaches_every_other_cpu", shootdown_reaches_every_other_cpu});

// The crash shutdown from the last processor: the others stop through
// the NMI, this one's interrupt hardware goes quiet as for a restart.
void crash_shutdown_stops_the_others(struct ktest *t)
{
	if (!start_spinners(t))
		return;
	int me = smp_processor_id();
	WRITE_ONCE(spin_tight, true);
	mdelay(10);
	static struct entry_regs frame;
	machine_crash_shutdown(&frame);
	KEXPECT(t, irqs_disabled());
	KEXPECT_EQ(t, smp_processor_id(), me);
	unsigned long before[NR_CPUS];
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		before[cpu] = READ_ONCE(spins[cpu]);
	mdelay(100);
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu != me && READ_ONCE(spins[cpu]) != before[cpu])
			ktest_fail(t, __FILE__, __LINE__, "CPU %d still runs", cpu);
	KEXPECT(t, apic_read(APIC_LVTT) & APIC_LVT_MASKED);
	if (hpet_address)
		KEXPECT_EQ(t, hpet_read_reg(HPET_CFG) & (HPET_CFG_ENABLE | HPET_CFG_LEGACY), 0u);
}

KTEST_SUITE_EXPLICIT(crash_shutdown, "crash_shutdown", KTEST_LATE,
		     {"crash_shutdown_stops_the_others", crash_shutdown_stops_the_others});

// Started from the last processor with the others busy; the machine
// ends, so the boot check reads the verdict from what was printed.
void restart_ends_the_machine(struct ktest *t)
{
	if (!start_spinners(t))
		return;
	kernel_restart(nullptr);
	ktest_fail(t, __FILE__, __LINE__, "kernel_restart returned");
}

KTEST_SUITE_EXPLICIT(restart, "restart", KTEST_LATE, {"restart_ends_the_machine", restart_ends_the_machine});

} // namespace
