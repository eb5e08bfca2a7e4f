// Reads, writes, seeks, stat and directory reading through the system-call
// bodies, on a ramfs the case mounts itself and a descriptor table of its
// own. Buffers are kernel memory: the cases run with the kernel's address
// limit. A test device stands in for a driver that records what reaches it.
#include <quarn/aio.h>
#include <quarn/err.h>
#include <quarn/dirent.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/fs_struct.h>
#include <quarn/namei.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/mount.h>
#include <quarn/ramfs.h>
#include <quarn/resource.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/stat.h>
#include <quarn/statfs.h>
#include <quarn/string.h>
#include <quarn/super.h>
#include <quarn/syscalls.h>
#include <quarn/uio.h>
#include <quarn/workqueue.h>
#include <asm/thread_info.h>
#include "ktest_empty_files.h"

namespace {

// What the test device saw.
struct device_log {
	int calls;
	size_t last_count;
	size_t aio_total; // of the segments one asynchronous call got
	unsigned long aio_segs;
	int retries_left; // answers -EIOCBRETRY this many times first
};
// Shared by all the handlers below. The fixture clears it for each case, and a case that needs
// fresh counts midway assigns {} again.
device_log dev;

ssize_t dev_read(struct file *file, char *buf, size_t count, loff_t *pos)
{
	// The buffer is never touched, so a case can ask for gigabytes with a buffer of a few bytes.
	// The full count is reported as moved and the position advances by it.
	dev.calls++;
	dev.last_count = count;
	*pos += (loff_t)count;
	return (ssize_t)count;
}

// Passes a null buffer on, which dev_read can take because it never uses it. Reads and writes
// therefore share one call counter and one last_count.
ssize_t dev_write(struct file *file, const char *buf, size_t count, loff_t *pos) { return dev_read(file, nullptr, count, pos); }

// Takes half of each segment: a vectored call through it stops at the
// first segment.
ssize_t dev_read_half(struct file *file, char *buf, size_t count, loff_t *pos)
{
	dev.calls++;
	*pos += (loff_t)(count / 2);
	return (ssize_t)(count / 2);
}

ssize_t dev_aio_read(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos)
{
	// Counted before the retry check, so one retry followed by one served request makes two calls.
	dev.calls++;
	if (dev.retries_left) {
		dev.retries_left--;
		// The kick comes before the return, so the retry is already asked for when the caller sees
		// -EIOCBRETRY and has no later event to wait for.
		kick_iocb(iocb);
		return -EIOCBRETRY;
	}
	// Only the attempt that is served records the segments; an attempt that asks for a retry
	// leaves these fields alone.
	dev.aio_segs = nr_segs;
	dev.aio_total = 0;
	for (unsigned long i = 0; i < nr_segs; i++)
		dev.aio_total += iov[i].iov_len;
	// The handler gets pos by value, so the new position goes back through the request. One byte
	// is reported whatever the length, which keeps the expected positions small: 0 becomes 1, then
	// 2.
	iocb->position = pos + 1;
	return 1;
}

// Queues the request and completes it later from a work item, as a
// driver completes one from its interrupt.
struct queued_read {
	// There is a single static instance, so only one request can be under way at a time. A case
	// must flush the work queue before it starts another.
	struct work_struct work;
	struct kiocb *iocb;
} queued;

void complete_queued(struct work_struct *w)
{
	// The work item is embedded in the record, so its address leads back to the request to
	// complete. The result 7 matches the distance the position was moved when the request was
	// queued.
	auto *q = container_of(w, struct queued_read, work);
	(void)aio_complete(q->iocb, 7, 0);
}

ssize_t dev_aio_read_queued(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos)
{
	dev.calls++;
	// Position and request are stored before the work is scheduled, because the work item may run
	// and complete the request at once. After schedule_work the request must not be touched here.
	iocb->position = pos + 7;
	queued.iocb = iocb;
	INIT_WORK(&queued.work, complete_queued);
	schedule_work(&queued.work);
	// Tells the caller that the result will arrive through aio_complete and is not this return
	// value.
	return -EIOCBQUEUED;
}

ssize_t dev_sendpage(struct file *file, struct page *page, int offset, size_t size, loff_t *pos, int more)
{
	return (ssize_t)size;
}

// Each table leaves out the methods its cases want missing: the two asynchronous ones have no
// plain read, so a read has to go through aio_read, and the sendpage one has no read at all.
const struct file_operations dev_fops = {.read = dev_read, .write = dev_write};
const struct file_operations dev_half_fops = {.read = dev_read_half};
const struct file_operations dev_aio_fops = {.aio_read = dev_aio_read};
const struct file_operations dev_queued_fops = {.aio_read = dev_aio_read_queued};
const struct file_operations dev_sendpage_fops = {.write = dev_write, .sendpage = dev_sendpage};

// Seeking, positioned reads and positioned writes are separate mode bits. Cases that want a
// pipe-like file leave some of them out.
constexpr unsigned int seekable = FILE_MODE_SEEK | FILE_MODE_PREAD | FILE_MODE_PWRITE;
constexpr unsigned int rw = FILE_MODE_READ | FILE_MODE_WRITE;

// A ramfs of the case's own and an empty descriptor table in place of the
// thread's; the files it opens are closed with the table.
struct rw_fixture {
	struct ktest *t;
	struct files_struct *saved_files = nullptr;
	struct files_struct *mine = nullptr;
	struct vfsmount *mnt = nullptr;
	struct fs_struct *fs = nullptr;
	struct fs_struct *saved_fs = nullptr;
	// Set as the last step of the constructor. A case must return at once when it is false; the
	// destructor still runs and undoes whatever part of the setup was done.
	bool ok = false;

	explicit rw_fixture(struct ktest *t) : t(t)
	{
		dev = {};
		static struct files_struct empty;
		ktest_init_empty_files(&empty);
		int err = 0;
		// The static table is only a template, set up afresh for each fixture. The thread gets a
		// copy, which put_files_struct can release.
		mine = files_struct_dup(&empty, &err);
		KEXPECT(t, mine);
		if (!mine)
			return;
		// From here on a non-null mine means that current->files was replaced, which is what the
		// destructor goes by.
		saved_files = current->files;
		current->files = mine;
		mnt = vfs_kern_mount(&ramfs_fs_type, 0, "ramfs", nullptr);
		KEXPECT(t, !IS_ERR(mnt));
		if (IS_ERR(mnt)) {
			// The error pointer is turned into null so that the destructor does not try to drop a
			// mount that was never made.
			mnt = nullptr;
			return;
		}
		// Names resolve from the mount's root, as root and working directory.
		fs = copy_fs_struct(current->fs);
		KEXPECT(t, fs);
		if (!fs)
			return;
		struct path top = {mnt, mnt->mnt_root};
		fs_set_root(fs, &top);
		fs_set_pwd(fs, &top);
		// Saved only once the new root and working directory are in place, so a non-null saved_fs
		// tells the destructor that current->fs was really switched.
		saved_fs = current->fs;
		current->fs = fs;
		ok = true;
	}
	~rw_fixture()
	{
		// Teardown order matters: the thread gets its own table back before the case's table is
		// put, so it never points at a released one. Open files and the fs_struct refer to the
		// mount, so the mount's reference goes last.
		if (mine) {
			current->files = saved_files;
			put_files_struct(mine);
		}
		if (saved_fs)
			current->fs = saved_fs;
		if (fs)
			put_fs_struct(fs);
		if (mnt)
			mntput(mnt);
	}
	struct dentry *root() { return mnt->mnt_root; }
	// A new entry of dir made by ramfs; ramfs pins it, the caller holds none.
	struct dentry *make(struct dentry *dir, const char *name, int mode, u32 rdev = 0, const char *target = nullptr)
	{
		struct dentry *d = d_alloc_name(dir, name);
		KEXPECT(t, d);
		if (!d)
			return nullptr;
		d_rehash(d); // as the lookup before a create leaves it
		// The file type in mode picks the ramfs call: a directory goes to mkdir, a link to
		// symlink, anything else to mknod. So target counts only for links and rdev only for what
		// mknod makes.
		struct inode *di = dir->d_inode;
		int err = S_ISDIR(mode) ? ramfs_mkdir(di, d, mode)
			  : S_ISLNK(mode) ? ramfs_symlink(di, d, target)
					  : ramfs_mknod(di, d, mode, rdev);
		KEXPECT_EQ(t, err, 0);
		// Drops the reference from d_alloc_name on success and failure alike. On success the
		// returned pointer stays valid through the pin ramfs holds, as long as the entry and the
		// mount exist.
		dput(d);
		return err ? nullptr : d;
	}
	struct dentry *file(const char *name) { return make(root(), name, S_IFREG | 0644); }
	// A descriptor for an open of d with the given modes, through fop or
	// the inode's own operations.
	int open(struct dentry *d, unsigned int mode, const struct file_operations *fop = nullptr)
	{
		struct inode *inode = d->d_inode;
		if (!fop)
			fop = inode->i_fop;
		if (mode & FILE_MODE_WRITE)
			atomic_inc(&inode->i_writecount);
		// The file gets a dentry reference of its own through dget, since the caller of make holds
		// none. One dentry can thus be opened several times with different modes.
		struct file *f = alloc_file(mnt, dget(d), mode, fop);
		KEXPECT(t, f);
		if (!f)
			return -ENFILE;
		// The access flags are derived from the mode bits: both read and write give O_RDWR, write
		// alone O_WRONLY, anything else O_RDONLY. The seek bits play no part in this.
		f->f_flags = O_LARGEFILE | ((mode & rw) == rw ? O_RDWR : (mode & FILE_MODE_WRITE) ? O_WRONLY : O_RDONLY);
		if (fop->open)
			KEXPECT_EQ(t, fop->open(inode, f), 0);
		// The number comes from current->files, which is the fixture's table by now. That is why a
		// case never has to close what it opens.
		int fd = get_unused_fd();
		KEXPECT(t, fd >= 0);
		if (fd < 0) {
			// Until fd_install the file belongs to this function, so it has to be dropped here;
			// afterwards the table owns it.
			fput(f);
			return fd;
		}
		fd_install(fd, f);
		return fd;
	}
	// Borrows the table's pointer without a reference or a range check, so fd must be one that
	// open returned.
	struct file *at(int fd) { return files_fdtable(current->files)->fd[fd]; }
};

void a_3_gib_read_reaches_the_device_as_the_largest_transfer(struct ktest *t)
{
	rw_fixture x(t);
	if (!x.ok)
		return;
	int fd = x.open(x.file("dev"), rw | seekable, &dev_fops);
	// Eight bytes are enough for every transfer here, because the device handlers never touch the
	// buffer.
	char buf[8];
	// 3 GiB is 0xc0000000 and is cut to 0x7ffff000, which is 2 GiB less 4096 bytes. The return
	// value, the count the device saw and the file position must all agree on the cut value.
	KEXPECT_EQ(t, sys_read(fd, as_user{buf}, 3ul << 30), 0x7ffff000);
	KEXPECT_EQ(t, dev.last_count, 0x7ffff000ul);
	KEXPECT_EQ(t, x.at(fd)->f_pos, 0x7ffff000);
	KEXPECT_EQ(t, sys_write(fd, as_user{buf}, 3ul << 30), 0x7ffff000);
	KEXPECT_EQ(t, dev.last_count, 0x7ffff000ul);
	KEXPECT_EQ(t, sys_pread64(fd, as_user{buf}, 5, 100), 5);
	// The read and the write moved the position by 0x7ffff000 each, and the positioned read at 100
	// left it alone. The 2l keeps the product in long, since it does not fit an int.
	KEXPECT_EQ(t, x.at(fd)->f_pos, 2l * 0x7ffff000);
	KEXPECT_EQ(t, dev.calls, 3);
	// A buffer that would wrap is refused before the device sees it.
	KEXPECT_EQ(t, sys_read(fd, as_user{(char *)~0ul - 4}, 8), -EFAULT);
	// Only one descriptor has been opened in this table, so fd + 1 is unused.
	KEXPECT_EQ(t, sys_read(fd + 1, as_user{buf}, 1), -EBADF);
	// A count with its top bit set: the user range check comes first, so
	// a user buffer it carries past the limit is a fault; a range that
	// passes it reaches the position check.
	struct thread_info *ti = current_thread_info();
	// The limit is lowered for a single call and put back before any check runs, so nothing else
	// executes under the user limit.
	unsigned long limit = ti->addr_limit;
	ti->addr_limit = USER_ADDR_LIMIT;
	long limited = sys_read(fd, as_user{(char *)(USER_ADDR_LIMIT - 4096)}, 1ul << 63);
	ti->addr_limit = limit;
	KEXPECT_EQ(t, limited, -EFAULT);
	// Under the kernel's limit the range from null of length 2^63 passes the address check. The
	// count is negative when taken as signed, which gives -EINVAL instead of a fault.
	KEXPECT_EQ(t, sys_read(fd, as_user{nullptr}, 1ul << 63), -EINVAL);
	// Still the three calls from above: none of the refused requests reached the device.
	KEXPECT_EQ(t, dev.calls, 3);
}

void the_mode_and_the_methods_are_checked_first(struct ktest *t)
{
	rw_fixture x(t);
	if (!x.ok)
		return;
	struct dentry *d = x.file("modes");
	int ro = x.open(d, FILE_MODE_READ | seekable, &dev_fops);
	int wo = x.open(d, FILE_MODE_WRITE | seekable, &dev_fops);
	// The mode allows reading but the table has no read method. This separates the two errors: a
	// mode that forbids the call gives -EBADF, a missing method -EINVAL.
	int none = x.open(d, rw | seekable, &dev_sendpage_fops); // write only: no read method
	char buf[4] = {};
	KEXPECT_EQ(t, sys_write(ro, as_user{buf}, 1), -EBADF);
	KEXPECT_EQ(t, sys_read(wo, as_user{buf}, 1), -EBADF);
	KEXPECT_EQ(t, sys_read(none, as_user{buf}, 1), -EINVAL);
	struct iovec iov = {buf, 1};
	KEXPECT_EQ(t, sys_writev(ro, as_user{&iov}, 1), -EBADF);
	KEXPECT_EQ(t, sys_readv(none, as_user{&iov}, 1), -EINVAL);
	KEXPECT_EQ(t, dev.calls, 0);
}

void holes_read_zeros(struct ktest *t)
{
	rw_fixture x(t);
	if (!x.ok)
		return;
	int fd = x.open(x.file("holes"), rw | seekable);
	// Seeks to 12298 in an empty file. The seek alone adds no data; the four bytes written there
	// make the file 12302 long and leave everything before them a hole.
	KEXPECT_EQ(t, sys_lseek(fd, 3 * 4096 + 10, SEEK_SET), 3 * 4096 + 10);
	KEXPECT_EQ(t, sys_write(fd, as_user{"tail"}, 4), 4);
	KEXPECT_EQ(t, sys_pwrite64(fd, as_user{"mid"}, 3, 4096), 3);
	const size_t size = 3 * 4096 + 14;
	char *buf = static_cast<char *>(kmalloc(size + 16, GFP_KERNEL));
	KEXPECT(t, buf);
	if (!buf)
		return;
	// A non-zero fill, so a hole that the read skipped instead of clearing would show up in the
	// count below.
	memset(buf, 0x5a, size + 16);
	KEXPECT_EQ(t, sys_lseek(fd, 0, SEEK_SET), 0);
	// Asks for 16 bytes more than the file holds; the read must stop at the end of the file.
	KEXPECT_EQ(t, sys_read(fd, as_user{buf}, size + 16), (long)size);
	int nonzero = 0;
	// Leaves out the last four bytes, which hold "tail", and bytes 4096 to 4098, which hold "mid".
	// Everything else must be zero.
	for (size_t i = 0; i < size - 4; i++)
		if (buf[i] && !(i >= 4096 && i < 4099))
			nonzero++;
	KEXPECT_EQ(t, nonzero, 0);
	KEXPECT(t, !memcmp(buf + 4096, "mid", 3) && !memcmp(buf + size - 4, "tail", 4));
	// The position now stands at the end, so a further read gives 0 and no error, as does a
	// positioned read far past the end.
	KEXPECT_EQ(t, sys_read(fd, as_user{buf}, 16), 0);
	KEXPECT_EQ(t, sys_pread64(fd, as_user{buf}, 16, 1l << 40), 0);
	kfree(buf);
}

void lseek_checks_its_origin_and_the_seek_mode(struct ktest *t)
{
	rw_fixture x(t);
	if (!x.ok)
		return;
	struct dentry *d = x.file("seek");
	int fd = x.open(d, rw | seekable);
	int pipe_like = x.open(d, rw, &dev_fops);
	KEXPECT_EQ(t, sys_write(fd, as_user{"0123456789"}, 10), 10);
	// The order of the rows matters, because each seek from the current position starts where the
	// last successful one ended. The write leaves 10, then -3 from the end gives 7, 2 more gives
	// 9, 10 back would give -1 and is refused, and 100 past the end gives 110.
	struct row {
		const char *what;
		int fd;
		loff_t offset;
		unsigned int origin;
		long result;
	} rows[] = {
		{"origin 3", fd, 0, 3, -EINVAL},
		{"a huge origin", fd, 0, 0x80000000u, -EINVAL},
		{"from the end", fd, -3, SEEK_END, 7},
		{"from here", fd, 2, SEEK_CUR, 9},
		{"before the start", fd, -10, SEEK_CUR, -EINVAL},
		{"past the end", fd, 100, SEEK_END, 110},
		{"without the seek mode", pipe_like, 0, SEEK_SET, -ESPIPE},
		{"an unknown descriptor", 40, 0, SEEK_SET, -EBADF},
	};
	for (const row &r : rows) {
		long got = sys_lseek(r.fd, r.offset, r.origin);
		if (got != r.result)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld", r.what, got);
	}
	// The rows after the seek to 110 fail, and a failed seek must leave the position alone.
	KEXPECT_EQ(t, x.at(fd)->f_pos, 110);
	loff_t result = -1;
	// The offset comes as a high and a low half, here 0 and 5. A high half of 0x80000000 sets the
	// sign bit of the whole offset, so that call below is refused as negative.
	KEXPECT_EQ(t, sys_llseek(fd, 0, 5, as_user{&result}, SEEK_SET), 0);
	KEXPECT_EQ(t, result, 5);
	KEXPECT_EQ(t, sys_llseek(fd, 0, 0, as_user{&result}, 3), -EINVAL);
	KEXPECT_EQ(t, sys_llseek(fd, 0x80000000ul, 0, as_user{&result}, SEEK_SET), -EINVAL);
	KEXPECT_EQ(t, result, 5);
	// The seek is made even when its result cannot be stored.
	KEXPECT_EQ(t, sys_llseek(fd, 0, 7, as_user{(loff_t *)0x10}, SEEK_SET), -EFAULT);
	KEXPECT_EQ(t, x.at(fd)->f_pos, 7);
}

void positional_io_on_a_pipe_like_file_is_refused(struct ktest *t)
{
	rw_fixture x(t);
	if (!x.ok)
		return;
	// The file may seek but lacks both positioned modes, so the refusal has to come from those
	// bits and not from the seek bit.
	int fd = x.open(x.file("pipe"), rw | FILE_MODE_SEEK, &dev_fops);
	char buf[4];
	KEXPECT_EQ(t, sys_pread64(fd, as_user{buf}, 4, 0), -ESPIPE);
	KEXPECT_EQ(t, sys_pwrite64(fd, as_user{buf}, 4, 0), -ESPIPE);
	// The position is checked before the descriptor.
	KEXPECT_EQ(t, sys_pread64(60, as_user{buf}, 4, -1), -EINVAL);
	KEXPECT_EQ(t, sys_pwrite64(60, as_user{buf}, 4, -1), -EINVAL);
	// With a valid position the same number gives -EBADF, which shows that 60 is unused and that
	// -EINVAL above came from the position alone.
	KEXPECT_EQ(t, sys_pread64(60, as_user{buf}, 4, 0), -EBADF);
	KEXPECT_EQ(t, dev.calls, 0);
	KEXPECT_EQ(t, x.at(fd)->f_pos, 0);
}

void vectored_io_with_a_faulting_or_overlong_vector(struct ktest *t)
{
	rw_fixture x(t);
	if (!x.ok)
		return;
	int fd = x.open(x.file("vec"), rw | seekable);
	char a[] = "abc", b[] = "defgh", c[] = "ij";
	// The empty segment with a null base must be passed over without ending the walk: 3 + 5 + 0 +
	// 2 makes 10.
	struct iovec out[] = {{a, 3}, {b, 5}, {nullptr, 0}, {c, 2}};
	KEXPECT_EQ(t, sys_writev(fd, as_user{out}, 4), 10);
	char r1[4] = {}, r2[16] = {};
	// Splits the data at other places than the write did. The first segment takes "abcd"; the
	// second has room for 16 but only six bytes are left, so the total is 10.
	struct iovec in[] = {{r1, 4}, {r2, 16}};
	KEXPECT_EQ(t, sys_lseek(fd, 0, SEEK_SET), 0);
	KEXPECT_EQ(t, sys_readv(fd, as_user{in}, 2), 10);
	KEXPECT(t, !memcmp(r1, "abcd", 4) && !memcmp(r2, "efghij", 6));
	KEXPECT_EQ(t, x.at(fd)->f_pos, 10);

	KEXPECT_EQ(t, sys_readv(fd, as_user{in}, 0), 0);
	// The array has two entries, so a count of 1025 has to be refused by its size, without relying
	// on what lies behind the array.
	KEXPECT_EQ(t, sys_readv(fd, as_user{in}, 1025), -EINVAL);
	// A length that is negative as a signed value is an invalid argument, while the next vector
	// has a sane length but a range that wraps past the top of memory, which is a fault.
	struct iovec top_bit[] = {{r1, 1ul << 63}};
	KEXPECT_EQ(t, sys_readv(fd, as_user{top_bit}, 1), -EINVAL);
	struct iovec wraps[] = {{(void *)(~0ul - 1), 4}};
	KEXPECT_EQ(t, sys_readv(fd, as_user{wraps}, 1), -EFAULT);
	// The vector itself in unmapped memory.
	KEXPECT_EQ(t, sys_readv(fd, as_user{(const struct iovec *)0x10}, 2), -EFAULT);
	// A segment whose memory faults: nothing moves.
	struct iovec unmapped[] = {{(void *)0x1000, 4}};
	// Back to the start, so that there is data to copy. At the end of the file the read could
	// return 0 without ever touching the bad segment.
	KEXPECT_EQ(t, sys_lseek(fd, 0, SEEK_SET), 0);
	KEXPECT_EQ(t, sys_readv(fd, as_user{unmapped}, 1), -EFAULT);
	KEXPECT_EQ(t, x.at(fd)->f_pos, 0);
	KEXPECT_EQ(t, sys_writev(fd, as_user{unmapped}, 1), -EFAULT);
}

void vectored_io_takes_each_method_as_it_is(struct ktest *t)
{
	rw_fixture x(t);
	if (!x.ok)
		return;
	struct dentry *d = x.file("methods");
	char buf[8];
	// Nine segments: the vector is allocated; a short segment ends the walk.
	struct iovec nine[9];
	for (struct iovec &v : nine)
		v = {buf, 8};
	int half = x.open(d, FILE_MODE_READ | seekable, &dev_half_fops);
	// The first segment asks for 8 and gets 4. A walk that went on would leave a hole in the
	// caller's data, so the total is 4 after a single call.
	KEXPECT_EQ(t, sys_readv(half, as_user{nine}, 9), 4);
	KEXPECT_EQ(t, dev.calls, 1);
	// The asynchronous method gets the whole total, past the largest
	// single transfer, after asking once to be retried.
	dev = {};
	dev.retries_left = 1;
	int aio = x.open(d, FILE_MODE_READ | seekable, &dev_aio_fops);
	// Both segments may name the same small buffer, because the handler only adds up the lengths.
	struct iovec big[] = {{buf, 0x7ffff000}, {buf, 0x7ffff000}};
	KEXPECT_EQ(t, sys_readv(aio, as_user{big}, 2), 1);
	KEXPECT_EQ(t, dev.aio_total, 2ul * 0x7ffff000);
	KEXPECT_EQ(t, dev.aio_segs, 2ul);
	KEXPECT_EQ(t, dev.calls, 2);
	KEXPECT_EQ(t, x.at(aio)->f_pos, 1);
	// A plain read through the same method: one segment, cut to the largest.
	KEXPECT_EQ(t, sys_read(aio, as_user{buf}, 3ul << 30), 1);
	KEXPECT_EQ(t, dev.aio_total, 0x7ffff000ul);
	KEXPECT_EQ(t, x.at(aio)->f_pos, 2);
	// A queued request is waited for; its result and position are the call's.
	dev = {};
	int q = x.open(d, FILE_MODE_READ | seekable, &dev_queued_fops);
	// The 7 is the value complete_queued passes on, not what the handler returned. Being
	// positioned, this call leaves f_pos at 0, so the 7 checked at the end comes from the plain
	// read alone.
	KEXPECT_EQ(t, sys_pread64(q, as_user{buf}, 8, 100), 7);
	// The reader can be woken while complete_queued is still finishing. The next call initialises
	// the same work item again, so it must have ended first.
	flush_scheduled_work(); // the work item is used again
	KEXPECT_EQ(t, sys_read(q, as_user{buf}, 8), 7);
	flush_scheduled_work();
	KEXPECT_EQ(t, x.at(q)->f_pos, 7);
	KEXPECT_EQ(t, dev.calls, 2);
}

void old_stat_warns_at_most_five_times(struct ktest *t)
{
	struct kstat k = {};
	k.ino = 1;
	struct old_stat out;
	char expect[80];
	// The first three characters are the log level prefix. The comparison below skips them with
	// expect + 3.
	snprintf(expect, sizeof(expect), "<4>VFS: Warning: %s using old stat() call. Recompile your binary.\n",
		 current->comm);
	ktest_capture_start();
	// Six calls against a limit of five. Each must still succeed: only the warning stops, not the
	// copy.
	for (int i = 0; i < 6; i++)
		KEXPECT_EQ(t, stat_copy_old(&k, user_out<struct old_stat>(&out)), 0);
	const char *log = ktest_capture_stop();
	int seen = 0;
	// Steps one character past the start of each match, so the next search finds the following
	// warning and not the same one.
	for (const char *p = log; (p = strstr(p, "VFS: Warning: ")); p++)
		seen++;
	// Nothing else in this boot uses the old record.
	KEXPECT_EQ(t, seen, 5);
	KEXPECT_STR_CONTAINS(t, log, expect + 3);
	// A new capture starts empty, but the count of warnings given carries on, so a seventh call
	// must stay silent.
	ktest_capture_start();
	KEXPECT_EQ(t, stat_copy_old(&k, user_out<struct old_stat>(&out)), 0);
	KEXPECT(t, !strstr(ktest_capture_stop(), "VFS: Warning"));
}

void fstat_and_fstatfs_describe_a_ramfs_file(struct ktest *t)
{
	rw_fixture x(t);
	if (!x.ok)
		return;
	struct dentry *d = x.file("st");
	int fd = x.open(d, rw | seekable);
	KEXPECT_EQ(t, sys_write(fd, as_user{"12345"}, 5), 5);
	struct stat st;
	// The fill makes a field that was never written visible; the reserved words in particular must
	// come back as zero.
	memset(&st, 0xaa, sizeof(st));
	KEXPECT_EQ(t, sys_newfstat(fd, as_user{&st}), 0);
	KEXPECT_EQ(t, st.st_size, 5);
	KEXPECT_EQ(t, st.st_mode, (u32)(S_IFREG | 0644));
	KEXPECT_EQ(t, st.st_ino, (u64)d->d_inode->i_ino);
	KEXPECT_EQ(t, st.st_nlink, 1u);
	KEXPECT_EQ(t, st.st_dev, (u64)new_encode_dev(x.mnt->mnt_sb->s_dev));
	KEXPECT_EQ(t, st.st_blksize, 4096);
	KEXPECT_EQ(t, st.reserved[0] | st.reserved[1] | st.reserved[2], 0);
	KEXPECT_EQ(t, sys_newfstat(fd + 1, as_user{&st}), -EBADF);
	KEXPECT_EQ(t, sys_newfstat(fd, as_user{(struct stat *)0x10}), -EFAULT);

	struct kstatfs sf;
	memset(&sf, 0xaa, sizeof(sf));
	KEXPECT_EQ(t, sys_fstatfs(fd, as_user{&sf}), 0);
	KEXPECT_EQ(t, (unsigned long)sf.f_type, (unsigned long)RAMFS_MAGIC);
	KEXPECT_EQ(t, sf.f_bsize, 4096);
	KEXPECT_EQ(t, sf.f_frsize, 4096); // ramfs leaves it 0
	// Or-ing the fields checks in one step that both are zero, the spare word included, despite
	// the 0xaa fill.
	KEXPECT_EQ(t, sf.f_blocks | sf.f_spare[4], 0u);
	KEXPECT_EQ(t, sys_fstatfs(fd + 1, as_user{&sf}), -EBADF);
	KEXPECT_EQ(t, sys_fstatfs(fd, as_user{(struct kstatfs *)0x10}), -EFAULT);
}

// Every name a getdents64 walk gives, with small buffers so that each
// call continues where the last one's final record points.
template <typename Record>
int list_dir(struct ktest *t, long (*call)(unsigned int, user_out<Record>, unsigned int), int fd, unsigned int bufsize,
	     char names[][8], int max)
{
	// Aligned because records are read in place through Record pointers. The buffer size passed in
	// must not exceed these 256 bytes.
	alignas(8) char buf[256];
	int n = 0;
	for (;;) {
		long got = call(fd, user_out<Record>((Record *)buf), bufsize);
		// Zero marks the end of the directory. A negative result is reported as a failure, and the
		// names counted so far are still returned.
		if (got <= 0) {
			KEXPECT_EQ(t, got, 0);
			return n;
		}
		for (long off = 0; off < got;) {
			auto *r = (Record *)(buf + off);
			// Names past max are counted but not stored, so a walk that repeats entries shows up
			// as too large a count without overrunning the array.
			if (n < max)
				strlcpy(names[n], r->d_name, 8);
			n++;
			off += r->d_reclen;
		}
	}
}

void getdents64_of_a_ramfs_directory_lists_every_name_once(struct ktest *t)
{
	rw_fixture x(t);
	if (!x.ok)
		return;
	struct dentry *dir = x.make(x.root(), "dir", S_IFDIR | 0755);
	const int nr = 20;
	for (int i = 0; i < nr; i++) {
		char name[8];
		snprintf(name, sizeof(name), "n%d", i);
		x.make(dir, name, S_IFREG | 0644);
	}
	// Twenty names plus "." and ".." make 22; the two spare rows keep some surplus entries for the
	// checks below.
	char names[nr + 4][8];
	// A 64-byte buffer has room for two 24-byte dirent64 records, so the walk has to resume many
	// times. The larger buffer covers several records per call.
	const unsigned int bufsizes[] = {64, 256};
	for (unsigned int bufsize : bufsizes) {
		// A new open for each size starts the walk at position 0 again.
		int fd = x.open(dir, FILE_MODE_READ | seekable);
		int n = list_dir<struct dirent64>(t, sys_getdents64, fd, bufsize, names, nr + 4);
		KEXPECT_EQ(t, n, nr + 2);
		int dot = 0, dotdot = 0, seen[nr] = {};
		// n can be larger than the array when entries repeat, hence the second bound. The
		// remainder by nr likewise keeps an odd number inside seen.
		for (int i = 0; i < n && i < nr + 4; i++) {
			if (!strcmp(names[i], "."))
				dot++;
			else if (!strcmp(names[i], ".."))
				dotdot++;
			else if (names[i][0] == 'n')
				seen[simple_strtoul(names[i] + 1, nullptr, 10) % nr]++;
		}
		KEXPECT(t, dot == 1 && dotdot == 1);
		for (int i = 0; i < nr; i++)
			if (seen[i] != 1)
				ktest_fail(t, __FILE__, __LINE__, "n%d listed %d times (buffer %u)", i, seen[i], bufsize);
	}
	// The old layout walks the same directory.
	int fd = x.open(dir, FILE_MODE_READ | seekable);
	KEXPECT_EQ(t, list_dir<struct dirent>(t, sys_getdents, fd, 64, names, nr + 4), nr + 2);

	// A buffer of 2 GiB or more is not taken as a negative size.
	struct dentry *empty = x.make(x.root(), "empty", S_IFDIR | 0755);
	fd = x.open(empty, FILE_MODE_READ | seekable);
	alignas(8) char two[64];
	// "." and ".." take 24 bytes each, hence 48. The claimed size is far beyond the real buffer,
	// which is fine only because the empty directory has no more to give.
	KEXPECT_EQ(t, sys_getdents64(fd, as_user{(struct dirent64 *)two}, 0x80000000u), 48);
	KEXPECT_EQ(t, sys_getdents64(fd, as_user{(struct dirent64 *)two}, 0xffffffffu), 0);

	fd = x.open(dir, FILE_MODE_READ | seekable);
	// Sixteen bytes cannot hold even one record. This must be an error and not 0, which would read
	// as the end of the directory, and the position must not move past the entry that did not fit.
	char small[16];
	KEXPECT_EQ(t, sys_getdents64(fd, as_user{(struct dirent64 *)small}, sizeof(small)), -EINVAL);
	KEXPECT_EQ(t, sys_getdents(fd, as_user{(struct dirent *)small}, sizeof(small)), -EINVAL);
	KEXPECT_EQ(t, x.at(fd)->f_pos, 0);
	KEXPECT_EQ(t, sys_getdents64(fd, as_user{(struct dirent64 *)~0ul}, 64), -EFAULT);
	// Has to come before the next open, which would take the number fd + 1.
	KEXPECT_EQ(t, sys_getdents64(fd + 1, as_user{(struct dirent64 *)small}, sizeof(small)), -EBADF);
	int reg = x.open(x.file("plain"), FILE_MODE_READ | seekable);
	KEXPECT_EQ(t, sys_getdents64(reg, as_user{(struct dirent64 *)small}, sizeof(small)), -ENOTDIR);
	// A directory removed while open, marked as rmdir leaves it.
	char buf[64];
	dir->d_inode->i_flags |= INODE_DEAD;
	KEXPECT_EQ(t, sys_getdents64(fd, as_user{(struct dirent64 *)buf}, sizeof(buf)), -ENOENT);
	// The flag was set by hand, so it is taken off again before the fixture tears the mount down.
	dir->d_inode->i_flags &= ~INODE_DEAD;
}

void sendfile_refuses_before_it_transfers(struct ktest *t)
{
	rw_fixture x(t);
	if (!x.ok)
		return;
	// The descriptors are chosen so that each refused pair fails one requirement: in_pipe lacks
	// the positioned read mode, out_plain goes through ramfs's own operations, and out_ro has
	// sendpage but no write mode.
	int in = x.open(x.file("in"), rw | seekable);
	int in_pipe = x.open(x.file("in_pipe"), FILE_MODE_READ, &ramfs_file_operations);
	int out = x.open(x.file("out"), FILE_MODE_WRITE | seekable, &dev_sendpage_fops);
	int out_plain = x.open(x.file("out_plain"), rw | seekable);
	int out_ro = x.open(x.file("out_ro"), FILE_MODE_READ | seekable, &dev_sendpage_fops);
	KEXPECT_EQ(t, sys_write(in, as_user{"data"}, 4), 4);
	loff_t pos = 0;
	struct row {
		const char *what;
		int out_fd, in_fd;
		loff_t start;
		// The call is part of the row because the last one needs sys_sendfile, whose position is
		// bounded at 32 bits, while the others use the 64-bit call.
		long (*call)(int, int, user_inout<loff_t>, size_t);
		long result;
	} rows[] = {
		{"an output without sendpage", out_plain, in, 0, sys_sendfile64, -EINVAL},
		{"an output not open for writing", out_ro, in, 0, sys_sendfile64, -EBADF},
		{"an input opened for writing only", out, out, 0, sys_sendfile64, -EBADF},
		{"an unknown input", out, 50, 0, sys_sendfile64, -EBADF},
		{"a position on an input without positioned reads", out, in_pipe, 0, sys_sendfile64, -ESPIPE},
		{"a negative position", out, in, -1, sys_sendfile64, -EINVAL},
		{"a position at the 32-bit limit", out, in, 0x7fffffff, sys_sendfile, -EOVERFLOW},
	};
	for (const row &r : rows) {
		pos = r.start;
		long got = r.call(r.out_fd, r.in_fd, as_user{&pos}, 4);
		// A refused call must also leave the caller's position as it was.
		if (got != r.result || pos != r.start)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, position %ld", r.what, got, pos);
	}
	KEXPECT_EQ(t, sys_sendfile64(out, in, as_user{(loff_t *)0x10}, 4), -EFAULT);
	KEXPECT_EQ(t, dev.calls, 0);
}

void stat_by_name_follows_a_final_link_only_when_asked(struct ktest *t)
{
	rw_fixture x(t);
	if (!x.ok)
		return;
	int fd = x.open(x.file("f"), rw | seekable);
	KEXPECT_EQ(t, sys_write(fd, as_user{"12345"}, 5), 5);
	// The link's size is the length of its target, 1 for "f", while the file holds 5 bytes. Type
	// and size together tell which of the two was described.
	x.make(x.root(), "l", S_IFLNK | 0777, 0, "f");
	x.make(x.root(), "disk", S_IFCHR | 0600, MKDEV(8, 300));
	struct dentry *sub = x.make(x.root(), "sub", S_IFDIR | 0755);
	x.make(sub, "inner", S_IFREG | 0600);
	int dirfd = x.open(sub, FILE_MODE_READ | seekable);
	struct row {
		const char *what;
		// The lambdas capture nothing, so they convert to this plain function pointer. It gives
		// calls with different arguments one shape; dfd is ignored by those that take no
		// directory.
		long (*call)(int dfd, const char *name, struct stat *st);
		int dfd;
		const char *name;
		long result;
		u32 type;
		s64 size;
	} rows[] = {
		{"stat follows the link", [](int, const char *n, struct stat *st) { return sys_newstat(as_user{n}, as_user{st}); }, 0,
		 "/l", 0, S_IFREG, 5},
		{"lstat stays on it", [](int, const char *n, struct stat *st) { return sys_newlstat(as_user{n}, as_user{st}); }, 0, "l",
		 0, S_IFLNK, 1},
		{"fstatat follows by default",
		 [](int d, const char *n, struct stat *st) { return sys_newfstatat(d, as_user{n}, as_user{st}, 0); }, AT_FDCWD, "l", 0,
		 S_IFREG, 5},
		{"fstatat with no-follow",
		 [](int d, const char *n, struct stat *st) { return sys_newfstatat(d, as_user{n}, as_user{st}, AT_SYMLINK_NOFOLLOW); },
		 AT_FDCWD, "l", 0, S_IFLNK, 1},
		{"fstatat from a directory descriptor",
		 [](int d, const char *n, struct stat *st) { return sys_newfstatat(d, as_user{n}, as_user{st}, 0); }, dirfd, "inner", 0,
		 S_IFREG, 0},
		{"fstatat with another flag",
		 [](int d, const char *n, struct stat *st) { return sys_newfstatat(d, as_user{n}, as_user{st}, 0x200); }, AT_FDCWD, "f",
		 -EINVAL, 0, 0},
		{"a missing name", [](int, const char *n, struct stat *st) { return sys_newstat(as_user{n}, as_user{st}); }, 0,
		 "/missing", -ENOENT, 0, 0},
		{"an empty name", [](int, const char *n, struct stat *st) { return sys_newlstat(as_user{n}, as_user{st}); }, 0, "",
		 -ENOENT, 0, 0},
	};
	for (const row &r : rows) {
		struct stat st;
		memset(&st, 0xaa, sizeof(st));
		long got = r.call(r.dfd, r.name, &st);
		// Type and size are compared only after a success, since a failed call has no record to
		// check.
		if (got != r.result || (!got && ((st.st_mode & S_IFMT) != r.type || st.st_size != r.size)))
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, mode %o, size %ld", r.what, got, st.st_mode,
				   (long)st.st_size);
	}
	struct stat st;
	KEXPECT_EQ(t, sys_newstat(as_user{"/disk"}, as_user{&st}), 0);
	// Minor 300 is 0x12c and does not fit in eight bits, so it is split: the low byte 0x2c stays
	// at the bottom, major 8 goes above it as 0x800, and the remaining 0x100 is shifted up by 12
	// to 0x100000. Together that is 0x10082c.
	KEXPECT_EQ(t, st.st_rdev, 0x10082cu);
	KEXPECT_EQ(t, sys_newstat(as_user{"/f"}, as_user{(struct stat *)0x10}), -EFAULT);
}

void readlink_reads_only_links(struct ktest *t)
{
	rw_fixture x(t);
	if (!x.ok)
		return;
	x.file("f");
	// The target does not exist, which does not matter to readlink: it returns the stored text
	// without resolving it.
	x.make(x.root(), "l", S_IFLNK | 0777, 0, "target/of/l");
	struct dentry *sub = x.make(x.root(), "sub", S_IFDIR | 0755);
	x.make(sub, "up", S_IFLNK | 0777, 0, "..");
	int dirfd = x.open(sub, FILE_MODE_READ | seekable);
	char buf[32];
	// Zeroed because readlink adds no terminator; strcmp below relies on the zero after the 11
	// bytes.
	memset(buf, 0, sizeof(buf));
	KEXPECT_EQ(t, sys_readlink(as_user{"/l"}, as_user{buf}, sizeof(buf)), 11);
	KEXPECT(t, !strcmp(buf, "target/of/l"));
	KEXPECT_EQ(t, sys_readlink(as_user{"l"}, as_user{buf}, 6), 6); // cut, without a terminator
	// The buffer still holds the whole target from the first call. A terminator written after the
	// six bytes would have replaced the slash and broken this comparison.
	KEXPECT(t, !memcmp(buf, "target/of/l", 11));
	KEXPECT_EQ(t, sys_readlinkat(dirfd, as_user{"up"}, as_user{buf}, sizeof(buf)), 2);
	KEXPECT_EQ(t, sys_readlink(as_user{"/l"}, as_user{buf}, 0), -EINVAL);
	KEXPECT_EQ(t, sys_readlink(as_user{"/l"}, as_user{buf}, -1), -EINVAL);
	// A name that exists but is no link gives -EINVAL, for a file as for a directory, while a
	// missing name gives -ENOENT.
	KEXPECT_EQ(t, sys_readlink(as_user{"/f"}, as_user{buf}, sizeof(buf)), -EINVAL);
	KEXPECT_EQ(t, sys_readlink(as_user{"/sub"}, as_user{buf}, sizeof(buf)), -EINVAL);
	KEXPECT_EQ(t, sys_readlink(as_user{"/none"}, as_user{buf}, sizeof(buf)), -ENOENT);

	struct kstatfs sf;
	memset(&sf, 0xaa, sizeof(sf));
	KEXPECT_EQ(t, sys_statfs(as_user{"/l"}, as_user{&sf}), -ENOENT); // the link's target is missing
	// Here the final link is followed: ".." leads from /sub back to the root of the mount, so the
	// call describes the ramfs.
	KEXPECT_EQ(t, sys_statfs(as_user{"/sub/up"}, as_user{&sf}), 0);
	KEXPECT_EQ(t, (unsigned long)sf.f_type, (unsigned long)RAMFS_MAGIC);
	KEXPECT_EQ(t, sf.f_frsize, sf.f_bsize);
	KEXPECT_EQ(t, sys_statfs(as_user{"/f"}, as_user{(struct kstatfs *)0x10}), -EFAULT);
}

} // namespace

// The cases sit in an unnamed namespace and are reached only through this table, so a new case has
// to be listed here to run.
KTEST_SUITE(read_write, "files", KTEST_LATE,
	    {"a_3_gib_read_reaches_the_device_as_the_largest_transfer",
	     a_3_gib_read_reaches_the_device_as_the_largest_transfer},
	    {"the_mode_and_the_methods_are_checked_first", the_mode_and_the_methods_are_checked_first},
	    {"holes_read_zeros", holes_read_zeros},
	    {"lseek_checks_its_origin_and_the_seek_mode", lseek_checks_its_origin_and_the_seek_mode},
	    {"positional_io_on_a_pipe_like_file_is_refused", positional_io_on_a_pipe_like_file_is_refused},
	    {"vectored_io_with_a_faulting_or_overlong_vector", vectored_io_with_a_faulting_or_overlong_vector},
	    {"vectored_io_takes_each_method_as_it_is", vectored_io_takes_each_method_as_it_is},
	    {"old_stat_warns_at_most_five_times", old_stat_warns_at_most_five_times},
	    {"fstat_and_fstatfs_describe_a_ramfs_file", fstat_and_fstatfs_describe_a_ramfs_file},
	    {"getdents64_of_a_ramfs_directory_lists_every_name_once",
	     getdents64_of_a_ramfs_directory_lists_every_name_once},
	    {"sendfile_refuses_before_it_transfers", sendfile_refuses_before_it_transfers},
	    {"stat_by_name_follows_a_final_link_only_when_asked", stat_by_name_follows_a_final_link_only_when_asked},
	    {"readlink_reads_only_links", readlink_reads_only_links}, );
