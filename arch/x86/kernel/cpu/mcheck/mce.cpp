// The machine-check exception and the poll of the banks: each valid bank
// becomes a record of the log, and the rules below choose between going
// on, ending the interrupted user task and a panic. The handler may run on
// any CPU at any moment, inside any lock: it takes none.
#include <quarn/compiler.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kallsyms.h>
#include <quarn/kernel.h>
#include <quarn/kmod.h>
#include <quarn/mce.h>
#include <quarn/notifier.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/smp.h>
#include <quarn/string.h>
#include <quarn/wait.h>
#include <quarn/workqueue.h>
#include <asm/cpufeature.h>
#include <asm/idle.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include "mce_internal.h"

#define KERNEL_CS_SELECTOR 0x10

u64 bank_control[MCE_CTL_BANKS] = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull};
int tolerant = 1;
int check_interval = 5 * 60;
int bootlog_mode = -1;
int machine_check_disabled;
int bank_count;
u32 exact_ip_msr;
int next_poll_interval;
char trigger[128];
cpumask_t machine_check_cpus_done;
static unsigned long events_pending;
static unsigned long last_announce_time;

DECLARE_WAIT_QUEUE_HEAD(log_wait);

EXTERN_C_BEGIN
atomic_t machine_check_in_progress = ATOMIC_INIT(0);
void (*ddr5100_mchk)(void);
EXTERN_C_END
// Static, so that a reader of a memory image finds it by its signature.
struct machine_check_log mcelog = {
	.signature = {'M', 'A', 'C', 'H', 'I', 'N', 'E', 'C', 'H', 'E', 'C', 'K'},
	.length = MCE_LOG_LEN,
};
EXPORT_SYMBOL(ddr5100_mchk);

extern "C" bool cpu_has_machine_check(const struct cpu_info *c)
{
	return cpu_has(c, X86_FEATURE_MCE) && cpu_has(c, X86_FEATURE_MCA);
}

extern "C" void log_machine_check(const struct machine_check_record *rec)
{
	u32 entry;
	for (;;) {
		u32 next = __atomic_load_n(&mcelog.next, __ATOMIC_ACQUIRE);
		// Entries a reader left finished at or above next are skipped;
		// the swap from the next seen claims them and the free one.
		entry = next;
		while (entry < MCE_LOG_LEN && __atomic_load_n(&mcelog.entries[entry].finished, __ATOMIC_ACQUIRE))
			entry++;
		if (entry >= MCE_LOG_LEN) {
			// The earliest errors stay; this one is lost.
			__atomic_fetch_or(&mcelog.flags, 1u << MCE_OVERFLOW, __ATOMIC_SEQ_CST);
			return;
		}
		if (__atomic_compare_exchange_n(&mcelog.next, &next, entry + 1, false, __ATOMIC_SEQ_CST,
						__ATOMIC_RELAXED))
			break;
	}
	struct machine_check_record *slot = &mcelog.entries[entry];
	memcpy(slot, rec, sizeof(*slot));
	slot->finished = 0;
	__atomic_thread_fence(__ATOMIC_RELEASE);
	__atomic_store_n(&slot->finished, 1, __ATOMIC_RELEASE);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	__atomic_fetch_or(&events_pending, 1ul, __ATOMIC_SEQ_CST);
}

void print_machine_check(const struct machine_check_record *m)
{
	printk(KERN_EMERG "\n");
	printk(KERN_EMERG "HARDWARE ERROR\n");
	printk(KERN_EMERG "CPU %d: Machine Check Exception: %16Lx Bank %d: %016Lx\n", m->cpu, m->mcgstatus,
	       m->bank, m->status);
	if (m->ip) {
		printk(KERN_EMERG "RIP%s %02x:<%016Lx> ", (m->mcgstatus & MCG_STATUS_EIPV) ? "" : " !INEXACT!",
		       m->cs, m->ip);
		if (m->cs == KERNEL_CS_SELECTOR) {
			char sym[KSYM_SYMBOL_LEN];
			sprint_symbol(sym, m->ip);
			printk("{%s}", sym);
		}
		printk("\n");
	}
	printk(KERN_EMERG "TSC %Lx ", m->tsc);
	if (m->addr)
		printk("ADDR %Lx ", m->addr);
	if (m->misc)
		printk("MISC %Lx ", m->misc);
	printk("\n");
	printk(KERN_EMERG "This is not a software problem!\n");
	printk(KERN_EMERG "Run through mcelog --ascii to decode and contact your hardware vendor\n");
}

[[noreturn]] static void machine_check_panic(const char *text, const struct machine_check_record *panicm,
					     u64 start)
{
	(void)oops_begin(); // the panic never gives the flags back
	bool panicm_printed = false;
	for (int i = 0; i < MCE_LOG_LEN; i++) {
		const struct machine_check_record *m = &mcelog.entries[i];
		if ((s64)(m->tsc - start) < 0)
			continue;
		print_machine_check(m);
		if (panicm->tsc == m->tsc)
			panicm_printed = true;
	}
	if (!panicm_printed)
		print_machine_check(panicm);
	panic("%s", text);
}

static u64 bank_read(u32 msr) { return mce_hw->rdmsr(msr); }

extern "C" void handle_machine_check(struct entry_regs *regs, long error_code)
{
	atomic_inc(&machine_check_in_progress);
	if (regs && notify_die(DIE_EVENT_NMI, "machine check", regs, error_code, 18, SIGKILL) == NOTIFY_STOP)
		goto out;
	if (!bank_count)
		goto out;
	{
		struct machine_check_record m = {};
		struct machine_check_record panicm = {};
		bool have_panicm = false;
		m.cpu = (u8)smp_processor_id();
		m.mcgstatus = bank_read(MSR_IA32_MCG_STATUS);
		bool fatal = !(m.mcgstatus & MCG_STATUS_RIPV);
		bool kill = false;
		u64 start = mce_hw->rdtsc();
		for (int i = 0; i < bank_count; i++) {
			if (i < MCE_CTL_BANKS && !bank_control[i])
				continue;
			m.misc = 0;
			m.addr = 0;
			m.tsc = 0;
			m.bank = (u8)i;
			m.status = bank_read(MSR_IA32_MCi_STATUS(i));
			if (!(m.status & MCI_STATUS_VAL))
				continue;
			if (m.status & MCI_STATUS_EN) {
				if (m.status & MCI_STATUS_PCC)
					fatal = true;
				if (m.status & MCI_STATUS_UC) {
					kill = true;
					if (tolerant <= 0 || (m.status & MCI_STATUS_OVER))
						fatal = true;
				}
			}
			if (m.status & MCI_STATUS_MISCV)
				m.misc = bank_read(MSR_IA32_MCi_MISC(i));
			if (m.status & MCI_STATUS_ADDRV)
				m.addr = bank_read(MSR_IA32_MCi_ADDR(i));
			if (regs && (m.mcgstatus & MCG_STATUS_RIPV)) {
				m.ip = regs->ip;
				m.cs = (u8)regs->cs;
			} else {
				m.ip = 0;
				m.cs = 0;
			}
			if (exact_ip_msr) {
				m.mcgstatus |= MCG_STATUS_EIPV;
				m.ip = bank_read(exact_ip_msr);
				m.cs = 0;
			}
			if (error_code >= 0)
				m.tsc = mce_hw->rdtsc();
			if (error_code != -2)
				log_machine_check(&m);
			if ((m.status & MCI_STATUS_EN) && (m.status & MCI_STATUS_UC)) {
				panicm = m;
				have_panicm = true;
			}
			add_taint(TAINT_MACHINE_CHECK);
		}
		if (regs) {
			if (ddr5100_mchk)
				ddr5100_mchk();
			if (!have_panicm)
				panicm = m;
			if (fatal && tolerant < 3)
				machine_check_panic("Machine check", &panicm, start);
			if (kill && tolerant < 3) {
				// Only an error pinned on user code spares the kernel.
				if ((m.mcgstatus & MCG_STATUS_EIPV) && panicm.ip && (panicm.cs & 3))
					// Ended on its way out, on its own stack: exiting
					// here would sleep on the exception's stack.
					set_thread_flag(TI_MCE_KILL);
				else if (panic_on_oops || tolerant < 2)
					machine_check_panic("Uncorrected machine check", &panicm, start);
			}
			set_thread_flag(TI_MCE_NOTIFY);
		}
	}
	// Every bank, the skipped ones too; then the global status, whose
	// in-progress bit would make the next exception a shutdown.
	for (int i = 0; i < bank_count; i++)
		mce_hw->wrmsr(MSR_IA32_MCi_STATUS(i), 0);
	mce_hw->wrmsr(MSR_IA32_MCG_STATUS, 0);
out:
	atomic_dec(&machine_check_in_progress);
}

void setup_banks(void)
{
	u64 cap = bank_read(MSR_IA32_MCG_CAP);
	bank_count = (int)(cap & MCG_CAP_COUNT);
	if (bank_count > MCE_MAX_BANKS) {
		printk(KERN_INFO "MCE: warning: using only %d banks\n", MCE_MAX_BANKS);
		bank_count = MCE_MAX_BANKS;
	}
	if ((cap & MCG_CAP_EXT_P) && MCG_CAP_EXT_CNT(cap) >= 9)
		exact_ip_msr = MSR_IA32_MCG_EIP;
	// Whatever the banks held from before the start.
	handle_machine_check(nullptr, bootlog_mode ? -1 : -2);
	(void)mce_hw->cr4_mce(true);
	if (cap & MCG_CAP_CTL_P)
		mce_hw->wrmsr(MSR_IA32_MCG_CTL, ~0ull);
	for (int i = 0; i < bank_count; i++) {
		mce_hw->wrmsr(MSR_IA32_MCi_CTL(i), i < MCE_CTL_BANKS ? bank_control[i] : ~0ull);
		mce_hw->wrmsr(MSR_IA32_MCi_STATUS(i), 0);
	}
}

extern "C" void machine_check_cpu_setup(struct cpu_info *c)
{
	if (c->x86_vendor == X86_VENDOR_AMD) {
		// Family 0fh reports spurious errors through the GART bit.
		if (c->x86 == 0xf)
			bank_control[4] &= ~(1ull << 10);
		// These families leave stale errors in the banks across a reset.
		if (c->x86 <= 0x11 && bootlog_mode == -1)
			bootlog_mode = 0;
	}
	if (machine_check_disabled)
		return;
	if (cpu_test_and_set(smp_processor_id(), machine_check_cpus_done))
		return;
	if (!cpu_has_machine_check(c))
		return;
	setup_banks();
	if (c->x86_vendor == X86_VENDOR_INTEL)
		enable_intel_thermal(c);
}

static bool cr4_mce_before_stop;

extern "C" void stop_machine_checks(void) { cr4_mce_before_stop = mce_hw->cr4_mce(false); }

extern "C" void resume_machine_checks(void)
{
	if (cr4_mce_before_stop)
		(void)mce_hw->cr4_mce(true);
}

static char *trigger_argv[2] = {trigger, nullptr};
static char *trigger_envp[1] = {nullptr};

extern "C" int announce_machine_checks(void)
{
	clear_thread_flag(TI_MCE_NOTIFY);
	if (!(__atomic_fetch_and(&events_pending, 0ul, __ATOMIC_SEQ_CST) & 1))
		return 0;
	wake_up_interruptible(&log_wait);
	if (trigger[0]) {
		struct umh_request *req = call_usermodehelper_setup(trigger, trigger_argv, trigger_envp, GFP_ATOMIC);
		if (req)
			(void)call_usermodehelper_exec(req, UMH_NO_WAIT); // its result is not waited for
	}
	unsigned long interval = (unsigned long)check_interval * HZ;
	if (!time_before(jiffies, last_announce_time + interval)) {
		last_announce_time = jiffies;
		printk(KERN_INFO "Machine check events logged\n");
	}
	return 1;
}

// An error seen while the CPU idled marked the idle task, which never goes
// back to user mode: it announces on the way out of idle instead.
static int machine_check_idle(struct notifier_block *, unsigned long event, void *)
{
	if (event == IDLE_NOTIFY_END && test_thread_flag(TI_MCE_NOTIFY))
		(void)announce_machine_checks();
	return NOTIFY_OK;
}

static struct notifier_block machine_check_idle_notifier = {
	.notifier_call = machine_check_idle,
	.next = nullptr,
	.priority = 0,
};

int poll_period_after(int period, bool announced)
{
	if (announced)
		return period / 2 > 10 ? period / 2 : 10;
	int longest = (int)round_jiffies_relative((unsigned long)check_interval * HZ);
	return 2 * period < longest ? 2 * period : longest;
}

static void poll_banks_on_cpu(void *)
{
	if (cpu_has_machine_check(&cpu_data(smp_processor_id())))
		handle_machine_check(nullptr, 0);
}

static void periodic_bank_poll(struct work_struct *);
static struct delayed_work poll_work;

static void periodic_bank_poll(struct work_struct *)
{
	(void)on_each_cpu(poll_banks_on_cpu, nullptr, 1); // waits; nothing to undo
	next_poll_interval = poll_period_after(next_poll_interval, announce_machine_checks());
	schedule_delayed_work(&poll_work, (unsigned long)next_poll_interval);
}

static void setup_banks_here(void *) { setup_banks(); }

void restart_bank_polling(void)
{
	if (next_poll_interval)
		cancel_delayed_work(&poll_work);
	(void)on_each_cpu(setup_banks_here, nullptr, 1);
	next_poll_interval = check_interval * HZ;
	if (next_poll_interval)
		schedule_delayed_work(&poll_work, round_jiffies_relative((unsigned long)next_poll_interval));
}

static int __init periodic_bank_poll_init(void)
{
	INIT_DELAYED_WORK(&poll_work, periodic_bank_poll);
	next_poll_interval = check_interval * HZ;
	if (next_poll_interval)
		schedule_delayed_work(&poll_work, round_jiffies_relative((unsigned long)next_poll_interval));
	register_idle_notifier(&machine_check_idle_notifier);
	return 0;
}
device_initcall(periodic_bank_poll_init);

int nomce_option(char *)
{
	machine_check_disabled = 1;
	return 1;
}
__setup("nomce", nomce_option);

int mce_option(char *str)
{
	if (!strcmp(str, "off"))
		machine_check_disabled = 1;
	else if (!strcmp(str, "bootlog") || !strcmp(str, "nobootlog"))
		bootlog_mode = str[0] == 'b';
	else if (str[0] >= '0' && str[0] <= '9')
		tolerant = (int)simple_strtoul(str, nullptr, 0);
	else
		printk("mce= argument %s ignored. Please use /sys", str);
	return 1;
}
__setup("mce=", mce_option);
