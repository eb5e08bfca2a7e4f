// Runs the in-kernel suites chosen by "ktest=" and reports on the console;
// after the last stage the test machine's exit device gets the verdict.
#include <quarn/compiler.h>
#include <quarn/console.h>
#include <quarn/init.h>
#include <quarn/ktest.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <asm/io.h>
#include <asm/irqflags.h>

// QEMU's isa-debug-exit: the process exits with (value << 1) | 1.
#define KTEST_EXIT_PORT 0xf4
#define KTEST_EXIT_PASS 0x10
#define KTEST_EXIT_FAIL 0x11

static char ktest_selection[256];
static int ktest_passed, ktest_failed;

static int __init ktest_setup(char *str)
{
	strlcpy(ktest_selection, str, sizeof(ktest_selection));
	return 1;
}
__setup("ktest=", ktest_setup);

static bool selected(const struct ktest_suite *s)
{
	const char *p = ktest_selection;
	size_t n = strlen(s->name);
	while (*p) {
		const char *end = strchr(p, ',');
		size_t len = end ? (size_t)(end - p) : strlen(p);
		if (len == n && !strncmp(p, s->name, n))
			return true;
		if (len == 3 && !strncmp(p, "all", 3) && !s->explicit_only)
			return true;
		p += len + (end ? 1 : 0);
	}
	return false;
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
	if (!(capture_console.flags & CONSOLE_ENABLED))
		register_console(&capture_console);
}

extern "C" const char *ktest_capture_stop(void)
{
	unregister_console(&capture_console);
	capture_console.flags = 0;
	return capture_buf;
}

static void __noreturn ktest_exit(void)
{
	printk(KERN_INFO "ktest: %d passed, %d failed\n", ktest_passed, ktest_failed);
	outb(ktest_failed ? KTEST_EXIT_FAIL : KTEST_EXIT_PASS, KTEST_EXIT_PORT);
	for (;;)
		native_halt();
}

extern "C" void ktest_run_stage(int stage)
{
	if (!ktest_selection[0])
		return;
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
