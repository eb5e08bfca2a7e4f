// A ramfs file mapped into two test address spaces, shared in one and
// private in the other: both see one page cache, a private write copies,
// and truncation takes every page past the new size out of both spaces,
// private copies too, so that a later access is a bus error.
#include "mm_harness.h"
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/mount.h>
#include <quarn/mutex.h>
#include <quarn/completion.h>
#include <quarn/kthread.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <asm/fault.h>
#include <asm/ptrace.h>
#include <quarn/writeback.h>
#include <quarn/memory.h>
#include <quarn/rmap.h>

namespace {

constexpr unsigned long file_pages = 3;
constexpr unsigned long map_len = file_pages * PAGE_SIZE;

struct shared_state {
	struct ktest *t;
	struct file *rw, *ro;
	struct mm_struct *shared_mm;
	unsigned long shared_at;
	struct completion mapped, private_done, shared_done;
};

unsigned long map_file(struct file *file, unsigned long prot, unsigned long flags)
{
	write_guard g(current->mm->mmap_sem);
	return do_mmap_pgoff(file, 0, map_len, prot, flags, 0);
}

bool mapped_error(unsigned long addr) { return IS_ERR_VALUE(addr); }

char byte_at(unsigned long addr)
{
	char c = 0;
	if (copy_from_user(&c, (const void *)addr, 1))
		return (char)-1;
	return c;
}

struct entry_regs user_read_frame(void)
{
	struct entry_regs regs = {};
	regs.ip = 0x400000;
	regs.sp = 0x7fff0000;
	regs.cs = 0x33;
	regs.ss = 0x2b;
	return regs;
}

void private_space(struct ktest *t, struct mm_struct *mm, void *arg)
{
	auto *s = static_cast<shared_state *>(arg);
	const unsigned long at = map_file(s->rw, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	KEXPECT(t, !mapped_error(at));
	if (mapped_error(at))
		return;
	// One page cache: the shared space's writes show here.
	for (unsigned long i = 0; i < file_pages; i++)
		KEXPECT_EQ(t, byte_at(at + i * PAGE_SIZE), (char)('a' + i));
	// A private write copies: the file and the other space keep their byte.
	const char z = 'z';
	KEXPECT_EQ(t, copy_to_user((void *)(at + 2 * PAGE_SIZE), &z, 1), 0ul);
	KEXPECT_EQ(t, byte_at(at + 2 * PAGE_SIZE), 'z');
	struct page *cached = test_page_at(s->shared_mm, s->shared_at + 2 * PAGE_SIZE, nullptr);
	KEXPECT(t, cached && *(const char *)page_address(cached) == 'c');
	struct page *copy = test_page_at(mm, at + 2 * PAGE_SIZE, nullptr);
	KEXPECT(t, copy && page_is_anon(copy));

	struct inode *inode = s->rw->f_path.dentry->d_inode;
	mutex_lock(&inode->i_mutex);
	KEXPECT_EQ(t, vmtruncate(inode, PAGE_SIZE), 0);
	mutex_unlock(&inode->i_mutex);

	// Page 0 stays in both spaces; pages 1 and 2 are gone from both, the
	// private copy of page 2 with them.
	KEXPECT(t, test_page_at(mm, at, nullptr));
	KEXPECT(t, test_page_at(s->shared_mm, s->shared_at, nullptr));
	for (unsigned long i = 1; i < file_pages; i++) {
		KEXPECT(t, !test_page_at(mm, at + i * PAGE_SIZE, nullptr));
		KEXPECT(t, !test_page_at(s->shared_mm, s->shared_at + i * PAGE_SIZE, nullptr));
	}
	KEXPECT_EQ(t, inode->i_mapping->nr_pages, 1ul);

	// A kernel copy past the end fails; a user access gets the bus error.
	char c;
	KEXPECT(t, copy_from_user(&c, (const void *)(at + PAGE_SIZE), 1) != 0);
	struct entry_regs regs = user_read_frame();
	struct thread_state saved = current->thread;
	page_fault_at(&regs, 0, at + PAGE_SIZE);
	current->thread = saved;
	struct siginfo info = {};
	KEXPECT_EQ(t, mm_harness_take_signal(&info), SIGBUS);
	KEXPECT_EQ(t, (unsigned long)info.si_addr, at + PAGE_SIZE);
	KEXPECT_EQ(t, byte_at(at), 'a');
}

int private_process(void *arg)
{
	auto *s = static_cast<shared_state *>(arg);
	mm_harness_in_place(s->t, private_space, s);
	return 0;
}

// The shared space lives in a kernel thread of its own until the private
// side is done: a process cannot start another with a space of its own.
void shared_space(struct ktest *t, struct mm_struct *mm, void *arg)
{
	auto *s = static_cast<shared_state *>(arg);
	// Shared and writable needs a file open for writing.
	KEXPECT_EQ(t, (long)map_file(s->ro, PROT_READ | PROT_WRITE, MAP_SHARED), (long)-EACCES);
	const unsigned long at = map_file(s->rw, PROT_READ | PROT_WRITE, MAP_SHARED);
	KEXPECT(t, !mapped_error(at));
	if (!mapped_error(at)) {
		for (unsigned long i = 0; i < file_pages; i++) {
			const char c = (char)('a' + i);
			KEXPECT_EQ(t, copy_to_user((void *)(at + i * PAGE_SIZE), &c, 1), 0ul);
		}
		struct page *page = test_page_at(mm, at + PAGE_SIZE, nullptr);
		KEXPECT(t, page && page->mapping == s->rw->f_mapping && page->index == 1);
		s->shared_mm = mm;
		s->shared_at = at;
	}
	complete(&s->mapped);
	wait_for_completion(&s->private_done);
}

int shared_thread(void *arg)
{
	auto *s = static_cast<shared_state *>(arg);
	mm_harness_in_place(s->t, shared_space, s);
	complete(&s->shared_done);
	ktest_wait_until_stopped();
	return 0;
}

void truncation_unmaps_shared_and_private_mappings(struct ktest *t)
{
	struct vfsmount *mnt = do_kern_mount("ramfs", 0, "ramfs", nullptr);
	KEXPECT(t, !IS_ERR(mnt));
	if (IS_ERR(mnt))
		return;
	struct dentry *d = test_ramfs_file(t, mnt->mnt_root, "mapped");
	if (d) {
		struct inode *inode = d->d_inode;
		KEXPECT_EQ(t, vmtruncate(inode, map_len), 0);
		shared_state s = {t};
		init_completion(&s.mapped);
		init_completion(&s.private_done);
		init_completion(&s.shared_done);
		s.rw = alloc_file(mnt, dget(d), FILE_MODE_READ | FILE_MODE_WRITE, inode->i_fop);
		if (s.rw)
			atomic_inc(&inode->i_writecount); // as an open for writing takes it
		s.ro = alloc_file(mnt, dget(d), FILE_MODE_READ, inode->i_fop);
		KEXPECT(t, s.rw && s.ro);
		struct task_struct *shared = s.rw && s.ro ? kthread_run(shared_thread, &s, "mm_file_shared") : nullptr;
		KEXPECT(t, !IS_ERR_OR_NULL(shared));
		if (!IS_ERR_OR_NULL(shared)) {
			wait_for_completion(&s.mapped);
			if (s.shared_mm)
				KTEST_RUN_PROCESS(t, private_process, &s, 0);
			complete(&s.private_done);
			wait_for_completion(&s.shared_done);
			kthread_stop(shared);
		}
		KEXPECT_EQ(t, s.rw ? file_count(s.rw) : 1, 1);
		KEXPECT_EQ(t, s.ro ? file_count(s.ro) : 1, 1);
		if (s.ro)
			fput(s.ro);
		if (s.rw)
			fput(s.rw);
		KEXPECT_EQ(t, inode->i_size, (loff_t)PAGE_SIZE);
		dput(d);
	}
	mntput(mnt);
}

// Growing past RLIMIT_FSIZE is refused with SIGXFSZ; shrinking to the
// same size changes nothing.
int fsize_limit_process(void *arg)
{
	auto *t = static_cast<struct ktest *>(arg);
	struct vfsmount *mnt = do_kern_mount("ramfs", 0, "ramfs", nullptr);
	KEXPECT(t, !IS_ERR(mnt));
	if (IS_ERR(mnt))
		return 0;
	struct dentry *d = test_ramfs_file(t, mnt->mnt_root, "limited");
	if (d) {
		current->signal->rlim[RLIMIT_FSIZE].rlim_cur = 8192;
		KEXPECT_EQ(t, vmtruncate(d->d_inode, 8192), 0);
		KEXPECT_EQ(t, vmtruncate(d->d_inode, 8193), -EFBIG);
		struct siginfo info = {};
		KEXPECT_EQ(t, mm_harness_take_signal(&info), SIGXFSZ);
		KEXPECT_EQ(t, d->d_inode->i_size, 8192l);
		KEXPECT_EQ(t, vmtruncate(d->d_inode, 8192), 0);
		KEXPECT_EQ(t, vmtruncate_range(d->d_inode, 0, 4095), -ENOSYS);
		dput(d);
	}
	mntput(mnt);
	return 0;
}

void growing_past_the_size_limit_sends_sigxfsz(struct ktest *t) { KTEST_RUN_PROCESS(t, fsize_limit_process, t, 0); }

} // namespace

KTEST_SUITE(mm_file, "mm_file", KTEST_LATE,
	    {"truncation unmaps shared and private mappings", truncation_unmaps_shared_and_private_mappings},
	    {"growing past the size limit sends SIGXFSZ", growing_past_the_size_limit_sends_sigxfsz});
