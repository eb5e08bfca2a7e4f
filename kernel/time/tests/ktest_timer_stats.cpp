// Timer statistics and the timer list on the running kernel: expiries of
// real wheel and high-resolution timers, names from the image's own
// symbol table.
#include <quarn/hrtimer.h>
#include <quarn/jiffies.h>
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/timer.h>

namespace {
volatile int wheel_fired, hr_fired;
wheel_timer wheel;
hrtimer hr;

// The line of the report that holds needle, or an empty text.
const char *line_with(const char *text, const char *needle, char *buf, size_t size)
{
	buf[0] = 0;
	const char *hit = strstr(text, needle);
	if (!hit)
		return buf;
	const char *start = hit;
	while (start > text && start[-1] != '\n')
		start--;
	const char *end = strchr(hit, '\n');
	size_t len = end ? (size_t)(end - start) : strlen(start);
	if (len >= size)
		len = size - 1;
	memcpy(buf, start, len);
	buf[len] = 0;
	return buf;
}
} // namespace

// Plain names, so that the reports show them as written.
extern "C" {
void ktest_tstat_wheel_fn(unsigned long data) { wheel_fired = 1; }
enum hrtimer_restart ktest_tstat_hr_fn(struct hrtimer *timer)
{
	hr_fired = 1;
	return HRTIMER_NORESTART;
}

void tstat_counts_real_expiries(struct ktest *t)
{
	// There is no user memory yet for the control write; the flag is what
	// that write sets last, on a table that boot left empty.
	WRITE_ONCE(timer_stats_active, 1);
	init_timer_deferrable(&wheel);
	wheel.function = ktest_tstat_wheel_fn;
	mod_timer(&wheel, jiffies + 1);
	hrtimer_init(&hr, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	hr.function = ktest_tstat_hr_fn;
	hrtimer_start(&hr, 2'000'000, HRTIMER_MODE_REL);
	msleep(50);
	WRITE_ONCE(timer_stats_active, 0);
	KEXPECT(t, wheel_fired && hr_fired);

	ktest_capture_start();
	KEXPECT_EQ(t, timer_stats_show(nullptr), 0);
	const char *log = ktest_capture_stop();
	KEXPECT_STR_CONTAINS(t, log, "Timer Stats Version: v0.2\n");
	char line[256];
	const char *w = line_with(log, "tstat_counts_real_expiries (ktest_tstat_wheel_fn)\n", line, sizeof(line));
	KEXPECT_STR_CONTAINS(t, w, "   1D, ");
	const char *h = line_with(log, "tstat_counts_real_expiries (ktest_tstat_hr_fn)\n", line, sizeof(line));
	KEXPECT_STR_CONTAINS(t, h, "    1, ");
	KEXPECT_STR_CONTAINS(t, log, " total events");
}

void tstat_lists_queued_timer(struct ktest *t)
{
	hrtimer_init(&hr, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	hr.function = ktest_tstat_hr_fn;
	hrtimer_start(&hr, 60'000'000'000, HRTIMER_MODE_REL);
	ktest_capture_start();
	sysrq_timer_list_show();
	const char *log = ktest_capture_stop();
	hrtimer_cancel(&hr);
	KEXPECT_STR_CONTAINS(t, log, "Timer List Version: v0.3\nHRTIMER_MAX_CLOCK_BASES: 2\nnow at ");
	KEXPECT_STR_CONTAINS(t, log, "  .get_time:   ktime_get_real\n");
	KEXPECT_STR_CONTAINS(t, log, "  .get_time:   ktime_get\n");
	KEXPECT_STR_CONTAINS(t, log, ", ktest_tstat_hr_fn, S:01, tstat_lists_queued_timer, ");
	KEXPECT_STR_CONTAINS(t, log, "\nTick Device: mode:     ");
}
}

KTEST_SUITE(timer_stats, "timer_stats", KTEST_LATE, {"expiries are counted", tstat_counts_real_expiries},
	    {"queued timers are listed", tstat_lists_queued_timer});
