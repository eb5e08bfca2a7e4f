// The command line's passes, run on the host over a fixture option table
// that holds the start-up code's real options and stand-ins for those of
// other subsystems, in the image's order.
#include <quarn/init.h>
#include <quarn/moduleparam.h>
#include <quarn/printk.h>
#include <quarn/errno.h>
#include <asm/io_apic.h>
#include "host_shims.h"
#include "../cmdline.h"

// Start-up state that the start-up sequence owns.
int console_printk[4] = {7, 4, 1, 7};
char *init_program;
char *ramfs_init_program;
int initcall_trace;
unsigned int max_boot_cpus = 64;
int reset_devices;
const char *late_panic_format;
const char *late_panic_arg;

// The formatter links symbol printing, which these tests never use.
extern "C" int sprint_symbol(char *buffer, unsigned long address)
{
	buffer[0] = '\0';
	return 0;
}


namespace {

// What the stand-in options saw.
std::string root_dev, console_arg, earlycon_arg;
bool earlycon_called;
int read_only = -1;
std::vector<std::string> chained;

int root_setup(char *s) { root_dev = s; return 1; }
int rw_setup(char *s) { read_only = 0; return 1; }
int ro_setup(char *s) { read_only = 1; return 1; }
int console_setup(char *s) { console_arg = s; return 1; }
int earlycon_setup(char *s)
{
	earlycon_called = true;
	earlycon_arg = s ? s : "(none)";
	return 0;
}
int bad_early_setup(char *s) { return 1; }
int chain_first(char *s) { chained.push_back(std::string("first:") + s); return 0; }
int chain_second(char *s) { chained.push_back(std::string("second:") + s); return 1; }

const struct setup_option fixture[] = {
	{"initcall_debug", initcall_debug_setup, 0},
	{"rdinit=", rdinit_setup, 0},
	{"init=", init_setup, 0},
	{"loglevel", loglevel_setup, 1},
	{"quiet", quiet_setup, 1},
	{"debug", debug_setup, 1},
	{"reset_devices", reset_devices_setup, 0},
	{"maxcpus", maxcpus_setup, 1},
	{"nosmp", nosmp_setup, 1},
	{"root=", root_setup, 0},
	{"rw", rw_setup, 0},
	{"ro", ro_setup, 0},
	{"console=", console_setup, 0},
	{"oldopt", nullptr, 0},
	{"chain", chain_first, 0},
	{"chain", chain_second, 0},
	{"bad_early", bad_early_setup, 1},
	{"earlycon", earlycon_setup, 1},
};

int usb_delay;
const struct kernel_param builtin[] = {
	{"usbcore.autosuspend", 0, param_set_int, param_get_int, &usb_delay},
};

// Every pass cuts up its text in place and the lists point into it, so the
// text outlives the pass.
char text[COMMAND_LINE_SIZE];

struct cmdline_test : ::testing::Test {
	void SetUp() override
	{
		setup_table_start = fixture;
		setup_table_end = fixture + ARRAY_SIZE(fixture);
		builtin_params_start = builtin;
		builtin_params_stop = builtin + ARRAY_SIZE(builtin);
		for (auto &a : init_argv)
			a = nullptr;
		for (auto &e : init_envp)
			e = nullptr;
		init_argv[0] = "init";
		init_envp[0] = "HOME=/";
		init_envp[1] = "TERM=quarn";
		console_loglevel = 7;
		init_program = ramfs_init_program = nullptr;
		initcall_trace = reset_devices = 0;
		max_boot_cpus = 64;
		skip_ioapic_setup = 0;
		late_panic_format = late_panic_arg = nullptr;
		root_dev = console_arg = earlycon_arg = "";
		earlycon_called = false;
		read_only = -1;
		chained.clear();
		usb_delay = 0;
		host_log.clear();
	}
	void TearDown() override
	{
		setup_table_start = setup_table_end = nullptr;
		builtin_params_start = builtin_params_stop = nullptr;
	}
	static char *load(const std::string &line)
	{
		__builtin_memset(text, 0, sizeof(text));
		__builtin_memcpy(text, line.data(), std::min(line.size(), sizeof(text) - 1));
		return text;
	}
	// The early pass as parse_early_options runs it, which may run only once.
	static void early(const std::string &line)
	{
		(void)parse_args("early options", load(line), nullptr, 0, early_option_handler);
	}
	static int main_pass(const std::string &line) { return parse_boot_options(load(line)); }
};

std::vector<std::string> list(const char *const *v)
{
	std::vector<std::string> out;
	for (; *v; v++)
		out.push_back(*v);
	return out;
}

std::string joined(const std::vector<std::string> &v)
{
	std::string s;
	for (const auto &x : v)
		s += "[" + x + "]";
	return s;
}

TEST_F(cmdline_test, main_pass_routes_every_word)
{
	using strings = std::vector<std::string>;
	const strings env = {"HOME=/", "TERM=quarn"};
	struct row {
		const char *what;
		const char *line;
		strings want_argv; // after "init"
		strings want_envp;
		std::string want_log;
	} rows[] = {
		{"words without = are arguments", "single emergency", {"single", "emergency"}, env, ""},
		{"words with = are environment", "A=1 B=", {}, {"HOME=/", "TERM=quarn", "A=1", "B="}, ""},
		{"TERM=vt100 replaces the default", "TERM=vt100", {}, {"HOME=/", "TERM=vt100"}, ""},
		{"a later same name replaces", "A=1 A=2", {}, {"HOME=/", "TERM=quarn", "A=2"}, ""},
		{"same prefix, other name", "TERMINAL=x", {}, {"HOME=/", "TERM=quarn", "TERMINAL=x"}, ""},
		{"quoted value loses its quotes", "FOO=\"a b\"", {}, {"HOME=/", "TERM=quarn", "FOO=a b"}, ""},
		{"quoted word loses its quotes", "\"BAR=c d\" \"x y\"", {"x y"},
		 {"HOME=/", "TERM=quarn", "BAR=c d"}, ""},
		{"foo.bar=1 is an unknown module parameter", "foo.bar=1", {}, env,
		 "<3>Unknown boot option `foo.bar=1': ignoring\n"},
		{"a dotted bare word too", "a.b", {}, env, "<3>Unknown boot option `a.b': ignoring\n"},
		{"a dot in the value is fine", "path=/a.b", {}, {"HOME=/", "TERM=quarn", "path=/a.b"}, ""},
		{"early options are consumed", "quiet loglevel=3 maxcpus=2 nosmp debug", {}, env, ""},
		{"an early option's prefix is not", "quietly loglevelx=1", {"quietly"},
		 {"HOME=/", "TERM=quarn", "loglevelx=1"}, ""},
		{"start-up options are consumed", "initcall_debug reset_devices init=/x rdinit=/y", {}, env, ""},
		{"other owners' options are consumed", "root=/dev/sda1 ro rw console=ttyS0,9600", {}, env, ""},
		{"an option without handler is obsolete", "oldopt=3 next", {"next"}, env,
		 "<4>Parameter oldopt is obsolete, ignored\n"},
		{"boot parameters are set", "usbcore.autosuspend=5", {}, env, ""},
	};
	for (const auto &r : rows) {
		SetUp();
		EXPECT_EQ(main_pass(r.line), 0) << r.what;
		strings argv = {"init"};
		argv.insert(argv.end(), r.want_argv.begin(), r.want_argv.end());
		EXPECT_EQ(joined(list(init_argv)), joined(argv)) << r.what << ": '" << r.line << "'";
		EXPECT_EQ(joined(list(init_envp)), joined(r.want_envp)) << r.what << ": '" << r.line << "'";
		EXPECT_EQ(host_log, r.want_log) << r.what;
		EXPECT_EQ(late_panic_format, nullptr) << r.what;
	}
}

TEST_F(cmdline_test, main_pass_options_take_effect)
{
	EXPECT_EQ(main_pass("root=/dev/sda1 console=ttyS0,9600 initcall_debugx reset_devices"), 0);
	// "root=" comes before "ro" in the table and consumes the word.
	EXPECT_EQ(root_dev, "/dev/sda1");
	EXPECT_EQ(read_only, -1);
	EXPECT_EQ(console_arg, "ttyS0,9600");
	EXPECT_EQ(initcall_trace, 1);
	EXPECT_EQ(reset_devices, 1);
	EXPECT_FALSE(earlycon_called); // early entries only note the word

	SetUp();
	EXPECT_EQ(main_pass("ro"), 0);
	EXPECT_EQ(read_only, 1);
	EXPECT_EQ(root_dev, "");

	// The handler sees the rest of the word after the option's text; a zero
	// result lets the next matching entry have it.
	SetUp();
	EXPECT_EQ(main_pass("chain=x"), 0);
	EXPECT_EQ(joined(chained), "[first:=x][second:=x]");

	// The early pass's options do nothing in the main pass.
	SetUp();
	EXPECT_EQ(main_pass("quiet maxcpus=1"), 0);
	EXPECT_EQ(console_loglevel, 7);
	EXPECT_EQ(max_boot_cpus, 64u);
	EXPECT_EQ(usb_delay, 0);
}

TEST_F(cmdline_test, init_options_name_the_program_and_drop_earlier_arguments)
{
	EXPECT_EQ(main_pass("single init=/bin/sh extra"), 0);
	EXPECT_STREQ(init_program, "/bin/sh");
	EXPECT_EQ(joined(list(init_argv)), "[init][extra]");

	SetUp();
	EXPECT_EQ(main_pass("a b rdinit=/sbin/start c"), 0);
	EXPECT_STREQ(ramfs_init_program, "/sbin/start");
	EXPECT_EQ(init_program, nullptr);
	EXPECT_EQ(joined(list(init_argv)), "[init][c]");

	SetUp();
	EXPECT_EQ(main_pass("init=\"/bin/my shell\""), 0);
	EXPECT_STREQ(init_program, "/bin/my shell");
}

TEST_F(cmdline_test, bad_boot_parameter_ends_the_main_pass)
{
	EXPECT_EQ(main_pass("usbcore.autosuspend=5 usbcore.autosuspend=x single TERM=vt100"), -EINVAL);
	EXPECT_EQ(usb_delay, 5);
	EXPECT_EQ(host_log, "<3>Booting kernel: `x' invalid for parameter `usbcore.autosuspend'\n");
	EXPECT_EQ(joined(list(init_argv)), "[init]");
	EXPECT_EQ(joined(list(init_envp)), "[HOME=/][TERM=quarn]");
}

TEST_F(cmdline_test, early_pass_runs_early_options_only)
{
	struct row {
		const char *what;
		const char *line;
		int want_level;
		unsigned int want_cpus;
		int want_skip_ioapic;
		const char *want_earlycon; // nullptr: not called
		std::string want_log;
	} rows[] = {
		{"quiet then loglevel=3: the later wins", "quiet loglevel=3", 3, 64, 0, nullptr, ""},
		{"loglevel=3 then quiet", "loglevel=3 quiet", 4, 64, 0, nullptr, ""},
		{"debug", "debug", 10, 64, 0, nullptr, ""},
		{"a level that is no number changes nothing", "loglevel=abc", 7, 64, 0, nullptr, ""},
		{"a bare loglevel changes nothing", "loglevel", 7, 64, 0, nullptr, ""},
		{"names match exactly", "quietly xdebug", 7, 64, 0, nullptr, ""},
		{"maxcpus", "maxcpus=2", 7, 2, 0, nullptr, ""},
		{"maxcpus=0 skips the IO-APIC", "maxcpus=0", 7, 0, 1, nullptr, ""},
		{"nosmp", "nosmp", 7, 0, 1, nullptr, ""},
		{"console= reaches earlycon", "console=ttyS0,9600", 7, 64, 0, "ttyS0,9600", ""},
		{"earlycon itself", "earlycon=uart", 7, 64, 0, "uart", ""},
		{"a failing early option is reported", "bad_early=1 quiet", 4, 64, 0, nullptr,
		 "<4>Malformed early option 'bad_early'\n"},
		{"main-pass options wait", "init=/bin/sh reset_devices root=/dev/sda1 initcall_debug", 7, 64,
		 0, nullptr, ""},
	};
	for (const auto &r : rows) {
		SetUp();
		early(r.line);
		EXPECT_EQ(console_loglevel, r.want_level) << r.what;
		EXPECT_EQ(max_boot_cpus, r.want_cpus) << r.what;
		EXPECT_EQ(skip_ioapic_setup, r.want_skip_ioapic) << r.what;
		EXPECT_EQ(earlycon_called, r.want_earlycon != nullptr) << r.what;
		if (r.want_earlycon) {
			EXPECT_EQ(earlycon_arg, r.want_earlycon) << r.what;
		}
		EXPECT_EQ(host_log, r.want_log) << r.what;
		EXPECT_EQ(init_program, nullptr) << r.what;
		EXPECT_EQ(reset_devices, 0) << r.what;
		EXPECT_EQ(initcall_trace, 0) << r.what;
		EXPECT_EQ(root_dev, "") << r.what;
		EXPECT_EQ(joined(list(init_argv)), "[init]") << r.what;
		EXPECT_EQ(joined(list(init_envp)), "[HOME=/][TERM=quarn]") << r.what;
	}
}

// The word that overflows a list is dropped, so slot 33 still ends it.
TEST_F(cmdline_test, too_many_environment_words_keeps_the_list_ended)
{
	std::string line;
	for (int i = 0; i < 31; i++)
		line += "V" + std::to_string(i) + "=x ";
	line += "LAST=y TERM=vt100 after";
	EXPECT_EQ(main_pass(line), 0);
	EXPECT_STREQ(late_panic_format, "Too many boot env vars at `%s'");
	EXPECT_STREQ(late_panic_arg, "LAST=y");
	auto envp = list(init_envp);
	ASSERT_EQ(envp.size(), 33u);
	EXPECT_EQ(envp[1], "TERM=quarn"); // later words are no longer looked at
	EXPECT_EQ(envp[32], "V30=x");
	EXPECT_EQ(init_envp[33], nullptr);
	EXPECT_EQ(joined(list(init_argv)), "[init]");
}

TEST_F(cmdline_test, too_many_init_arguments_keeps_the_list_ended)
{
	std::string line;
	for (int i = 0; i < 32; i++)
		line += "a" + std::to_string(i) + " ";
	line += "last X=1";
	EXPECT_EQ(main_pass(line), 0);
	EXPECT_STREQ(late_panic_format, "Too many boot init vars at `%s'");
	EXPECT_STREQ(late_panic_arg, "last");
	auto argv = list(init_argv);
	ASSERT_EQ(argv.size(), 33u);
	EXPECT_EQ(argv[32], "a31");
	EXPECT_EQ(init_argv[33], nullptr);
	EXPECT_EQ(joined(list(init_envp)), "[HOME=/][TERM=quarn]");
}

TEST_F(cmdline_test, lists_take_their_limits_exactly)
{
	std::string line;
	for (int i = 0; i < 31; i++)
		line += "V" + std::to_string(i) + "=x a" + std::to_string(i) + " ";
	line += "a31 TERM=vt100";
	for (int i = 0; i < 40; i++)
		line += " V0=" + std::to_string(i);
	EXPECT_EQ(main_pass(line), 0);
	EXPECT_EQ(late_panic_format, nullptr);
	EXPECT_EQ(list(init_envp).size(), 33u);
	EXPECT_EQ(list(init_argv).size(), 33u);
	EXPECT_STREQ(init_envp[1], "TERM=vt100");
	EXPECT_STREQ(init_envp[2], "V0=39");
}

// Runs once per process: the early pass itself refuses to run twice.
TEST_F(cmdline_test, early_pass_copies_a_bounded_line_once)
{
	// A raw line with no terminator in its 2048 bytes: the copy keeps 2047.
	std::string raw = "quiet";
	raw += std::string(COMMAND_LINE_SIZE - raw.size() - 5, ' ');
	raw += "debug";
	ASSERT_EQ(raw.size(), (size_t)COMMAND_LINE_SIZE);
	__builtin_memcpy(boot_command_line, raw.data(), COMMAND_LINE_SIZE);

	parse_early_options();
	EXPECT_EQ(console_loglevel, 4); // "debu" is no option
	EXPECT_EQ(std::string(boot_command_line, COMMAND_LINE_SIZE), raw);

	__builtin_memcpy(boot_command_line, "debug", 6);
	parse_early_options();
	EXPECT_EQ(console_loglevel, 4);
	EXPECT_EQ(host_log, "");
}

} // namespace
