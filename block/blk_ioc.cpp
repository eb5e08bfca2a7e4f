// I/O contexts: a task's block I/O state, shared by the tasks of CLONE_IO.
#include "blk.h"
#include <quarn/iocontext.h>
#include <quarn/bug.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/panic.h>
#include <quarn/rcupdate.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>

static struct kmem_cache *iocontext_cachep;

static int __init blk_ioc_init(void)
{
	iocontext_cachep = kmem_cache_create("blkdev_ioc", sizeof(struct io_context), 0, SLAB_PANIC, nullptr);
	return 0;
}
core_initcall(blk_ioc_init);

extern "C" struct io_context *io_context_alloc(gfp_t gfp_flags, int node)
{
	auto *ret = static_cast<struct io_context *>(kmem_cache_alloc(iocontext_cachep, gfp_flags | __GFP_ZERO));
	if (!ret)
		return nullptr;
	atomic_set(&ret->refcount, 1);
	atomic_set(&ret->nr_tasks, 1);
	__spin_lock_init(&ret->lock, "&ret->lock", nullptr);
	ret->ioprio_changed = 0;
	ret->ioprio = 0;
	ret->batch_started = jiffies;
	ret->batch_left = 0;
	INIT_RADIX_TREE(&ret->cfq_tree, GFP_ATOMIC | __GFP_HIGH);
	INIT_LIST_HEAD(&ret->cfq_list);
	return ret;
}

static void io_context_teardown(struct io_context *ioc)
{
	if (ioc->as_context && ioc->as_context->dtor) {
		rcu_read_lock();
		ioc->as_context->dtor(ioc->as_context);
		rcu_read_unlock();
	}
	if (!list_empty(&ioc->cfq_list)) {
		auto *cic = list_entry(ioc->cfq_list.next, struct cfq_io_context, list);
		cic->dtor(ioc);
	}
}

// 1 when the context is gone (or there was none), 0 while others hold it.
extern "C" int put_io_context(struct io_context *ioc)
{
	if (!ioc)
		return 1;
	BUG_ON(atomic_read(&ioc->refcount) == 0);
	if (!atomic_dec_and_test(&ioc->refcount))
		return 0;
	io_context_teardown(ioc);
	kmem_cache_free(iocontext_cachep, ioc);
	return 1;
}

extern "C" void exit_io_context(void)
{
	struct task_struct *tsk = current;
	spin_lock(&tsk->alloc_lock);
	struct io_context *ioc = tsk->io_context;
	tsk->io_context = nullptr;
	spin_unlock(&tsk->alloc_lock);
	if (!ioc)
		return;
	if (atomic_dec_and_test(&ioc->nr_tasks)) {
		if (ioc->as_context && ioc->as_context->exit)
			ioc->as_context->exit(ioc->as_context);
		if (!list_empty(&ioc->cfq_list)) {
			auto *cic = list_entry(ioc->cfq_list.next, struct cfq_io_context, list);
			if (cic->exit)
				cic->exit(ioc);
		}
	}
	put_io_context(ioc);
}

extern "C" struct io_context *current_io_context(gfp_t gfp_flags, int node)
{
	struct task_struct *tsk = current;
	if (tsk->io_context)
		return tsk->io_context;
	struct io_context *ret = io_context_alloc(gfp_flags, node);
	if (ret) {
		// Readers that find the pointer must see the fields set up.
		__atomic_thread_fence(__ATOMIC_RELEASE);
		// The task's own field, but others read it under alloc_lock.
		spin_lock(&tsk->alloc_lock);
		tsk->io_context = ret;
		spin_unlock(&tsk->alloc_lock);
	}
	return ret;
}

extern "C" struct io_context *get_io_context(gfp_t gfp_flags, int node)
{
	// A context whose count reached 0 is being torn down: the task gets a
	// new one on the next round.
	for (;;) {
		struct io_context *ret = current_io_context(gfp_flags, node);
		if (!ret)
			return nullptr;
		if (atomic_inc_not_zero(&ret->refcount))
			return ret;
	}
}

extern "C" void copy_io_context(struct io_context **pdst, struct io_context **psrc)
{
	struct io_context *src = *psrc, *dst = *pdst;
	if (src) {
		BUG_ON(atomic_read(&src->refcount) == 0);
		atomic_inc(&src->refcount);
		put_io_context(dst);
		*pdst = src;
	}
}

extern "C" void swap_io_context(struct io_context **ioc1, struct io_context **ioc2)
{
	struct io_context *temp = *ioc1;
	*ioc1 = *ioc2;
	*ioc2 = temp;
}

// The better of two priorities: the lower class wins, class 0 counting as
// best effort; within a class the lower value.
extern "C" int ioprio_better(unsigned short a, unsigned short b)
{
	unsigned ca = IOPRIO_PRIO_CLASS(a), cb = IOPRIO_PRIO_CLASS(b);
	if (ca == IOPRIO_CLASS_NONE)
		ca = IOPRIO_CLASS_BE;
	if (cb == IOPRIO_CLASS_NONE)
		cb = IOPRIO_CLASS_BE;
	if (ca != cb)
		return ca < cb ? a : b;
	return a < b ? a : b;
}

extern "C" int ioprio_best(unsigned short a, unsigned short b) { return ioprio_better(a, b); }
