// Profiler control: set-up, start, stop and shut-down, serialised on
// profiler_lock (taken before log_lock).
#include <quarn/profiler.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/mutex.h>

// Holds the profiler's settings, counters and driver hooks, and moves it between set up, running
// and shut down. prof_setup makes the rings, the log and the drain, and prof_start refuses to run
// before that is done. prof_shutdown does not call the driver's end hook, so prof_stop comes
// first, as in the log's release.
struct profiler_driver prof_driver;
struct profiler_stats prof_stats;
unsigned long prof_buffer_size = 131072;
unsigned long prof_buffer_watershed = 32768;
unsigned long prof_cpu_buffer_size = 8192;
unsigned long prof_backtrace_depth;
unsigned long prof_started;
DEFINE_IRQ_SPINLOCK(profs_lock);

static DEFINE_MUTEX(profiler_lock);
static bool setup_complete;

extern "C" int prof_setup(void)
{
	mutex_guard g(profiler_lock);
	if (int err = prof_alloc_rings(); err)
		return err;
	int err = prof_alloc_log();
	if (err)
		goto out_rings;
	if (prof_driver.prepare) {
		err = prof_driver.prepare();
		if (err)
			goto out_log;
	}
	err = drain_begin();
	if (err)
		goto out_teardown;
	setup_complete = true;
	return 0;
// The labels fall through and undo, in reverse, what had succeeded: a failed log allocation frees
// just the rings.
out_teardown:
	if (prof_driver.teardown)
		prof_driver.teardown();
out_log:
	prof_free_log();
out_rings:
	prof_free_rings();
	return err;
}

extern "C" void prof_shutdown(void)
{
	mutex_guard g(profiler_lock);
	if (!setup_complete)
		return;
	// The drain ends before the log and the rings it works on are freed.
	drain_end();
	if (prof_driver.teardown)
		prof_driver.teardown();
	setup_complete = false;
	prof_free_log();
	prof_free_rings();
}

extern "C" int prof_start(void)
{
	mutex_guard g(profiler_lock);
	if (!setup_complete)
		return -EINVAL;
	if (prof_started)
		return 0;
	prof_reset_ring_stats();
	atomic_set(&prof_stats.sample_lost_no_mm, 0);
	atomic_set(&prof_stats.sample_lost_no_mapping, 0);
	atomic_set(&prof_stats.event_lost_overflow, 0);
	// Without a begin hook the start fails with -ENODEV and prof_started stays 0, though the
	// counters are already cleared.
	int err = prof_driver.begin ? prof_driver.begin() : -ENODEV;
	if (!err)
		prof_started = 1;
	return err;
}

extern "C" void prof_stop(void)
{
	mutex_guard g(profiler_lock);
	if (!prof_started)
		return;
	if (prof_driver.end)
		prof_driver.end();
	prof_started = 0;
	log_wake_reader();
}

extern "C" int prof_set_depth(unsigned long depth)
{
	mutex_guard g(profiler_lock);
	if (prof_started)
		return -EBUSY;
	if (!prof_driver.walk_stack)
		return -EINVAL;
	prof_backtrace_depth = depth;
	return 0;
}
