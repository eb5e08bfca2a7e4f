// /dev/mcelog (misc 227): the error daemon reads the whole log at once and
// so empties it. Writers never wait for the reader: it spins for records
// still being written and picks up those that raced with its reset.
#include <quarn/capability.h>
#include <quarn/compiler.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/jiffies.h>
#include <quarn/miscdevice.h>
#include <quarn/mutex.h>
#include <quarn/namei.h>
#include <quarn/poll.h>
#include <quarn/rcupdate.h>
#include <quarn/slab.h>
#include <quarn/smp.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/wait.h>
#include <asm/irqflags.h>
#include "mce_internal.h"

// Hands the machine-check log to user space and controls who may hold it open. A read, serialised
// by log_read_mutex, copies the records below next, resets the log, then sweeps the slots above
// for late arrivals. Poll and ioctl take no lock and rely on atomic access to the fields of
// mcelog.
#define MCELOG_MINOR 227
#define OPEN_EXCLUSIVE_FLAG 0x80 // O_EXCL

static DEFINE_SPINLOCK(log_open_lock);
static int open_count;	   // under log_open_lock
static int open_exclusive; // under log_open_lock
static DEFINE_MUTEX(log_read_mutex);

int mcelog_open(struct inode *inode, struct file *file)
{
	lock_kernel();
	spin_lock(&log_open_lock);
	// An exclusive holder shuts out every other open, and an exclusive open needs the count to be
	// zero.
	if (open_exclusive || (open_count && (file->f_flags & OPEN_EXCLUSIVE_FLAG))) {
		spin_unlock(&log_open_lock);
		unlock_kernel();
		return -EBUSY;
	}
	if (file->f_flags & OPEN_EXCLUSIVE_FLAG)
		open_exclusive = 1;
	open_count++;
	spin_unlock(&log_open_lock);
	unlock_kernel();
	return nonseekable_open(inode, file);
}

int mcelog_release(struct inode *, struct file *)
{
	spin_guard guard(log_open_lock);
	open_count--;
	// Clearing it unconditionally is right: while it is set, the holder is the only opener, so
	// this release must be its own.
	open_exclusive = 0;
	return 0;
}

// Each CPU writes only its own slot, so the array needs no lock.
static void collect_tsc(void *data)
{
	u64 *cpu_tsc = (u64 *)data;
	cpu_tsc[smp_processor_id()] = mce_hw->rdtsc();
}

ssize_t mcelog_read(struct file *, char *ubuf, size_t usize, loff_t *off)
{
	constexpr size_t whole = MCE_LOG_LEN * sizeof(struct machine_check_record);
	u64 *cpu_tsc = (u64 *)kcalloc(NR_CPUS, sizeof(u64), GFP_KERNEL);
	if (!cpu_tsc)
		return -ENOMEM;
	mutex_lock(&log_read_mutex);
	u32 next = __atomic_load_n(&mcelog.next, __ATOMIC_ACQUIRE);
	// Only a read of the whole log from offset 0 is accepted, because reading empties it. The two
	// loops below together emit at most MCE_LOG_LEN records, so this one size check covers both.
	if (*off != 0 || usize < whole) {
		mutex_unlock(&log_read_mutex);
		kfree(cpu_tsc);
		return -EINVAL;
	}
	if (next > MCE_LOG_LEN)
		next = MCE_LOG_LEN;
	char *buf = ubuf;
	bool fault = false;
	for (u32 i = 0; i < next; i++) {
		struct machine_check_record *m = &mcelog.entries[i];
		unsigned long start = jiffies;
		bool ready = true;
		while (!__atomic_load_n(&m->finished, __ATOMIC_ACQUIRE)) {
			// A writer that never finished (it died in the middle).
			if (time_after_eq(jiffies, start + 2)) {
				// Wiped and skipped after about two ticks; buf does not advance, so the output has
				// no gap.
				memset(m, 0, sizeof(*m));
				ready = false;
				break;
			}
			cpu_relax();
		}
		if (!ready)
			continue;
		// A failed copy is only remembered: the drain and the reset still run to their end before
		// -EFAULT is returned.
		fault |= copy_to_user(buf, m, sizeof(*m)) != 0;
		buf += sizeof(*m);
	}
	// Must precede the reset of next. The other way round, a writer could claim slot 0 and have
	// its new record wiped.
	memset(mcelog.entries, 0, next * sizeof(struct machine_check_record));
	__atomic_store_n(&mcelog.next, 0u, __ATOMIC_SEQ_CST);
	synchronize_rcu();
	// Records older than each CPU's counter now were begun before the
	// reset: their writers claimed entries above the old next.
	(void)on_each_cpu(collect_tsc, cpu_tsc, 1); // waits; nothing to undo
	for (u32 i = next; i < MCE_LOG_LEN; i++) {
		struct machine_check_record *m = &mcelog.entries[i];
		// With a counter of 1000, a record stamped 900 is taken and one stamped 1000 stays for
		// later. A CPU the call did not reach keeps the 0 from kcalloc, so its records stay too.
		// The cpu test guards the array index.
		if (!__atomic_load_n(&m->finished, __ATOMIC_ACQUIRE) || m->cpu >= NR_CPUS || m->tsc >= cpu_tsc[m->cpu])
			continue;
		fault |= copy_to_user(buf, m, sizeof(*m)) != 0;
		buf += sizeof(*m);
		memset(m, 0, sizeof(*m));
	}
	mutex_unlock(&log_read_mutex);
	kfree(cpu_tsc);
	return fault ? -EFAULT : buf - ubuf;
}

unsigned int mcelog_poll(struct file *file, poll_table *wait)
{
	// Queued before next is tested, so a wake-up in between is not missed. The wake comes from
	// announce_machine_checks, not from the logging itself.
	poll_wait(file, &log_wait, wait);
	return __atomic_load_n(&mcelog.next, __ATOMIC_ACQUIRE) ? POLLIN | POLLRDNORM : 0;
}

long mcelog_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	void *p = (void *)arg;
	u32 value;
	switch (cmd) {
	case MCE_GET_RECORD_LEN:
		value = sizeof(struct machine_check_record);
		break;
	case MCE_GET_LOG_LEN:
		value = MCE_LOG_LEN;
		break;
	case MCE_GETCLEAR_FLAGS:
		// Read and clear are one atomic step, so an overflow flagged by a writer in between is not
		// lost.
		value = __atomic_exchange_n(&mcelog.flags, 0u, __ATOMIC_SEQ_CST);
		break;
	default:
		return -ENOTTY;
	}
	return __put_user_4(p, value) ? -EFAULT : 0;
}

static const struct file_operations mcelog_fops = {
	.read = mcelog_read,
	.poll = mcelog_poll,
	.unlocked_ioctl = mcelog_ioctl,
	.open = mcelog_open,
	.release = mcelog_release,
};

struct miscdevice mcelog_device = {
	.minor = MCELOG_MINOR,
	.name = "mcelog",
	.fops = &mcelog_fops,
};
