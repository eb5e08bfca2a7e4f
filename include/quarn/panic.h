/*
 * Declares the interface for fatal errors: panic never returns to its caller, while an oops report
 * runs between oops_report_enter and oops_report_exit.
 */
#pragma once
// Last-resort reports: panic, taint flags and the oops bracket.
#include <quarn/compiler.h>

// Each flag is a separate bit, so several combine in one unsigned word: TAINT_BAD_PAGE with
// TAINT_WARN gives 0x220.
#define TAINT_PROPRIETARY_MODULE 0x1
#define TAINT_FORCED_MODULE 0x2
#define TAINT_UNSAFE_SMP 0x4
#define TAINT_FORCED_RMMOD 0x8
#define TAINT_MACHINE_CHECK 0x10
#define TAINT_BAD_PAGE 0x20
#define TAINT_USER 0x40
#define TAINT_DIE 0x80
#define TAINT_OVERRIDDEN_ACPI_TABLE 0x100
#define TAINT_WARN 0x200

struct atomic_notifier_head;

EXTERN_C_BEGIN
void panic(const char *fmt, ...) __printf(1, 2) __noreturn;
void add_taint(unsigned flag);
const char *print_tainted(void);
void bust_console_locks(int on);
void oops_report_enter(void);
void oops_report_exit(void);
void print_oops_end_marker(void);
extern unsigned int taint_flags;
extern int panic_reboot_delay;
extern int panic_on_oops;
extern int oops_pause_seconds;
extern long (*panic_blink)(long);
EXTERN_C_END
