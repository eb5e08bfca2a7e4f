// Whether a processor coming up has a counter that agrees with the boot
// processor's: both read their TSC in turn for 20 ms, each read ordered
// against the other's under one lock; a value below the last one seen is a
// warp, and any warp retires the TSC as a clock.
#include <quarn/atomic.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/smp.h>
#include <quarn/bug.h>
#include <asm/irqflags.h>
#include <asm/nmi.h>
#include <asm/tsc.h>

static atomic_t tsc_sync_start_count;
static atomic_t tsc_sync_stop_count;
// The fields below are taken under tsc_sync_lock.
static int tsc_warp_count;
static u64 tsc_warp_max;
static u64 tsc_last_seen;
// A bare lock: the two processors spin with interrupts off, and each hold
// is a few instructions.
static int tsc_sync_lock;

// How long both sides read, in milliseconds of the measured rate.
#define TSC_WARP_MS 20
#define TSC_WARP_MAX_LOOPS 10000000

static void tsc_sync_lock_take(void)
{
	while (__atomic_exchange_n(&tsc_sync_lock, 1, __ATOMIC_ACQUIRE))
		while (__atomic_load_n(&tsc_sync_lock, __ATOMIC_RELAXED))
			cpu_relax();
}

static void tsc_sync_lock_drop(void) { __atomic_store_n(&tsc_sync_lock, 0, __ATOMIC_RELEASE); }

static void tsc_warp_check(void)
{
	u64 start = native_read_tsc(), end = start + (u64)tsc_khz * TSC_WARP_MS, now = start;
	for (unsigned long i = 0;; i++) {
		tsc_sync_lock_take();
		u64 prev = tsc_last_seen;
		now = native_read_tsc();
		tsc_last_seen = now;
		tsc_sync_lock_drop();
		// The other processor's counter is ahead of ours. Looked at before
		// the end of the window: a processor that got the lock only after
		// the other's window ended still reports what it saw.
		if (unlikely(prev > now)) {
			tsc_sync_lock_take();
			tsc_warp_max = max(tsc_warp_max, prev - now);
			tsc_warp_count++;
			tsc_sync_lock_drop();
		}
		if (!(i & 7)) {
			if (now > end || i > TSC_WARP_MAX_LOOPS)
				break;
			cpu_relax();
			touch_nmi_watchdog();
		}
	}
	WARN(now == start, "Warning: zero tsc calibration delta: %Ld [max: %Ld]\n", 0ll,
	     (long long)(end - start));
}

static void spin_until(atomic_t *count, int value)
{
	while (atomic_read(count) != value)
		cpu_relax();
}

extern "C" void check_tsc_sync_source(int cpu)
{
	if (tsc_unsynchronized())
		return;
	printk(KERN_INFO "checking TSC synchronization [CPU#%d -> CPU#%d]:", smp_processor_id(), cpu);
	atomic_set(&tsc_sync_stop_count, 0);
	spin_until(&tsc_sync_start_count, 1);
	atomic_inc(&tsc_sync_start_count);
	tsc_warp_check();
	spin_until(&tsc_sync_stop_count, 1);

	if (tsc_warp_count) {
		printk("\n");
		printk(KERN_WARNING "Measured %Ld cycles TSC warp between CPUs, turning off TSC clock.\n",
		       (long long)tsc_warp_max);
		mark_tsc_unstable("check_tsc_sync_source failed");
	} else {
		printk(" passed.\n");
	}
	atomic_set(&tsc_sync_start_count, 0);
	tsc_warp_count = 0;
	tsc_warp_max = 0;
	tsc_last_seen = 0;
	// Lets the target go.
	atomic_inc(&tsc_sync_stop_count);
}

extern "C" void check_tsc_sync_target(void)
{
	if (tsc_unsynchronized())
		return;
	atomic_inc(&tsc_sync_start_count);
	spin_until(&tsc_sync_start_count, 2);
	tsc_warp_check();
	atomic_inc(&tsc_sync_stop_count);
	spin_until(&tsc_sync_stop_count, 2);
}
