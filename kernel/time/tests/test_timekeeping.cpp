// Clock-source selection and the wall-time update with a fake counter.
// The registry and timekeeping keep global state: each case starts from
// the booted registry, made once per process (CTest runs every case in a
// process of its own), and the later cases build on the earlier ones when
// run together.
#include <quarn/clocksource.h>
#include <quarn/time.h>
#include <quarn/ktime.h>
#include <quarn/tick.h>
#include <quarn/jiffies.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include "../internal.h"
#include "host_shims.h"

extern "C" void tick_mark_check_clocks_all(void) {}
extern "C" void clockevents_notify(unsigned long reason, void *arg) {}
extern "C" int sprint_symbol(char *buffer, unsigned long address) { return 0; }

namespace {

u64 fake_cycles;
u64 fake_read(void) { return fake_cycles; }
u64 zero_read(void) { return 0; }

// One cycle is one nanosecond at the nominal multiplier.
clocksource fast = {.name = "tsc", .rating = 300, .read = fake_read, .mask = ~0ull,
		    .mult = 1u << 22, .shift = 22};
clocksource mid = {.name = "hpet", .rating = 250, .read = zero_read, .mask = 0xffffffff,
		   .mult = 1u << 22, .shift = 22};
clocksource mid2 = {.name = "hpet2", .rating = 250, .read = zero_read, .mask = 0xffffffff,
		    .mult = 1u << 22, .shift = 22};

std::string available()
{
	char buf[4096];
	ssize_t n = available_clocksource_show(buf);
	return std::string(buf, n);
}

void tick(u64 cycles)
{
	fake_cycles += cycles;
	write_seqlock(&xtime_lock);
	update_wall_time();
	write_sequnlock(&xtime_lock);
}

void register_all(void)
{
	timekeeping_init();
	ASSERT_EQ(clocksource_register(&clocksource_jiffies), 0);
	ASSERT_EQ(clocksource_register(&mid), 0);
	ASSERT_EQ(clocksource_register(&mid2), 0);
	ASSERT_EQ(clocksource_register(&fast), 0);
	EXPECT_EQ(clocksource_register(&mid), -EBUSY);
	// Equal ratings stay in registration order; a refused second
	// registration leaves the list as it was.
	EXPECT_EQ(available(), "tsc hpet hpet2 jiffies \n");
	EXPECT_EQ(clocksource_get_next(), &clocksource_jiffies);
	EXPECT_EQ(clocksource_done_booting(), 0);
	EXPECT_EQ(clocksource_get_next(), &fast);
}

// The registry as the first case leaves it.
void booted_registry(void)
{
	static bool done;
	if (!done) {
		done = true;
		register_all();
	}
}

TEST(clocksource, selection_waits_for_the_end_of_boot_and_prefers_the_rating)
{
	booted_registry();
}

TEST(clocksource, current_clocksource_writes)
{
	booted_registry();
	char buf[64];
	struct row {
		const char *what;
		const char *text;
		ssize_t ret;
		clocksource *current;
	} rows[] = {
		{"a name with its newline switches", "hpet\n", 5, &mid},
		{"an unknown name changes nothing", "pit\n", 4, &mid},
		{"a newline alone returns to the best", "\n", 1, &fast},
		{"32 bytes are refused", "0123456789012345678901234567890\n", -EINVAL, &fast},
		{"31 bytes are accepted", "012345678901234567890123456789\n", 31, &fast},
		{"a lower-rated source by name", "jiffies", 7, &clocksource_jiffies},
		{"back to the best", "", 0, &fast},
	};
	for (const row &r : rows) {
		EXPECT_EQ(current_clocksource_store(r.text, strlen(r.text)), r.ret) << r.what;
		EXPECT_EQ(clocksource_get_next(), r.current) << r.what;
	}
	current_clocksource_show(buf);
	EXPECT_STREQ(buf, "tsc\n");
}

TEST(clocksource, set_interval_is_never_zero_cycles)
{
	booted_registry();
	clocksource huge = {.name = "huge", .mult = 0xffffffffu, .shift = 0};
	clocksource_set_interval(&huge, 1000);
	EXPECT_EQ(huge.interval_cycles, 1u);
	EXPECT_EQ(huge.interval_snsec, 0xffffffffu);
}

TEST(timekeeping, the_tick_switches_to_the_selected_source_and_accumulates_exactly)
{
	booted_registry();
	tick(0); // takes over "tsc"
	EXPECT_EQ(fast.interval_cycles, 1000000u);
	struct timespec start;
	getnstimeofday(&start);
	for (int i = 0; i < 2500; i++)
		tick(1000000);
	struct timespec now;
	getnstimeofday(&now);
	EXPECT_EQ(timespec_to_ns(&now) - timespec_to_ns(&start), 2500000000ll);
	EXPECT_EQ(fast.mult, 1u << 22);
	EXPECT_EQ(get_seconds(), (unsigned long)now.tv_sec);

	// Between ticks readers add what the counter moved.
	fake_cycles += 400000;
	struct timespec mid_tick;
	getnstimeofday(&mid_tick);
	EXPECT_EQ(timespec_to_ns(&mid_tick) - timespec_to_ns(&now), 400000);
	struct timespec coarse = current_kernel_time();
	EXPECT_TRUE(timespec_equal(&coarse, &now));
	tick(600000);
}

// A counter running 0.01% slow against its multiplier: the steering
// raises the multiplier until a tick's worth of cycles is 1 ms again.
TEST(timekeeping, steering_corrects_a_wrong_multiplier)
{
	booted_registry();
	tick(0); // the tick's hand-over to "tsc", as in the case before
	write_seqlock(&xtime_lock);
	fast.mult = (1u << 22) - 419; // about 100 ppm short
	fast.interval_snsec = fast.interval_cycles * fast.mult;
	write_sequnlock(&xtime_lock);
	for (int i = 0; i < 20000; i++)
		tick(1000000);
	EXPECT_NEAR(fast.mult, 1u << 22, 1);
	EXPECT_EQ(fast.interval_snsec, fast.interval_cycles * fast.mult);
	// Over the last second the clock keeps real time again.
	struct timespec a, b;
	getnstimeofday(&a);
	for (int i = 0; i < 1000; i++)
		tick(1000000);
	getnstimeofday(&b);
	EXPECT_NEAR(timespec_to_ns(&b) - timespec_to_ns(&a), 1000000000ll, 2000);
}

TEST(timekeeping, settimeofday_checks_nanoseconds_and_keeps_monotonic_time)
{
	booted_registry();
	struct timespec before, after, wall;
	ktime_get_ts(&before);
	struct timespec bad = {1000, 1000000000};
	EXPECT_EQ(do_settimeofday(&bad), -EINVAL);
	getnstimeofday(&wall);
	EXPECT_NE(wall.tv_sec, 1000);

	struct timespec good = {1000, 999999999};
	EXPECT_EQ(do_settimeofday(&good), 0);
	getnstimeofday(&wall);
	EXPECT_EQ(wall.tv_sec, 1000);
	EXPECT_EQ(wall.tv_nsec, 999999999);
	ktime_get_ts(&after);
	EXPECT_EQ(timespec_to_ns(&after), timespec_to_ns(&before));
	EXPECT_EQ(ktime_get(), timespec_to_ns(&after));
}

} // namespace
