#pragma once
// The kernel log: every message starts with a level token "<0>".."<7>".
#include <quarn/compiler.h>
#include <stdarg.h>

#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

EXTERN_C_BEGIN
int printk(const char *fmt, ...) __printf(1, 2);
int vprintk(const char *fmt, va_list args);
void early_printk(const char *fmt, ...) __printf(1, 2);
extern int console_printk[4];
#define console_loglevel (console_printk[0])
#define default_message_loglevel (console_printk[1])
#define minimum_console_loglevel (console_printk[2])
#define default_console_loglevel (console_printk[3])
extern int oops_in_progress;
extern int dump_stack_in_progress; // set by dump_stack while it prints
extern int printk_time;		  // stamp every line with the CPU clock
void console_print(const char *text);
// 1 when a rate-limited message may be printed now.
int printk_ratelimit(void);
// 1, re-arming *caller_jiffies, when interval_msecs have passed since the
// last time it said 1.
int printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs);
void wake_log_readers(void);
void log_reader_tick(void);
void dump_stack(void);
EXTERN_C_END
