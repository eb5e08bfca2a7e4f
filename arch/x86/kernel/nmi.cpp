// Non-maskable interrupts: the appliance's hook first, then the reason
// port of the board, and a report of what nobody claimed.
#include <quarn/kexec.h>
#include <quarn/atomic.h>
#include <quarn/cpumask.h>
#include <quarn/delay.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/mce.h>
#include <quarn/percpu.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/export.h>
#include <quarn/notifier.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/signal.h>
#include <quarn/errno.h>
#include <quarn/smp.h>
#include <quarn/sysctl.h>
#include <quarn/sysdev.h>
#include <quarn/bug.h>
#include <asm/apic.h>
#include <asm/perfctr.h>
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/nmi.h>
#include <asm/irqflags.h>
#include <asm/pda.h>
#include <asm/traps.h>

#define NMI_REASON_PORT 0x61

EXTERN_C_BEGIN
int (*zor_itco_exception)(struct entry_regs *regs);
int ignore_nmis;
int panic_on_unrecovered_nmi;
EXTERN_C_END
EXPORT_SYMBOL(zor_itco_exception);

static void unknown_nmi_error(unsigned char reason, struct entry_regs *regs)
{
	if (notify_die(DIE_EVENT_NMI_UNKNOWN, "nmi", regs, reason, 2, SIGINT) == NOTIFY_STOP)
		return;
	printk(KERN_EMERG "Uhhuh. NMI received for unknown reason %02x.\n", reason);
	printk(KERN_EMERG "Do you have a strange power saving mode enabled?\n");
	if (panic_on_unrecovered_nmi)
		panic("NMI: Not continuing");
	printk(KERN_EMERG "Dazed and confused, but trying to continue\n");
}

static void mem_parity_error(unsigned char reason, struct entry_regs *regs)
{
	printk(KERN_EMERG "Uhhuh. NMI received for unknown reason %02x.\n", reason);
	printk(KERN_EMERG "You have some hardware problem, likely on the PCI bus.\n");
	// An EDAC handler takes the report here once there is one.
	if (panic_on_unrecovered_nmi)
		panic("NMI: Not continuing");
	printk(KERN_EMERG "Dazed and confused, but trying to continue\n");
	// Clear and disable the error line.
	outb((reason & 0xb) | 0x4, NMI_REASON_PORT);
}

static void io_check_error(unsigned char reason, struct entry_regs *regs)
{
	printk("NMI: IOCK error (debug interrupt?)\n");
	print_oops_registers(regs);
	unsigned char v = (reason & 0x7) | 0x8;
	outb(v, NMI_REASON_PORT);
	for (int i = 0; i < 2000; i++)
		mdelay(1);
	outb(v & ~0x8, NMI_REASON_PORT);
}

extern "C" void nmi_dispatch(struct entry_regs *regs)
{
	unsigned char reason = smp_processor_id() == 0 ? inb(NMI_REASON_PORT) : 0;

	if (zor_itco_exception && zor_itco_exception(regs))
		return;
	if (!(reason & 0xc0)) {
		if (notify_die(DIE_EVENT_NMI_IPI, "nmi_ipi", regs, reason, 2, SIGINT) == NOTIFY_STOP)
			return;
		if (nmi_watchdog_tick(regs, reason))
			return;
		if (!unknown_nmi_panic_callback(regs, reason))
			unknown_nmi_error(reason, regs);
		return;
	}
	if (notify_die(DIE_EVENT_NMI, "nmi", regs, reason, 2, SIGINT) == NOTIFY_STOP)
		return;
	if (reason & 0x80)
		mem_parity_error(reason, regs);
	if (reason & 0x40)
		io_check_error(reason, regs);
}

extern "C" void nmi_entry_handler(struct entry_regs *regs)
{
	// NMI context: the preemption count is raised here once it exists.
	write_pda(__nmi_count, read_pda(__nmi_count) + 1);
	if (!READ_ONCE(ignore_nmis))
		nmi_dispatch(regs);
}

extern "C" void die_nmi(const char *str, struct entry_regs *regs, int do_panic)
{
	if (notify_die(DIE_EVENT_NMI_WATCHDOG, str, regs, 0, 2, SIGINT) == NOTIFY_STOP)
		return;
	unsigned long flags = oops_begin();
	printk(KERN_EMERG "%s", str);
	printk(" on CPU%d, ip %08lx, registers:\n", smp_processor_id(), regs->ip);
	print_oops_registers(regs);
	if (kexec_should_crash(current))
		crash_kexec(regs);
	if (do_panic || panic_on_oops)
		panic("Non maskable interrupt");
	oops_end(flags, nullptr, SIGBUS);
	// Ending the task comes with the process code; until then an NMI
	// oops cannot leave anything consistent behind.
	panic("Non maskable interrupt");
}

// In IO-APIC mode the watchdog's NMIs come in on LINT0: masked there, none
// arrive while NMIs are ignored.
extern "C" void nmi_ignore_begin(void)
{
	__atomic_add_fetch(&ignore_nmis, 1, __ATOMIC_SEQ_CST);
	nmi_ioapic_watchdog_stop_all();
}

extern "C" void nmi_ignore_end(void)
{
	nmi_ioapic_watchdog_start_all();
	__atomic_sub_fetch(&ignore_nmis, 1, __ATOMIC_SEQ_CST);
}

// ---- The watchdog ----

EXTERN_C_BEGIN
int nmi_watchdog = NMI_NONE;
atomic_t nmi_active = ATOMIC_INIT(0);
unsigned int nmi_hz = 1000;
int panic_on_timeout;
int unknown_nmi_panic;
cpumask_t backtrace_mask;
EXTERN_C_END
EXPORT_SYMBOL(nmi_watchdog);
EXPORT_SYMBOL(nmi_active);

struct nmi_cpu_state {
	u16 wd_enabled;
	u32 last_irq_sum;
	u64 alert_counter;
	u32 nmi_touch;
};
static DEFINE_PER_CPU(struct nmi_cpu_state, nmi_state);
static DEFINE_SPINLOCK(nmi_print_lock);
static volatile int endflag __initdata;

// Keeps the calling processor out of halt until the flag is set.
static void nmi_cpu_busy(void *flag)
{
	local_irq_enable();
	while (!*(volatile int *)flag)
		__asm__ __volatile__("mfence" ::: "memory");
}

// Each record is used once per check, and needs no memory that could
// be missing, since a waiting call would never return.
static DEFINE_PER_CPU(struct call_single_data, nmi_busy_call);

static void __init keep_other_cpus_busy(void)
{
	int me = smp_processor_id(), cpu;
	for_each_online_cpu(cpu) {
		if (cpu == me)
			continue;
		struct call_single_data *c = &per_cpu(nmi_busy_call, cpu);
		c->func = nmi_cpu_busy;
		c->info = (void *)&endflag;
		c->flags = 0;
		__smp_call_function_single(cpu, c);
	}
}

static unsigned int timer_irq_sum(int cpu) { return cpu_pda(cpu)->apic_timer_irqs + cpu_pda(cpu)->irq0_irqs; }

void setup_apic_nmi_watchdog(void *unused)
{
	struct nmi_cpu_state *st = &__get_cpu_var(nmi_state);
	if (st->wd_enabled)
		return;
	// The boot processor decides; after a failed check nobody enables.
	if (smp_processor_id() != 0 && atomic_read(&nmi_active) <= 0)
		return;
	switch (nmi_watchdog) {
	case NMI_LOCAL_APIC:
		if (lapic_watchdog_init(nmi_hz) < 0)
			return;
		[[fallthrough]];
	case NMI_IO_APIC:
		st->wd_enabled = 1;
		atomic_inc(&nmi_active);
		break;
	}
}

void stop_apic_nmi_watchdog(void *unused)
{
	struct nmi_cpu_state *st = &__get_cpu_var(nmi_state);
	if (nmi_watchdog == NMI_NONE || !st->wd_enabled)
		return;
	if (nmi_watchdog == NMI_LOCAL_APIC)
		lapic_watchdog_stop();
	st->wd_enabled = 0;
	atomic_dec(&nmi_active);
}

// The "lapic_nmi" system device's steps around a system sleep: the
// watchdog is off while the counters' state is lost.
static int old_nmi_active;

int lapic_nmi_suspend(struct sys_device *dev, pm_message_t state)
{
	old_nmi_active = atomic_read(&nmi_active);
	stop_apic_nmi_watchdog(nullptr);
	BUG_ON(atomic_read(&nmi_active) != 0);
	return 0;
}

int lapic_nmi_resume(struct sys_device *dev)
{
	if (old_nmi_active > 0) {
		setup_apic_nmi_watchdog(nullptr);
		touch_nmi_watchdog();
	}
	return 0;
}

// The counts each processor starts the check with.
struct nmi_check_start {
	unsigned int nmis, timer;
};

// Neither enough NMIs nor timer interrupts in this long: stuck as well.
#define CHECK_LIMIT_MS 10000

// Waits, with interrupts on, until every processor has either taken more
// than five NMIs or taken twenty watchdog periods' worth of its own timer
// interrupts (and that many periods have passed) without them. A host
// that holds a processor up holds up both counts alike, so a slow host
// delays the verdict but does not change it.
static void __init wait_for_nmis(const struct nmi_check_start *start)
{
	unsigned int window_ms = 20000 / nmi_hz;
	unsigned int window_ticks = window_ms * HZ / 1000;
	unsigned long flags;
	local_save_flags(flags);
	local_irq_enable();
	for (unsigned int ms = 0; ms < CHECK_LIMIT_MS; ms++) {
		bool pending = false;
		int cpu;
		for_each_online_cpu(cpu) {
			if (!per_cpu(nmi_state, cpu).wd_enabled || cpu_pda(cpu)->__nmi_count - start[cpu].nmis > 5)
				continue;
			if (ms < window_ms || timer_irq_sum(cpu) - start[cpu].timer < window_ticks)
				pending = true;
		}
		if (!pending)
			break;
		mdelay(1);
	}
	local_irq_restore(flags);
}

int __init check_nmi_watchdog(void)
{
	if (nmi_watchdog == NMI_NONE || !atomic_read(&nmi_active))
		return 0;
	struct nmi_check_start *start = (struct nmi_check_start *)kmalloc(nr_cpu_ids * sizeof(*start), GFP_KERNEL);
	if (!start)
		goto error;
	printk(KERN_INFO "Testing NMI watchdog ... ");
	int cpu;
	// A halted processor would not count its cycles towards an NMI.
	if (nmi_watchdog == NMI_LOCAL_APIC)
		keep_other_cpus_busy();
	for_each_possible_cpu(cpu) {
		start[cpu].nmis = cpu_pda(cpu)->__nmi_count;
		start[cpu].timer = timer_irq_sum(cpu);
	}
	wait_for_nmis(start);
	for_each_online_cpu(cpu) {
		if (!per_cpu(nmi_state, cpu).wd_enabled)
			continue;
		unsigned int now = cpu_pda(cpu)->__nmi_count;
		if (now - start[cpu].nmis <= 5) {
			printk("\n");
			printk(KERN_WARNING "WARNING: CPU#%d: NMI appears to be stuck (%d->%d)!\n", cpu, start[cpu].nmis,
			       now);
			printk(KERN_WARNING "Please report this to the Quarn problem tracker,\n");
			printk(KERN_WARNING "and attach the output of the 'dmesg' command.\n");
			per_cpu(nmi_state, cpu).wd_enabled = 0;
			atomic_dec(&nmi_active);
		}
	}
	endflag = 1;
	if (!atomic_read(&nmi_active)) {
		kfree(start);
		atomic_set(&nmi_active, -1);
		goto error;
	}
	printk("OK.\n");
	if (nmi_watchdog == NMI_LOCAL_APIC)
		nmi_hz = lapic_watchdog_adjust_hz(1);
	kfree(start);
	return 0;
error:
	// The timer's own route through the 8259A must stay open.
	if (nmi_watchdog == NMI_IO_APIC && !timer_through_8259)
		disable_8259A_irq(0);
	return -1;
}

int nmi_watchdog_tick(struct entry_regs *regs, unsigned int reason)
{
	int cpu = smp_processor_id();
	struct nmi_cpu_state *st = &__get_cpu_var(nmi_state);
	if (nmi_watchdog == NMI_IO_APIC && !timer_through_8259)
		i8259A_ack_watchdog_request();
	int handled = notify_die(DIE_EVENT_NMI, "nmi", regs, reason, 2, SIGINT) == NOTIFY_STOP;
	int touched = handled;
	unsigned int sum = timer_irq_sum(cpu);
	if (st->nmi_touch) {
		st->nmi_touch = 0;
		touched = 1;
	}
	if (cpu_isset(cpu, backtrace_mask)) {
		spin_lock(&nmi_print_lock);
		printk(KERN_WARNING "NMI backtrace for cpu %d\n", cpu);
		dump_stack();
		spin_unlock(&nmi_print_lock);
		clear_bit(cpu, backtrace_mask.bits);
	}
	// A CPU inside the machine-check handler is not locked up.
	if (atomic_read(&machine_check_in_progress) > 0)
		touched = 1;
	if (!touched && st->last_irq_sum == sum) {
		// Five seconds' worth of watchdog NMIs without a timer interrupt.
		if (++st->alert_counter == 5ull * nmi_hz)
			die_nmi("BUG: NMI Watchdog detected LOCKUP", regs, panic_on_timeout);
	} else {
		st->last_irq_sum = sum;
		st->alert_counter = 0;
	}
	if (st->wd_enabled) {
		if (nmi_watchdog == NMI_LOCAL_APIC)
			handled |= lapic_watchdog_event(nmi_hz);
		else if (nmi_watchdog == NMI_IO_APIC)
			handled = 1;
	}
	return handled;
}

void touch_nmi_watchdog(void)
{
	if (nmi_watchdog == NMI_IO_APIC || nmi_watchdog == NMI_LOCAL_APIC) {
		int cpu;
		for_each_present_cpu(cpu) {
			if (per_cpu(nmi_state, cpu).nmi_touch != 1)
				per_cpu(nmi_state, cpu).nmi_touch = 1;
		}
	}
	touch_softlockup_watchdog();
}
EXPORT_SYMBOL(touch_nmi_watchdog);

void nmi_trigger_all_cpu_backtrace(void)
{
	backtrace_mask = cpu_online_map;
	for (int i = 0; i < 10000 && !cpus_empty(backtrace_mask); i++)
		mdelay(1);
}

int unknown_nmi_panic_callback(struct entry_regs *regs, unsigned int reason)
{
	if (!unknown_nmi_panic)
		return 0;
	char buf[64];
	snprintf(buf, sizeof(buf), "NMI received for unknown reason %02x\n", inb(NMI_REASON_PORT));
	die_nmi(buf, regs, 1);
	return 0;
}

void enable_nmi_through_lvt0(void) { apic_write(APIC_LVT0, APIC_DM_NMI); }

static void set_lvt0_here(void *value) { apic_write(APIC_LVT0, (u32)(unsigned long)value); }

static void ioapic_watchdog_lvt0_all(u32 value)
{
	if (!atomic_read(&nmi_active) || nmi_watchdog != NMI_IO_APIC)
		return;
	(void)on_each_cpu(set_lvt0_here, (void *)(unsigned long)value, 1); // the online ones all answer
}

void nmi_ioapic_watchdog_stop_all(void) { ioapic_watchdog_lvt0_all(APIC_DM_NMI | APIC_LVT_MASKED); }
void nmi_ioapic_watchdog_start_all(void) { ioapic_watchdog_lvt0_all(APIC_DM_NMI); }

int nmi_watchdog_enabled;

// Only the local-APIC watchdog can be switched at run time; a value that
// leaves the state as it is succeeds without touching anything.
int proc_nmi_enabled(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
		     long long *ppos)
{
	int old_state = atomic_read(&nmi_active) > 0;
	nmi_watchdog_enabled = old_state;
	if (int err = proc_dointvec(table, write, filp, buffer, lenp, ppos); err)
		return err;
	if (!!old_state == !!nmi_watchdog_enabled)
		return 0;
	if (atomic_read(&nmi_active) < 0 || nmi_watchdog == NMI_NONE) {
		printk(KERN_WARNING "NMI watchdog is permanently disabled\n");
		return -EIO;
	}
	if (nmi_watchdog != NMI_LOCAL_APIC) {
		printk(KERN_WARNING "NMI watchdog doesn't know what hardware to touch\n");
		return -EIO;
	}
	if (nmi_watchdog_enabled)
		enable_lapic_watchdog();
	else
		disable_lapic_watchdog();
	return 0;
}

void setup_nmi(void)
{
	printk(KERN_INFO "activating NMI Watchdog ...");
	enable_nmi_through_lvt0();
	printk(" done.\n");
}

static int __init nmi_watchdog_option(char *str)
{
	if (!strncmp(str, "panic", 5)) {
		panic_on_timeout = 1;
		str += 5;
		if (*str == '\0')
			return 1;
		if (*str == ',')
			str++;
	}
	char *end;
	long mode = simple_strtol(str, &end, 0);
	if (end == str || mode < NMI_NONE || mode > NMI_LOCAL_APIC)
		return 0;
	nmi_watchdog = (int)mode;
	return 1;
}
__setup("nmi_watchdog=", nmi_watchdog_option);

static int __init unknown_nmi_panic_option(char *str)
{
	unknown_nmi_panic = 1;
	return 1;
}
__setup("unknown_nmi_panic", unknown_nmi_panic_option);
