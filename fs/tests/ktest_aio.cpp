// Contexts and their rings, queued requests on ramfs files and on a test
// device that holds, retries or cancels them, and the teardown of what a
// space leaves behind. Each case runs in a thread with a space of its own
// (the ring is mapped there) and the kernel's address limit, so records on
// its stack serve as the user's.
#include <quarn/aio.h>
#include <quarn/compat_fs.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/jiffies.h>
#include <quarn/ktime.h>
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/mount.h>
#include <quarn/ramfs.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/workqueue.h>
#include <asm/thread_info.h>
#include "ktest_case_tree.h"
#include "../../mm/tests/mm_harness.h"

namespace {

// The test device: its read method holds the request (to be completed or
// cancelled by the case), or asks to be retried until a kick.
struct aio_dev {
	struct kiocb *held;
	bool cancellable;
	int cancels;
	int retries_left;
	struct task_struct *ran_in; // the task of the last method call
	struct mm_struct *ran_with; // and its space
	int syncs[2]; // by the data-only flag
} dev;

int dev_cancel(struct kiocb *iocb, struct io_event *ev)
{
	dev.cancels++;
	dev.held = nullptr;
	ev->res = -ECANCELED;
	// The I/O reference ends with the completion (no event: cancelled),
	// the cancel's own with the put.
	(void)aio_complete(iocb, -ECANCELED, 0);
	(void)aio_put_req(iocb);
	return 0;
}

ssize_t dev_hold_read(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos)
{
	if (dev.cancellable)
		iocb->cancel = dev_cancel;
	dev.held = iocb;
	return -EIOCBQUEUED;
}

ssize_t dev_retry_read(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos)
{
	dev.ran_in = current;
	dev.ran_with = current->mm;
	if (dev.retries_left > 0) {
		dev.retries_left--;
		dev.held = iocb;
		return -EIOCBRETRY;
	}
	memset(iov[0].iov_base, 'r', iov[0].iov_len);
	return (ssize_t)iov[0].iov_len;
}

int dev_sync(struct kiocb *iocb, int datasync)
{
	dev.syncs[datasync ? 1 : 0]++;
	return datasync ? 2 : 1;
}

const struct file_operations dev_hold_fops = {.aio_read = dev_hold_read};
const struct file_operations dev_sync_fops = {.aio_fsync = dev_sync};
const struct file_operations dev_retry_fops = {.aio_read = dev_retry_read};

// A ramfs and a descriptor table of the case's own; the files it opens are
// closed with the table.
struct aio_fixture {
	struct ktest *t;
	ktest_case_tree tree;
	struct vfsmount *mnt;
	bool ok;

	explicit aio_fixture(struct ktest *t) : t(t), tree(t, "ktest_aio"), mnt(tree.mnt), ok(tree.ok)
	{
		dev = {};
		current_thread_info()->addr_limit = KERNEL_ADDR_LIMIT;
	}
	// A descriptor for a new regular file opened with mode, through fop or
	// ramfs's own operations.
	int open(const char *name, unsigned int mode, const struct file_operations *fop = nullptr)
	{
		struct dentry *d = d_alloc_name(mnt->mnt_root, name);
		KEXPECT(t, d);
		if (!d)
			return -ENOMEM;
		d_rehash(d);
		int err = ramfs_mknod(mnt->mnt_root->d_inode, d, S_IFREG | 0644, 0);
		KEXPECT_EQ(t, err, 0);
		if (err) {
			dput(d);
			return err;
		}
		struct inode *inode = d->d_inode;
		if (!fop)
			fop = inode->i_fop;
		if (mode & FILE_MODE_WRITE)
			atomic_inc(&inode->i_writecount);
		struct file *f = alloc_file(mnt, d, mode | FILE_MODE_PREAD | FILE_MODE_PWRITE, fop);
		KEXPECT(t, f);
		if (!f)
			return -ENFILE;
		f->f_flags = O_LARGEFILE | ((mode & FILE_MODE_WRITE) ? O_RDWR : O_RDONLY);
		int fd = get_unused_fd();
		KEXPECT(t, fd >= 0);
		if (fd < 0) {
			fput(f);
			return fd;
		}
		fd_install(fd, f);
		return fd;
	}
};

constexpr unsigned int rw = FILE_MODE_READ | FILE_MODE_WRITE;

struct iocb request(int fd, u16 opcode, void *buf, u64 nbytes, s64 offset, u64 data)
{
	struct iocb cb = {};
	cb.aio_data = data;
	cb.aio_lio_opcode = opcode;
	cb.aio_fildes = (u32)fd;
	cb.aio_buf = (u64)buf;
	cb.aio_nbytes = nbytes;
	cb.aio_offset = offset;
	cb.aio_key = 0x5a5a; // the kernel clears it
	return cb;
}

long submit(aio_context_t ctx, struct iocb *cb)
{
	struct iocb *list[1] = {cb};
	return sys_io_submit(ctx, 1, as_user{list});
}

struct aio_ring read_header(aio_context_t ctx)
{
	struct aio_ring r = {};
	if (copy_from_user(&r, (const void *)ctx, sizeof(r)))
		r.magic = 0;
	return r;
}

// The ring's size follows the count asked for; the header says so.
void ring_body(struct ktest *t, struct mm_struct *mm, void *)
{
	aio_fixture x(t);
	const struct {
		unsigned int events;
		unsigned int slots;
		unsigned long bytes;
	} rows[] = {{1, 127, 4096}, {125, 127, 4096}, {126, 255, 8192}, {1000, 1023, 32768}, {4000, 4095, 131072}};
	for (const auto &row : rows) {
		aio_context_t ctx = 0;
		KEXPECT_EQ(t, sys_io_setup(row.events, as_user{&ctx}), 0);
		struct aio_ring r = read_header(ctx);
		KEXPECT_EQ(t, r.nr, row.slots);
		KEXPECT_EQ(t, r.id, (u32)ctx);
		KEXPECT_EQ(t, r.magic, 0xa10a10a1u);
		KEXPECT_EQ(t, r.compat_features, 1);
		KEXPECT_EQ(t, r.incompat_features, 0);
		KEXPECT_EQ(t, r.header_length, 32);
		KEXPECT_EQ(t, r.head, 0);
		KEXPECT_EQ(t, r.tail, 0);
		struct vm_area_struct *vma = find_vma(mm, ctx);
		KEXPECT(t, vma && vma->vm_start == ctx && vma->vm_end - vma->vm_start == row.bytes);
		KEXPECT_EQ(t, sys_io_destroy(ctx), 0);
		// The ring leaves the space with its context.
		vma = find_vma(mm, ctx);
		KEXPECT(t, !vma || vma->vm_start > ctx);
		KEXPECT_EQ(t, sys_io_destroy(ctx), -EINVAL);
	}
}

void a_ring_has_the_size_its_count_needs(struct ktest *t) { mm_harness_run(t, ring_body, nullptr); }

// Set-up's refusals, and the system-wide count each context is charged to.
void limits_body(struct ktest *t, struct mm_struct *mm, void *)
{
	aio_fixture x(t);
	const unsigned long before = aio_nr;
	aio_context_t ctx = 1;
	KEXPECT_EQ(t, sys_io_setup(1, as_user{&ctx}), -EINVAL); // the id must start as 0
	ctx = 0;
	KEXPECT_EQ(t, sys_io_setup(0, as_user{&ctx}), -EINVAL);
	KEXPECT_EQ(t, sys_io_setup(1118482, as_user{&ctx}), -EINVAL);
	KEXPECT_EQ(t, sys_io_setup(65537, as_user{&ctx}), -EAGAIN);
	KEXPECT_EQ(t, sys_io_setup(1, as_user{(aio_context_t *)0x10}), -EFAULT);
	KEXPECT_EQ(t, ctx, 0);
	KEXPECT_EQ(t, aio_nr, before);

	const unsigned long saved_max = aio_max_nr;
	aio_max_nr = before + 30;
	aio_context_t a = 0, b = 0, c = 0;
	KEXPECT_EQ(t, sys_io_setup(20, as_user{&a}), 0);
	KEXPECT_EQ(t, aio_nr, before + 20);
	KEXPECT_EQ(t, sys_io_setup(11, as_user{&b}), -EAGAIN); // 31 would pass the cap
	KEXPECT_EQ(t, aio_nr, before + 20);
	KEXPECT_EQ(t, sys_io_setup(10, as_user{&c}), 0);
	KEXPECT_EQ(t, aio_nr, before + 30);
	KEXPECT_EQ(t, sys_io_destroy(a), 0);
	KEXPECT_EQ(t, aio_nr, before + 10);
	aio_max_nr = saved_max;
	// What a space still holds when its last user goes.
	exit_aio(mm);
	KEXPECT_EQ(t, aio_nr, before);
	KEXPECT(t, !mm->ioctx_list);
	KEXPECT_EQ(t, sys_io_destroy(c), -EINVAL);
}

void set_up_is_refused_and_charged_as_the_limits_say(struct ktest *t) { mm_harness_run(t, limits_body, nullptr); }

// Writes and reads on a ramfs file complete into the ring in submission
// order with their data words, objects and results.
void order_body(struct ktest *t, struct mm_struct *mm, void *)
{
	aio_fixture x(t);
	if (!x.ok)
		return;
	int fd = x.open("f", rw);
	aio_context_t ctx = 0;
	KEXPECT_EQ(t, sys_io_setup(8, as_user{&ctx}), 0);
	char a[100], b[50], c[10] = {}, d[200] = {};
	memset(a, 'a', sizeof(a));
	memset(b, 'b', sizeof(b));
	struct iocb cbs[4] = {request(fd, IOCB_CMD_PWRITE, a, sizeof(a), 0, 11),
			      request(fd, IOCB_CMD_PWRITE, b, sizeof(b), 100, 12),
			      request(fd, IOCB_CMD_PREAD, c, sizeof(c), 95, 13),
			      request(fd, IOCB_CMD_PREAD, d, sizeof(d), 0, 14)};
	struct iocb *list[4] = {&cbs[0], &cbs[1], &cbs[2], &cbs[3]};
	KEXPECT_EQ(t, sys_io_submit(ctx, 4, as_user{list}), 4);
	KEXPECT_EQ(t, cbs[0].aio_key, 0);
	KEXPECT_EQ(t, read_header(ctx).tail, 4);

	// An event that cannot be copied out stays in the ring.
	KEXPECT_EQ(t, sys_io_getevents(ctx, 1, 2, as_user{(struct io_event *)0x10}, as_user{nullptr}), -EFAULT);
	KEXPECT_EQ(t, read_header(ctx).head, 0);
	struct io_event ev[8] = {};
	KEXPECT_EQ(t, sys_io_getevents(ctx, 1, 2, as_user{ev}, as_user{nullptr}), 2);
	KEXPECT_EQ(t, read_header(ctx).head, 2);
	KEXPECT_EQ(t, sys_io_getevents(ctx, 0, 8, as_user{ev + 2}, as_user{nullptr}), 2);
	const long results[4] = {100, 50, 10, 150};
	for (int i = 0; i < 4; i++) {
		KEXPECT_EQ(t, ev[i].data, 11 + i);
		KEXPECT_EQ(t, ev[i].obj, (u64)&cbs[i]);
		KEXPECT_EQ(t, ev[i].res, results[i]);
		KEXPECT_EQ(t, ev[i].res2, 0);
	}
	KEXPECT(t, !memcmp(c, "aaaaabbbbb", 10));
	KEXPECT(t, d[99] == 'a' && d[100] == 'b' && d[149] == 'b');

	// Head and tail wrap past the 127th slot.
	for (int round = 0; round < 130; round++) {
		struct iocb cb = request(fd, IOCB_CMD_PREAD, c, 1, round, 100 + round);
		KEXPECT_EQ(t, submit(ctx, &cb), 1);
		struct io_event one = {};
		KEXPECT_EQ(t, sys_io_getevents(ctx, 1, 1, as_user{&one}, as_user{nullptr}), 1);
		KEXPECT_EQ(t, one.data, 100 + round);
	}
	struct aio_ring r = read_header(ctx);
	KEXPECT_EQ(t, r.head, r.tail);
	KEXPECT_EQ(t, r.tail, (4 + 130) % r.nr);
	KEXPECT_EQ(t, sys_io_destroy(ctx), 0);
}

void events_come_in_completion_order(struct ktest *t) { mm_harness_run(t, order_body, nullptr); }

// What each request is refused for, and a batch that stops at its first
// bad request.
void errors_body(struct ktest *t, struct mm_struct *mm, void *)
{
	aio_fixture x(t);
	if (!x.ok)
		return;
	int fd = x.open("f", rw);
	int ro = x.open("g", FILE_MODE_READ);
	aio_context_t ctx = 0;
	KEXPECT_EQ(t, sys_io_setup(4, as_user{&ctx}), 0);
	char buf[16] = {};
	struct iocb seg[1] = {};
	struct row {
		const char *what;
		struct iocb cb;
		long err;
	} rows[] = {
		{"reserved1 set", request(fd, IOCB_CMD_PREAD, buf, 8, 0, 0), -EINVAL},
		{"reserved2 set", request(fd, IOCB_CMD_PREAD, buf, 8, 0, 0), -EINVAL},
		{"a negative count", request(fd, IOCB_CMD_PREAD, buf, (u64)-1, 0, 0), -EINVAL},
		{"opcode 5", request(fd, 5, buf, 8, 0, 0), -EINVAL},
		{"opcode 9", request(fd, 9, buf, 8, 0, 0), -EINVAL},
		{"no such descriptor", request(40, IOCB_CMD_PREAD, buf, 8, 0, 0), -EBADF},
		{"a write on a read-only file", request(ro, IOCB_CMD_PWRITE, buf, 8, 0, 0), -EBADF},
		{"a buffer past the limit", request(fd, IOCB_CMD_PREAD, (void *)-4096l, 8192, 0, 0), -EFAULT},
		{"fsync with no method", request(fd, IOCB_CMD_FSYNC, nullptr, 0, 0, 0), -EINVAL},
		{"a segment count too large", request(fd, IOCB_CMD_PREADV, seg, 1025, 0, 0), -EINVAL},
		{"an eventfd that is not one", request(fd, IOCB_CMD_PREAD, buf, 8, 0, 0), -EINVAL},
	};
	rows[0].cb.aio_reserved1 = 1;
	rows[1].cb.aio_reserved2 = 1;
	rows[10].cb.aio_flags = IOCB_FLAG_RESFD;
	rows[10].cb.aio_resfd = (u32)fd;
	for (auto &row : rows) {
		long got = submit(ctx, &row.cb);
		if (got != row.err)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, not %ld", row.what, got, row.err);
	}
	struct iocb good = request(fd, IOCB_CMD_PWRITE, buf, 8, 0, 1), bad = rows[3].cb,
		     also = request(fd, IOCB_CMD_PWRITE, buf, 8, 8, 3);
	struct iocb *batch[3] = {&good, &bad, &also};
	KEXPECT_EQ(t, sys_io_submit(ctx, 3, as_user{batch}), 1);
	KEXPECT_EQ(t, sys_io_submit(ctx, -1, as_user{batch}), -EINVAL);
	KEXPECT_EQ(t, sys_io_submit(ctx, 1, as_user{(struct iocb **)-4096l}), -EFAULT);
	struct iocb *dangling[1] = {(struct iocb *)0x10};
	KEXPECT_EQ(t, sys_io_submit(ctx, 1, as_user{dangling}), -EFAULT);
	KEXPECT_EQ(t, sys_io_submit(ctx + 4096, 1, as_user{batch}), -EINVAL);

	struct io_event ev[4] = {};
	KEXPECT_EQ(t, sys_io_getevents(ctx, 2, 1, as_user{ev}, as_user{nullptr}), -EINVAL);
	KEXPECT_EQ(t, sys_io_getevents(ctx, -1, 1, as_user{ev}, as_user{nullptr}), -EINVAL);
	KEXPECT_EQ(t, sys_io_getevents(ctx + 4096, 0, 1, as_user{ev}, as_user{nullptr}), -EINVAL);
	KEXPECT_EQ(t, sys_io_getevents(ctx, 1, 4, as_user{ev}, as_user{nullptr}), 1);
	KEXPECT_EQ(t, ev[0].data, 1);
	const struct timespec zero = {0, 0}, bad_ns = {0, 1000000000};
	KEXPECT_EQ(t, sys_io_getevents(ctx, 1, 4, as_user{ev}, as_user{&zero}), 0);
	KEXPECT_EQ(t, sys_io_getevents(ctx, 1, 4, as_user{ev}, as_user{&bad_ns}), -EINVAL);
	KEXPECT_EQ(t, sys_io_getevents(ctx, 1, 4, as_user{ev}, as_user{(const struct timespec *)0x10}), -EFAULT);

	// A short time-out waits for it, then answers 0.
	const struct timespec short_wait = {0, 30000000};
	unsigned long start = jiffies;
	ktime_t clock_start = ktime_get();
	KEXPECT_EQ(t, sys_io_getevents(ctx, 1, 4, as_user{ev}, as_user{&short_wait}), 0);
	KEXPECT(t, jiffies - start >= msecs_to_jiffies(30));
	KEXPECT(t, ktime_get() - clock_start >= 30000000);

	// The ring's 127 slots keep one empty: unreaped events refuse the
	// request after them until a reap frees a slot.
	for (int i = 0; i < 126; i++) {
		struct iocb cb = request(fd, IOCB_CMD_PREAD, buf, 1, 0, 50);
		if (submit(ctx, &cb) != 1)
			ktest_fail(t, __FILE__, __LINE__, "request %d refused", i);
	}
	struct iocb full = request(fd, IOCB_CMD_PREAD, buf, 1, 0, 60);
	KEXPECT_EQ(t, submit(ctx, &full), -EAGAIN);
	KEXPECT_EQ(t, sys_io_getevents(ctx, 1, 1, as_user{ev}, as_user{nullptr}), 1);
	KEXPECT_EQ(t, submit(ctx, &full), 1);
	KEXPECT_EQ(t, submit(ctx, &full), -EAGAIN);
	KEXPECT_EQ(t, sys_io_destroy(ctx), 0);
}

void bad_requests_are_refused_and_a_batch_stops_at_the_first(struct ktest *t)
{
	mm_harness_run(t, errors_body, nullptr);
}

// Vectored transfers gather and scatter across their segments.
void vector_body(struct ktest *t, struct mm_struct *mm, void *)
{
	aio_fixture x(t);
	if (!x.ok)
		return;
	int fd = x.open("f", rw);
	aio_context_t ctx = 0;
	KEXPECT_EQ(t, sys_io_setup(4, as_user{&ctx}), 0);
	char one[3] = {'x', 'y', 'z'}, two[5] = {'1', '2', '3', '4', '5'};
	struct iovec out[3] = {{one, 3}, {nullptr, 0}, {two, 5}};
	char back[8] = {}, tail[4] = {};
	struct iovec in[2] = {{back, 6}, {tail, 4}};
	struct iocb w = request(fd, IOCB_CMD_PWRITEV, out, 3, 10, 1), r = request(fd, IOCB_CMD_PREADV, in, 2, 10, 2);
	KEXPECT_EQ(t, submit(ctx, &w), 1);
	KEXPECT_EQ(t, submit(ctx, &r), 1);
	struct io_event ev[2] = {};
	KEXPECT_EQ(t, sys_io_getevents(ctx, 2, 2, as_user{ev}, as_user{nullptr}), 2);
	KEXPECT_EQ(t, ev[0].res, 8);
	KEXPECT_EQ(t, ev[1].res, 8); // the file ends at 18
	KEXPECT(t, !memcmp(back, "xyz123", 6) && !memcmp(tail, "45", 2));
	KEXPECT_EQ(t, sys_io_destroy(ctx), 0);
}

void vectored_requests_gather_and_scatter(struct ktest *t) { mm_harness_run(t, vector_body, nullptr); }

// fsync and fdsync reach the file's method, each with its data-only flag;
// a read on a file without a read method is refused.
void sync_body(struct ktest *t, struct mm_struct *mm, void *)
{
	aio_fixture x(t);
	if (!x.ok)
		return;
	int fd = x.open("dev", FILE_MODE_READ, &dev_sync_fops);
	aio_context_t ctx = 0;
	KEXPECT_EQ(t, sys_io_setup(4, as_user{&ctx}), 0);
	char buf[4];
	struct iocb s = request(fd, IOCB_CMD_FSYNC, nullptr, 0, 0, 1), d = request(fd, IOCB_CMD_FDSYNC, nullptr, 0, 0, 2),
		     r = request(fd, IOCB_CMD_PREAD, buf, 4, 0, 3);
	KEXPECT_EQ(t, submit(ctx, &s), 1);
	KEXPECT_EQ(t, submit(ctx, &d), 1);
	KEXPECT_EQ(t, submit(ctx, &r), -EINVAL);
	struct io_event ev[2] = {};
	KEXPECT_EQ(t, sys_io_getevents(ctx, 2, 2, as_user{ev}, as_user{nullptr}), 2);
	KEXPECT(t, ev[0].data == 1 && ev[0].res == 1 && ev[1].data == 2 && ev[1].res == 2);
	KEXPECT(t, dev.syncs[0] == 1 && dev.syncs[1] == 1);
	KEXPECT_EQ(t, sys_io_destroy(ctx), 0);
}

void sync_requests_reach_the_method_with_their_flag(struct ktest *t) { mm_harness_run(t, sync_body, nullptr); }

struct late_completion {
	struct delayed_work work;
	bool done;
};

void complete_held(struct work_struct *w)
{
	auto *late = container_of(w, struct late_completion, work.work);
	late->done = true;
	(void)aio_complete(dev.held, 42, 0);
}

// A held request: cancel finds it only with a cancel method; a cancelled
// one leaves no event; destroy waits for one that cannot be cancelled.
void cancel_body(struct ktest *t, struct mm_struct *mm, void *)
{
	aio_fixture x(t);
	if (!x.ok)
		return;
	int fd = x.open("dev", FILE_MODE_READ, &dev_hold_fops);
	aio_context_t ctx = 0;
	KEXPECT_EQ(t, sys_io_setup(4, as_user{&ctx}), 0);
	char buf[8];
	struct io_event res = {};

	dev.cancellable = true;
	struct iocb cb = request(fd, IOCB_CMD_PREAD, buf, 8, 0, 77);
	KEXPECT_EQ(t, submit(ctx, &cb), 1);
	KEXPECT(t, dev.held);
	struct iocb other = request(fd, IOCB_CMD_PREAD, buf, 8, 0, 0);
	KEXPECT_EQ(t, sys_io_cancel(ctx, as_user{&other}, as_user{&res}), -EINVAL); // never submitted
	KEXPECT_EQ(t, sys_io_cancel(ctx + 4096, as_user{&cb}, as_user{&res}), -EINVAL);
	KEXPECT_EQ(t, sys_io_cancel(ctx, as_user{(struct iocb *)0x10}, as_user{&res}), -EFAULT);
	KEXPECT_EQ(t, sys_io_cancel(ctx, as_user{&cb}, as_user{&res}), 0);
	KEXPECT_EQ(t, dev.cancels, 1);
	KEXPECT_EQ(t, res.data, 77);
	KEXPECT_EQ(t, res.obj, (u64)&cb);
	KEXPECT_EQ(t, res.res, -ECANCELED);
	const struct timespec zero = {0, 0};
	struct io_event ev[2] = {};
	KEXPECT_EQ(t, sys_io_getevents(ctx, 1, 2, as_user{ev}, as_user{&zero}), 0);
	KEXPECT_EQ(t, read_header(ctx).tail, 0);

	// No cancel method: io_cancel refuses, and destroy waits until the
	// device completes the request.
	dev.cancellable = false;
	KEXPECT_EQ(t, submit(ctx, &cb), 1);
	KEXPECT_EQ(t, sys_io_cancel(ctx, as_user{&cb}, as_user{&res}), -EINVAL);
	struct late_completion late = {};
	INIT_DELAYED_WORK(&late.work, complete_held);
	(void)schedule_delayed_work(&late.work, msecs_to_jiffies(50));
	KEXPECT_EQ(t, sys_io_destroy(ctx), 0);
	KEXPECT(t, late.done);
	KEXPECT_EQ(t, sys_io_getevents(ctx, 0, 2, as_user{ev}, as_user{&zero}), -EINVAL);
	flush_scheduled_work();

	// Destroy cancels what can be cancelled without waiting for it.
	ctx = 0;
	KEXPECT_EQ(t, sys_io_setup(4, as_user{&ctx}), 0);
	dev.cancellable = true;
	KEXPECT_EQ(t, submit(ctx, &cb), 1);
	KEXPECT_EQ(t, sys_io_destroy(ctx), 0);
	KEXPECT_EQ(t, dev.cancels, 2);
}

void cancel_and_destroy_end_held_requests(struct ktest *t) { mm_harness_run(t, cancel_body, nullptr); }

// A method that asks for a retry runs again, on the "aio" worker in the
// submitter's space, once kicked.
void retry_body(struct ktest *t, struct mm_struct *mm, void *)
{
	aio_fixture x(t);
	if (!x.ok)
		return;
	int fd = x.open("dev", FILE_MODE_READ, &dev_retry_fops);
	aio_context_t ctx = 0;
	KEXPECT_EQ(t, sys_io_setup(4, as_user{&ctx}), 0);
	char *buf = (char *)ctx + 4000; // user memory of this space: the ring's last bytes
	dev.retries_left = 1;
	struct iocb cb = request(fd, IOCB_CMD_PREAD, buf, 8, 0, 9);
	KEXPECT_EQ(t, submit(ctx, &cb), 1);
	KEXPECT_EQ(t, dev.ran_in, current);
	KEXPECT_EQ(t, read_header(ctx).tail, 0);
	kick_iocb(dev.held);
	kick_iocb(dev.held); // a second kick queues nothing more
	// The worker waits up to 100 jiffies when nobody reaps.
	(void)ktest_wait_until([&] { return READ_ONCE(dev.ran_in) != current; });
	KEXPECT(t, dev.ran_in != current);
	KEXPECT_EQ(t, dev.ran_with, mm);
	struct io_event ev = {};
	const struct timespec wait = {2, 0};
	KEXPECT_EQ(t, sys_io_getevents(ctx, 1, 1, as_user{&ev}, as_user{&wait}), 1);
	KEXPECT_EQ(t, ev.res, 8);
	KEXPECT_EQ(t, ev.data, 9);
	char got[8];
	KEXPECT(t, !copy_from_user(got, buf, 8) && !memcmp(got, "rrrrrrrr", 8));
	KEXPECT_EQ(t, sys_io_destroy(ctx), 0);
}

void a_kicked_retry_runs_on_the_worker_in_the_space(struct ktest *t) { mm_harness_run(t, retry_body, nullptr); }

// Under a user program's address limit the calls, the 32-bit ones with
// them, refuse kernel memory as the user's.
void limit_body(struct ktest *t, struct mm_struct *mm, void *)
{
	u32 id32 = 0;
	aio_context_t id = 0;
	struct io_event ev[1];
	const unsigned long before = aio_nr;
	KEXPECT_EQ(t, compat_sys_io_setup(4, as_user{&id32}), -EFAULT);
	KEXPECT_EQ(t, sys_io_setup(4, as_user{&id}), -EFAULT);
	KEXPECT_EQ(t, aio_nr, before);
	KEXPECT(t, !mm->ioctx_list);
	KEXPECT_EQ(t, compat_sys_io_getevents(1, 0, 1, as_user{ev}, as_user{nullptr}), -EFAULT);
}

void the_calls_keep_the_user_limit(struct ktest *t) { mm_harness_run(t, limit_body, nullptr); }

} // namespace

KTEST_SUITE(aio, "aio", KTEST_LATE,
	    {"a_ring_has_the_size_its_count_needs", a_ring_has_the_size_its_count_needs},
	    {"set_up_is_refused_and_charged_as_the_limits_say", set_up_is_refused_and_charged_as_the_limits_say},
	    {"events_come_in_completion_order", events_come_in_completion_order},
	    {"bad_requests_are_refused_and_a_batch_stops_at_the_first",
	     bad_requests_are_refused_and_a_batch_stops_at_the_first},
	    {"vectored_requests_gather_and_scatter", vectored_requests_gather_and_scatter},
	    {"sync_requests_reach_the_method_with_their_flag", sync_requests_reach_the_method_with_their_flag},
	    {"cancel_and_destroy_end_held_requests", cancel_and_destroy_end_held_requests},
	    {"a_kicked_retry_runs_on_the_worker_in_the_space", a_kicked_retry_runs_on_the_worker_in_the_space},
	    {"the_calls_keep_the_user_limit", the_calls_keep_the_user_limit}, );
