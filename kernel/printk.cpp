// The kernel log: a ring of the most recent output, its readers (the
// syslog call) and the consoles that show it. printk only appends to the
// ring; whoever holds the console semaphore copies new text to the
// consoles, so a printk from any context never waits for a slow console.
#include <quarn/compiler.h>
#include <quarn/console.h>
#include <quarn/cpumask.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/cmdline.h>
#include <quarn/printk.h>
#include <quarn/ratelimit.h>
#include <quarn/semaphore.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/syslog.h>
#include <quarn/user_ptr.h>
#include <quarn/wait.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/bug.h>
#include <quarn/hardirq.h>
#include <asm/irqflags.h>
#include <asm/nmi.h>
#include <asm/pda.h>
// Defined ahead of moduleparam.h, whose macros put this prefix in front of parameter names: the
// time switch below becomes printk.time.
#define MODULE_PARAM_PREFIX "printk."
#include <quarn/moduleparam.h>
#include <quarn/export.h>
#include <quarn/bootmem.h>
#include <quarn/kernel_stat.h>

// Level settings: console, default message, minimum console, default console.
int console_printk[4] = {7, 4, 1, 7};
int oops_in_progress;
EXPORT_SYMBOL(oops_in_progress);
int printk_time;
module_param_named(time, printk_time, bool, 0644);

static int ignore_loglevel;

#define LOG_BUF_STATIC_LEN 131072u
static char static_log_buf[LOG_BUF_STATIC_LEN];

// Positions are free-running counts; only the index into the storage is
// masked, and differences are taken on the unsigned values.
static DEFINE_IRQ_SPINLOCK(logbuf_lock);
// The mask in log_char needs a power-of-two length. With 131072 bytes, position 131075 lands on
// index 3. Buffer, length and positions change together when the ring is replaced.
static char *log_buf = static_log_buf;		 // under logbuf_lock:
static unsigned int log_buf_len = LOG_BUF_STATIC_LEN; // always a power of two
static unsigned int write_pos;
// Both this and console_pos trail write_pos by at most log_buf_len. Unsigned subtraction keeps the
// distances right even after the counts wrap past zero.
static unsigned int reader_pos;
static unsigned int console_pos;
// Separate from reader_pos, so clearing the read-all history does not discard text that a
// consuming reader has yet to fetch.
static unsigned int retained_count; // what read-all may return, <= log_buf_len

// One buffer shared by all processors, so it is filled and scanned under logbuf_lock. Longer
// messages are cut to fit.
static char format_buffer[1024];
// The processor now inside vprintk's locked section, or -1. It lets a nested printk on the same
// processor be recognised before it spins on a lock that its own processor holds.
static int printing_cpu = -1;
static int recursion_noticed;
static unsigned long last_lock_reset;
// State carried between vprintk calls: a message without a final newline leaves this 0, so the
// next call continues that line without a new level token.
static int at_line_start = 1;
// Level of the line the consoles are part-way through, or -1 when none is known. It is used while
// console_sem is held and survives from one pass to the next.
static int pending_level = -1;

// Readers and pollers of the log; the wake-up is deferred to the tick
// because printk may run under scheduler locks.
DECLARE_WAIT_QUEUE_HEAD(syslog_wait);
static bool reader_wake_pending[NR_CPUS];

// The list changes under console_sem, which is also held while console_write_all walks it. When a
// console has CONSOLE_PREFERRED, registration puts it at the head.
struct console *console_drivers;
EXPORT_SYMBOL(console_drivers);
struct console *fallback_console;
int console_set_on_cmdline;
EXPORT_SYMBOL(console_set_on_cmdline);
int console_suspend_enabled = 1;
EXPORT_SYMBOL(console_suspend_enabled);

// Guards the console list, the console flags and the output pass. It is a semaphore because a
// holder from acquire_console_sem may sleep.
static DEFINE_SEMAPHORE(console_sem, 1);
static int console_held;
static int console_may_sleep;

#define MAX_CMDLINE_CONSOLES 8
// One console named by a boot option or by console_choice_add. Used slots are contiguous, and an
// empty name marks the end of the table.
struct console_choice {
	char name[8];
	int index;
	char *options;
};
static struct console_choice cmdline_consoles[MAX_CMDLINE_CONSOLES];
// The slot named last, so with console=tty0 console=ttyS0 it is 1. Naming an earlier console again
// moves it back to that slot.
static int chosen_slot = -1;
// Stays negative until a console is chosen, and while it is negative register_console may pick one
// by itself.
static int preferred_slot = -1;

static unsigned int boot_delay; // milliseconds
static unsigned long long loops_per_ms;

static const char recursion_msg[] = KERN_CRIT "BUG: recent printk recursion!\n";

static inline char &log_char(unsigned int pos) { return log_buf[pos & (log_buf_len - 1)]; }

// Comparing through the signed difference keeps the order right when the tick counter wraps, as
// long as the two times are less than half its range apart.
static inline bool jiffies_after(unsigned long a, unsigned long b) { return (long)(b - a) < 0; }
static inline unsigned long ms_to_jiffies(unsigned int ms) { return ms * (HZ / 1000); }

// Call with logbuf_lock held. In a full ring each new byte overwrites the oldest one, so a reader
// or console that lags is pushed forward and loses that byte. Writers never wait for either.
static void log_put_char(char c)
{
	log_char(write_pos) = c;
	write_pos++;
	if (write_pos - reader_pos > log_buf_len)
		reader_pos = write_pos - log_buf_len;
	if (write_pos - console_pos > log_buf_len)
		console_pos = write_pos - log_buf_len;
	if (retained_count < log_buf_len)
		retained_count++;
}

static void console_write_all(const char *text, unsigned int len)
{
	int cpu = smp_processor_id();
	bool online = cpu_online(cpu);
	for (struct console *con = console_drivers; con; con = con->next) {
		if (!(con->flags & CONSOLE_ENABLED) || !con->write)
			continue;
		// A processor that is not online may use just those consoles that declare themselves fit
		// for it with CONSOLE_ANY_CPU.
		if (!online && !(con->flags & CONSOLE_ANY_CPU))
			continue;
		con->write(con, text, len);
	}
	// The fallback console need not be in the list, and it is written to only while a stack dump
	// or an oops is in progress.
	if (fallback_console && fallback_console->write &&
	    (dump_stack_in_progress || oops_in_progress))
		fallback_console->write(fallback_console, text, len);
}

// Writes one piece of a line if its level passes. Lower numbers are more urgent: with
// console_loglevel 7, level 6 is shown and level 7 is not. A dump with a fallback console passes
// whatever the level.
static void console_emit_level(unsigned int start, unsigned int end, int level)
{
	if (start == end)
		return;
	bool wanted = (level < console_loglevel || ignore_loglevel) && console_drivers;
	bool dumping = fallback_console && (dump_stack_in_progress || oops_in_progress);
	if (!wanted && !dumping)
		return;
	// Split by length, not by comparing masked ends: a range of exactly
	// the ring's size has equal masked ends yet still crosses the end.
	unsigned int len = end - start;
	unsigned int off = start & (log_buf_len - 1);
	// Text that runs over the end of the storage goes out in two writes. In a ring of 131072
	// bytes, 5 bytes from offset 131070 become 2 at the end and 3 from index 0.
	unsigned int first = log_buf_len - off < len ? log_buf_len - off : len;
	console_write_all(&log_buf[off], first);
	if (first < len)
		console_write_all(&log_buf[0], len - first);
}

// Splits the range into lines, strips each "<n>" token and uses its digit as the line's level. For
// "<3>ab\n<6>cd\n" it emits "ab\n" at level 3, then "cd\n" at level 6. The caller holds
// console_sem, which protects pending_level.
static void console_emit_range(unsigned int start, unsigned int end)
{
	BUG_ON((int)(start - end) > 0);
	unsigned int cur = start, line = start;
	while (cur != end) {
		// A token is looked for only when no level is pending. The rest of a line begun in an
		// earlier pass therefore keeps its level, and a "<5>" in the middle of its text is printed
		// as it stands.
		if (pending_level < 0 && end - cur > 2 && log_char(cur) == '<' &&
		    log_char(cur + 1) >= '0' && log_char(cur + 1) <= '7' && log_char(cur + 2) == '>') {
			pending_level = log_char(cur + 1) - '0';
			cur += 3;
			line = cur;
		}
		while (cur != end) {
			char c = log_char(cur);
			cur++;
			if (c == '\n') {
				// The token was lost to ring wrap: use the default.
				int level = pending_level < 0 ? default_message_loglevel : pending_level;
				console_emit_level(line, cur, level);
				pending_level = -1;
				line = cur;
				break;
			}
		}
	}
	// An unfinished line keeps its level for the next pass.
	console_emit_level(line, end, pending_level);
}

// Records the wake-up for this processor without touching the wait queue's sleepers.
// log_reader_tick later finds the flag and does the waking.
extern "C" void wake_log_readers(void)
{
	if (waitqueue_active(&syslog_wait))
		reader_wake_pending[smp_processor_id()] = true;
}

extern "C" void log_reader_tick(void)
{
	int cpu = smp_processor_id();
	if (reader_wake_pending[cpu]) {
		// Cleared before the wake-up, so a request recorded during it stays set for the next tick.
		reader_wake_pending[cpu] = false;
		wake_up_interruptible(&syslog_wait);
	}
}

extern "C" void acquire_console_sem(void)
{
	// The holder may sleep (a resize allocates, takes the terminal's
	// mutex): a waiter that spun instead could keep it from ever running.
	BUG_ON(in_interrupt());
	might_sleep();
	down(&console_sem);
	console_held = 1;
	console_may_sleep = 1;
}
EXPORT_SYMBOL(acquire_console_sem);

// Returns 0 on success and -1 when the semaphore is taken. It does not sleep, so vprintk can call
// it with logbuf_lock held; console_may_sleep stays 0 because such a caller must not be
// rescheduled.
extern "C" int try_acquire_console_sem(void)
{
	if (down_trylock(&console_sem))
		return -1;
	console_held = 1;
	console_may_sleep = 0;
	return 0;
}
EXPORT_SYMBOL(try_acquire_console_sem);

// Prints everything the consoles have not yet seen, then gives up the semaphore. This is where
// text stored by a printk that failed to get the semaphore reaches the consoles.
extern "C" void release_console_sem(void)
{
	unsigned long flags;
	bool wake = false;

	// The writes below run with interrupts off, so a driver that calls
	// console_conditional_schedule must not be rescheduled there.
	console_may_sleep = 0;
	for (;;) {
		spin_lock_irqsave(&logbuf_lock, flags);
		wake |= reader_pos != write_pos;
		if (console_pos == write_pos)
			break;
		unsigned int start = console_pos, end = write_pos;
		// The range is claimed before logbuf_lock is dropped. Other processors can go on appending
		// during the slow output, and the next turn of the loop picks up what they added.
		console_pos = end;
		spin_unlock_irqs_off(&logbuf_lock);
		console_emit_range(start, end);
		local_irq_restore(flags);
	}
	// The semaphore is released under the same logbuf_lock hold that found no new text. vprintk
	// tries for it under that lock too, so either this loop sees its text or its attempt can
	// succeed; nothing is stranded in between. The flag goes first so as not to overwrite a new
	// holder's 1.
	console_held = 0;
	up(&console_sem);
	spin_unlock_irqrestore(&logbuf_lock, flags);
	if (wake)
		wake_log_readers();
}
EXPORT_SYMBOL(release_console_sem);

extern "C" int is_console_locked(void) { return console_held; }
EXPORT_SYMBOL(is_console_locked);

extern "C" void console_conditional_schedule(void)
{
	if (console_may_sleep)
		cond_resched();
}
EXPORT_SYMBOL(console_conditional_schedule);

static bool consoles_usable(int cpu)
{
	// The oops console writes only during a dump; at any other time an
	// offline processor taking the text would drop it unprinted.
	if (cpu_online(cpu) || (fallback_console && (dump_stack_in_progress || oops_in_progress)))
		return true;
	for (struct console *con = console_drivers; con; con = con->next)
		if (con->flags & CONSOLE_ANY_CPU)
			return true;
	return false;
}

// Re-initialises the log locks that an interrupted logging section may
// hold, so that an oops report gets out; at most once every 30 seconds.
static void zap_log_locks(void)
{
	unsigned long now = jiffies;
	if (!jiffies_after(last_lock_reset, now) && !jiffies_after(now, last_lock_reset + 30 * HZ))
		return;
	last_lock_reset = now;
	irq_spin_lock_init(&logbuf_lock);
	sema_init(&console_sem, 1);
}

static void do_boot_delay(void)
{
	if (!boot_delay || system_state != 0)
		return;
	unsigned long long loops = boot_delay * loops_per_ms;
	unsigned long timeout = jiffies + ms_to_jiffies(boot_delay);
	// Two limits end the wait: the tick deadline, and a loop count for the time in boot when
	// jiffies may not advance yet.
	while (loops--) {
		if (jiffies_after(jiffies, timeout))
			break;
		touch_nmi_watchdog();
		cpu_relax();
	}
}

static int emit_time_stamp(int cpu)
{
	// The clock counts nanoseconds: 1234567890 is stored as "[    1.234567] ", seconds and then
	// microseconds.
	unsigned long long t = cpu_clock(cpu);
	char stamp[40];
	int n = scnprintf(stamp, sizeof(stamp), "[%5lu.%06lu] ", (unsigned long)(t / 1000000000),
			  (unsigned long)(t % 1000000000 / 1000));
	for (int i = 0; i < n; i++)
		log_put_char(stamp[i]);
	return n;
}

// Formats into format_buffer, copies the text to the ring with a level token at each line start,
// then prints it if console_sem is free. The result counts the characters stored, tokens and time
// stamps included.
extern "C" int vprintk(const char *fmt, va_list args)
{
	unsigned long flags;

	do_boot_delay();
	int level = default_message_loglevel;
	// Interrupts stay off to the end, so the task cannot move and cpu stays valid through the
	// flush.
	local_irq_save(flags);
	int cpu = smp_processor_id();
	if (unlikely(printing_cpu == cpu)) {
		// A fault or NMI inside this section on this CPU.
		if (!oops_in_progress) {
			// The nested message is dropped, since waiting for the lock could hang this processor.
			// The next printk to get through puts recursion_msg in front of its own text.
			recursion_noticed = 1;
			local_irq_restore(flags);
			return 0;
		}
		// During an oops the report matters more than the interrupted section, so the locks it may
		// hold are reset; otherwise the next line could spin forever.
		zap_log_locks();
	}

	spin_lock_irqs_off(&logbuf_lock);
	printing_cpu = cpu;

	int printed = 0;
	if (recursion_noticed) {
		recursion_noticed = 0;
		printed = sizeof(recursion_msg) - 1;
		memcpy(format_buffer, recursion_msg, printed);
	}
	printed += vscnprintf(format_buffer + printed, sizeof(format_buffer) - printed, fmt, args);

	for (const char *p = format_buffer; *p; p++) {
		if (at_line_start) {
			// The level persists over the lines of one call: "<3>a\nb\n" is stored as
			// "<3>a\n<3>b\n". The 7 formatted characters lose 3 for the token taken off and gain 3
			// for each of two tokens, giving 10.
			if (p[0] == '<' && p[1] >= '0' && p[1] <= '7' && p[2] == '>') {
				level = p[1] - '0';
				p += 3;
				printed -= 3;
			}
			log_put_char('<');
			log_put_char((char)('0' + level));
			log_put_char('>');
			printed += 3;
			if (printk_time)
				printed += emit_time_stamp(cpu);
			at_line_start = 0;
			// A message may be just a token such as "<4>". Without this exit the terminator would
			// be stored and the loop's p++ would step past the end of the string.
			if (!*p)
				break;
		}
		log_put_char(*p);
		if (*p == '\n')
			at_line_start = 1;
	}

	bool flush = false;
	if (!try_acquire_console_sem()) {
		if (consoles_usable(cpu)) {
			flush = true;
		} else {
			// The text stays in the ring for the next holder.
			console_held = 0;
			up(&console_sem);
		}
	}
	// Cleared before the flush, so a printk made by a console driver while it writes is not taken
	// for recursion. Its text goes to the ring and release_console_sem's loop prints it.
	printing_cpu = -1;
	spin_unlock_irqs_off(&logbuf_lock);
	if (flush)
		release_console_sem();
	local_irq_restore(flags);
	return printed;
}
EXPORT_SYMBOL(vprintk);

extern "C" int printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk(fmt, args);
	va_end(args);
	return r;
}
EXPORT_SYMBOL(printk);

extern "C" void console_print(const char *text) { printk(KERN_EMERG "%s", text); }
EXPORT_SYMBOL(console_print);

// Rate limiting.

static DEFINE_SPINLOCK(ratelimit_lock);
struct rate_limit_state printk_limit_state = RATELIMIT_STATE_INIT(5 * HZ, 10);

// Returns 1 when the caller may go ahead and 0 when it should stay quiet. printk_limit_state
// admits 10 messages in a window of 5 seconds. An interval of 0 turns limiting off, while a burst
// of 0 with an interval refuses every call.
extern "C" int __ratelimit(struct rate_limit_state *rs)
{
	if (!rs->interval)
		return 1;
	irqsave_guard guard(ratelimit_lock);
	unsigned long now = jiffies;
	if (!rs->window_start)
		rs->window_start = now;
	if (jiffies_after(now, rs->window_start + rs->interval)) {
		if (rs->missed)
			printk(KERN_DEBUG "%s: %d callbacks suppressed\n", "__ratelimit", rs->missed);
		// Zero means that no window is open. The present call is counted against the fresh budget,
		// and the next call sets the new start time.
		rs->window_start = 0;
		rs->printed = 0;
		rs->missed = 0;
	}
	if (rs->burst && rs->burst > rs->printed) {
		rs->printed++;
		return 1;
	}
	rs->missed++;
	return 0;
}
EXPORT_SYMBOL(__ratelimit);

extern "C" int printk_ratelimit(void) { return __ratelimit(&printk_limit_state); }
EXPORT_SYMBOL(printk_ratelimit);

extern "C" int printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs)
{
	// The caller's variable holds the time after which the next message is allowed, with 0 for
	// never used. A refused call leaves it alone, so steady calling does not extend the silence.
	unsigned long now = jiffies;
	if (*caller_jiffies == 0 || jiffies_after(now, *caller_jiffies)) {
		*caller_jiffies = now + ms_to_jiffies(interval_msecs);
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL(printk_timed_ratelimit);

// Consoles.

extern "C" void console_stop(struct console *con)
{
	acquire_console_sem();
	// Changed under console_sem, so no output pass is under way. Text still pending is printed by
	// the release that follows, without this console.
	con->flags &= ~CONSOLE_ENABLED;
	release_console_sem();
}
EXPORT_SYMBOL(console_stop);

extern "C" void console_start(struct console *con)
{
	acquire_console_sem();
	con->flags |= CONSOLE_ENABLED;
	release_console_sem();
}
EXPORT_SYMBOL(console_start);

extern "C" struct tty_driver *console_device(int *index)
{
	struct tty_driver *driver = nullptr;
	acquire_console_sem();
	for (struct console *con = console_drivers; con; con = con->next) {
		if (!con->device)
			continue;
		driver = con->device(con, index);
		if (driver)
			break;
	}
	release_console_sem();
	return driver;
}

static void copy_choice_name(char *dst, const char *name)
{
	// Names longer than 7 characters are cut to fit the slot.
	strlcpy(dst, name, sizeof(cmdline_consoles[0].name));
}

// Adds a choice or, if name and index are already present, just makes that slot the chosen one and
// leaves its old options. The options pointer is stored, not the text, so the string must outlive
// the table. A full table gives -E2BIG.
extern "C" int console_choice_add(const char *name, int index, char *options)
{
	int i;
	for (i = 0; i < MAX_CMDLINE_CONSOLES && cmdline_consoles[i].name[0]; i++) {
		struct console_choice *c = &cmdline_consoles[i];
		if (!strcmp(c->name, name) && c->index == index) {
			chosen_slot = i;
			return 0;
		}
	}
	if (i == MAX_CMDLINE_CONSOLES)
		return -E2BIG;
	struct console_choice *c = &cmdline_consoles[i];
	copy_choice_name(c->name, name);
	c->options = options;
	c->index = index;
	chosen_slot = i;
	return 0;
}

// Returns the slot that was changed, or -1 if no entry matches. The entry stays in its slot, so
// chosen_slot still refers to it.
extern "C" int console_choice_rename(const char *name, int index, const char *new_name,
				     int new_index, char *options)
{
	for (int i = 0; i < MAX_CMDLINE_CONSOLES && cmdline_consoles[i].name[0]; i++) {
		struct console_choice *c = &cmdline_consoles[i];
		if (strcmp(c->name, name) || c->index != index)
			continue;
		copy_choice_name(c->name, new_name);
		c->options = options;
		c->index = new_index;
		return i;
	}
	return -1;
}

extern "C" int unregister_console(struct console *con)
{
	int res = 1;
	acquire_console_sem();
	// Walking the links rather than the consoles lets the head be removed in the same way as any
	// other entry. The result is 0 if con was found and 1 if not.
	for (struct console **pp = &console_drivers; *pp; pp = &(*pp)->next) {
		if (*pp != con)
			continue;
		*pp = con->next;
		res = 0;
		break;
	}
	// /dev/console stays backed by someone while any console is left.
	if (!res && console_drivers && (con->flags & CONSOLE_PREFERRED))
		console_drivers->flags |= CONSOLE_PREFERRED;
	release_console_sem();
	return res;
}
EXPORT_SYMBOL(unregister_console);

extern "C" void register_console(struct console *con)
{
	struct console *boot = nullptr;

	if (console_drivers) {
		// A boot console is accepted only while the list is empty; afterwards the call returns
		// without touching it.
		if (con->flags & CONSOLE_BOOT)
			return;
		if (console_drivers->flags & CONSOLE_BOOT)
			boot = console_drivers;
	}
	if (preferred_slot < 0 || boot || !console_drivers)
		preferred_slot = chosen_slot;
	if (con->early_setup)
		con->early_setup();

	if (preferred_slot < 0) {
		// Nothing was named: the first console with a terminal wins.
		if (con->index < 0)
			con->index = 0;
		if (!con->setup || con->setup(con, nullptr) == 0) {
			con->flags |= CONSOLE_ENABLED;
			if (con->device) {
				con->flags |= CONSOLE_PREFERRED;
				// Any value from 0 up ends the automatic choice, so later consoles must match a
				// named slot. No table entry needs to exist at 0.
				preferred_slot = 0;
			}
		}
	}

	// Matches the console against the named choices. A negative index means the driver takes any
	// number, so with console=ttyS1 it gets index 1. A failed setup ends the search without
	// enabling the console.
	for (int i = 0; i < MAX_CMDLINE_CONSOLES && cmdline_consoles[i].name[0]; i++) {
		struct console_choice *c = &cmdline_consoles[i];
		if (strcmp(c->name, con->name))
			continue;
		if (con->index >= 0 && con->index != c->index)
			continue;
		if (con->index < 0)
			con->index = c->index;
		if (con->setup && con->setup(con, c->options) != 0)
			break;
		con->flags |= CONSOLE_ENABLED;
		con->index = c->index;
		if (i == chosen_slot) {
			con->flags |= CONSOLE_PREFERRED;
			preferred_slot = chosen_slot;
		}
		break;
	}

	if (!(con->flags & CONSOLE_ENABLED))
		return;

	if (boot && (con->flags & CONSOLE_PREFERRED)) {
		printk(KERN_INFO "console handover: boot [%s%d] -> real [%s%d]\n", boot->name,
		       boot->index, con->name, con->index);
		// unregister_console takes console_sem itself, so this must come before the acquire below.
		// Replay is switched off because the boot console has already shown the earlier text.
		unregister_console(boot);
		con->flags &= ~CONSOLE_REPLAY;
	} else {
		printk(KERN_INFO "console [%s%d] enabled\n", con->name, con->index);
	}

	acquire_console_sem();
	// A preferred console goes to the head and takes the flag from the former head; any other goes
	// second, so the head keeps its place.
	if ((con->flags & CONSOLE_PREFERRED) || !console_drivers) {
		con->next = console_drivers;
		if (con->next)
			con->next->flags &= ~CONSOLE_PREFERRED;
		console_drivers = con;
	} else {
		con->next = console_drivers->next;
		console_drivers->next = con;
	}
	if (con->flags & CONSOLE_REPLAY) {
		unsigned long flags;
		spin_lock_irqsave(&logbuf_lock, flags);
		// Moving the position back is all that replay needs: release_console_sem finds the unread
		// text pending and prints it. The position is shared by all consoles.
		console_pos = reader_pos;
		spin_unlock_irqrestore(&logbuf_lock, flags);
	}
	release_console_sem();
}
EXPORT_SYMBOL(register_console);

static int __init boot_consoles_off(void)
{
	struct console *head = console_drivers;
	if (head && (head->flags & CONSOLE_BOOT)) {
		printk(KERN_INFO "turn off boot console %s%d\n", head->name, head->index);
		return unregister_console(head);
	}
	return 0;
}
late_initcall(boot_consoles_off);

// Boot options.

extern "C" int __init console_setup(char *str)
{
	char buf[12];
	// A bare number stands for a serial port: console=1 is handled as ttyS1.
	if (*str >= '0' && *str <= '9') {
		strcpy(buf, "ttyS");
		strlcpy(buf + 4, str, sizeof(buf) - 4);
	} else {
		strlcpy(buf, str, sizeof(buf));
	}
	// Only str is cut at the comma; buf was copied earlier and may still contain one, which is why
	// the scan below also stops there. For "ttyS0,9600" the name is ttyS, the index 0 and the
	// options "9600".
	char *options = strchr(str, ',');
	if (options)
		*options++ = 0;
	char *s;
	for (s = buf; *s; s++)
		if ((*s >= '0' && *s <= '9') || *s == ',')
			break;
	// Read before the name is terminated, because the terminator overwrites the first digit.
	// Without digits the index is 0.
	int index = (int)simple_strtoul(s, nullptr, 10);
	*s = 0;
	(void)console_choice_add(buf, index, options);
	console_set_on_cmdline = 1;
	return 1;
}
__setup("console=", console_setup);

extern "C" int __init log_buf_len_setup(char *str)
{
	unsigned long long size = memparse(str, &str);
	if (size) {
		// Rounds up to a power of two by copying the top set bit into all lower ones: 200000
		// becomes 199999, then 262143, then 262144. Subtracting first leaves exact powers
		// unchanged.
		size--;
		for (unsigned int shift = 1; shift < 64; shift <<= 1)
			size |= size >> shift;
		size++;
	}
	// The ring can only grow; a missing, zero or smaller size keeps the present one.
	if (size <= log_buf_len)
		return 1;
	if (size > 0x80000000ull) {
		// Positions are 32-bit: larger rings could not be indexed.
		printk(KERN_WARNING "log_buf_len: allocation failed\n");
		return 1;
	}
	char *new_buf = (char *)bootmem_alloc(size, 128, 16ul << 20);
	if (!new_buf) {
		printk(KERN_WARNING "log_buf_len: allocation failed\n");
		return 1;
	}

	unsigned long flags;
	spin_lock_irqsave(&logbuf_lock, flags);
	// Keep everything a reader, a console or read-all may still want.
	unsigned int keep = write_pos - console_pos;
	if (write_pos - reader_pos > keep)
		keep = write_pos - reader_pos;
	if (retained_count > keep)
		keep = retained_count;
	// The kept text moves to index 0 and the positions shift with it. With write_pos 150000 and
	// 131072 bytes kept, from is 18928 and write_pos becomes 131072. The copy must precede the
	// switch of log_buf, since log_char reads through the old buffer and mask.
	unsigned int from = write_pos - keep;
	for (unsigned int i = 0; i < keep; i++)
		new_buf[i] = log_char(from + i);
	reader_pos -= from;
	console_pos -= from;
	write_pos -= from;
	log_buf = new_buf;
	log_buf_len = (unsigned int)size;
	spin_unlock_irqrestore(&logbuf_lock, flags);

	// Printed after the unlock, because vprintk takes logbuf_lock itself.
	printk(KERN_NOTICE "log_buf_len: %d\n", (int)log_buf_len);
	return 1;
}
__setup("log_buf_len=", log_buf_len_setup);

extern "C" int __init ignore_loglevel_setup(char *str)
{
	ignore_loglevel = 1;
	printk(KERN_INFO "debug: ignoring loglevel setting.\n");
	return 0;
}
early_param("ignore_loglevel", ignore_loglevel_setup);

extern "C" int __init boot_delay_setup(char *str)
{
	unsigned long lpj = preset_lpj ? preset_lpj : 1000000;
	loops_per_ms = (unsigned long long)(lpj / 1000) * 1000;
	int delay = 0;
	get_option(&str, &delay);
	// A value outside 0 to 10000 disables the delay rather than being clamped: 10001 gives 0.
	boot_delay = delay < 0 || delay > 10000 ? 0 : (unsigned int)delay;
	printk(KERN_DEBUG "boot_delay: %u, preset_lpj: %ld, lpj: %lu, HZ: %d, printk_delay_msec: %llu\n",
	       boot_delay, (long)preset_lpj, lpj, HZ, loops_per_ms);
	return 1;
}
__setup("boot_delay=", boot_delay_setup);

extern "C" int __init console_suspend_disable(char *str)
{
	console_suspend_enabled = 0;
	return 1;
}
__setup("no_console_suspend", console_suspend_disable);

// The syslog call.

// Highest user address plus one on this machine.
#define USER_SPACE_END 0x00007ffffffff000ul

static bool syslog_range_ok(user_inout<char> buf, unsigned long len)
{
	// The first test catches a length that wraps the address round, which would otherwise pass the
	// comparison with the upper limit.
	unsigned long a = buf.addr();
	return a + len >= a && a + len <= USER_SPACE_END;
}

static int syslog_read(user_out<char> buf, int len)
{
	// Sleeps until there is unread text; a signal ends the wait with an error. The check is made
	// without the lock, so another reader may take the text first, in which case the call returns
	// 0.
	if (int err = wait_event_interruptible(syslog_wait, READ_ONCE(reader_pos) != READ_ONCE(write_pos)); err)
		return err;

	int i = 0, err = 0;
	spin_lock_irq(&logbuf_lock);
	while (reader_pos != write_pos && i < len) {
		char c = log_char(reader_pos);
		reader_pos++;
		// The lock is dropped for each byte because a store to user memory may fault and sleep.
		// The position has already moved on, so a second reader gets the next byte, not the same
		// one.
		spin_unlock_irq(&logbuf_lock);
		// The byte is consumed even when the store faults.
		if ((err = copy_to(buf.at(i), &c))) {
			spin_lock_irq(&logbuf_lock);
			break;
		}
		i++;
		cond_resched();
		spin_lock_irq(&logbuf_lock);
	}
	spin_unlock_irq(&logbuf_lock);
	return err ? err : i;
}

// The buffer is read back: the text is stored from its end, then moved down.
static int syslog_read_all(user_inout<char> buf, int len, bool clear)
{
	spin_lock_irq(&logbuf_lock);
	unsigned int count = (unsigned int)len;
	if (count > log_buf_len)
		count = log_buf_len;
	if (count > retained_count)
		count = retained_count;
	// The history is cleared before the copy starts, so it stays cleared even if a store to the
	// buffer fails.
	if (clear)
		retained_count = 0;
	// The end is fixed here, so messages that arrive during the copy are not included. Going from
	// newest to oldest means that overwriting costs the oldest text first.
	unsigned int limit = write_pos;
	unsigned int i;
	for (i = 0; i < count; i++) {
		unsigned int j = limit - 1 - i;
		// Stop at text that was overwritten meanwhile.
		if ((int)(j + log_buf_len - write_pos) < 0)
			break;
		char c = log_char(j);
		spin_unlock_irq(&logbuf_lock);
		if (int err = copy_to(buf.at(count - 1 - i), &c); err)
			return err;
		spin_lock_irq(&logbuf_lock);
	}
	spin_unlock_irq(&logbuf_lock);

	if (i < count) {
		// Move the i bytes stored at the tail down to the start.
		char chunk[128];
		// With count 1000 and i 600, the text sits at 400 to 999 and moves to 0 to 599. The ranges
		// may overlap, but going upwards through chunk reads each source byte before anything is
		// written over it.
		for (unsigned int done = 0; done < i;) {
			unsigned int n = i - done < sizeof(chunk) ? i - done : sizeof(chunk);
			if (int err = copy_from(chunk, buf.at(count - i + done), n); err)
				return err;
			if (int err = copy_to(buf.at(done), chunk, n); err)
				return err;
			done += n;
		}
	}
	return (int)i;
}

// Read-all moves its text down inside buf, so it reads back what it stored.
static int syslog_action(int action, user_inout<char> buf, int len)
{
	// The permission check covers every action, including those that do nothing.
	if (int err = security_syslog(action); err)
		return err;
	switch (action) {
	case SYSLOG_ACTION_CLOSE:
	case SYSLOG_ACTION_OPEN:
		return 0;
	case SYSLOG_ACTION_READ:
	case SYSLOG_ACTION_READ_ALL:
	case SYSLOG_ACTION_READ_CLEAR:
		if (buf.is_null() || len < 0)
			return -EINVAL;
		if (!len)
			return 0;
		if (!syslog_range_ok(buf, (unsigned long)len))
			return -EFAULT;
		if (action == SYSLOG_ACTION_READ)
			return syslog_read(buf, len);
		return syslog_read_all(buf, len, action == SYSLOG_ACTION_READ_CLEAR);
	case SYSLOG_ACTION_CLEAR: {
		irqsave_guard guard(logbuf_lock);
		// Hides the present text from read-all only; unread text stays available to
		// SYSLOG_ACTION_READ.
		retained_count = 0;
		return 0;
	}
	case SYSLOG_ACTION_CONSOLE_OFF:
		console_loglevel = minimum_console_loglevel;
		return 0;
	case SYSLOG_ACTION_CONSOLE_ON:
		console_loglevel = default_console_loglevel;
		return 0;
	case SYSLOG_ACTION_CONSOLE_LEVEL:
		if (len < 1 || len > 8)
			return -EINVAL;
		// A level below the minimum is raised to it rather than refused.
		if (len < minimum_console_loglevel)
			len = minimum_console_loglevel;
		console_loglevel = len;
		return 0;
	case SYSLOG_ACTION_SIZE_UNREAD: {
		irqsave_guard guard(logbuf_lock);
		return (int)(write_pos - reader_pos);
	}
	case SYSLOG_ACTION_SIZE_BUFFER:
		return (int)log_buf_len;
	}
	return -EINVAL;
}

// The plain form: /proc/kmsg's read slot hands a plain buffer, other actions none.
extern "C" int do_syslog(int action, char *buf, int len) { return syslog_action(action, user_inout<char>(buf), len); }

extern "C" long sys_syslog(int action, user_out<char> buf, int len)
{
	// Declared written only, but read-all reads back what it stored.
	return syslog_action(action, user_inout<char>(buf.raw()), len);
}
