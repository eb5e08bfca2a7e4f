// The out-of-memory killer on three kernel-side processes, each with a
// test space of its own: who is chosen, what is logged, who dies.
#include "mm_harness.h"
#include <quarn/completion.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/ktime.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/mmzone.h>
#include <quarn/oom.h>
#include <quarn/printk.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/string.h>
#include <quarn/time.h>
#include <quarn/uaccess.h>

namespace {

// Processes map and touch memory, the cases call oom_handle directly, then check the captured log
// and the pending signals. herd_start launches the hogs one by one and waits for each to complete
// ready; hog_reap later opens go, so a victim keeps its memory while the case looks at it. The
// hogs work on structures in the case's stack frame, so herd_reap must collect them before the
// case returns.
constexpr unsigned long base = 0x10000000;

struct hog {
	const char *name;
	unsigned long pages;
	struct task_struct *task;
	long pid;
	bool mapped;
	struct completion ready;
	// Held shut so a killed hog stays on its way out, space and all,
	// until the case lets it go.
	struct completion go;
};

int hog_process(void *arg)
{
	struct hog *h = (struct hog *)arg;
	h->task = current;
	memcpy(current->comm, h->name, strlen(h->name) + 1);
	struct mm_struct *mm = mm_harness_adopt();
	if (mm) {
		{
			write_guard g(mm->mmap_sem);
			h->mapped = do_mmap_pgoff(nullptr, base, h->pages * PAGE_SIZE, PROT_READ | PROT_WRITE,
						  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0) == (long)base;
		}
		// Mapping alone makes nothing resident: a write at the start of each page faults it in. A
		// failed write ends the loop with mapped false.
		for (unsigned long i = 0; h->mapped && i < h->pages; i++)
			h->mapped = !clear_user((void *)(base + i * PAGE_SIZE), 8);
	}
	complete(&h->ready);
	for (;;) {
		// The state is set before the signal check, so a signal arriving between the check and
		// schedule() makes the task runnable again instead of being slept through.
		set_current_state(TASK_INTERRUPTIBLE);
		if (!signal_pending(current))
			schedule();
		__set_current_state(TASK_RUNNING);
		if (signal_pending(current)) {
			wait_for_completion(&h->go);
			struct siginfo info;
			struct k_sigaction ka;
			(void)get_signal_to_deliver(&info, &ka, nullptr, nullptr);
		}
	}
}

struct herd {
	// Each hog is twice the next, so size alone ranks them: 2560 pages of 4 KiB are 10 MiB, then 5
	// and 2.5.
	struct hog hogs[3] = {{"oom_hog_big", 2560}, {"oom_hog_mid", 1280}, {"oom_hog_small", 640}};
};

bool herd_start(struct ktest *t, struct herd *hd)
{
	bool ok = true;
	for (auto &h : hd->hogs) {
		init_completion(&h.ready);
		init_completion(&h.go);
		h.pid = kernel_thread(hog_process, &h, SIGCHLD);
		if (h.pid <= 0) {
			ktest_fail(t, __FILE__, __LINE__, "no process for %s: %ld", h.name, h.pid);
			ok = false;
			// The pid stays at or below 0, which makes hog_reap pass this one over.
			continue;
		}
		wait_for_completion(&h.ready);
		if (!h.mapped) {
			ktest_fail(t, __FILE__, __LINE__, "%s did not fault in its %lu pages", h.name, h.pages);
			ok = false;
		}
	}
	return ok;
}

bool sigkill_pending(const struct hog &h)
{
	// The signal may be queued to the thread or to its whole group, so both sets count. The hog
	// must not have been reaped yet.
	return sigismember(&h.task->pending.signal, SIGKILL) ||
	       sigismember(&h.task->signal->shared_pending.signal, SIGKILL);
}

// Lets the hog go, killing it first unless the killer has, and collects
// it; the wait status is its killing signal.
void hog_reap(struct ktest *t, struct hog &h, bool killed = false)
{
	if (h.pid <= 0)
		return;
	if (!killed)
		(void)kill_proc_info(SIGKILL, SEND_SIG_PRIV, (int)h.pid);
	// The completion stays done, so it does not matter whether the hog has reached its wait yet.
	complete_all(&h.go);
	int status = -1;
	long r = sys_wait4((int)h.pid, as_user{&status}, 0, as_user{nullptr});
	// For a process killed without a core dump the raw wait status is the signal number itself.
	if (r != h.pid || status != SIGKILL)
		ktest_fail(t, __FILE__, __LINE__, "%s: wait %ld, status %#x", h.name, r, status);
	h.pid = 0;
}

void herd_reap(struct ktest *t, struct herd *hd)
{
	for (auto &h : hd->hogs)
		hog_reap(t, h);
}

struct zonelist *kernel_zonelist() { return &NODE_DATA(0)->zonelist; }

void largest_is_killed_and_named(struct ktest *t)
{
	struct herd hd;
	if (herd_start(t, &hd)) {
		struct hog &big = hd.hogs[0];
		// Taken just before the kill, with the uptime in whole seconds, because the log line must
		// show this same number.
		const u64 score = oom_badness_score(big.task, (unsigned long)(ktime_get() / NSEC_PER_SEC));
		ktest_capture_start();
		oom_handle(kernel_zonelist(), GFP_KERNEL, 0);
		const char *log = ktest_capture_stop();
		static char want[128];
		snprintf(want, sizeof(want), "invoked oom-killer: gfp_mask=%#x, order=0, oomkilladj=0", GFP_KERNEL);
		KEXPECT_STR_CONTAINS(t, log, want);
		snprintf(want, sizeof(want), "Out of memory: kill process %ld (%s) score %llu or a child", big.pid,
			 big.name, (unsigned long long)score);
		KEXPECT_STR_CONTAINS(t, log, want);
		snprintf(want, sizeof(want), "Killed process %ld (%s)", big.pid, big.name);
		KEXPECT_STR_CONTAINS(t, log, want);
		KEXPECT(t, sigkill_pending(big));
		KEXPECT(t, !sigkill_pending(hd.hogs[1]) && !sigkill_pending(hd.hogs[2]));

		// The victim still holds its space: a second call waits for it.
		ktest_capture_start();
		oom_handle(kernel_zonelist(), GFP_KERNEL, 0);
		log = ktest_capture_stop();
		KEXPECT(t, !strstr(log, "Killed process"));
		KEXPECT(t, !sigkill_pending(hd.hogs[1]) && !sigkill_pending(hd.hogs[2]));
		// Let go, it dies of the killer's signal alone.
		hog_reap(t, big, true);
	}
	// Also runs after a failed start, to collect the hogs that did start. After a full run big has
	// pid 0 and is skipped.
	herd_reap(t, &hd);
}

void exempt_largest_moves_the_choice(struct ktest *t)
{
	struct herd hd;
	if (herd_start(t, &hd)) {
		hd.hogs[0].task->oomkilladj = OOM_DISABLE;
		ktest_capture_start();
		oom_handle(kernel_zonelist(), GFP_KERNEL, 0);
		const char *log = ktest_capture_stop();
		static char want[64];
		snprintf(want, sizeof(want), "Killed process %ld (%s)", hd.hogs[1].pid, hd.hogs[1].name);
		KEXPECT_STR_CONTAINS(t, log, want);
		KEXPECT(t, sigkill_pending(hd.hogs[1]));
		KEXPECT(t, !sigkill_pending(hd.hogs[0]) && !sigkill_pending(hd.hogs[2]));
	}
	herd_reap(t, &hd);
}

} // namespace

KTEST_SUITE(oom, "oom", KTEST_LATE, {"the largest is killed and named", largest_is_killed_and_named},
	    {"an exempt largest moves the choice", exempt_largest_moves_the_choice});
