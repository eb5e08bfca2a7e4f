// Test address spaces for in-kernel suites.
#include "mm_harness.h"
#include <quarn/bug.h>
#include <quarn/dcache.h>
#include <quarn/fs.h>
#include <quarn/completion.h>
#include <quarn/kthread.h>
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/mutex.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/signal.h>
#include <quarn/spinlock.h>
#include <quarn/workqueue.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/thread_info.h>

static struct mm_struct *harness_mm_new(void)
{
	auto *mm = (struct mm_struct *)kmem_cache_zalloc(mm_cachep, GFP_KERNEL);
	if (!mm)
		return nullptr;
	atomic_set(&mm->mm_users, 1);
	atomic_set(&mm->mm_count, 1);
	init_rwsem(&mm->mmap_sem);
	spin_lock_init(&mm->page_table_lock);
	INIT_LIST_HEAD(&mm->mmlist);
	rwlock_init(&mm->ioctx_list_lock);
	mutex_init(&mm->context.lock);
	mm->vma_tree = RB_ROOT;
	mm->task_size = TASK_SIZE;
	pick_mmap_layout(mm);
	mm->free_area_cache = mm->mmap_base;
	mm->cached_hole_size = ~0ul;
	mm->pgd = page_directory_alloc(mm);
	if (!mm->pgd) {
		kmem_cache_free(mm_cachep, mm);
		return nullptr;
	}
	return mm;
}

// The current task takes mm as its space and active mm; a task's own
// space holds no reference of the active mm, as at exit.
static void harness_enter(struct mm_struct *mm)
{
	struct task_struct *tsk = current;
	struct mm_struct *borrowed;
	{
		spin_guard g(tsk->alloc_lock);
		borrowed = tsk->active_mm;
		tsk->mm = tsk->active_mm = mm;
		switch_mm(borrowed, mm, tsk);
	}
	// The lazy borrow's reference.
	if (borrowed)
		mmdrop(borrowed);
	current_thread_info()->addr_limit = USER_ADDR_LIMIT;
}

static void harness_leave(struct mm_struct *mm)
{
	struct task_struct *tsk = current;
	current_thread_info()->addr_limit = KERNEL_ADDR_LIMIT;
	mmgrab(&init_mm);
	{
		spin_guard g(tsk->alloc_lock);
		tsk->mm = nullptr;
		tsk->active_mm = &init_mm;
		switch_mm(mm, &init_mm, tsk);
	}
}

extern "C" struct mm_struct *mm_harness_adopt(void)
{
	struct task_struct *tsk = current;
	if (tsk->mm || tsk->pid == 1)
		return nullptr;
	struct mm_struct *mm = harness_mm_new();
	if (mm)
		harness_enter(mm);
	return mm;
}

extern "C" void mm_harness_drop(struct mm_struct *mm)
{
	harness_leave(mm);
	// The only user, and no processor has the space loaded any more.
	{
		write_guard g(mm->mmap_sem);
		mm_release_mappings(mm);
	}
	mmdrop(mm);
}

struct harness_run {
	struct ktest *t;
	void (*body)(struct ktest *t, struct mm_struct *mm, void *arg);
	void *arg;
	struct completion done;
};

extern "C" void mm_harness_in_place(struct ktest *t, void (*body)(struct ktest *t, struct mm_struct *mm, void *arg),
				    void *arg)
{
	struct mm_struct *mm = mm_harness_adopt();
	KEXPECT(t, mm != nullptr);
	if (mm) {
		body(t, mm, arg);
		mm_harness_drop(mm);
	}
}

static int harness_thread(void *data)
{
	auto *run = (struct harness_run *)data;
	mm_harness_in_place(run->t, run->body, run->arg);
	complete(&run->done);
	return 0;
}

// A helper thread runs where its caller may: a case kept to one CPU
// counts that CPU's caches only.
static void harness_follow_caller(struct task_struct *k)
{
	int err = set_cpus_allowed_ptr(k, &current->cpus_allowed);
	WARN_ON(err); // a mask the caller holds is always valid
}

// The thread is gone, its stack with it, before the caller compares its
// page counts with a baseline.
static void run_until_gone(struct task_struct *k, struct completion *done)
{
	get_task_struct(k);
	harness_follow_caller(k);
	wake_up_process(k);
	wait_for_completion(done);
	while (!wait_task_inactive(k, TASK_DEAD))
		schedule_timeout_uninterruptible(1);
	put_task_struct(k);
}

struct adopted_run {
	struct mm_struct *mm;
	void (*fn)(void *arg);
	void *arg;
	struct completion done;
};

static int adopted_thread(void *data)
{
	auto *run = (struct adopted_run *)data;
	harness_enter(run->mm);
	run->fn(run->arg);
	harness_leave(run->mm);
	complete(&run->done);
	return 0;
}

extern "C" void test_run_adopted(struct mm_struct *mm, void (*fn)(void *arg), void *arg)
{
	struct adopted_run run = {mm, fn, arg, {}};
	init_completion(&run.done);
	struct task_struct *k = kthread_create(adopted_thread, &run, "mm_adopt");
	BUG_ON(IS_ERR(k));
	run_until_gone(k, &run.done);
}

extern "C" void mm_harness_run(struct ktest *t, void (*body)(struct ktest *t, struct mm_struct *mm, void *arg),
			       void *arg)
{
	struct harness_run run = {t, body, arg, {}};
	init_completion(&run.done);
	struct task_struct *k = kthread_create(harness_thread, &run, "mm_harness");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return;
	run_until_gone(k, &run.done);
}

// A kernel thread keeps the space of the last program that ran on its
// processor, borrowed; a program's space it borrowed after the program
// ended goes only at a later switch. The counts are read after every
// processor let go of such a space, so that one going meanwhile does not
// show as a difference.
static void let_go_of_borrowed_space(struct work_struct *)
{
	struct task_struct *tsk = current;
	if (tsk->mm || tsk->active_mm == &init_mm)
		return;
	struct mm_struct *borrowed;
	mmgrab(&init_mm);
	{
		spin_guard g(tsk->alloc_lock);
		borrowed = tsk->active_mm;
		tsk->active_mm = &init_mm;
		switch_mm(borrowed, &init_mm, tsk);
	}
	if (borrowed)
		mmdrop(borrowed);
}

extern "C" void mm_harness_settle(void)
{
	let_go_of_borrowed_space(nullptr);
	(void)schedule_on_each_cpu(let_go_of_borrowed_space);
}

extern "C" void mm_harness_count(struct mm_harness_counts *c)
{
	c->mm_structs = slab_objects_in_use(mm_cachep);
	c->regions = slab_objects_in_use(vm_area_cachep);
	c->directories = 0;
	irqsave_guard g(pgd_lock);
	for (struct list_head *p = pgd_list.next; p != &pgd_list; p = p->next)
		c->directories++;
}

extern "C" int mm_harness_take_signal(struct siginfo *info)
{
	sigset_t none;
	sigemptyset(&none);
	irqsave_guard g(current->sighand->siglock);
	return dequeue_signal(current, &none, info);
}

extern "C" struct dentry *test_ramfs_file(struct ktest *t, struct dentry *dir, const char *name)
{
	struct inode *inode = dir->d_inode;
	struct dentry *d = d_alloc_name(dir, name);
	KEXPECT(t, d);
	if (!d)
		return nullptr;
	mutex_lock(&inode->i_mutex);
	// As a path lookup would: the negative entry is hashed first.
	KEXPECT(t, inode->i_op->lookup(inode, d, nullptr) == nullptr);
	int err = inode->i_op->create(inode, d, 0644, nullptr);
	mutex_unlock(&inode->i_mutex);
	KEXPECT_EQ(t, err, 0);
	if (err) {
		dput(d);
		return nullptr;
	}
	return d;
}
