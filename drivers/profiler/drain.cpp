// The drain: every 100 ms per processor, and on task exit and on the
// unmapping of an executable file, the processor's ring moves into the
// event log, user addresses becoming (cookie, offset) pairs while their
// mappings still exist. Tasks handed over at free are kept until every
// ring that may name them has been drained twice.
#include <quarn/profiler.h>
#include <quarn/cpumask.h>
#include <quarn/dcookies.h>
#include <quarn/export.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/list.h>
#include <quarn/mm.h>
#include <quarn/module.h>
#include <quarn/mutex.h>
#include <quarn/notifier.h>
#include <quarn/printk.h>
#include <quarn/profile.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/smp.h>
#include <asm/pda.h>

// Turns the raw entries of each processor's ring into a stream of words in the event log, where
// escape codes announce a change of processor, mode, task or image. A drain holds log_lock
// throughout, which also guards last_image_cookie and drained_processors, and carries the current
// task's mm, read-locked, from one entry to the next. Ring entries name tasks by bare pointer, so
// freed tasks pass through two lists under reaper_lock before their memory goes. drain_begin
// starts the periodic work before it hooks the notifiers, and drain_end unhooks them before it
// stops the work.
static int work_enabled;
static u64 last_image_cookie;
static cpumask_t drained_processors;
static LIST_HEAD(doomed_tasks);
static LIST_HEAD(reapable_tasks);
static DEFINE_IRQ_SPINLOCK(reaper_lock);

// Frees the tasks that have already waited one round and moves the newly doomed ones up. The order
// of the two splices matters: reversed, a task would be freed in the same call that first saw it.
// The freeing itself happens outside the lock.
extern "C" void reap_dead_tasks(void)
{
	LIST_HEAD(local);
	{
		irqsave_guard g(reaper_lock);
		list_splice_init(&reapable_tasks, &local);
		list_splice_init(&doomed_tasks, &reapable_tasks);
	}
	struct task_struct *task, *next;
	list_for_each_entry_safe(task, next, &local, tasks) {
		list_del(&task->tasks);
		free_task(task);
	}
}

// The cookie of the file behind a mapping: 0 when none can be had.
static u64 mapping_cookie(struct vm_area_struct *vma)
{
	unsigned long cookie;
	if (get_dcookie(&vma->vm_file->f_path, &cookie))
		return 0;
	return cookie;
}

// The program's own image among the mappings, 0 for none.
static u64 image_cookie(struct mm_struct *mm)
{
	for (struct vm_area_struct *vma = mm ? mm->vma_list : nullptr; vma; vma = vma->vm_next)
		if (vma->vm_file && (vma->vm_flags & VM_EXECUTABLE))
			return mapping_cookie(vma);
	return 0;
}

// False when no mapping holds the address.
static bool translate(struct mm_struct *mm, unsigned long addr, u64 *cookie, u64 *offset)
{
	// find_vma may return a mapping that starts above the address, hence the range check. With
	// vm_pgoff 2 and vm_start 0x400000, address 0x400010 gives offset 0x2010. Anonymous memory
	// gets cookie 0 and keeps its plain address.
	for (struct vm_area_struct *vma = find_vma(mm, addr); vma; vma = vma->vm_next) {
		if (addr < vma->vm_start || addr >= vma->vm_end)
			continue;
		if (vma->vm_file) {
			*cookie = mapping_cookie(vma);
			*offset = (vma->vm_pgoff << 12) + addr - vma->vm_start;
		} else {
			*cookie = 0;
			*offset = addr;
		}
		return true;
	}
	return false;
}

// The sign carries meaning: in a negative state samples are skipped, until a mode or trace entry
// ends buffer_start, or a new trace ends trace_ignore.
enum drain_state { trace_ignore = -2, buffer_start = -1, trace_start = 0, sample_start = 1 };

// What the drain carries from entry to entry.
struct drain_ctx {
	int state;
	int in_kernel;
	struct mm_struct *mm;
	u64 cookie;
};

static void release_mm(struct drain_ctx *ctx)
{
	if (!ctx->mm)
		return;
	// The semaphore lies inside the mm, so it must be released before mmput, which may free it.
	up_read(&ctx->mm->mmap_sem);
	mmput(ctx->mm);
	ctx->mm = nullptr;
}

static void log_escape(u64 code)
{
	log_event_word(escape_word);
	log_event_word(code);
}

static void drain_task_entry(struct drain_ctx *ctx, struct task_struct *task)
{
	struct mm_struct *old = ctx->mm;
	release_mm(ctx);
	struct mm_struct *mm = get_task_mm(task);
	if (mm)
		down_read(&mm->mmap_sem);
	ctx->mm = mm;
	// Threads of one process share an mm, so the walk for the image is skipped when a switch stays
	// within it.
	if (mm != old)
		ctx->cookie = image_cookie(mm);
	log_escape(EV_TASK);
	log_event_word((u64)(s64)task->pid);
	log_event_word(ctx->cookie);
	log_escape(EV_THREAD_GROUP);
	log_event_word((u64)(s64)task->tgid);
}

static void drain_escape(struct drain_ctx *ctx, u64 code)
{
	if (code == PROF_ESC_USER || code == PROF_ESC_KERNEL) {
		if (ctx->state == buffer_start)
			ctx->state = sample_start;
		ctx->in_kernel = (int)code;
		log_escape(code ? EV_KERNEL_MODE : EV_USER_MODE);
	} else if (code == PROF_ESC_TRACE) {
		ctx->state = trace_start;
		log_escape(EV_CALL_CHAIN);
	} else {
		// Any other code is a task pointer, which stays valid because the reaper holds back freed
		// tasks.
		drain_task_entry(ctx, (struct task_struct *)(unsigned long)code);
	}
}

// False when a user sample could not be placed.
static bool drain_user_sample(struct drain_ctx *ctx, const struct ring_entry *e)
{
	if (!ctx->mm) {
		atomic_inc(&prof_stats.sample_lost_no_mm);
		return false;
	}
	u64 cookie, offset;
	if (!translate(ctx->mm, e->pc, &cookie, &offset)) {
		atomic_inc(&prof_stats.sample_lost_no_mapping);
		return false;
	}
	if (cookie != last_image_cookie) {
		log_escape(EV_IMAGE);
		log_event_word(cookie);
		last_image_cookie = cookie;
	}
	log_event_word(offset);
	log_event_word(e->event);
	return true;
}

static void drain_entry(struct drain_ctx *ctx, const struct ring_entry *e)
{
	if (e->pc == escape_word) {
		drain_escape(ctx, e->event);
		return;
	}
	if (ctx->state < 0)
		return;
	if (ctx->in_kernel) {
		log_event_word(e->pc);
		log_event_word(e->event);
		return;
	}
	// Once a user address in a call chain cannot be placed, the rest of that chain is dropped,
	// since the remaining frames would no longer connect.
	if (!drain_user_sample(ctx, e) && ctx->state == trace_start) {
		ctx->state = trace_ignore;
		atomic_inc(&prof_stats.bt_lost_no_mapping);
	}
}

static void note_drained(int cpu)
{
	// A repeated drain of one processor adds nothing; the reap waits for the slowest. One round is
	// not enough, because a processor drained early may since have recorded a task that is now
	// doomed.
	cpu_set(cpu, drained_processors);
	if (cpus_subset(cpu_online_map, drained_processors)) {
		reap_dead_tasks();
		cpus_clear(drained_processors);
	}
}

extern "C" void drain_ring(int cpu)
{
	struct sample_ring *ring = prof_ring(cpu);
	mutex_guard g(log_lock);
	if (!ring->entries)
		return;
	log_escape(EV_PROCESSOR);
	log_event_word((u64)cpu);
	// No image matches this value, so the first user sample of each drain names its image anew.
	last_image_cookie = ~0ull;
	u64 write = __atomic_load_n(&ring->write_index, __ATOMIC_ACQUIRE);
	u64 read = ring->read_index;
	// The sampler writes fresh mode and task entries after a drain.
	ring->last_mode = -1;
	ring->recorded_task = nullptr;
	// With capacity 8, read 6 and write 2, this gives 4 entries: 6, 7, 0 and 1.
	u64 n = write >= read ? write - read : write + ring->capacity - read;
	struct drain_ctx ctx = {.state = buffer_start, .in_kernel = 1, .mm = nullptr, .cookie = 0};
	for (; n; n--) {
		drain_entry(&ctx, &ring->entries[read]);
		read = read + 1 >= ring->capacity ? 0 : read + 1;
		// Published after each entry, so the sampler gets slots back while the drain is still
		// running.
		__atomic_store_n(&ring->read_index, read, __ATOMIC_RELEASE);
	}
	release_mm(&ctx);
	note_drained(cpu);
}

extern "C" void drain_work_fn(struct work_struct *work)
{
	struct sample_ring *ring = container_of(work, struct sample_ring, drain_work.work);
	int cpu = smp_processor_id();
	if (cpu != ring->processor)
		printk("WQ on CPU%d, prefer CPU%d\n", cpu, ring->processor);
	drain_ring(ring->processor);
	if (__atomic_load_n(&work_enabled, __ATOMIC_ACQUIRE))
		schedule_delayed_work(&ring->drain_work, msecs_to_jiffies(100));
}

static int task_exit_notify(struct notifier_block *nb, unsigned long val, void *data)
{
	drain_ring(smp_processor_id());
	return 0;
}

static int munmap_notify(struct notifier_block *nb, unsigned long val, void *data)
{
	unsigned long addr = (unsigned long)data;
	struct mm_struct *mm = current->mm;
	if (!mm)
		return 0;
	down_read(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, addr);
	bool exec_file = vma && vma->vm_file && (vma->vm_flags & VM_EXEC);
	// Released before the drain, which takes log_lock first and may then take this same mmap_sem.
	up_read(&mm->mmap_sem);
	if (exec_file)
		drain_ring(smp_processor_id());
	return 0;
}

static int module_load_notify(struct notifier_block *nb, unsigned long val, void *data)
{
	if (val != MODULE_STATE_COMING)
		return 0;
	mutex_guard g(log_lock);
	log_escape(EV_MODULE_LOAD);
	return 0;
}

// The profiler frees the task itself, after two reaps.
static int task_free_notify(struct notifier_block *nb, unsigned long val, void *data)
{
	struct task_struct *task = (struct task_struct *)data;
	irqsave_guard g(reaper_lock);
	list_add(&task->tasks, &doomed_tasks);
	return NOTIFY_OK;
}

static struct notifier_block task_free_nb = {.notifier_call = task_free_notify};
static struct notifier_block task_exit_nb = {.notifier_call = task_exit_notify};
static struct notifier_block munmap_nb = {.notifier_call = munmap_notify};
static struct notifier_block module_load_nb = {.notifier_call = module_load_notify};

static void stop_drain_work(void)
{
	__atomic_store_n(&work_enabled, 0, __ATOMIC_RELEASE);
	int cpu;
	for_each_online_cpu(cpu)
		cancel_delayed_work(&prof_ring(cpu)->drain_work);
	flush_scheduled_work();
	// A work item that ran before the flag dropped may have queued itself again.
	for_each_online_cpu(cpu)
		cancel_delayed_work_sync(&prof_ring(cpu)->drain_work);
	// The first call moves the doomed tasks up and the second frees them, so none are left behind.
	reap_dead_tasks();
	reap_dead_tasks();
}

extern "C" int drain_begin(void)
{
	__atomic_store_n(&work_enabled, 1, __ATOMIC_RELEASE);
	int cpu;
	// The first runs are spread by 1 ms per processor, as they all compete for log_lock.
	for_each_online_cpu(cpu)
		schedule_delayed_work_on(cpu, &prof_ring(cpu)->drain_work, msecs_to_jiffies(100 + cpu));
	int err = task_handoff_register(&task_free_nb);
	if (err)
		goto out;
	err = profile_event_register(PROFILE_EVENT_TASK_EXIT, &task_exit_nb);
	if (err)
		goto out_handoff;
	err = profile_event_register(PROFILE_EVENT_MUNMAP, &munmap_nb);
	if (err)
		goto out_exit;
	err = register_module_notifier(&module_load_nb);
	if (err)
		goto out_munmap;
	return 0;
// Each label undoes the step before the one that failed and falls through to the earlier ones; the
// work is stopped last, as in drain_end.
out_munmap:
	(void)profile_event_unregister(PROFILE_EVENT_MUNMAP, &munmap_nb);
out_exit:
	(void)profile_event_unregister(PROFILE_EVENT_TASK_EXIT, &task_exit_nb);
out_handoff:
	(void)task_handoff_unregister(&task_free_nb);
out:
	stop_drain_work();
	return err;
}

extern "C" void drain_end(void)
{
	(void)unregister_module_notifier(&module_load_nb);
	(void)profile_event_unregister(PROFILE_EVENT_MUNMAP, &munmap_nb);
	(void)profile_event_unregister(PROFILE_EVENT_TASK_EXIT, &task_exit_nb);
	(void)task_handoff_unregister(&task_free_nb);
	stop_drain_work();
}
