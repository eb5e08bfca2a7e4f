#pragma once
// A line for host tests of the discipline layer: a fake driver that keeps
// what it is given and has as much room as the test says, and a recorder
// of the signals sent to process groups. Include from one file of a test.
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/tty.h>
#include <string>
#include <vector>

namespace fake {

struct driver_state {
	std::string out;      // bytes the driver accepted, in order
	int room = 1 << 20;   // write room while not stopped
	int flushes = 0;      // flush_buffer calls
	int throttles = 0, unthrottles = 0;
};
inline driver_state drv;
inline std::vector<std::pair<struct pid *, int>> signals; // kill_pgrp calls
inline int delayed_work_queued;

inline int write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	int room = tty->stopped ? 0 : drv.room;
	int n = count < room ? count : room;
	drv.out.append((const char *)buf, n);
	drv.room -= n;
	return n;
}
inline int write_room(struct tty_struct *tty) { return tty->stopped ? 0 : drv.room; }
inline void flush_buffer(struct tty_struct *tty) { drv.flushes++; }
inline void throttle(struct tty_struct *tty) { drv.throttles++; }
inline void unthrottle(struct tty_struct *tty) { drv.unthrottles++; }

inline const struct tty_operations ops = {
	.write = write,
	.write_room = write_room,
	.throttle = throttle,
	.unthrottle = unthrottle,
	.flush_buffer = flush_buffer,
};

inline struct tty_driver driver = {
	.magic = TTY_DRIVER_MAGIC,
	.driver_name = "fake",
	.name = "fake",
	.flags = DRV_REAL_RAW,
	.ops = &ops,
};

// The defaults a terminal line starts with.
inline struct termios std_termios()
{
	struct termios t = {};
	t.c_iflag = ICRNL | IXON;
	t.c_oflag = OPOST | ONLCR;
	t.c_cflag = 0x4bf;
	t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
	const unsigned char cc[NCCS] = {3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22, 0, 0, 0};
	memcpy(t.c_cc, cc, NCCS);
	t.c_ispeed = t.c_ospeed = 38400;
	return t;
}

inline struct pid *const foreground = (struct pid *)0x1000;

// A line with the discipline table attached (not yet opened) and the
// fake driver behind it.
struct line {
	struct tty_struct *tty;
	struct termios termios, locked;
	struct file file = {};
	struct file_operations fops = {};

	explicit line(struct tty_ldisc_ops *ldisc)
	{
		drv = driver_state{};
		signals.clear();
		tty = (struct tty_struct *)kzalloc(sizeof(*tty), GFP_KERNEL);
		tty->magic = TTY_MAGIC;
		tty->driver = &driver;
		tty->ops = &ops;
		strcpy(tty->name, "fake0");
		termios = std_termios();
		locked = {};
		tty->termios = &termios;
		tty->termios_locked = &locked;
		tty->pgrp = foreground;
		tty->count = 1;
		mutex_init(&tty->termios_mutex);
		mutex_init(&tty->atomic_read_lock);
		mutex_init(&tty->atomic_write_lock);
		spin_lock_init(&tty->ctrl_lock);
		spin_lock_init(&tty->read_lock);
		init_waitqueue_head(&tty->read_wait);
		init_waitqueue_head(&tty->write_wait);
		tty_buffer_init(tty);
		tty->ldisc.ops = ldisc;
		file.f_op = &fops;
		file.private_data = tty;
	}
	~line()
	{
		tty_buffer_free_all(tty);
		kfree(tty);
	}
	line(const line &) = delete;
	line &operator=(const line &) = delete;
};

} // namespace fake

// The recorder: every group signal the discipline sends.
extern "C" int kill_pgrp(struct pid *pid, int sig, int priv)
{
	fake::signals.push_back({pid, sig});
	return 0;
}
extern "C" void kill_fasync(struct fasync_struct **fp, int sig, int reason) {}
// The hand-over is run by the test, never by a timer.
extern "C" int schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
	fake::delayed_work_queued++;
	return 1;
}
extern "C" void flush_scheduled_work(void) {}
extern "C" int is_current_pgrp_orphaned(void) { return 0; }

// One thread and nothing else running: the locks are free when taken,
// nobody sleeps on a queue the test did not fill, and a wake-up finds no
// one; what the discipline layer calls of the kernel around it.
extern "C" void host_bug(const char *file, int line);
extern "C" {
void __mutex_init(struct mutex *lock, const char *name, void *key) { atomic_set(&lock->count, 1); }
void mutex_lock(struct mutex *lock) { atomic_set(&lock->count, 0); }
int mutex_lock_interruptible(struct mutex *lock) { return mutex_lock(lock), 0; }
int mutex_trylock(struct mutex *lock)
{
	if (atomic_read(&lock->count) != 1)
		return 0;
	atomic_set(&lock->count, 0);
	return 1;
}
void mutex_unlock(struct mutex *lock) { atomic_set(&lock->count, 1); }
void init_waitqueue_head(struct wait_queue_head *q)
{
	spin_lock_init(&q->lock);
	INIT_LIST_HEAD(&q->task_list);
}
void add_wait_queue(struct wait_queue_head *q, struct wait_queue_entry *wait) { list_add(&wait->task_list, &q->task_list); }
void remove_wait_queue(struct wait_queue_head *q, struct wait_queue_entry *wait) { list_del(&wait->task_list); }
void prepare_to_wait(struct wait_queue_head *q, struct wait_queue_entry *wait, int state) {}
void finish_wait(struct wait_queue_head *q, struct wait_queue_entry *wait) {}
int default_wake_function(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key) { return 1; }
int autoremove_wake_function(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key) { return 1; }
void __wake_up(struct wait_queue_head *q, unsigned int mode, int nr_exclusive, void *key) {}
void schedule(void) { host_bug(__FILE__, __LINE__); } // nobody could wake the sleeper
void lock_kernel(void) {}
void unlock_kernel(void) {}
volatile unsigned long jiffies = 100000;
void panic(const char *fmt, ...) { host_bug(__FILE__, __LINE__); }
int request_module(const char *fmt, ...) { return -ENOSYS; }
bool try_module_get(struct module *mod) { return true; }
void module_put(struct module *mod) {}
void init_timer(struct wheel_timer *timer) {}
int del_timer(struct wheel_timer *timer) { return 0; }
int seq_open(struct file *file, const struct seq_operations *op) { return -ENOSYS; }
ssize_t seq_read(struct file *file, char *buf, size_t size, s64 *ppos) { return -ENOSYS; }
s64 seq_lseek(struct file *file, s64 offset, int whence) { return -ENOSYS; }
int seq_release(struct inode *inode, struct file *file) { return 0; }
int sprint_symbol(char *buffer, unsigned long address) { return 0; }
}
