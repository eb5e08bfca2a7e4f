// Descriptor tables: lowest-free allocation, growth in power-of-two steps
// published with RCU, copying at fork, release at exit, and dup.
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/bitops.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/percpu.h>
#include <quarn/printk.h>
#include <quarn/resource.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <asm/page.h>
#include <quarn/vmalloc.h>
#include <quarn/workqueue.h>

int sysctl_nr_open = 1024 * 1024;
int sysctl_nr_open_min = NR_OPEN_DEFAULT;
// The largest table whose size (rounded to 64) still fits an int.
int sysctl_nr_open_max = 0x7fffffc0;

struct kmem_cache *files_cachep;

// Slot arrays and bitmap buffers of a page or less come from kmalloc, the
// rest from vmalloc; both sides of an allocation decide by the same size.
static void *fd_mem_alloc(size_t bytes)
{
	return bytes <= PAGE_SIZE ? kmalloc(bytes, GFP_KERNEL) : vmalloc(bytes);
}
static void fd_mem_free(void *p, size_t bytes)
{
	if (bytes <= PAGE_SIZE)
		kfree(p);
	else
		vfree(p);
}
static size_t fd_slots_bytes(unsigned int max_fds) { return (size_t)max_fds * sizeof(struct file *); }
static size_t fd_bitmaps_bytes(unsigned int max_fds)
{
	size_t b = 2 * (size_t)max_fds / 8;
	return b < 128 ? 128 : b;
}

extern "C" void free_fdtable(struct fdtable *fdt)
{
	fd_mem_free(fdt->fd, fd_slots_bytes(fdt->max_fds));
	fd_mem_free(fdt->open_fds, fd_bitmaps_bytes(fdt->max_fds));
	kfree(fdt);
}

extern "C" struct fdtable *alloc_fd_table(unsigned int nr)
{
	// The smallest power-of-two multiple of 128 above nr.
	unsigned long n = nr / FDTABLE_SIZE_STEP;
	n = 1ul << fls64(n);
	unsigned long size = n * FDTABLE_SIZE_STEP;
	if (size > (unsigned long)sysctl_nr_open)
		size = ((sysctl_nr_open - 1) | 63) + 1;
	unsigned int max_fds = (unsigned int)size;

	auto *fdt = static_cast<struct fdtable *>(kzalloc(sizeof(struct fdtable), GFP_KERNEL));
	if (!fdt)
		return nullptr;
	fdt->max_fds = max_fds;
	fdt->fd = static_cast<struct file **>(fd_mem_alloc(fd_slots_bytes(max_fds)));
	void *bits = fd_mem_alloc(fd_bitmaps_bytes(max_fds));
	if (!fdt->fd || !bits) {
		if (fdt->fd)
			fd_mem_free(fdt->fd, fd_slots_bytes(max_fds));
		if (bits)
			fd_mem_free(bits, fd_bitmaps_bytes(max_fds));
		kfree(fdt);
		return nullptr;
	}
	fdt->open_fds = static_cast<unsigned long *>(bits);
	fdt->close_on_exec = static_cast<unsigned long *>(bits) + max_fds / BITS_PER_LONG;
	return fdt;
}

extern "C" int count_open_fds(const struct fdtable *fdt)
{
	int i = (int)(fdt->max_fds / BITS_PER_LONG);
	while (--i > 0)
		if (fdt->open_fds[i])
			break;
	return (i + 1) * BITS_PER_LONG;
}

// Large tables are freed from process context: vfree may not run from the
// grace-period callback. One chain per processor.
struct fdtable_defer {
	spinlock_t lock;
	struct work_struct work;
	struct fdtable *next;
};
static DEFINE_PER_CPU(struct fdtable_defer, fdtable_defer_list);

static void free_fdtable_work(struct work_struct *work)
{
	auto *f = container_of(work, struct fdtable_defer, work);
	struct fdtable *fdt;
	{
		spin_bh_guard g(f->lock);
		fdt = f->next;
		f->next = nullptr;
	}
	while (fdt) {
		struct fdtable *next = fdt->next;
		vfree(fdt->fd);
		if (fdt->max_fds <= 16384)
			kfree(fdt->open_fds);
		else
			vfree(fdt->open_fds);
		kfree(fdt);
		fdt = next;
	}
}

static void free_fdtable_rcu(struct rcu_head *rcu)
{
	auto *fdt = container_of(rcu, struct fdtable, rcu);
	if (fdt->max_fds <= NR_OPEN_DEFAULT) {
		// The embedded table: its files_struct goes with it.
		kmem_cache_free(files_cachep, container_of(fdt, struct files_struct, fdtab));
		return;
	}
	if (fdt->max_fds <= 512) {
		free_fdtable(fdt);
		return;
	}
	int cpu = smp_processor_id();
	struct fdtable_defer *f = &per_cpu(fdtable_defer_list, cpu);
	spin_guard g(f->lock);
	fdt->next = f->next;
	f->next = fdt;
	schedule_work_on(cpu, &f->work);
}

extern "C" void fdtable_defer_init(void)
{
	int cpu;
	for_each_possible_cpu(cpu) {
		struct fdtable_defer *f = &per_cpu(fdtable_defer_list, cpu);
		spin_lock_init(&f->lock);
		INIT_WORK(&f->work, free_fdtable_work);
		f->next = nullptr;
	}
}

static void free_fdtable_later(struct fdtable *fdt) { call_rcu(&fdt->rcu, free_fdtable_rcu); }

// Slots and both bitmaps of the old size; the rest of the new table zero.
static void copy_fdtable(struct fdtable *nfdt, const struct fdtable *ofdt)
{
	unsigned int ofds = ofdt->max_fds, nfds = nfdt->max_fds;
	memcpy(nfdt->fd, ofdt->fd, fd_slots_bytes(ofds));
	memset(nfdt->fd + ofds, 0, fd_slots_bytes(nfds - ofds));
	memcpy(nfdt->open_fds, ofdt->open_fds, ofds / 8);
	memset((char *)nfdt->open_fds + ofds / 8, 0, (nfds - ofds) / 8);
	memcpy(nfdt->close_on_exec, ofdt->close_on_exec, ofds / 8);
	memset((char *)nfdt->close_on_exec + ofds / 8, 0, (nfds - ofds) / 8);
}

// One word: the leader's lock, which keeps a limit's two words together,
// adds nothing here.
static unsigned long nofile_limit(void) { return READ_ONCE(current->signal->rlim[RLIMIT_NOFILE].rlim_cur); }

extern "C" int expand_fd_table(struct files_struct *files, int nr)
{
	// The limit comes first: a soft limit of 0 refuses everything.
	if ((unsigned long)nr >= nofile_limit())
		return -EMFILE;
	struct fdtable *cur = files_fdtable(files);
	if ((unsigned int)nr < cur->max_fds)
		return 0;
	if ((unsigned int)nr >= (unsigned int)sysctl_nr_open)
		return -EMFILE;

	spin_unlock(&files->file_lock);
	struct fdtable *nfdt = alloc_fd_table(nr);
	spin_lock(&files->file_lock);
	if (!nfdt)
		return -ENOMEM;
	// nr_open was lowered meanwhile.
	if (nfdt->max_fds <= (unsigned int)nr) {
		free_fdtable(nfdt);
		return -EMFILE;
	}
	cur = files_fdtable(files);
	if ((unsigned int)nr >= cur->max_fds) {
		copy_fdtable(nfdt, cur);
		rcu_assign_pointer(files->fdt, nfdt);
		if (cur != &files->fdtab)
			free_fdtable_later(cur);
	} else {
		// Another thread grew the table while the lock was dropped.
		free_fdtable(nfdt);
	}
	return 1;
}

// A table only its own task uses (count 1) has no other writer: a task
// sharing it holds a count, and those who look in from outside (proc,
// SAK) only read slots, which the owner leaves as they are or fills once.
// The owner then needs file_lock only to grow the table.
static bool fd_table_unshared(struct files_struct *files) { return atomic_read(&files->count) == 1; }

static void fd_take(struct files_struct *files, struct fdtable *fdt, unsigned int fd, unsigned int start,
		    unsigned int flags)
{
	if (start <= (unsigned int)files->next_fd)
		files->next_fd = (int)fd + 1;
	__set_bit(fd, fdt->open_fds);
	if (flags & O_CLOEXEC)
		__set_bit(fd, fdt->close_on_exec);
	else
		__clear_bit(fd, fdt->close_on_exec);
}

extern "C" int alloc_fd(unsigned int start, unsigned int flags)
{
	struct files_struct *files = current->files;
	if (fd_table_unshared(files)) {
		struct fdtable *fdt = files_fdtable(files);
		unsigned int fd = start > (unsigned int)files->next_fd ? start : (unsigned int)files->next_fd;
		if (fd < fdt->max_fds)
			fd = (unsigned int)find_next_zero_bit(fdt->open_fds, fdt->max_fds, fd);
		// Growth, a refusal and a stale slot take the locked path.
		if (fd < fdt->max_fds && (unsigned long)fd < nofile_limit() && !fdt->fd[fd]) {
			fd_take(files, fdt, fd, start, flags);
			return (int)fd;
		}
	}
	spin_guard g(files->file_lock);
	unsigned int fd;
	for (;;) {
		struct fdtable *fdt = files_fdtable(files);
		fd = start > (unsigned int)files->next_fd ? start : (unsigned int)files->next_fd;
		if (fd < fdt->max_fds)
			fd = (unsigned int)find_next_zero_bit(fdt->open_fds, fdt->max_fds, fd);
		int err = expand_fd_table(files, (int)fd);
		if (err < 0)
			return err;
		if (err == 0)
			break;
	}
	struct fdtable *fdt = files_fdtable(files);
	fd_take(files, fdt, fd, start, flags);
	if (fdt->fd[fd]) {
		printk(KERN_WARNING "alloc_fd: slot %d not NULL!\n", fd);
		rcu_assign_pointer(fdt->fd[fd], (struct file *)nullptr);
	}
	return (int)fd;
}

extern "C" int get_unused_fd(void) { return alloc_fd(0, 0); }

static void __put_unused_fd(struct files_struct *files, unsigned int fd)
{
	struct fdtable *fdt = files_fdtable(files);
	__clear_bit(fd, fdt->open_fds);
	if ((int)fd < files->next_fd)
		files->next_fd = (int)fd;
}

extern "C" void put_unused_fd(unsigned int fd)
{
	struct files_struct *files = current->files;
	spin_guard g(files->file_lock);
	__put_unused_fd(files, fd);
}

static void fd_store(struct fdtable *fdt, unsigned int fd, struct file *file)
{
	BUG_ON(fdt->fd[fd] != nullptr);
	rcu_assign_pointer(fdt->fd[fd], file);
}

extern "C" void fd_install(unsigned int fd, struct file *file)
{
	struct files_struct *files = current->files;
	if (fd_table_unshared(files)) {
		fd_store(files_fdtable(files), fd, file);
		return;
	}
	spin_guard g(files->file_lock);
	fd_store(files_fdtable(files), fd, file);
}

extern "C" void set_close_on_exec(unsigned int fd, int on)
{
	struct files_struct *files = current->files;
	spin_guard g(files->file_lock);
	struct fdtable *fdt = files_fdtable(files);
	if (on)
		__set_bit(fd, fdt->close_on_exec);
	else
		__clear_bit(fd, fdt->close_on_exec);
}

extern "C" struct files_struct *files_struct_dup(struct files_struct *oldf, int *errorp)
{
	*errorp = -ENOMEM;
	auto *newf = static_cast<struct files_struct *>(kmem_cache_alloc(files_cachep, GFP_KERNEL));
	if (!newf)
		return nullptr;
	atomic_set(&newf->count, 1);
	spin_lock_init(&newf->file_lock);
	newf->next_fd = 0;
	struct fdtable *new_fdt = &newf->fdtab;
	new_fdt->max_fds = NR_OPEN_DEFAULT;
	new_fdt->close_on_exec = newf->close_on_exec_init;
	new_fdt->open_fds = newf->open_fds_init;
	new_fdt->fd = newf->fd_array;
	new_fdt->next = nullptr;

	spin_lock(&oldf->file_lock);
	struct fdtable *old_fdt = files_fdtable(oldf);
	int open = count_open_fds(old_fdt);
	while ((unsigned int)open > new_fdt->max_fds) {
		spin_unlock(&oldf->file_lock);
		if (new_fdt != &newf->fdtab)
			free_fdtable(new_fdt);
		new_fdt = alloc_fd_table(open - 1);
		if (!new_fdt) {
			*errorp = -ENOMEM;
			goto out_release;
		}
		// nr_open was lowered below what the parent holds.
		if (new_fdt->max_fds < (unsigned int)open) {
			free_fdtable(new_fdt);
			*errorp = -EMFILE;
			goto out_release;
		}
		spin_lock(&oldf->file_lock);
		old_fdt = files_fdtable(oldf);
		open = count_open_fds(old_fdt);
	}

	// Only a descriptor in open_fds has a file: the others stay null.
	memset(new_fdt->fd, 0, fd_slots_bytes(open));
	// open is whole words: the bitmaps go word by word, not by a call.
	for (int w = 0; w < open / BITS_PER_LONG; w++) {
		new_fdt->close_on_exec[w] = old_fdt->close_on_exec[w];
		new_fdt->open_fds[w] = old_fdt->open_fds[w];
		for (unsigned long bits = new_fdt->open_fds[w]; bits; bits &= bits - 1) {
			int i = w * BITS_PER_LONG + __builtin_ctzl(bits);
			struct file *f = old_fdt->fd[i];
			if (f)
				get_file(f);
			else
				// Reserved by an open still in progress in
				// another thread: free in the child.
				__clear_bit(i, new_fdt->open_fds);
			new_fdt->fd[i] = f;
		}
	}
	spin_unlock(&oldf->file_lock);

	// The embedded table is always copied whole: nothing lies past open.
	if ((unsigned int)open < new_fdt->max_fds) {
		memset(new_fdt->fd + open, 0, fd_slots_bytes(new_fdt->max_fds - open));
		memset((char *)new_fdt->open_fds + open / 8, 0, (new_fdt->max_fds - open) / 8);
		memset((char *)new_fdt->close_on_exec + open / 8, 0, (new_fdt->max_fds - open) / 8);
	}
	rcu_assign_pointer(newf->fdt, new_fdt);
	return newf;

out_release:
	kmem_cache_free(files_cachep, newf);
	return nullptr;
}

static void close_files(struct files_struct *files)
{
	struct fdtable *fdt = files_fdtable(files);
	for (unsigned int j = 0; j < fdt->max_fds / BITS_PER_LONG; j++) {
		unsigned long set = fdt->open_fds[j];
		for (unsigned int i = j * BITS_PER_LONG; set; i++, set >>= 1) {
			if (!(set & 1))
				continue;
			struct file *file = __atomic_exchange_n(&fdt->fd[i], nullptr, __ATOMIC_ACQ_REL);
			if (file) {
				(void)filp_close(file, files);
				cond_resched();
			}
		}
	}
}

extern "C" void put_files_struct(struct files_struct *files)
{
	if (!atomic_dec_and_test(&files->count))
		return;
	close_files(files);
	struct fdtable *fdt = files_fdtable(files);
	// The embedded table takes its record with it after the grace period.
	free_fdtable_later(fdt);
	if (fdt != &files->fdtab)
		kmem_cache_free(files_cachep, files);
}

extern "C" long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags)
{
	if (flags & ~O_CLOEXEC)
		return -EINVAL;
	if (oldfd == newfd)
		return -EINVAL;
	struct files_struct *files = current->files;
	spin_lock(&files->file_lock);
	int err = expand_fd_table(files, (int)newfd);
	struct fdtable *fdt = files_fdtable(files);
	struct file *file = oldfd < fdt->max_fds ? fdt->fd[oldfd] : nullptr;
	if (!file) {
		spin_unlock(&files->file_lock);
		return -EBADF;
	}
	if (err < 0) {
		spin_unlock(&files->file_lock);
		return err == -EMFILE ? -EBADF : err;
	}
	// The table may have been replaced while the lock was dropped.
	fdt = files_fdtable(files);
	struct file *tofree = fdt->fd[newfd];
	if (!tofree && test_bit(newfd, fdt->open_fds)) {
		spin_unlock(&files->file_lock);
		return -EBUSY;
	}
	get_file(file);
	rcu_assign_pointer(fdt->fd[newfd], file);
	__set_bit(newfd, fdt->open_fds);
	if (flags & O_CLOEXEC)
		__set_bit(newfd, fdt->close_on_exec);
	else
		__clear_bit(newfd, fdt->close_on_exec);
	spin_unlock(&files->file_lock);
	if (tofree)
		(void)filp_close(tofree, files);
	return newfd;
}

extern "C" long sys_dup2(unsigned int oldfd, unsigned int newfd)
{
	if (oldfd == newfd) {
		rcu_read_lock();
		struct fdtable *fdt = files_fdtable(current->files);
		bool open = oldfd < fdt->max_fds && rcu_dereference(fdt->fd[oldfd]);
		rcu_read_unlock();
		return open ? (long)newfd : -EBADF;
	}
	return sys_dup3(oldfd, newfd, 0);
}

extern "C" long sys_dup(unsigned int fildes)
{
	struct file *file = fget(fildes);
	if (!file)
		return -EBADF;
	int fd = get_unused_fd();
	if (fd < 0) {
		fput(file);
		return fd;
	}
	fd_install(fd, file);
	return fd;
}

extern "C" void files_struct_init_empty(struct files_struct *files)
{
	memset(files, 0, sizeof(*files));
	atomic_set(&files->count, 1);
	spin_lock_init(&files->file_lock);
	files->fdtab.max_fds = NR_OPEN_DEFAULT;
	files->fdtab.fd = files->fd_array;
	files->fdtab.open_fds = files->open_fds_init;
	files->fdtab.close_on_exec = files->close_on_exec_init;
	files->fdt = &files->fdtab;
}
