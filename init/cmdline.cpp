// The kernel command line during start-up: the raw line, the early pass
// for options that must act before memory and consoles exist, the main
// pass's handling of words that are not boot parameters, and the options
// of the start-up code itself.
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/moduleparam.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <asm/io_apic.h>
#include "cmdline.h"

// Filled by the machine set-up from the boot parameters.
char boot_command_line[COMMAND_LINE_SIZE];

// The early pass cuts up this copy so that the raw line stays whole.
static char early_scratch[COMMAND_LINE_SIZE] __initdata;

// Slot 33 of each stays empty: it ends the vectors the first program gets.
#define MAX_INIT_ARGS 32
#define MAX_INIT_ENVS 32
const char *init_argv[MAX_INIT_ARGS + 2] = {"init"};
const char *init_envp[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=quarn"};

constinit const struct setup_option *setup_table_start = __setup_start;
constinit const struct setup_option *setup_table_end = __setup_end;

// Copies at most size - 1 characters of src, which need not be terminated
// within size, and always terminates dst.
static void __init copy_line(char *dst, const char *src, size_t size)
{
	size_t len = strnlen(src, size - 1);
	memcpy(dst, src, len);
	dst[len] = '\0';
}

int __init early_option_handler(char *param, char *val)
{
	for (const struct setup_option *p = setup_table_start; p < setup_table_end; p++) {
		// The consoles' early variants see "console=" words too.
		if ((p->early && strcmp(param, p->str) == 0) ||
		    (strcmp(param, "console") == 0 && strcmp(p->str, "earlycon") == 0)) {
			if (p->setup_func(val) != 0)
				printk(KERN_WARNING "Malformed early option '%s'\n", param);
		}
	}
	return 0;
}

void __init parse_early_options(void)
{
	static int done __initdata;

	if (done)
		return;
	copy_line(early_scratch, boot_command_line, COMMAND_LINE_SIZE);
	// No parameters: every word goes to the handler, which never fails.
	(void)parse_args("early options", early_scratch, nullptr, 0, early_option_handler);
	done = 1;
}

int __init match_setup_option(char *line)
{
	bool had_early_param = false;

	for (const struct setup_option *p = setup_table_start; p < setup_table_end; p++) {
		size_t n = strlen(p->str);
		if (strncmp(line, p->str, n) != 0)
			continue;
		if (p->early) {
			// The early pass has acted on the whole word already.
			if (line[n] == '\0' || line[n] == '=')
				had_early_param = true;
		} else if (!p->setup_func) {
			printk(KERN_WARNING "Parameter %s is obsolete, ignored\n", p->str);
			return 1;
		} else if (p->setup_func(line + n)) {
			return 1;
		}
	}
	return had_early_param;
}

// Puts the "=" back that the parser replaced, and moves a value whose
// opening quote it skipped over that quote: param is then the whole word.
// Returns where the value now starts.
static char *__init rejoin_word(char *param, char *val)
{
	size_t name_len = strlen(param);
	if (val == param + name_len + 1) {
		val[-1] = '=';
	} else if (val == param + name_len + 2) {
		val[-2] = '=';
		memmove(val - 1, val, strlen(val) + 1);
		val--;
	}
	return val;
}

int __init unhandled_boot_option(char *param, char *val)
{
	if (val)
		val = rejoin_word(param, val);

	if (match_setup_option(param))
		return 0;

	// A module parameter that nothing built in has: a typing error, most
	// likely; it would mean nothing to the first program.
	char *dot = strchr(param, '.');
	if (dot && (!val || dot < val)) {
		printk(KERN_ERR "Unknown boot option `%s': ignoring\n", param);
		return 0;
	}

	if (late_panic_format)
		return 0;

	unsigned int i;
	if (val) {
		size_t prefix = val - param; // the name and its "="
		for (i = 0; init_envp[i]; i++) {
			if (i == MAX_INIT_ENVS) {
				late_panic_format = "Too many boot env vars at `%s'";
				late_panic_arg = param;
				return 0;
			}
			if (strncmp(param, init_envp[i], prefix) == 0)
				break;
		}
		init_envp[i] = param;
	} else {
		for (i = 0; init_argv[i]; i++) {
			if (i == MAX_INIT_ARGS) {
				late_panic_format = "Too many boot init vars at `%s'";
				late_panic_arg = param;
				return 0;
			}
		}
		init_argv[i] = param;
	}
	return 0;
}

int __init parse_boot_options(char *line)
{
	return parse_builtin_params("Booting kernel", line, unhandled_boot_option);
}

// The start-up code's own options.

int __init initcall_debug_setup(char *str)
{
	initcall_trace = 1;
	return 1;
}
__setup("initcall_debug", initcall_debug_setup);

// A program named on the command line gets only the arguments after it.
static void __init clear_init_args(void)
{
	for (unsigned int i = 1; i < MAX_INIT_ARGS; i++)
		init_argv[i] = nullptr;
}

int __init rdinit_setup(char *str)
{
	ramfs_init_program = str;
	clear_init_args();
	return 1;
}
__setup("rdinit=", rdinit_setup);

int __init init_setup(char *str)
{
	init_program = str;
	clear_init_args();
	return 1;
}
__setup("init=", init_setup);

// A value that is not a number leaves the level as it was.
int __init loglevel_setup(char *str)
{
	int level;
	if (get_option(&str, &level))
		console_loglevel = level;
	return 0;
}
early_param("loglevel", loglevel_setup);

int __init quiet_setup(char *str)
{
	console_loglevel = 4;
	return 0;
}
early_param("quiet", quiet_setup);

int __init debug_setup(char *str)
{
	console_loglevel = 10;
	return 0;
}
early_param("debug", debug_setup);

int __init reset_devices_setup(char *str)
{
	reset_devices = 1;
	return 1;
}
__setup("reset_devices", reset_devices_setup);

int __init maxcpus_setup(char *str)
{
	int cpus;
	if (get_option(&str, &cpus)) {
		max_boot_cpus = cpus;
		if (cpus == 0)
			skip_ioapic_setup = 1;
	}
	return 0;
}
early_param("maxcpus", maxcpus_setup);

int __init nosmp_setup(char *str)
{
	max_boot_cpus = 0;
	skip_ioapic_setup = 1;
	return 0;
}
early_param("nosmp", nosmp_setup);
