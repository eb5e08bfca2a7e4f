/*
 * Backs the serial code under test with ordinary process memory, in place of the terminal,
 * console, locking, timer and interrupt layers. Calls whose effect a test checks leave a trace in
 * globals: characters, pushes, sysrq keys and wake-up settings. Other globals steer the answers,
 * such as fake_capable and fake_line_device. Nothing here resets any of them, so what one test
 * leaves behind is visible to the next. The functions are ordinary external definitions, so only
 * one source file of a program can include this header.
 */
#pragma once
// The terminal layer as the serial tests need it: speed codes decoded
// and encoded, received characters recorded, drivers and lines accepted.
#include <quarn/tty.h>
#include <quarn/console.h>
#include <quarn/sysrq.h>
#include <quarn/interrupt.h>
#include <quarn/mutex.h>
#include <quarn/timer.h>
#include <quarn/wait.h>
#include <quarn/device.h>
#include <quarn/string.h>
#include <cstdlib>
#include <string>
#include <vector>
#include <quarn/gfp.h>

struct flip_char {
	unsigned char ch;
	char flag;
	bool operator==(const flip_char &o) const { return ch == o.ch && flag == o.flag; }
};
inline std::vector<flip_char> flipped;
inline std::vector<int> sysrq_keys;
inline int pushes;
inline bool fake_capable = true; // what capable() answers

namespace {
// Indexed by speed code: slots 0 to 15 are the plain codes, and slots from 16 up are the codes
// with CBAUDEX set, less that bit. Slot 16 belongs to BOTHER and decodes to 0.
const u32 speeds[] = {0, 50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400,
		      0, 57600, 115200, 230400, 460800, 500000, 576000, 921600};
}

extern "C" {
struct termios tty_std_termios = {.c_cflag = B38400 | CS8 | CREAD | HUPCL};
u32 tty_termios_baud_rate(struct termios *t)
{
	u32 code = t->c_cflag & CBAUD;
	// B115200 is CBAUDEX | 2, so it becomes slot 16 + 2 = 18.
	if (code & CBAUDEX)
		code = 16 + (code & 0xf);
	// Extended codes past the end of the table, from slot 24 up, read as 0.
	return code < sizeof(speeds) / sizeof(speeds[0]) ? speeds[code] : 0;
}
void tty_termios_encode_baud_rate(struct termios *t, u32 ibaud, u32 obaud)
{
	// The old code must go first, because the new one is ORed in.
	t->c_cflag &= ~CBAUD;
	t->c_ispeed = ibaud;
	t->c_ospeed = obaud;
	// Only obaud picks the code; ibaud is merely stored. Speed 0 matches slot 0 and so gives B0.
	for (u32 i = 0; i < sizeof(speeds) / sizeof(speeds[0]); i++)
		if (i != 16 && speeds[i] == obaud) {
			// 57600 sits in slot 17 and is stored as CBAUDEX | 1.
			t->c_cflag |= i < 16 ? i : (CBAUDEX | (i - 16));
			return;
		}
	// A rate outside the table, such as 250000, survives only in c_ospeed.
	t->c_cflag |= BOTHER;
}
int tty_insert_flip_string_flags(struct tty_struct *, const unsigned char *chars, const char *flags, size_t size)
{
	// flags must hold as many entries as chars, since each character is stored with its own flag.
	for (size_t i = 0; i < size; i++)
		flipped.push_back({chars[i], flags[i]});
	return (int)size;
}
void tty_flip_buffer_push(struct tty_struct *) { pushes++; }
void handle_sysrq(int key, struct tty_struct *) { sysrq_keys.push_back(key); }
void do_SAK(struct tty_struct *) {}
void tty_hangup(struct tty_struct *) {}
void tty_vhangup(struct tty_struct *) {}
void tty_wakeup(struct tty_struct *) {}
void tty_ldisc_flush(struct tty_struct *) {}
void tty_wait_until_sent(struct tty_struct *, long) {}
int tty_hung_up_p(struct file *) { return 0; }
char *tty_name(struct tty_struct *tty, char *buf)
{
	strcpy(buf, tty->name);
	return buf;
}
struct tty_driver *alloc_tty_driver(int lines)
{
	// Every call returns this same object and resets only its line count, so operations set
	// earlier stay in place.
	static struct tty_driver d;
	d.lines = lines;
	return &d;
}
void put_tty_driver(struct tty_driver *) {}
void tty_set_operations(struct tty_driver *d, const struct tty_operations *op) { d->ops = op; }
int tty_register_driver(struct tty_driver *) { return 0; }
int tty_unregister_driver(struct tty_driver *) { return 0; }
struct device *tty_register_device(struct tty_driver *, unsigned, struct device *dev) { return dev; }
void tty_unregister_device(struct tty_driver *, unsigned) {}
// The console layer: the port's console is never enabled in these tests.
void register_console(struct console *) {}
struct console *fallback_console;
int oops_in_progress;
int console_choice_rename(const char *, int, const char *, int, char *) { return -1; }
const char *dev_name(struct device *dev) { return dev->bus_id; }
int capable(int) { return fake_capable; }

// One thread, nothing sleeps: locks and waits are bookkeeping only.
void __mutex_init(struct mutex *, const char *, void *) {}
void mutex_lock(struct mutex *) {}
int mutex_lock_interruptible(struct mutex *) { return 0; }
void mutex_unlock(struct mutex *) {}
void init_waitqueue_head(struct wait_queue_head *) {}
void add_wait_queue(struct wait_queue_head *, struct wait_queue_entry *) {}
void remove_wait_queue(struct wait_queue_head *, struct wait_queue_entry *) {}
void __wake_up(struct wait_queue_head *, unsigned int, int, void *) {}
void schedule(void) {}
int default_wake_function(struct wait_queue_entry *, unsigned, int, void *) { return 0; }
void msleep(unsigned int) {}
unsigned long msleep_interruptible(unsigned int) { return 0; }
// No sleep or wait here advances this; time moves only when a test writes it.
volatile unsigned long jiffies;
// One jiffy counts as one millisecond, in both directions.
unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)j; }
unsigned long msecs_to_jiffies(unsigned int m) { return m; }
void tasklet_init(struct tasklet_struct *, void (*)(unsigned long), unsigned long) {}
// The tasklet's function isn't run, so work deferred to it doesn't happen by itself.
void __tasklet_schedule(struct tasklet_struct *) {}
void tasklet_kill(struct tasklet_struct *) {}
void synchronize_irq(unsigned int) {}
// The memory is zeroed but not necessarily page-aligned, and a failed allocation comes back as 0.
// It comes from the C heap, so free_pages hands it to free().
unsigned long get_zeroed_page(gfp_t) { return (unsigned long)calloc(1, 4096); }
void free_pages(unsigned long addr, unsigned int) { free((void *)addr); }
// Suspend's look-up of the line's device, and what it arms for wake-up.
struct device *fake_line_device; // found as the line's device when set
std::vector<std::string> irq_wake_calls;
struct device *device_find_child(struct device *, void *data, int (*match)(struct device *, void *))
{
	// match still decides: a device that is set but refused gives null, just as when none is set.
	return fake_line_device && match(fake_line_device, data) ? fake_line_device : nullptr;
}
void put_device(struct device *) {}
int set_irq_wake(unsigned int irq, unsigned int on)
{
	// Kept in call order as text: interrupt 4 armed gives "4 on", and disarmed "4 off".
	irq_wake_calls.push_back(std::to_string(irq) + (on ? " on" : " off"));
	return 0;
}
int console_suspend_enabled = 1;
void console_stop(struct console *) {}
void console_start(struct console *) {}
void init_timer(struct wheel_timer *) {}
// No timer ever fires, and the 0 reports that it wasn't pending.
int mod_timer(struct wheel_timer *, unsigned long) { return 0; }
int del_timer_sync(struct wheel_timer *) { return 0; }
}
