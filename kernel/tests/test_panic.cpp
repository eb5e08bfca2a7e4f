// Panic, taint text, the oops bracket and the WARN report on the host. The
// log is the shims' host_log; a panic runs in a child process.
#include <quarn/panic.h>
#include <quarn/bug.h>
#include <quarn/kernel.h>
#include <quarn/notifier.h>
#include <quarn/printk.h>
#include "host_shims.h"
#include <asm/irqflags.h>
#include <unistd.h>

// What the reports call around them.
int lock_debugging_off_calls;
long udelay_calls;
int random_calls;
int wake_calls;
unsigned long last_symbol_address;
extern "C" {
int oops_in_progress;
int lock_debugging = 1;
int lock_debugging_off(void)
{
	lock_debugging_off_calls++;
	return 0;
}
// Only waits of exactly 1000 microseconds count, so udelay_calls reads as milliseconds waited in 1
// ms steps.
void __udelay(unsigned long usecs)
{
	if (usecs == 1000)
		udelay_calls++;
}
void dump_stack(void) { printk("[stack]\n"); }
void wake_log_readers(void) { wake_calls++; }
int sprint_symbol(char *buffer, unsigned long address)
{
	last_symbol_address = address;
	return scnprintf(buffer, 240, "caller+0x10/0x40");
}
// A fixed id makes the end trace line predictable. At most 8 bytes are copied, the size of id.
void get_random_bytes(void *buf, int nbytes)
{
	random_calls++;
	unsigned long long id = 0x0123456789abcdefull;
	__builtin_memcpy(buf, &id, nbytes < 8 ? nbytes : 8);
}
std::function<void()> on_restart;
// The hook is expected to end the process itself. Code 9 differs from the 7 and 8 of the checks,
// so a restart with no hook, or with one that returns, fails the test.
void machine_emergency_restart(void)
{
	if (on_restart)
		on_restart();
	_exit(9);
}
int panic_setup(char *str);
int oops_pause_setup(char *str);
}

TEST(taint, text_shows_one_letter_or_blank_per_flag)
{
	// Bit n fills column n after "Tainted: ". 0x281 has bits 0, 7 and 9 set, which gives P, six
	// blanks, D, a blank and W. Column 0 shows G when bit 0 is clear and another bit is set.
	struct row {
		unsigned int flags;
		const char *text;
	};
	const row rows[] = {
		{0, "Not tainted"},
		{0x281, "Tainted: P      D W"},
		{0x2, "Tainted: GF        "},
		{0x3ff, "Tainted: PFSRMBUDAW"},
		{0x10, "Tainted: G   M     "},
	};
	for (const row &r : rows) {
		taint_flags = r.flags;
		EXPECT_STREQ(print_tainted(), r.text) << std::hex << r.flags;
	}
	taint_flags = 0;
}

// A taint turns lock reports off but leaves the consoles as they were: a
// lasting oops_in_progress made every later serial console write race the
// port's interrupt-driven output.
TEST(taint, add_taint_only_adds_and_turns_lock_debugging_off)
{
	// Starting from another flag shows that the new one is ORed in and does not replace it.
	taint_flags = TAINT_DIE;
	lock_debugging = 1;
	oops_in_progress = 0;
	add_taint(TAINT_MACHINE_CHECK);
	EXPECT_EQ(taint_flags, (unsigned)(TAINT_DIE | TAINT_MACHINE_CHECK));
	EXPECT_EQ(lock_debugging, 0);
	EXPECT_EQ(oops_in_progress, 0);
	taint_flags = 0;
}

static int warn_line;
// noinline keeps this body at its own address, which the range check on last_symbol_address relies
// on.
static noinline bool warn_here()
{
	// Holds the number of the next line, so the macro must stay directly below this assignment.
	warn_line = __LINE__ + 1;
	return WARN_ON(1);
}
static noinline bool warn_with_text()
{
	warn_line = __LINE__ + 1;
	return WARN(true, "value %d out of range\n", 42);
}

TEST(warn, report_text_taint_and_return)
{
	host_log.clear();
	taint_flags = 0;
	lock_debugging = 1;
	EXPECT_TRUE(warn_here());
	std::string expect = "<4>------------[ cut here ]------------\n"
			     "<4>WARNING: at " __FILE__ ":" + std::to_string(warn_line) +
			     " caller+0x10/0x40()\n[stack]\n<4>---[ end trace 0123456789abcdef ]---\n";
	EXPECT_EQ(host_log, expect);
	EXPECT_EQ(taint_flags, (unsigned)TAINT_WARN);
	EXPECT_EQ(lock_debugging, 0);
	EXPECT_EQ(oops_in_progress, 0) << "a WARN leaves the consoles unforced";
	// The symbol is that of the caller, inside warn_here.
	EXPECT_GE(last_symbol_address, (unsigned long)&warn_here);
	EXPECT_LT(last_symbol_address, (unsigned long)&warn_here + 4096);

	host_log.clear();
	EXPECT_TRUE(warn_with_text());
	expect = "<4>------------[ cut here ]------------\n"
		 "<4>WARNING: at " __FILE__ ":" + std::to_string(warn_line) +
		 " caller+0x10/0x40()\nvalue 42 out of range\n[stack]\n"
		 "<4>---[ end trace 0123456789abcdef ]---\n";
	EXPECT_EQ(host_log, expect);
	// The count runs from process start and is not reset here: an earlier report may already have
	// drawn the id.
	EXPECT_EQ(random_calls, 1) << "one trace id per boot";
	taint_flags = 0;
}

TEST(oops, pause_holds_the_second_report_back)
{
	char five[] = "5";
	EXPECT_EQ(oops_pause_setup(five), 1);
	EXPECT_EQ(oops_pause_seconds, 5);
	udelay_calls = 0;
	// Earlier tests may have raised the counter, so only the difference is checked.
	int debug_off = lock_debugging_off_calls;
	oops_report_enter(); // this CPU prints
	EXPECT_EQ(udelay_calls, 0);
	EXPECT_EQ(lock_debugging_off_calls, debug_off + 1);
	oops_report_enter(); // another CPU's oops waits out the pause
	EXPECT_EQ(udelay_calls, 5000);
	host_log.clear();
	udelay_calls = 0;
	oops_report_exit();
	EXPECT_EQ(udelay_calls, 0);
	EXPECT_EQ(host_log, "<4>---[ end trace 0123456789abcdef ]---\n");
	char zero[] = "0";
	oops_pause_setup(zero);
	oops_report_enter();
	oops_report_enter();
	EXPECT_EQ(udelay_calls, 0) << "no pausing when off";
}

static std::string panic_message;
// Starts at a value other than the expected event 0, so a notifier that never ran fails the check.
static unsigned long panic_event = ~0ul;
static int record_panic(notifier_block *, unsigned long event, void *data)
{
	panic_event = event;
	panic_message = (const char *)data;
	return NOTIFY_DONE;
}
static notifier_block panic_nb = {record_panic, nullptr, 0};

// Runs panic in a child, which exits 7 when its checks hold, else 8.
static void panic_child(const char *delay, long (*blink)(long), std::function<void()> at_restart)
{
	host_log.clear();
	udelay_calls = 0;
	wake_calls = 0;
	char buf[16];
	snprintf(buf, sizeof(buf), "%s", delay);
	EXPECT_EQ(panic_setup(buf), 1);
	panic_blink = blink;
	// Registration happens in the child, so the parent's chain is untouched and the next child can
	// register the same block.
	EXPECT_EQ(atomic_notifier_chain_register(&panic_notifier_list, &panic_nb), 0);
	// Must be set before panic, because the restart hook is what turns the checks into an exit
	// code.
	on_restart = at_restart;
	panic("boom %d", 42);
}

// Runs in the child at restart time. The parent sees only the exit code, so a failure prints the
// details to stderr first.
static bool reboot_checks(long delays)
{
	bool ok = host_log == "<0>Kernel panic - not syncing: boom 42\n<0>Rebooting in 1 seconds.." &&
		  panic_message == "boom 42" && panic_event == 0 && udelay_calls == delays &&
		  oops_in_progress == 0 && wake_calls == 1;
	if (!ok)
		fprintf(stderr, "log [%s] message [%s] delays %ld wakes %d\n", host_log.c_str(),
			panic_message.c_str(), udelay_calls, wake_calls);
	return ok;
}

TEST(panic_death, reboots_after_one_second_of_1ms_steps)
{
	EXPECT_EXIT(panic_child("1", nullptr, [] { _exit(reboot_checks(1000) ? 7 : 8); }),
		    ::testing::ExitedWithCode(7), "");
}

TEST(panic_death, blink_time_counts_towards_the_delay)
{
	// The blink hook reports 1 ms spent on each call and a 1 ms delay follows, so 500 rounds fill
	// the 1000 ms. The hex text shows that the option accepts a base prefix.
	EXPECT_EXIT(panic_child("0x1", [](long) -> long { return 1; },
				[] { _exit(reboot_checks(500) ? 7 : 8); }),
		    ::testing::ExitedWithCode(7), "");
}

static int blinks;
TEST(panic_death, panic_0_stays_up_with_interrupts_on)
{
	EXPECT_EXIT(panic_child("0",
				[](long ms) -> long {
					// With a delay of 0 there is no restart, so the hook has to end the child. It
					// returns 0 for 49 calls; ms starts at 0 and grows by one per round, so the
					// 50th call gets 49.
					if (++blinks < 50)
						return 0;
					bool ok = host_log == "<0>Kernel panic - not syncing: boom 42\n" &&
						  (host_irq_flags & X86_EFLAGS_IF) && ms == 49;
					if (!ok)
						fprintf(stderr, "log [%s] ms %ld\n", host_log.c_str(), ms);
					_exit(ok ? 7 : 8);
				},
				nullptr),
		    ::testing::ExitedWithCode(7), "");
}
