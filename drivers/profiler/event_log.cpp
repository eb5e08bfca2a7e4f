// The shared event log and the file "buffer" its reader uses. Drains,
// reads and the ready flag serialise on log_lock; the reader sleeps until
// the fill crosses the watershed or someone asks for a dump.
#include <quarn/profiler.h>
#include <quarn/bitops.h>
#include <quarn/capability.h>
#include <quarn/dcookies.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/mutex.h>
#include <quarn/sched.h>
#include <quarn/uaccess.h>
#include <quarn/vmalloc.h>
#include <quarn/wait.h>

// Keeps the profiler's words in one vmalloc'd array and hands the whole fill to a reader in one
// go. Opening the file sets the profiler up and releasing it stops and tears it down, with a bit
// in log_open admitting one opener at a time. log_event_word appends and raises log_ready at a
// mark, while a dump or a stop raises it through log_wake_reader. A read clears the flag and
// empties the array.
DEFINE_MUTEX(log_lock);
static DECLARE_WAIT_QUEUE_HEAD(log_wait);
static u64 *event_log;
static u64 log_fill;
static u64 log_capacity;
static u64 log_watershed;
static int log_ready;
static unsigned long log_open;
static struct dcookie_user *log_cookie_user;

extern "C" u64 log_fill_words(void) { return log_fill; }

extern "C" void log_event_word(u64 value)
{
	if (log_fill == log_capacity) {
		atomic_inc(&prof_stats.event_lost_overflow);
		return;
	}
	event_log[log_fill++] = value;
	// The fill grows by one word at a time, so an equality test cannot step over the mark and
	// wakes the reader once per filling. With 131072 words and a watershed of 32768, that is at
	// word 98304.
	if (log_fill == log_capacity - log_watershed) {
		log_ready = 1;
		wake_up(&log_wait);
	}
}

extern "C" void log_wake_reader(void)
{
	mutex_guard g(log_lock);
	log_ready = 1;
	wake_up(&log_wait);
}

// The sizes are copied under profs_lock so that a writer of the settings
// is never seen half-way.
extern "C" int prof_alloc_log(void)
{
	u64 size, watershed;
	{
		irqsave_guard g(profs_lock);
		size = prof_buffer_size;
		watershed = prof_buffer_watershed;
	}
	if (watershed >= size)
		return -EINVAL;
	if (size > ~0ul / sizeof(u64))
		return -EINVAL;
	u64 *log = (u64 *)vmalloc(size * sizeof(u64));
	if (!log)
		return -ENOMEM;
	mutex_guard g(log_lock);
	event_log = log;
	log_capacity = size;
	log_watershed = watershed;
	log_fill = 0;
	return 0;
}

extern "C" void prof_free_log(void)
{
	mutex_guard g(log_lock);
	vfree(event_log);
	event_log = nullptr;
	log_capacity = log_fill = 0;
}

static int event_log_open(struct inode *inode, struct file *file)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (test_and_set_bit(0, &log_open))
		return -EBUSY;
	log_cookie_user = dcookie_register();
	if (!log_cookie_user) {
		clear_bit(0, &log_open);
		return -EINVAL;
	}
	if (int err = prof_setup(); err) {
		dcookie_unregister(log_cookie_user);
		log_cookie_user = nullptr;
		clear_bit(0, &log_open);
		return err;
	}
	return 0;
}

static int event_log_release(struct inode *inode, struct file *file)
{
	prof_stop();
	prof_shutdown();
	dcookie_unregister(log_cookie_user);
	log_cookie_user = nullptr;
	{
		mutex_guard g(log_lock);
		log_fill = 0;
		// prof_stop raises log_ready to wake the reader; left set, the flag would let the next
		// opener's first read return before there is anything to take.
		log_ready = 0;
	}
	clear_bit(0, &log_open);
	return 0;
}

static ssize_t event_log_read(struct file *file, char *buf, size_t count, loff_t *pos)
{
	// One read takes the entire fill, so the caller must offer room for the full capacity: 1048576
	// bytes for 131072 words. *pos is not advanced, so the next read passes this test too.
	if (count != log_capacity * sizeof(u64) || *pos)
		return -EINVAL;
	int wait = wait_event_interruptible(log_wait, __atomic_load_n(&log_ready, __ATOMIC_ACQUIRE));
	if (signal_pending(current))
		return -EINTR;
	if (wait || !log_ready)
		return -EAGAIN;
	mutex_guard g(log_lock);
	log_ready = 0;
	size_t bytes = log_fill * sizeof(u64);
	if (copy_to_user(buf, event_log, bytes))
		return -EFAULT;
	log_fill = 0;
	return (ssize_t)bytes;
}

const struct file_operations event_log_fops = {
	.read = event_log_read,
	.open = event_log_open,
	.release = event_log_release,
};
