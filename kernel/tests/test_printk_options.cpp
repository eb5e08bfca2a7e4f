// The kernel log's boot options. They change process-wide state (the
// console choices, the ring), so they have a test program of their own.
#include <quarn/printk.h>
#include <quarn/console.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/syslog.h>
#include <quarn/kernel.h>
#include <quarn/cmdline.h>

extern "C" {
volatile unsigned long jiffies = 0xfffb6c20;
int system_state = 1;
int dump_stack_in_progress;
unsigned long preset_lpj;
cpumask_t cpu_online_map = CPU_MASK_CPU0;
void __udelay(unsigned long usecs) {}
int sprint_symbol(char *buffer, unsigned long address) { return scnprintf(buffer, 64, "sym"); }
unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	__builtin_memcpy(to, from, n);
	return 0;
}
unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	__builtin_memcpy(to, from, n);
	return 0;
}
// Boot memory is never given back; kept reachable for the leak check.
static void *boot_blocks[8];
static int nr_boot_blocks;
bool bootmem_fails;
void *bootmem_alloc(unsigned long size, unsigned long align, unsigned long goal)
{
	if (bootmem_fails)
		return nullptr;
	void *p = aligned_alloc(align, size);
	__builtin_memset(p, 0, size);
	boot_blocks[nr_boot_blocks++ % 8] = p;
	return p;
}
int console_setup(char *str);
int log_buf_len_setup(char *str);
}

struct option_console {
	console con{};
	std::string options = "(none)";
	int setup_index = -2;
	option_console(const char *name, short index)
	{
		__builtin_strcpy(con.name, name);
		con.index = index;
		con.data = this;
		con.write = [](console *, const char *, unsigned) {};
		con.setup = [](console *c, char *opts) {
			auto *self = static_cast<option_console *>(c->data);
			self->options = opts ? opts : "(none)";
			self->setup_index = c->index;
			return 0;
		};
	}
};

static int set(int (*fn)(char *), const char *value)
{
	static char buf[8][64]; // the command line outlives the call
	static int next;
	char *b = buf[next++ % 8];
	snprintf(b, 64, "%s", value);
	return fn(b);
}

TEST(console_option, names_lines_and_options_are_recorded)
{
	EXPECT_EQ(set(console_setup, "ttyS0,115200"), 1);
	EXPECT_EQ(set(console_setup, "0,9600n8"), 1) << "a bare number means ttyS";
	EXPECT_EQ(set(console_setup, "tty1"), 1);
	EXPECT_EQ(console_set_on_cmdline, 1);

	// The last named is chosen; the same name and line as an earlier one
	// chooses that entry again, so "0,9600n8" did not add one.
	EXPECT_EQ(console_choice_rename("ttyS", 0, "ttyS", 0, nullptr), 0);
	EXPECT_EQ(console_choice_rename("tty", 1, "tty", 1, nullptr), 1);
	EXPECT_EQ(console_choice_rename("ttyS", 1, "x", 0, nullptr), -1);

	struct row {
		const char *what;
		const char *name;
		short index;
		const char *options;
		int line;
		bool enabled;
		bool preferred;
	};
	char opts[] = "115200";
	ASSERT_EQ(console_choice_rename("ttyS", 0, "ttyS", 0, opts), 0);
	const row rows[] = {
		{"a serial line named with options", "ttyS", -1, "115200", 0, true, false},
		{"the last named becomes preferred", "tty", 1, "(none)", 1, true, true},
		{"an unnamed console stays off", "lp", 0, "(none)", -2, false, false},
	};
	for (const row &r : rows) {
		option_console c(r.name, r.index);
		register_console(&c.con);
		EXPECT_EQ(c.options, r.options) << r.what;
		EXPECT_EQ(c.setup_index, r.line) << r.what;
		EXPECT_EQ(!!(c.con.flags & CONSOLE_ENABLED), r.enabled) << r.what;
		EXPECT_EQ(!!(c.con.flags & CONSOLE_PREFERRED), r.preferred) << r.what;
		unregister_console(&c.con);
	}
}

TEST(console_option, a_ninth_choice_is_ignored)
{
	// The table is the boot's one: the first two entries are those the
	// previous test names (naming them again chooses them, adds nothing),
	// so a1..f1 fill the table and g1 and h1 are dropped.
	set(console_setup, "ttyS0,115200");
	set(console_setup, "tty1");
	const char *names[] = {"a1", "b1", "c1", "d1", "e1", "f1", "g1", "h1"};
	for (const char *n : names)
		set(console_setup, n);
	EXPECT_EQ(console_choice_rename("f", 1, "f", 1, nullptr), 7);
	EXPECT_EQ(console_choice_rename("g", 1, "g", 1, nullptr), -1);
	EXPECT_EQ(console_choice_add("z", 9, nullptr), -E2BIG);
	EXPECT_EQ(console_choice_add("a", 1, nullptr), 0) << "an existing entry is chosen again";
}

TEST(log_buf_len_option, second_enlargement_copies_from_the_current_ring_not_the_static_one)
{
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CLEAR, nullptr, 0), 0);
	printk(KERN_INFO "first line\n");
	bootmem_fails = true;
	EXPECT_EQ(set(log_buf_len_setup, "300k"), 1);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0), 131072);
	bootmem_fails = false;
	EXPECT_EQ(set(log_buf_len_setup, "64k"), 1);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0), 131072) << "never shrinks";
	EXPECT_EQ(set(log_buf_len_setup, "200k"), 1);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0), 262144) << "rounded up";
	EXPECT_EQ(set(log_buf_len_setup, "300k"), 1);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0), 524288);
	std::string all(4096, '\0');
	int n = do_syslog(SYSLOG_ACTION_READ_ALL, all.data(), (int)all.size());
	all.resize(n);
	EXPECT_EQ(all, "<6>first line\n<4>log_buf_len: allocation failed\n"
		       "<5>log_buf_len: 262144\n<5>log_buf_len: 524288\n");
}

TEST(log_buf_len_option, size_beyond_32_bit_positions_is_refused)
{
	int before = do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0);
	EXPECT_EQ(set(log_buf_len_setup, "0x100000000"), 1);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0), before);
}
