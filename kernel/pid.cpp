// Process ids: the least allocator kernel threads need, a bitmap of
// pid_max numbers handed out upwards from the last one and wrapping past
// the reserved low range.
#include <quarn/sched.h>
#include <quarn/bitops.h>
#include <quarn/errno.h>
#include <quarn/spinlock.h>
#include <quarn/init.h>

#define PID_MAX_DEFAULT 0x8000
#define RESERVED_PIDS 300

int pid_max = PID_MAX_DEFAULT;
static int last_pid;
static unsigned long pidmap[PID_MAX_DEFAULT / BITS_PER_LONG];
static DEFINE_SPINLOCK(pidmap_lock);

extern "C" int alloc_pidnr(void)
{
	unsigned long flags;
	spin_lock_irqsave(&pidmap_lock, flags);
	int pid = last_pid;
	for (int tries = 0; tries < pid_max; tries++) {
		if (++pid >= pid_max)
			pid = RESERVED_PIDS;
		if (!test_and_set_bit(pid, pidmap)) {
			last_pid = pid;
			spin_unlock_irqrestore(&pidmap_lock, flags);
			return pid;
		}
	}
	spin_unlock_irqrestore(&pidmap_lock, flags);
	return -EAGAIN;
}

extern "C" void free_pidnr(int nr)
{
	if (nr > 0 && nr < pid_max)
		clear_bit(nr, pidmap);
}

// Pid 0 is the boot task's and is never handed out.
extern "C" void __init pidmap_init(void) { set_bit(0, pidmap); }
