// Last-resort reports: panic, the taint flags, the oops bracket with its
// optional pause, and the WARN report. An oops here always ends in panic
// and a panic reboots after one second, unless told otherwise.
#include <quarn/kexec.h>
#include <quarn/module.h>
#include <quarn/bug.h>
#include <quarn/delay.h>
#include <quarn/init.h>
#include <quarn/kallsyms.h>
#include <quarn/kernel.h>
#include <quarn/notifier.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/random.h>
#include <quarn/reboot.h>
#include <quarn/spinlock.h>
#include <asm/irqflags.h>
#include <quarn/export.h>

int panic_reboot_delay = 1;
int panic_on_oops = 1;
int oops_pause_seconds;
unsigned int taint_flags;
long (*panic_blink)(long);
ATOMIC_NOTIFIER_HEAD(panic_notifier_list);
EXPORT_SYMBOL(panic_notifier_list);

static char panic_buf[1024];

static long blink_none(long ms) { return 0; }

extern "C" void panic(const char *fmt, ...)
{
	va_list args;

	bust_console_locks(1);
	va_start(args, fmt);
	vsnprintf(panic_buf, sizeof(panic_buf), fmt, args);
	va_end(args);
	printk(KERN_EMERG "Kernel panic - not syncing: %s\n", panic_buf);
	bust_console_locks(0);

	// The other CPUs are stopped here once SMP bring-up exists.
	atomic_notifier_call_chain(&panic_notifier_list, 0, panic_buf);
	crash_kexec(nullptr);

	if (!panic_blink)
		panic_blink = blink_none;
	if (panic_reboot_delay > 0) {
		printk(KERN_EMERG "Rebooting in %d seconds..", panic_reboot_delay);
		for (long i = 0; i < panic_reboot_delay * 1000L;) {
			// The NMI watchdog is touched here once it exists.
			i += panic_blink(i);
			mdelay(1);
			i++;
		}
		machine_emergency_restart();
	}
	// Interrupts stay on so that the keyboard and serial line still work.
	local_irq_enable();
	for (long i = 0;;) {
		// The soft-lockup watchdog is touched here once it exists.
		i += panic_blink(i);
		mdelay(1);
		i++;
	}
}
EXPORT_SYMBOL(panic);

extern "C" void add_taint(unsigned flag)
{
	// Lock reports from a tainted kernel are not to be trusted. Only the
	// switch goes: forcing the consoles for good (as a lock report does)
	// would leave every later console write racing the serial port's
	// interrupt-driven output, mixing bytes and losing its transmit wake-up.
	__atomic_store_n(&lock_debugging, 0, __ATOMIC_SEQ_CST);
	taint_flags |= flag;
}
EXPORT_SYMBOL(add_taint);

extern "C" const char *print_tainted(void)
{
	// Letters for bits 0..9; the first shows G when clear.
	static constexpr char set_letters[] = "PFSRMBUDAW";
	static char buf[20];
	unsigned int t = READ_ONCE(taint_flags);
	if (!t) {
		snprintf(buf, sizeof(buf), "Not tainted");
		return buf;
	}
	char *p = buf + snprintf(buf, sizeof(buf), "Tainted: ");
	for (int bit = 0; bit < 10; bit++)
		*p++ = (t & (1u << bit)) ? set_letters[bit] : (bit == 0 ? 'G' : ' ');
	*p = 0;
	return buf;
}

extern "C" void bust_console_locks(int on)
{
	if (on) {
		oops_in_progress++;
		return;
	}
	// The screen is unblanked here once the VT exists.
	if (--oops_in_progress == 0)
		wake_log_readers();
}

// The oops pause: one CPU prints its report while the others wait.
static DEFINE_SPINLOCK(oops_pause_lock);
static int oops_pause_active;  // under oops_pause_lock:
static int oops_pause_counter; // seconds left, counted by the first waiter

static void spin_msec(int msecs)
{
	for (int i = 0; i < msecs; i++) {
		// The NMI watchdog is touched here once it exists.
		mdelay(1);
	}
}

static void do_oops_enter_exit(void)
{
	if (!oops_pause_seconds)
		return;
	unsigned long flags;
	spin_lock_irqsave(&oops_pause_lock, flags);
	if (!oops_pause_active) {
		oops_pause_active = 1;
	} else if (!oops_pause_counter) {
		oops_pause_counter = oops_pause_seconds;
		do {
			spin_unlock(&oops_pause_lock);
			spin_msec(1000);
			spin_lock(&oops_pause_lock);
		} while (--oops_pause_counter);
		oops_pause_active = 0;
	} else {
		while (oops_pause_counter) {
			spin_unlock(&oops_pause_lock);
			spin_msec(1);
			spin_lock(&oops_pause_lock);
		}
	}
	spin_unlock_irqrestore(&oops_pause_lock, flags);
}

extern "C" void oops_report_enter(void)
{
	lock_debugging_off();
	do_oops_enter_exit();
}

// Chosen once per boot so that every report of the boot can be matched.
static unsigned long long oops_trace_id;

static int init_oops_id(void)
{
	if (!oops_trace_id)
		get_random_bytes(&oops_trace_id, sizeof(oops_trace_id));
	return 0;
}
late_initcall(init_oops_id);

extern "C" void print_oops_end_marker(void)
{
	init_oops_id();
	printk(KERN_WARNING "---[ end trace %016llx ]---\n", oops_trace_id);
}

extern "C" void oops_report_exit(void)
{
	do_oops_enter_exit();
	print_oops_end_marker();
}

static void warn_report(const char *file, int line, void *caller, const char *fmt, va_list *args)
{
	char function[240];
	sprint_symbol(function, (unsigned long)caller);
	printk(KERN_WARNING "------------[ cut here ]------------\n");
	printk(KERN_WARNING "WARNING: at %s:%d %s()\n", file, line, function);
	if (fmt)
		vprintk(fmt, *args);
	print_modules();
	dump_stack();
	print_oops_end_marker();
	add_taint(TAINT_WARN);
}

extern "C" void warn_on_slowpath(const char *file, int line)
{
	warn_report(file, line, __builtin_return_address(0), nullptr, nullptr);
}
EXPORT_SYMBOL(warn_on_slowpath);

extern "C" void warn_slowpath(const char *file, int line, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	warn_report(file, line, __builtin_return_address(0), fmt, &args);
	va_end(args);
}
EXPORT_SYMBOL(warn_slowpath);

extern "C" int __init panic_setup(char *str)
{
	panic_reboot_delay = (int)simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("panic=", panic_setup);

extern "C" int __init oops_pause_setup(char *str)
{
	oops_pause_seconds = (int)simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("pause_on_oops=", oops_pause_setup);
