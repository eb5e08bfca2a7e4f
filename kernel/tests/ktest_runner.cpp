// Runs the in-kernel suites chosen by "ktest=" and reports on the console;
// after the last stage the test machine's exit device gets the verdict.
#include <quarn/compiler.h>
#include <quarn/console.h>
#include <quarn/init.h>
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/kthread.h>
#include <quarn/mm.h>
#include <quarn/spinlock.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/tick.h>
#include <quarn/cpumask.h>
#include <asm/io.h>
#include <asm/mmu_context.h>
#include <asm/irqflags.h>
#include <generated/ktest_suites.h>

// QEMU's isa-debug-exit: the process exits with (value << 1) | 1.
#define KTEST_EXIT_PORT 0xf4
#define KTEST_EXIT_PASS 0x10
#define KTEST_EXIT_FAIL 0x11

static char ktest_selection[256];
static int ktest_passed, ktest_failed;
static unsigned int ktest_stages_run;

static int __init ktest_setup(char *str)
{
	strlcpy(ktest_selection, str, sizeof(ktest_selection));
	return 1;
}
__setup("ktest=", ktest_setup);

static bool word_is(const char *word, size_t len, const char *name)
{
	return len == strlen(name) && !strncmp(word, name, len);
}

// Calls f(word, length) for each comma-separated word of the selection
// until f returns true; whether one did.
template <typename F> static bool any_word(F f)
{
	const char *p = ktest_selection;
	while (*p) {
		const char *end = strchr(p, ',');
		size_t len = end ? (size_t)(end - p) : strlen(p);
		if (f(p, len))
			return true;
		p += len + (end ? 1 : 0);
	}
	return false;
}

static bool selected(const struct ktest_suite *s)
{
	return any_word([s](const char *w, size_t len) {
		return word_is(w, len, s->name) || (word_is(w, len, "all") && !s->explicit_only);
	});
}

static const struct ktest_suite *linked_suite(const char *word, size_t len)
{
	for (const struct ktest_suite *s = __start_ktest_suites; s < __stop_ktest_suites; s++)
		if (word_is(word, len, s->name))
			return s;
	return nullptr;
}

// The verdict must not depend on what happened to run: a name that matches
// no suite fails, and so does a suite of "all" that is missing from the
// image (the list comes from the suites' sources, not from the image).
static void check_selection(void)
{
	bool all = false;
	any_word([&all](const char *w, size_t len) {
		if (word_is(w, len, "all")) {
			all = true;
		} else if (len && !linked_suite(w, len)) {
			printk(KERN_ERR "ktest: no suite named \"%.*s\"\n", (int)len, w);
			ktest_failed++;
		}
		return false;
	});
	if (!all)
		return;
	for (const char *name : ktest_all_suites) {
		const struct ktest_suite *s = linked_suite(name, strlen(name));
		if (!s || s->explicit_only) {
			printk(KERN_ERR "ktest: suite %s is not in the image\n", name);
			ktest_failed++;
		} else if (!(ktest_stages_run & (1u << s->stage))) {
			printk(KERN_ERR "ktest: suite %s never ran: its stage was skipped\n", name);
			ktest_failed++;
		}
	}
}

extern "C" void ktest_fail(struct ktest *t, const char *file, int line, const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	vscnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	printk(KERN_ERR "ktest: %s.%s: %s:%d: %s\n", t->suite, t->name, file, line, buf);
	t->failures++;
}

// A reaped process's space stays the runner's lazy one until it runs
// another process; later suites count spaces, so it goes at once.
static void drop_lazy_space(void)
{
	struct task_struct *me = current;
	struct mm_struct *old = me->active_mm;
	if (me->mm || old == &init_mm)
		return;
	mmgrab(&init_mm);
	{
		spin_guard g(me->alloc_lock);
		me->active_mm = &init_mm;
		switch_mm(old, &init_mm, me);
	}
	if (old)
		mmdrop(old);
}

extern "C" long ktest_steady(long (*read)(void))
{
	long v = read();
	for (int i = 0, same = 0; i < 100 && same < 3; i++) {
		msleep(10);
		long w = read();
		same = w == v ? same + 1 : 0;
		v = w;
	}
	return v;
}

extern "C" void ktest_sleep_tick(void) { schedule_timeout_uninterruptible(1); }

extern "C" unsigned long ktest_missed_ticks(void)
{
	unsigned long sum = 0;
	int cpu;
	for_each_online_cpu(cpu)
		sum += READ_ONCE(tick_get_tick_sched(cpu)->missed_periods);
	return sum;
}

// One more for the period each end of the case may cut.
extern "C" unsigned long ktest_missed_since(unsigned long mark) { return ktest_missed_ticks() - mark + 1; }

// Polls until the value comes back: reaping on a starved processor can take
// seconds, so the bound is one for a hang.
extern "C" long ktest_settles_at(long (*read)(void), long want)
{
	long v = read();
	for (int i = 0; i < 6000 && v != want; i++) {
		msleep(10);
		v = read();
	}
	return v;
}

extern "C" void ktest_run_process(struct ktest *t, const char *file, int line, int (*fn)(void *), void *data,
				  int want)
{
	long pid = kernel_thread(fn, data, SIGCHLD);
	if (pid <= 0) {
		ktest_fail(t, file, line, "no process: %ld", pid);
		return;
	}
	int status = -1;
	long ret = sys_wait4((int)pid, as_user{&status}, 0, as_user{nullptr});
	drop_lazy_space();
	if (ret != pid || status != want)
		ktest_fail(t, file, line, "process %ld: wait %ld, status %#x, wanted %#x", pid, ret, status, want);
}

static char capture_buf[8192];
static unsigned capture_len;

static void capture_write(struct console *con, const char *s, unsigned n)
{
	while (n-- && capture_len < sizeof(capture_buf) - 1)
		capture_buf[capture_len++] = *s++;
	capture_buf[capture_len] = 0;
}

static struct console capture_console = {.name = "ktest", .write = capture_write, .index = 0};

extern "C" void ktest_capture_start(void)
{
	capture_len = 0;
	capture_buf[0] = 0;
	// Enabled by the runner itself: with a console named on the command
	// line the console layer enables only that one.
	if (!(capture_console.flags & CONSOLE_ENABLED)) {
		capture_console.flags = CONSOLE_ENABLED;
		register_console(&capture_console);
	}
}

extern "C" const char *ktest_capture_stop(void)
{
	unregister_console(&capture_console);
	capture_console.flags = 0;
	return capture_buf;
}

extern "C" void ktest_wait_until_stopped(void)
{
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

ktest_pin::ktest_pin(struct ktest *t, int cpu) : t_(t), saved_(current->cpus_allowed)
{
	cpumask_t one = cpumask_of_cpu(cpu);
	int err = set_cpus_allowed_ptr(current, &one);
	if (err)
		ktest_fail(t, __FILE__, __LINE__, "cannot keep to CPU %d: %d", cpu, err);
}

ktest_pin::~ktest_pin()
{
	int err = set_cpus_allowed_ptr(current, &saved_);
	if (err)
		ktest_fail(t_, __FILE__, __LINE__, "cannot take back the CPU mask: %d", err);
}

static void __noreturn ktest_exit(void)
{
	check_selection();
	printk(KERN_INFO "ktest: %d passed, %d failed\n", ktest_passed, ktest_failed);
	outb(ktest_failed ? KTEST_EXIT_FAIL : KTEST_EXIT_PASS, KTEST_EXIT_PORT);
	for (;;)
		native_halt();
}

// "ktest=list": every suite in the image and its cases, then a pass.
static void __noreturn ktest_list(void)
{
	for (const struct ktest_suite *s = __start_ktest_suites; s < __stop_ktest_suites; s++) {
		printk(KERN_INFO "ktest: list: %s (%u cases%s)\n", s->name, s->count,
		       s->explicit_only ? ", by name only" : "");
		for (unsigned i = 0; i < s->count; i++)
			printk(KERN_INFO "ktest: list:   %s.%s\n", s->name, s->cases[i].name);
	}
	outb(KTEST_EXIT_PASS, KTEST_EXIT_PORT);
	for (;;)
		native_halt();
}

extern "C" void ktest_run_stage(int stage)
{
	if (!ktest_selection[0])
		return;
	if (!strcmp(ktest_selection, "list")) {
		// Once the console shows everything.
		if (stage == KTEST_LATE)
			ktest_list();
		return;
	}
	ktest_stages_run |= 1u << stage;
	for (const struct ktest_suite *s = __start_ktest_suites; s < __stop_ktest_suites; s++) {
		if (s->stage != stage || !selected(s))
			continue;
		printk(KERN_INFO "ktest: suite %s\n", s->name);
		for (unsigned i = 0; i < s->count; i++) {
			struct ktest t = {s->name, s->cases[i].name, 0};
			s->cases[i].run(&t);
			if (t.failures)
				ktest_failed++;
			else
				ktest_passed++;
			printk(KERN_INFO "ktest: %s.%s: %s\n", s->name, t.name, t.failures ? "FAIL" : "ok");
		}
	}
	if (stage == KTEST_LATE)
		ktest_exit();
}
