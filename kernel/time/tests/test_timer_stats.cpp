// Timer statistics and the timer list on a fake clock and a fake symbol
// table: merging of equal combinations, the full table, switching through
// the control write, and the exact text of both reports.
#include <quarn/hrtimer.h>
#include <quarn/timer.h>
#include <quarn/tick.h>
#include <quarn/clockchips.h>
#include <quarn/cpumask.h>
#include <quarn/kallsyms.h>
#include <quarn/mutex.h>
#include <quarn/rbtree.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/string.h>
#include <quarn/kernel.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>
#include "fake_seq_file.h"
#include "host_shims.h"

namespace {
// Nanoseconds returned by both clock shims. It moves only when a test assigns it, so sample
// periods and remaining times in the reports are exact.
s64 fake_now;
// Address to name. An address that is absent makes lookup_symbol_name fail, and the expected texts
// then show it as hex in angle brackets.
std::map<unsigned long, std::string> symbols;
// Reads from here fault.
char *const bad_user = (char *)0x40;

// The shims hand out this one base, and the one tick state below, whatever processor number they
// are given, which is why the tests run with a single processor.
hrtimer_cpu_base fake_cpu_base;
tick_sched_state fake_tick_sched;
tick_device fake_broadcast, fake_cpu_tick;
cpumask_t fake_broadcast_mask, fake_oneshot_mask;
// Stays at 0 or 1: a nested lock fails the check in mutex_lock, an unlock without a lock the one
// in mutex_unlock.
int mutex_depth;

// One processor, possible and online.
void one_cpu()
{
	cpu_possible_map = CPU_MASK_CPU0;
	cpu_online_map = CPU_MASK_CPU0;
}
} // namespace

extern "C" {

ktime_t ktime_get(void) { return fake_now; }
ktime_t ktime_get_real(void) { return fake_now; }

int lookup_symbol_name(unsigned long addr, char *symname)
{
	auto it = symbols.find(addr);
	// symname is left untouched on failure, so the caller has to test the return value before
	// printing it.
	if (it == symbols.end())
		return -ERANGE;
	// Cuts at KSYM_NAME_LEN including the terminator, so a name of KSYM_NAME_LEN - 1 characters
	// still comes through whole.
	strlcpy(symname, it->second.c_str(), KSYM_NAME_LEN);
	return 0;
}
// Leaves the buffer unwritten. Names from the symbols map can reach a report only through
// lookup_symbol_name.
int sprint_symbol(char *buffer, unsigned long address) { return 0; }

unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	// The result is the number of bytes not copied, so n means that nothing arrived. Only this
	// exact pointer faults; other pointers are really read.
	if (from == bad_user)
		return n;
	memcpy(to, from, n);
	return 0;
}

// The old depth is compared here and the new one in mutex_unlock, so both expect 0 for a plain
// lock and unlock pair.
void mutex_lock(struct mutex *lock) { EXPECT_EQ(mutex_depth++, 0); }
void mutex_unlock(struct mutex *lock) { EXPECT_EQ(--mutex_depth, 0); }

struct hrtimer_cpu_base *hrtimer_cpu_base_of(int cpu) { return &fake_cpu_base; }
struct tick_sched_state *tick_get_tick_sched(int cpu) { return &fake_tick_sched; }
struct tick_device *tick_get_device(int cpu) { return &fake_cpu_tick; }
struct tick_device *tick_get_broadcast_device(void) { return &fake_broadcast; }
cpumask_t *tick_get_broadcast_mask(void) { return &fake_broadcast_mask; }
cpumask_t *tick_get_broadcast_oneshot_mask(void) { return &fake_oneshot_mask; }
}

namespace {

// Addresses that stand for timers, arming sites and handlers.
void *addr(unsigned long a) { return (void *)a; }
// These values are never mapped, so code under test may compare and print them but not follow
// them.
constexpr unsigned long site_a = 0xffffffff81001000ul, site_b = 0xffffffff81002000ul;
constexpr unsigned long fn_a = 0xffffffff81003000ul, fn_b = 0xffffffff81004000ul;
// timer_b lies 0x80, that is 128 bytes, above timer_a, so it equals the second address that the
// full-table test generates.
constexpr unsigned long timer_a = 0xffff880000100000ul, timer_b = 0xffff880000100080ul;

// A task's name as the timers carry it: 16 bytes, zero-padded.
struct task_name {
	// The zero fill matters for names shorter than the array. strlcpy keeps at most 15 characters
	// and a terminator, so a name that uses all 16 bytes has to be built with memcpy instead.
	char b[16] = {};
	explicit task_name(const char *s) { strlcpy(b, s, sizeof(b)); }
};
// The temporary lives until the end of the full expression: good as a call argument, but the
// pointer must not be kept beyond the call.
#define COMM(s) (task_name(s).b)

long write_ctl(const char *text, unsigned long count, long long offset = 0)
{
	// Gives back count on success and a negative errno on failure, which is what the tests compare
	// against.
	return timer_stats_write(text, count, offset);
}

std::string stats_text()
{
	// With a null seq file the report goes to host_log. It is cleared before the call and not
	// after, so a test can still read the same text there later.
	host_log.clear();
	EXPECT_EQ(timer_stats_show(nullptr), 0);
	return host_log;
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	// getline drops the newline, and a final newline adds no empty element: "a\nb\n" gives two
	// lines. Empty lines in the middle are kept.
	for (std::string l; std::getline(in, l);)
		out.push_back(l);
	return out;
}

struct timer_stats_test : ::testing::Test {
	void SetUp() override
	{
		one_cpu();
		init_timer_stats();
		fake_now = 1'000'000'000;
		symbols = {{site_a, "arm_site_a"}, {site_b, "arm_site_b"}, {fn_a, "handler_a"}, {fn_b, "handler_b"}};
		// Off before on, because switching on while already on keeps the old entries and start
		// time. A test that left collection running would otherwise leak its entries into the next
		// one. The clock is set first, so the sample starts at exactly 1 s.
		ASSERT_EQ(write_ctl("0\n", 2), 2);
		ASSERT_EQ(write_ctl("1\n", 2), 2);
		ASSERT_EQ(timer_stats_active, 1);
	}
	// Catches a path that returned with the mutex still held.
	void TearDown() override { EXPECT_EQ(mutex_depth, 0); }
};

TEST_F(timer_stats_test, equal_combinations_share_one_line)
{
	// The flag and the name do not take part in the key: the first ones stay.
	struct {
		unsigned long timer, site, fn;
		int pid;
		const char *comm;
		unsigned flag;
	} expiries[] = {
	    {timer_a, site_a, fn_a, 1, "init", 0},
	    {timer_a, site_a, fn_a, 1, "other", 1},
	    {timer_b, site_a, fn_a, 1, "init", 1}, // another timer
	    {timer_a, site_b, fn_a, 1, "init", 0}, // another site
	    {timer_a, site_a, fn_b, 1, "init", 0}, // another handler
	    {timer_a, site_a, fn_a, 2, "kthreadd", 0}, // another task
	    {timer_a, site_a, fn_a, 1, "init", 0},
	    {timer_b, site_a, fn_a, 1, "init", 1},
	};
	// Rows 1, 2 and 7 have equal keys and give count 3 under the first name, "init", without a D.
	// Rows 3 and 8 give 2 with the D of row 3. The other three rows stand alone, so the total is 3
	// + 2 + 1 + 1 + 1 = 8. Lines come out in the order in which the combinations first appeared.
	for (auto &e : expiries) {
		timer_stats_account(addr(e.timer), e.pid, addr(e.site), addr(e.fn), COMM(e.comm), e.flag);
	}
	// Half a second: below one full second the total line carries no rate.
	fake_now += 500'000'000;
	EXPECT_EQ(lines_of(stats_text()), (std::vector<std::string>{
					      "Timer Stats Version: v0.2",
					      "Sample period: 0.500 s",
					      "    3,     1 init             arm_site_a (handler_a)",
					      "   2D,     1 init             arm_site_a (handler_a)",
					      "    1,     1 init             arm_site_b (handler_a)",
					      "    1,     1 init             arm_site_a (handler_b)",
					      "    1,     2 kthreadd         arm_site_a (handler_a)",
					      "8 total events",
				      }));
}

TEST_F(timer_stats_test, show_prints_names_addresses_and_the_rate)
{
	// A full 16-byte name without terminator, and sites with no symbol.
	char comm[16];
	// Fills all 16 bytes, so the report has to limit the name by length; reading on to a
	// terminator would run past the array.
	memcpy(comm, "sixteen_chars_ab", 16);
	for (int i = 0; i < 5; i++)
		timer_stats_account(addr(timer_a), 42, addr(0xffffffff81234567ul), addr(fn_a), comm, 1);
	// Covers the odd values together: a negative pid, a null site that prints as sixteen zeros,
	// and a handler without a symbol.
	timer_stats_account(addr(timer_b), -1, nullptr, addr(0xffffffff8123abcdul), COMM("swapper"), 0);
	// 5 + 1 events over 2.5 s give 6 / 2.5 = 2.400 events per second.
	fake_now += 2'500'000'000;
	EXPECT_EQ(stats_text(), "Timer Stats Version: v0.2\n"
				"Sample period: 2.500 s\n"
				"   5D,    42 sixteen_chars_ab <ffffffff81234567> (handler_a)\n"
				"    1,    -1 swapper          <0000000000000000> (<ffffffff8123abcd>)\n"
				"6 total events, 2.400 events/sec\n");
	// The seq-file path gives the same text.
	host_seq_file m;
	EXPECT_EQ(timer_stats_show(&m), 0);
	// host_log was last cleared inside stats_text and still holds that report.
	EXPECT_EQ(m.out, host_log);
}

TEST_F(timer_stats_test, total_line_depends_on_period_and_events)
{
	// Fractions are cut, not rounded: 999999999 ns prints as 0.999 and 1 event in 3 s as 0.333.
	// The rate is left out below one second, and also with no events, even over 5 s.
	struct {
		s64 period_ns;
		int events;
		const char *period_line, *total_line;
	} cases[] = {
	    {999'999'999, 7, "Sample period: 0.999 s", "7 total events"},
	    {0, 3, "Sample period: 0.000 s", "3 total events"},
	    {5'000'000'000, 0, "Sample period: 5.000 s", "0 total events"},
	    {1'000'000'000, 3, "Sample period: 1.000 s", "3 total events, 3.000 events/sec"},
	    {3'000'000'000, 1, "Sample period: 3.000 s", "1 total events, 0.333 events/sec"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.period_ns);
		// Each case needs its own start time and an empty table, which only a real off-to-on
		// change gives.
		ASSERT_EQ(write_ctl("0\n", 2), 2);
		ASSERT_EQ(write_ctl("1\n", 2), 2);
		for (int i = 0; i < c.events; i++)
			timer_stats_account(addr(timer_a), 1, addr(site_a), addr(fn_a), COMM("init"), 0);
		fake_now += c.period_ns;
		auto lines = lines_of(stats_text());
		// Version, period and total are the least a report holds; stopping here keeps the indexing
		// below in range.
		ASSERT_GE(lines.size(), 3u);
		EXPECT_EQ(lines[1], c.period_line);
		EXPECT_EQ(lines.back(), c.total_line);
	}
}

TEST_F(timer_stats_test, full_table_counts_overflow_and_keeps_known_entries)
{
	// Only the timer address differs, in steps of 128 bytes, which is enough to make 1024 separate
	// entries. Index 0 is timer_a itself.
	for (unsigned long i = 0; i < 1024; i++)
		timer_stats_account(addr(timer_a + 128 * i), 1, addr(site_a), addr(fn_a), COMM("init"), 0);
	// The 1025th and 1026th combinations find no room...
	timer_stats_account(addr(timer_a + 128 * 1024), 1, addr(site_a), addr(fn_a), COMM("init"), 0);
	// The same rejected combination again: the overflow count goes up per expiry, not per
	// combination, so these three calls give 3 although they hold only two combinations.
	timer_stats_account(addr(timer_a + 128 * 1024), 1, addr(site_a), addr(fn_a), COMM("init"), 0);
	timer_stats_account(addr(timer_a + 128 * 1025), 1, addr(site_a), addr(fn_a), COMM("init"), 0);
	// ...while the known ones go on counting.
	timer_stats_account(addr(timer_a), 1, addr(site_a), addr(fn_a), COMM("init"), 0);
	auto lines = lines_of(stats_text());
	// Two header lines, the overflow line, 1024 entries and the total line: 1028 in all.
	ASSERT_EQ(lines.size(), 2 + 1 + 1024 + 1u);
	EXPECT_EQ(lines[2], "Overflow: 3 entries");
	EXPECT_EQ(lines[3], "    2,     1 init             arm_site_a (handler_a)");
	// 1024 first expiries plus the repeat of timer_a. The three that found no room are not part of
	// the total.
	EXPECT_EQ(lines.back(), "1025 total events");

	// A new start empties the table and the overflow count.
	ASSERT_EQ(write_ctl("0\n", 2), 2);
	ASSERT_EQ(write_ctl("1\n", 2), 2);
	timer_stats_account(addr(timer_b), 1, addr(site_a), addr(fn_a), COMM("init"), 0);
	lines = lines_of(stats_text());
	// Version, period, one entry and the total: the overflow line is gone when its count is zero.
	ASSERT_EQ(lines.size(), 4u);
	EXPECT_EQ(lines[2], "    1,     1 init             arm_site_a (handler_a)");
}

TEST_F(timer_stats_test, control_write_rejects_bad_requests_and_changes_nothing)
{
	timer_stats_account(addr(timer_a), 1, addr(site_a), addr(fn_a), COMM("init"), 0);
	// The clock stands still through this test, so the period cannot change and whole reports can
	// be compared even while collection runs.
	std::string before = stats_text();
	// Each row breaks one rule: a count other than 2, an offset other than 0 in either direction,
	// a first byte other than 0 or 1, or a buffer that faults. The rows starting with "0" would
	// switch collection off if they were wrongly accepted.
	struct {
		const char *buf;
		unsigned long count;
		long long offset;
		long expect;
	} cases[] = {
	    {"1", 1, 0, -EINVAL},      {"1\n\n", 3, 0, -EINVAL}, {"0\n", 2, 1, -EINVAL},
	    {"", 0, 0, -EINVAL},       {"x\n", 2, 0, -EINVAL},   {"2\n", 2, 0, -EINVAL},
	    {bad_user, 2, 0, -EFAULT}, {"0\n", 2, -2, -EINVAL},
	};
	for (auto &c : cases) {
		// bad_user is replaced by a word, since streaming it as a string would read from that
		// address.
		SCOPED_TRACE(testing::Message() << '"' << (c.buf == bad_user ? "<bad>" : c.buf) << "\" count "
						<< c.count << " offset " << c.offset);
		EXPECT_EQ(write_ctl(c.buf, c.count, c.offset), c.expect);
		EXPECT_EQ(timer_stats_active, 1);
		EXPECT_EQ(stats_text(), before);
	}
	// The same with collection off.
	ASSERT_EQ(write_ctl("0\n", 2), 2);
	// A valid digit with the wrong length must not start collection either.
	EXPECT_EQ(write_ctl("1", 1), -EINVAL);
	EXPECT_EQ(write_ctl(bad_user, 2), -EFAULT);
	EXPECT_EQ(timer_stats_active, 0);
}

TEST_F(timer_stats_test, switching_twice_keeps_the_first_time_and_entries)
{
	timer_stats_account(addr(timer_a), 1, addr(site_a), addr(fn_a), COMM("init"), 0);
	// The clock is moved before the repeated start. A restart at this point would later show a
	// period of 1 s instead of 3 s, and no entry.
	fake_now += 2'000'000'000;
	// Already on: neither the start time nor the entries change.
	EXPECT_EQ(write_ctl("1\n", 2), 2);
	fake_now += 1'000'000'000;
	EXPECT_EQ(write_ctl("0\n", 2), 2);
	EXPECT_EQ(timer_stats_active, 0);
	// The period runs from the first start to the stop, 2 + 1 = 3 s, and 1 event / 3 s prints as
	// 0.333.
	std::string stopped = stats_text();
	EXPECT_EQ(stopped, "Timer Stats Version: v0.2\n"
			   "Sample period: 3.000 s\n"
			   "    1,     1 init             arm_site_a (handler_a)\n"
			   "1 total events, 0.333 events/sec\n");

	// Off: expiries are not recorded, the period stays, and a second
	// switch-off changes nothing.
	fake_now += 4'000'000'000;
	// Same key as the recorded entry, so if it were counted the line would show 2 and the
	// comparison with the stopped report would fail.
	timer_stats_account(addr(timer_a), 1, addr(site_a), addr(fn_a), COMM("init"), 0);
	EXPECT_EQ(write_ctl("0\n", 2), 2);
	EXPECT_EQ(stats_text(), stopped);
	// The first byte decides; the second is not looked at.
	EXPECT_EQ(write_ctl("1x", 2), 2);
	EXPECT_EQ(timer_stats_active, 1);
}

// Expiries as the wheel reports them: arming site and task come from the
// timer, its deferrable bit becomes the D marker.
void wheel_handler(unsigned long) {}

TEST_F(timer_stats_test, wheel_expiries_carry_site_task_and_deferrable_mark)
{
	jiffies_64 = INITIAL_JIFFIES;
	init_timers();
	// SetUp already switched collection on, so this write succeeds without clearing anything.
	ASSERT_EQ(write_ctl("1\n", 2), 2);
	wheel_timer plain, deferrable;
	init_timer(&plain);
	init_timer_deferrable(&deferrable);
	plain.function = deferrable.function = wheel_handler;
	mod_timer(&plain, jiffies + 1);
	mod_timer(&deferrable, jiffies + 2);
	// The arming site is known only after mod_timer has stored it in the timer, so the names are
	// entered here, before the report looks them up.
	symbols[(unsigned long)plain.start_site] = "arm_plain";
	symbols[(unsigned long)deferrable.start_site] = "arm_deferrable";
	symbols[(unsigned long)wheel_handler] = "wheel_handler";
	// Two ticks on, both timers are due: one expires at +1, the other at +2.
	jiffies_64 = jiffies_64 + 2;
	run_timer_softirq(nullptr);
	EXPECT_FALSE(timer_pending(&plain) || timer_pending(&deferrable));
	auto lines = lines_of(stats_text());
	// Two header lines, one line for each timer, and the total.
	ASSERT_EQ(lines.size(), 5u);
	EXPECT_EQ(lines[2], "    1,     0 swapper          arm_plain (wheel_handler)");
	EXPECT_EQ(lines[3], "   1D,     0 swapper          arm_deferrable (wheel_handler)");
}

// The timer list of one processor with two queued timers on the monotonic
// base and a broadcast device that has no clock-event device.
struct timer_list_test : ::testing::Test {
	// queue links these into the global fake_cpu_base, which outlives the fixture. The next SetUp
	// resets the base before it queues anything.
	hrtimer timers[2];
	clock_event_device dev;

	static enum hrtimer_restart handler(struct hrtimer *) { return HRTIMER_NORESTART; }
	// Left without a symbol on purpose of the expected text, which shows this one as hex, while
	// get_mono is entered as "ktime_get".
	static ktime_t get_real(void) { return 0; }
	static ktime_t get_mono(void) { return 0; }
	static int set_next(unsigned long, struct clock_event_device *) { return 0; }
	static void set_mode(enum clock_event_mode, struct clock_event_device *) {}
	static void event(struct clock_event_device *) {}

	void sym(const void *p, const char *name) { symbols[(unsigned long)p] = name; }

	// Inserts into the tree by expiry time, the earlier on the left. Equal times go right, so a
	// timer queued later comes after the ones already there.
	void queue(hrtimer *t, ktime_t expires)
	{
		hrtimer_clock_base *base = &fake_cpu_base.clock_base[CLOCK_MONOTONIC];
		rb_node **link = &base->active.rb_node, *parent = nullptr;
		// Stays true only while the walk never turns right; then the new node is the earliest and
		// base->first has to move to it. In SetUp 7.010 s becomes first as the root, then 7.004 s
		// goes left of it and takes over.
		bool leftmost = true;
		while (*link) {
			parent = *link;
			if (expires < rb_entry(parent, hrtimer, node)->expires) {
				link = &parent->rb_left;
			} else {
				link = &parent->rb_right;
				leftmost = false;
			}
		}
		t->expires = expires;
		t->base = base;
		t->state = HRTIMER_STATE_ENQUEUED;
		// Linking only hangs the node in as a leaf; rb_insert_color then restores the balance of
		// the tree.
		rb_link_node(&t->node, parent, link);
		rb_insert_color(&t->node, &base->active);
		if (leftmost)
			base->first = &t->node;
	}

	void SetUp() override
	{
		one_cpu();
		// This is 2^32 + 300, so a report that cut jiffies to 32 bits would print 300.
		jiffies_64 = 4294967596ul;
		// The odd 123 ns shows up in the remaining times: 7004000000 - 7000000123 = 3999877.
		fake_now = 7'000'000'123;
		// Names from earlier tests must go, since a reused address would print as a stale name
		// where hex is expected.
		symbols.clear();
		fake_cpu_base = {};
		for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
			hrtimer_clock_base &b = fake_cpu_base.clock_base[i];
			b.cpu_base = &fake_cpu_base;
			b.index = i;
			b.active = RB_ROOT;
			b.resolution = HRTIMER_LOWRES_RESOLUTION;
		}
		fake_cpu_base.clock_base[CLOCK_REALTIME].get_time = get_real;
		fake_cpu_base.clock_base[CLOCK_REALTIME].offset = 1'600'000'000'000'000'000;
		fake_cpu_base.clock_base[CLOCK_MONOTONIC].get_time = get_mono;
		fake_cpu_base.expires_next = 7'004'000'000;
		fake_cpu_base.hres_active = 1;
		fake_cpu_base.nr_events = 321;
		sym((void *)get_mono, "ktime_get");

		// Leaves the start_site of the second timer null, which the report prints as sixteen
		// zeros.
		memset(timers, 0, sizeof(timers));
		timers[0].function = handler;
		timers[0].start_site = (void *)0xffffffff81005000ul;
		memcpy(timers[0].start_comm, "sixteen_chars_ab", 16);
		timers[0].start_pid = 7;
		timers[1].function = handler;
		timers[1].start_pid = -1;
		memcpy(timers[1].start_comm, "swapper", 8);
		// Only the first timer gets a name, so the report shows one timer by symbol and the other
		// by address.
		sym(&timers[0], "tick_cpu_sched");
		sym((void *)handler, "tick_sched_timer");
		// The later timer goes in first, so the order in the report has to come from the tree and
		// not from the order of queuing.
		queue(&timers[1], 7'010'000'000);
		queue(&timers[0], 7'004'000'000);

		fake_tick_sched = {};
		fake_tick_sched.nohz_mode = 0;
		fake_tick_sched.idle_tick = 6'999'000'000;
		fake_tick_sched.idle_calls = 11;
		fake_tick_sched.last_jiffies = 4294967590ul;

		fake_broadcast = {nullptr, TICKDEV_MODE_PERIODIC};
		dev = {};
		dev.name = "lapic";
		dev.max_delta_ns = 1'000'000'000;
		dev.min_delta_ns = 1000;
		dev.mult = 12345;
		dev.shift = 32;
		dev.mode = 3;
		dev.next_event = 7'004'000'000;
		// Two of these three callbacks get a symbol below; set_mode does not and prints as hex.
		dev.set_next_event = set_next;
		dev.set_mode = set_mode;
		dev.event_handler = event;
		sym((void *)set_next, "lapic_next_event");
		sym((void *)event, "hrtimer_interrupt");
		fake_cpu_tick = {&dev, TICKDEV_MODE_ONESHOT};
		fake_broadcast_mask = CPU_MASK_NONE;
		fake_oneshot_mask = CPU_MASK_NONE;
		cpu_set(0, fake_broadcast_mask);
		// Last, so that the log holds nothing but the report when a test compares it whole.
		host_log.clear();
	}
};

std::string hex(const void *p)
{
	char buf[32];
	// Sixteen zero-padded digits, the form in which the reports print an address without a symbol.
	snprintf(buf, sizeof(buf), "<%016lx>", (unsigned long)p);
	return buf;
}

TEST_F(timer_list_test, prints_bases_timers_and_tick_devices)
{
	EXPECT_EQ(timer_list_show(nullptr), 0);
	std::string expect = "Timer List Version: v0.3\n"
			     "HRTIMER_MAX_CLOCK_BASES: 2\n"
			     "now at 7000000123 nsecs\n"
			     "\n"
			     "cpu: 0\n"
			     " clock 0:\n"
			     "  .index:      0\n"
			     "  .resolution: 999848 nsecs\n"
			     "  .get_time:   " +
			     hex((void *)get_real) +
			     "\n"
			     "  .offset:     1600000000000000000 nsecs\n"
			     "active timers:\n"
			     " clock 1:\n"
			     "  .index:      1\n"
			     "  .resolution: 999848 nsecs\n"
			     "  .get_time:   ktime_get\n"
			     "  .offset:     0 nsecs\n"
			     "active timers:\n"
			     // Named by the queued timer's address, not by the copy's.
			     " #0: tick_cpu_sched, tick_sched_timer, S:01, <ffffffff81005000>, sixteen_chars_ab/7\n"
			     " # expires at 7004000000 nsecs [in 3999877 nsecs]\n"
			     " #1: " +
			     hex(&timers[1]) +
			     ", tick_sched_timer, S:01, <0000000000000000>, swapper/-1\n"
			     " # expires at 7010000000 nsecs [in 9999877 nsecs]\n"
			     "  .expires_next   : 7004000000 nsecs\n"
			     "  .hres_active    : 1\n"
			     "  .nr_events      : 321\n"
			     "  .nohz_mode      : 0\n"
			     "  .idle_tick      : 6999000000 nsecs\n"
			     "  .tick_stopped   : 0\n"
			     "  .idle_jiffies   : 0\n"
			     "  .idle_calls     : 11\n"
			     "  .idle_sleeps    : 0\n"
			     "  .idle_entrytime : 0 nsecs\n"
			     "  .idle_waketime  : 0 nsecs\n"
			     "  .idle_exittime  : 0 nsecs\n"
			     "  .idle_sleeptime : 0 nsecs\n"
			     "  .last_jiffies   : 4294967590\n"
			     "  .next_jiffies   : 0\n"
			     "  .idle_expires   : 0 nsecs\n"
			     "jiffies: 4294967596\n"
			     "\n"
			     "\n"
			     "Tick Device: mode:     0\n"
			     "Clock Event Device: <NULL>\n"
			     "tick_broadcast_mask: 00000001\n"
			     "tick_broadcast_oneshot_mask: 00000000\n"
			     "\n"
			     "\n"
			     "Tick Device: mode:     1\n"
			     "Clock Event Device: lapic\n"
			     " max_delta_ns:   1000000000\n"
			     " min_delta_ns:   1000\n"
			     " mult:           12345\n"
			     " shift:          32\n"
			     " mode:           3\n"
			     " next_event:     7004000000 nsecs\n"
			     " set_next_event: lapic_next_event\n"
			     " set_mode:       " +
			     hex((void *)set_mode) +
			     "\n"
			     " event_handler:  hrtimer_interrupt\n"
			     "\n";
	EXPECT_EQ(host_log, expect);
	// The timers stay queued as they were.
	EXPECT_EQ(fake_cpu_base.clock_base[CLOCK_MONOTONIC].first, &timers[0].node);
	EXPECT_FALSE(spin_is_locked(&fake_cpu_base.lock));

	host_seq_file m;
	EXPECT_EQ(timer_list_show(&m), 0);
	EXPECT_EQ(m.out, expect);
}

TEST_F(timer_list_test, long_timer_line_keeps_its_tail_and_what_follows)
{
	// Three names of the longest length give a line beyond the report's
	// line buffer.
	std::string a(KSYM_NAME_LEN - 1, 'a'), b(KSYM_NAME_LEN - 1, 'b'), c(KSYM_NAME_LEN - 1, 'c');
	// KSYM_NAME_LEN - 1 characters plus the terminator just fill a symbol buffer, so none of the
	// three names is cut by the lookup itself.
	sym(&timers[0], a.c_str());
	sym((void *)handler, b.c_str());
	sym(timers[0].start_site, c.c_str());
	EXPECT_EQ(timer_list_show(nullptr), 0);
	std::string line = " #0: " + a + ", " + b + ", S:01, " + c + ", sixteen_chars_ab/7\n" +
			   " # expires at 7004000000 nsecs [in 3999877 nsecs]\n";
	EXPECT_NE(host_log.find(line), std::string::npos);
	// The end of the per-processor device section is still there, so the overlong line did not
	// cost any text after it.
	EXPECT_NE(host_log.find(" event_handler:  hrtimer_interrupt\n\n"), std::string::npos);
}

} // namespace
