// The kernel log on the host: level tokens, the ring and its wrap, the
// syslog actions, console output and the rate limiters.
#include <quarn/printk.h>
#include <quarn/console.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/ratelimit.h>
#include <quarn/syslog.h>
#include <quarn/uaccess.h>
#include <quarn/kernel.h>
#include <quarn/cmdline.h>
#include <vector>

// What the log expects around it.
extern "C" {
// Nothing ticks here: time moves only when a test changes this, so a rate-limit window stays open
// until then.
volatile unsigned long jiffies = 0xfffb6c20;
int system_state = 1;
int dump_stack_in_progress;
unsigned long preset_lpj;
cpumask_t cpu_online_map = CPU_MASK_CPU0;
unsigned long long clock_ns;
unsigned long long cpu_clock(int cpu) { return clock_ns; }
void __udelay(unsigned long usecs) {}
int sprint_symbol(char *buffer, unsigned long address) { return scnprintf(buffer, 64, "sym"); }
}

// User copies: plain copies, except that a test may make one address fault
// or run a hook before each store (text arriving while syslog copies).
static char *fault_at;
// Runs before the bytes are copied, so it can print between the log's read of a byte and the store
// of that byte.
static std::function<void()> before_store;
extern "C" unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	if (before_store)
		before_store();
	// A fault anywhere in the range copies nothing and reports all n bytes as left over.
	if (fault_at && (char *)to <= fault_at && fault_at < (char *)to + n)
		return n;
	__builtin_memcpy(to, from, n);
	return 0;
}
extern "C" unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	__builtin_memcpy(to, from, n);
	return 0;
}

// The log's security hook: what it was asked, and whether it refuses.
static std::vector<int> hook_asked;
static bool hook_refuses;
extern "C" int security_syslog(int type)
{
	// Recorded before the answer, so refused requests show up as well.
	hook_asked.push_back(type);
	return hook_refuses ? -EPERM : 0;
}

// Size of the log ring in bytes, the value the buffer-size action must return.
static const int RING = 131072;

// A console that keeps what it is given.
struct test_console {
	console con{};
	std::string out;
	explicit test_console(const char *name, short flags = CONSOLE_REPLAY)
	{
		__builtin_strcpy(con.name, name);
		// A lambda used as a plain function pointer cannot capture, so con.data leads back to this
		// object.
		con.write = [](console *c, const char *s, unsigned n) {
			static_cast<test_console *>(c->data)->out.append(s, n);
		};
		con.flags = flags;
		// Leaves the choice of index to register_console(), which gives 0 in the tests below.
		con.index = -1;
		con.data = this;
	}
};

static std::string read_unread()
{
	// The count is asked first and nothing is read when it is zero, because a syslog read of an
	// empty log waits for text. Reading consumes: a second call returns only what was printed
	// since.
	int n = do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0);
	std::string s(n, '\0');
	if (n > 0) {
		EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ, s.data(), n), n);
	}
	return s;
}

// Returns the newest retained text, at most len bytes, without consuming it.
static std::string read_all(int len)
{
	std::string s(len, '\0');
	int n = do_syslog(SYSLOG_ACTION_READ_ALL, s.data(), len);
	EXPECT_GE(n, 0);
	// An error code must not reach resize(), where a negative value would become a huge size.
	s.resize(n < 0 ? 0 : n);
	return s;
}

class printk_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The log outlives each test and keeps two positions: this call empties the unread text,
		// the clear below drops what read-all would still return.
		read_unread();
		EXPECT_EQ(do_syslog(SYSLOG_ACTION_CLEAR, nullptr, 0), 0);
		console_loglevel = 7;
		printk_time = 0;
		fault_at = nullptr;
		before_store = nullptr;
		cpu_online_map = CPU_MASK_CPU0;
		hook_refuses = false;
	}
	void TearDown() override
	{
		while (console_drivers)
			unregister_console(console_drivers);
		fallback_console = nullptr;
		dump_stack_in_progress = 0;
		oops_in_progress = 0;
	}
};

TEST_F(printk_test, level_tokens_are_added_kept_or_treated_as_text)
{
	struct row {
		const char *what;
		// Each entry is one printk() call, so a row can spread a line over several. Every row ends
		// with a newline, which lets the next one start on a fresh line.
		std::vector<const char *> calls;
		const char *stored;
	};
	const row rows[] = {
		{"no token gets the default level", {"hello\n"}, "<4>hello\n"},
		{"a token at the start is kept", {"<6>hi\n"}, "<6>hi\n"},
		{"a token inside a line is text", {"a<7>b\n"}, "<4>a<7>b\n"},
		{"a level beyond 7 is text", {"<8>x\n"}, "<4><8>x\n"},
		{"a call without newline is continued", {"abc", "def\n"}, "<4>abcdef\n"},
		{"a token lasts for the call's next lines", {"<2>a\nb\n"}, "<2>a\n<2>b\n"},
		{"the next call starts from the default", {"<2>a\n", "b\n"}, "<2>a\n<4>b\n"},
		{"a bare token opens the line", {"<3>", "x\n"}, "<3>x\n"},
	};
	for (const row &r : rows) {
		for (const char *c : r.calls)
			printk("%s", c);
		EXPECT_EQ(read_unread(), r.stored) << r.what;
	}
}

TEST_F(printk_test, count_is_text_plus_added_tokens_minus_consumed_ones)
{
	// The token's three characters are consumed and three are stored in their place: 5 - 3 + 3 =
	// 5.
	EXPECT_EQ(printk(KERN_INFO "x\n"), 5);
	// No token was given, so the default one is added: 2 + 3.
	EXPECT_EQ(printk("ab"), 5);
	// "c" continues the open line and gets no token. Only the line of "d" does, hence 4 + 3.
	EXPECT_EQ(printk("c\nd\n"), 4 + 3);
	read_unread();
}

TEST_F(printk_test, time_stamp_follows_the_token)
{
	printk_time = 1;
	clock_ns = 1234567000ull;
	// The stamp "[    1.234567] " has 15 characters: 1234567000 ns are 1 second and 234567
	// microseconds.
	EXPECT_EQ(printk(KERN_INFO "x\n"), 5 + 15);
	// Nine digits of seconds outgrow the five-character field and are printed whole; the last 678
	// ns are cut off.
	clock_ns = 123456789012345678ull;
	printk("y\n");
	EXPECT_EQ(read_unread(), "<6>[    1.234567] x\n<4>[123456789.012345] y\n");
}

TEST_F(printk_test, ring_wraps_at_131072_and_readers_skip_to_the_oldest_text)
{
	std::string all;
	char line[32];
	// Prints at least 5000 bytes more than the ring holds, so the oldest lines are overwritten.
	for (int i = 0; all.size() < RING + 5000; i++) {
		snprintf(line, sizeof(line), "<6>line %06d\n", i);
		printk("%s", line);
		all += line;
	}
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0), RING);
	// The reader's position is pushed forward along with the oldest text, so the unread count
	// stops at the ring's size.
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0), RING);
	std::string tail = all.substr(all.size() - RING);
	// Compared as a bool, so a failure does not print two strings of 131072 bytes.
	EXPECT_TRUE(read_all(RING + 100) == tail);
	char head[10];
	ASSERT_EQ(do_syslog(SYSLOG_ACTION_READ, head, 10), 10);
	EXPECT_EQ(std::string(head, 10), tail.substr(0, 10));
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0), RING - 10);
}

TEST_F(printk_test, syslog_actions_and_their_errors)
{
	printk(KERN_INFO "abcdef\n");
	// "<6>abcdef\n" is 3 + 6 + 1 bytes.
	const int unread = 10;
	char kernel_addr_buf_dummy;
	// Has to be refused by an address check: the copy_to_user() above would really write there.
	char *kernel_addr = (char *)0xffff880000001000ul;
	(void)kernel_addr_buf_dummy;
	struct row {
		const char *what;
		int action;
		bool with_buf;
		char *buf;
		int len;
		int result;
	};
	// None of these calls may store a byte or consume text. The row 4 bytes below the top of user
	// space asks for 5, so only its last byte lies outside; checking the start address alone would
	// let it through.
	const row rows[] = {
		{"close", 0, false, nullptr, 0, 0},
		{"open", 1, false, nullptr, 0, 0},
		{"read without a buffer", 2, false, nullptr, 5, -EINVAL},
		{"read with a negative length", 2, true, nullptr, -1, -EINVAL},
		{"read of nothing", 2, true, nullptr, 0, 0},
		{"read into kernel memory", 2, false, kernel_addr, 5, -EFAULT},
		{"read-all without a buffer", 3, false, nullptr, 5, -EINVAL},
		{"read-all with a negative length", 3, true, nullptr, -1, -EINVAL},
		{"read-all of nothing", 3, true, nullptr, 0, 0},
		{"read-clear into kernel memory", 4, false, kernel_addr, 5, -EFAULT},
		{"read-all past the top of user space", 3, false, (char *)0x7ffffffff000ul - 4, 5,
		 -EFAULT},
		{"console level 0", 8, false, nullptr, 0, -EINVAL},
		{"console level 9", 8, false, nullptr, 9, -EINVAL},
		{"unknown action", 11, false, nullptr, 0, -EINVAL},
		{"negative action", -1, false, nullptr, 0, -EINVAL},
		{"unread count", 9, false, nullptr, 0, unread},
		{"buffer size", 10, false, nullptr, 0, RING},
	};
	for (const row &r : rows) {
		char buf[16];
		// A known fill, so that a stray store into buf shows.
		__builtin_memset(buf, 'z', sizeof(buf));
		char *b = r.with_buf ? buf : r.buf;
		EXPECT_EQ(do_syslog(r.action, b, r.len), r.result)
			<< r.what << ": action " << r.action << " len " << r.len;
		EXPECT_EQ(std::string(buf, sizeof(buf)), std::string(sizeof(buf), 'z')) << r.what;
		// Nothing was consumed or cleared by a refused call.
		EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0), unread) << r.what;
		EXPECT_EQ(console_loglevel, 7) << r.what;
	}
	EXPECT_EQ(read_all(100), "<6>abcdef\n");
}

TEST_F(printk_test, every_action_asks_the_hook_first_and_a_refusal_changes_nothing)
{
	printk(KERN_INFO "abcdef\n");
	hook_refuses = true;
	for (int action = 0; action <= 10; action++) {
		hook_asked.clear();
		char buf[16] = {};
		// Action 8 takes the level in place of the length. 1 is a valid level, so a hook asked too
		// late would leave console_loglevel changed.
		EXPECT_EQ(do_syslog(action, buf, action == 8 ? 1 : (int)sizeof(buf)), -EPERM) << "action " << action;
		EXPECT_EQ(hook_asked, std::vector<int>{action}) << "action " << action;
		EXPECT_EQ(buf[0], 0) << "action " << action;
	}
	hook_refuses = false;
	EXPECT_EQ(console_loglevel, 7);
	EXPECT_EQ(read_unread(), "<6>abcdef\n");
	// Read-all has a position of its own, so the text just consumed by read_unread() is still
	// retained.
	EXPECT_EQ(read_all(100), "<6>abcdef\n");
}

TEST_F(printk_test, console_level_actions)
{
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0), 0);
	EXPECT_EQ(console_loglevel, minimum_console_loglevel);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0), 0);
	EXPECT_EQ(console_loglevel, default_console_loglevel);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 1), 0);
	EXPECT_EQ(console_loglevel, 1);
	minimum_console_loglevel = 3;
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 2), 0);
	EXPECT_EQ(console_loglevel, 3) << "raised to the minimum";
	// SetUp() does not reset this variable, so the test has to.
	minimum_console_loglevel = 1;
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 8), 0);
	EXPECT_EQ(console_loglevel, 8);
}

TEST_F(printk_test, read_clear_and_clear_drop_retained_text_but_not_unread_text)
{
	printk(KERN_INFO "one\n");
	// "<6>one\n" has 7 bytes; a buffer of 3 gets the last three of them.
	EXPECT_EQ(read_all(3), "ne\n") << "the newest bytes";
	char buf[64];
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_CLEAR, buf, sizeof(buf)), 7);
	EXPECT_EQ(std::string(buf, 7), "<6>one\n");
	EXPECT_EQ(read_all(64), "");
	printk(KERN_INFO "two\n");
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CLEAR, nullptr, 0), 0);
	EXPECT_EQ(read_all(64), "");
	// Both clears moved only the start of read-all. The reader's position still stands before
	// "one".
	EXPECT_EQ(read_unread(), "<6>one\n<6>two\n");
}

TEST_F(printk_test, read_that_faults_loses_only_the_consumed_byte)
{
	printk(KERN_INFO "abc\n");
	char buf[8];
	// The text is stored byte by byte: '<' and '6' arrive, then the store of '>' faults. That byte
	// had already left the ring, so the next read begins at 'a'.
	fault_at = buf + 2;
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ, buf, sizeof(buf)), -EFAULT);
	EXPECT_EQ(std::string(buf, 2), "<6");
	fault_at = nullptr;
	EXPECT_EQ(read_unread(), "abc\n");
}

TEST_F(printk_test, read_all_faulting_store_returns_efault)
{
	printk(KERN_INFO "abc\n");
	char buf[8];
	// Offset 6 is where the last of the 7 bytes goes.
	fault_at = buf + 6;
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, buf, 7), -EFAULT);
	fault_at = nullptr;
	EXPECT_EQ(read_all(7), "<6>abc\n") << "read-all keeps its text";
}

TEST_F(printk_test, read_all_stops_at_text_overwritten_meanwhile)
{
	printk(KERN_INFO "0123456789\n");
	// The first store lets a ring's worth of text arrive: only the newest
	// byte, read before it, is still valid, and it is moved to the start.
	bool flooded = false;
	before_store = [&] {
		// The hook runs before each store, but the flood must come only once.
		if (flooded)
			return;
		flooded = true;
		std::string chunk(500, 'x');
		// 131072 / 500 is 262, plus 2 makes 264 chunks or 132000 bytes, enough to overwrite the
		// whole ring.
		for (int i = 0; i < RING / 500 + 2; i++)
			printk("%s", chunk.c_str());
		printk("\n");
	};
	// As long as "<6>0123456789\n", so read-all would return every byte if nothing arrived
	// meanwhile.
	char buf[14];
	__builtin_memset(buf, '.', sizeof(buf));
	// The newline was read before the flood. The byte before it is gone by then, so the copy stops
	// there and returns a count of 1.
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, buf, sizeof(buf)), 1);
	EXPECT_EQ(buf[0], '\n');
	// The hook refers to a local variable, so it is dropped before that goes out of scope.
	before_store = nullptr;
	read_unread();
}

TEST_F(printk_test, console_gets_replay_and_lines_below_its_level)
{
	printk(KERN_INFO "before\n");
	test_console c("tc");
	register_console(&c.con);
	EXPECT_TRUE(c.con.flags & CONSOLE_ENABLED);
	EXPECT_EQ(c.con.index, 0);
	printk(KERN_DEBUG "debug hidden\n");
	printk(KERN_INFO "in");
	// Continues the open KERN_INFO line and so keeps its level. With the default level the line
	// would look the same, as 4 and 6 are both below 7.
	printk("fo\n");
	// A line is shown when its level is below this value, so debug text at 7 is hidden at 7 and
	// shown at 8.
	console_loglevel = 8;
	printk(KERN_DEBUG "debug shown\n");
	EXPECT_EQ(c.out, "before\nconsole [tc0] enabled\ninfo\ndebug shown\n");
	EXPECT_EQ(unregister_console(&c.con), 0);
	EXPECT_EQ(unregister_console(&c.con), 1) << "already gone";
	printk(KERN_EMERG "after\n");
	EXPECT_EQ(c.out, "before\nconsole [tc0] enabled\ninfo\ndebug shown\n");
}

TEST_F(printk_test, boot_console_is_handed_over_to_the_first_preferred_console)
{
	test_console boot("early", CONSOLE_REPLAY | CONSOLE_BOOT);
	register_console(&boot.con);
	ASSERT_EQ(console_drivers, &boot.con);
	test_console real("ttyS");
	// A non-null answer is all the test supplies; the pointer leads to no driver and must not be
	// followed.
	real.con.device = [](console *, int *idx) -> tty_driver * { return (tty_driver *)1; };
	register_console(&real.con);
	EXPECT_EQ(console_drivers, &real.con);
	EXPECT_EQ(real.con.next, nullptr);
	EXPECT_TRUE(real.con.flags & CONSOLE_PREFERRED);
	// The boot console shows the handover line itself, so it is written before that console is
	// dropped.
	EXPECT_NE(boot.out.find("console handover: boot [early0] -> real [ttyS0]\n"),
		  std::string::npos);
	printk(KERN_ERR "later\n");
	EXPECT_EQ(boot.out.find("later"), std::string::npos);
	EXPECT_EQ(real.out, "later\n") << "no replay of text the boot console showed";
	test_console another("bootish", CONSOLE_BOOT);
	register_console(&another.con);
	EXPECT_EQ(real.con.next, nullptr) << "a boot console after a real one is ignored";
}

TEST_F(printk_test, offline_cpu_leaves_text_for_the_next_flush)
{
	// An oops console that writes nothing outside a dump must not make an
	// offline processor take the text it cannot print.
	for (bool with_fallback : {false, true}) {
		SCOPED_TRACE(with_fallback ? "with an oops console" : "without");
		test_console c("tc", 0), fb("ttyS", 0);
		register_console(&c.con);
		fallback_console = with_fallback ? &fb.con : nullptr;
		// Drops whatever registration wrote, leaving only the lines printed below.
		c.out.clear();
		cpu_online_map = CPU_MASK_NONE;
		// The text is stored and counted although no console gets it: 3 for the token, 12 letters
		// and the space between them, 1 newline.
		EXPECT_EQ(printk(KERN_ERR "from offline\n"), 16);
		EXPECT_EQ(c.out, "");
		cpu_online_map = CPU_MASK_CPU0;
		// Printing from an online processor flushes the waiting text first, then its own line.
		printk(KERN_ERR "online\n");
		EXPECT_EQ(c.out, "from offline\nonline\n");
		EXPECT_EQ(fb.out, "");
		unregister_console(&c.con);
		fallback_console = nullptr;
	}
}

TEST_F(printk_test, stack_dump_sends_every_level_to_consoles_and_fallback)
{
	test_console c("tc", 0), fb("ttyS", 0);
	register_console(&c.con);
	c.out.clear();
	fallback_console = &fb.con;
	dump_stack_in_progress = 1;
	// Would normally hide everything but level 0, so the debug line can only appear because of the
	// dump.
	console_loglevel = 1;
	printk(KERN_DEBUG "trace line\n");
	EXPECT_EQ(c.out, "trace line\n");
	EXPECT_EQ(fb.out, "trace line\n") << "the fallback needs no flags";
	dump_stack_in_progress = 0;
	printk(KERN_DEBUG "quiet\n");
	EXPECT_EQ(fb.out, "trace line\n");
}

TEST_F(printk_test, line_as_long_as_the_ring_is_written_in_two_pieces)
{
	test_console c("tc", 0);
	register_console(&c.con);
	printk(KERN_INFO "x\n"); // the ring no longer starts on a line boundary
	c.out.clear();
	// While the semaphore is held printk() only stores, so the text piles up until
	// release_console_sem() writes it out.
	ASSERT_EQ(try_acquire_console_sem(), 0);
	std::string chunk(1000, 'a');
	std::string all;
	for (int i = 0; all.size() < RING + 3000; i++) {
		// The changing first letter makes a shifted or swapped piece compare unequal.
		chunk[0] = (char)('A' + i % 26);
		printk("%s", chunk.c_str());
		all += chunk;
	}
	release_console_sem();
	// The console's position lags by exactly the ring's size.
	EXPECT_EQ(c.out.size(), (size_t)RING);
	EXPECT_TRUE(c.out == all.substr(all.size() - RING));
	// Ends the open line, so that the next test starts on a fresh one.
	printk("\n");
}

TEST_F(printk_test, ratelimit_burst_window_and_suppressed_count)
{
	struct row {
		const char *what;
		int interval, burst;
		std::vector<int> expect; // results of successive calls in one window
	};
	const row rows[] = {
		{"interval 0 never limits", 0, 0, {1, 1, 1}},
		{"burst 3 lets three through", 100, 3, {1, 1, 1, 0, 0}},
		{"burst 0 lets nothing through", 100, 0, {0, 0}},
	};
	for (const row &r : rows) {
		// A new state for each row, so no calls counted earlier use up its burst.
		DEFINE_RATELIMIT_STATE(rs, r.interval, r.burst);
		for (size_t i = 0; i < r.expect.size(); i++)
			EXPECT_EQ(__ratelimit(&rs), r.expect[i]) << r.what << " call " << i;
	}
	DEFINE_RATELIMIT_STATE(rs, 100, 2);
	// With a burst of 2, two calls pass and three are counted as missed.
	for (int i = 0; i < 5; i++)
		__ratelimit(&rs);
	read_unread();
	// One tick past the interval of 100. The next call opens a new window, reports the 3 missed
	// calls and counts itself as the first printed one.
	jiffies = jiffies + 101;
	EXPECT_EQ(__ratelimit(&rs), 1);
	EXPECT_EQ(read_unread(), "<7>__ratelimit: 3 callbacks suppressed\n");
	EXPECT_EQ(rs.missed, 0);
	EXPECT_EQ(rs.printed, 1);
	EXPECT_EQ(printk_limit_state.interval, 5000);
	EXPECT_EQ(printk_limit_state.burst, 10);
}

TEST_F(printk_test, timed_ratelimit_rearms_only_when_due)
{
	// Holds the time from which the next call may pass; zero means none has passed yet.
	unsigned long word = 0;
	EXPECT_EQ(printk_timed_ratelimit(&word, 50), 1);
	EXPECT_EQ(word, jiffies + 50);
	// A refused call leaves the deadline alone, so asking often does not push it back.
	EXPECT_EQ(printk_timed_ratelimit(&word, 50), 0);
	EXPECT_EQ(word, jiffies + 50);
	jiffies = jiffies + 51;
	// The interval of the passing call sets the new deadline: 10 ticks from now, not 50.
	EXPECT_EQ(printk_timed_ratelimit(&word, 10), 1);
	EXPECT_EQ(word, jiffies + 10);
}
