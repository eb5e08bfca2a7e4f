#pragma once
// Start-up work declared next to its code: command-line options and
// initcalls. Both tables are start-up data, gone after the first program.
#include <quarn/compiler.h>

typedef int (*initcall_t)(void);

// One option of the command-line option table.
struct setup_option {
	const char *str;
	int (*setup_func)(char *);
	int early;
};

#define __setup_param(str, unique_id, fn, early)                                  \
	static const char __setup_str_##unique_id[] __initconst __aligned(1) = str; \
	static const struct setup_option __setup_##unique_id __used                 \
		__section(".init.setup") __aligned(8) = {__setup_str_##unique_id, fn, early}

#define __setup(str, fn) __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

// Initcall levels, run in this order by the start-up thread; "presmp" ones
// run before the other processors come up, "console" ones from
// start_kernel once interrupts are on.
#define __define_initcall(level, fn, id)                                          \
	static initcall_t __initcall_##fn##id __used __section(".initcall" level ".init") = fn

#define pre_smp_initcall(fn) __define_initcall("early", fn, early)
#define core_initcall(fn) __define_initcall("1", fn, 1)
#define postcore_initcall(fn) __define_initcall("2", fn, 2)
#define arch_initcall(fn) __define_initcall("3", fn, 3)
#define subsys_initcall(fn) __define_initcall("4", fn, 4)
#define fs_initcall(fn) __define_initcall("5", fn, 5)
#define rootfs_initcall(fn) __define_initcall("rootfs", fn, rootfs)
#define device_initcall(fn) __define_initcall("6", fn, 6)
#define late_initcall(fn) __define_initcall("7", fn, 7)
// After every late one: the start-up work that needs all devices present.
#define late_initcall_sync(fn) __define_initcall("7s", fn, 7s)
#define console_initcall(fn) \
	static initcall_t __initcall_##fn __used __section(".con_initcall.init") = fn

EXTERN_C_BEGIN
extern const struct setup_option __setup_start[], __setup_end[];
extern initcall_t __initcall_start[], __early_initcall_end[], __initcall_end[];
extern initcall_t __con_initcall_start[], __con_initcall_end[];
extern char boot_command_line[];
extern char *saved_cmdline;
// The version line printed at start-up.
extern const char quarn_banner[];
extern unsigned int max_boot_cpus;
extern int system_state;
extern int boot_threads_started; // 0 until rest_init starts the first threads
#define SYSTEM_BOOTING 0
#define SYSTEM_RUNNING 1
#define SYSTEM_HALT 2
#define SYSTEM_POWER_OFF 3
#define SYSTEM_RESTART 4
#define SYSTEM_SUSPEND_DISK 5
extern int reset_devices;
extern int initcall_trace;
extern const char *late_panic_format;
extern const char *late_panic_arg;
extern char *init_program;
extern char *ramfs_init_program;
extern const char *init_argv[34];
extern const char *init_envp[34];
void parse_early_options(void);
// The command line's passes: the early pass hands every word to
// early_option_handler; the main pass (parse_boot_options) sets boot
// parameters and hands the other words to unhandled_boot_option, which
// gives them to an option (match_setup_option) or to the first program.
int early_option_handler(char *param, char *val);
int unhandled_boot_option(char *param, char *val);
int match_setup_option(char *line);
[[nodiscard]] int parse_boot_options(char *line);
// Bounds of the option table that the passes walk: the linked table in
// the image, a fixture in host tests.
extern const struct setup_option *setup_table_start;
extern const struct setup_option *setup_table_end;
[[nodiscard]] int do_one_initcall(initcall_t fn);
EXTERN_C_END

#define COMMAND_LINE_SIZE 2048
