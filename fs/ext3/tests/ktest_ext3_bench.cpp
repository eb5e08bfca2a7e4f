// The ext3 benchmark's mapping (kernel/tests/ktest_bench.cpp): the crash
// checks' image (1 KiB blocks, a 1024-block journal) unpacked onto a RAM
// disk unit and mounted read-only; block 268 of its journal inode lies
// below the double-indirect block, a path of depth 3, mapped without
// allocating again and again.
#include <quarn/blkdev.h>
#include <quarn/blockdev.h>
#include <quarn/buffer_head.h>
#include <quarn/dirent.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/ext3_fs.h>
#include <quarn/fcntl.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/genhd.h>
#include <quarn/gunzip.h>
#include <quarn/jbd.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/mount.h>
#include <quarn/notifier.h>
#include <quarn/namei.h>
#include <quarn/printk.h>
#include <quarn/rcupdate.h>
#include <quarn/sort.h>
#include <quarn/stat.h>
#include <quarn/string.h>
#include <quarn/super.h>
#include <quarn/syscalls.h>
#include <quarn/vmalloc.h>
#include <asm/idle.h>
#include <asm/processor.h>

#include "../ext3_internal.h"

namespace {

constexpr u32 RAM_MAJOR = 1, BENCH_UNIT = 10;
constexpr const char *image = "/ext3/e3_cut.img.gz", *node = "/ktest_ext3_bench";
constexpr u64 depth3_block = 12 + 256; // the first block behind the double-indirect one

struct unpack {
	struct block_device *bdev;
	u64 block; // the next 1 KiB block to fill
	u64 blocks;
};

bool fill_blocks(void *p, const u8 *buf, unsigned int len)
{
	auto *u = static_cast<struct unpack *>(p);
	for (unsigned int off = 0; off < len; off += 1024, u->block++) {
		if (u->block >= u->blocks || len - off < 1024)
			return false;
		struct buffer_head *bh = __getblk(u->bdev, u->block, 1024);
		if (!bh)
			return false;
		memcpy(bh->data, buf + off, 1024);
		set_buffer_uptodate(bh);
		mark_buffer_dirty(bh);
		brelse(bh);
	}
	return true;
}

// The image, gzipped in the test archive, onto the unit.
bool unpack_image(struct ktest *t, struct block_device *bdev)
{
	struct file *f = filp_open(image, O_RDONLY, 0);
	if (IS_ERR(f)) {
		ktest_fail(t, __FILE__, __LINE__, "%s: %ld", image, PTR_ERR(f));
		return false;
	}
	loff_t size = f->f_dentry->d_inode->i_size;
	auto *in = static_cast<u8 *>(vmalloc(size));
	auto *window = static_cast<u8 *>(vmalloc(INFLATE_WINDOW));
	bool ok = in && window;
	loff_t pos = 0;
	while (ok && pos < size) {
		ssize_t n = vfs_read(f, (char *)in + pos, size - pos, &pos);
		ok = n > 0;
	}
	(void)filp_close(f, nullptr);
	if (ok) {
		struct unpack u = {bdev, 0, get_capacity(bdev->disk) / 2};
		struct gunzip_state s = {};
		s.window = window;
		s.flush = fill_blocks;
		s.ctx = &u;
		ok = gunzip_member(&s, in, size) && !s.error && sync_blockdev(bdev) == 0;
	}
	vfree(window);
	vfree(in);
	KEXPECT(t, ok);
	return ok;
}

} // namespace

extern "C" int ext3_bench_map_mapped(u64 *samples, int runs)
{
	struct ktest t = {"bench", "ext3_map_mapped", 0};
	struct block_device *bdev = open_by_devnum(MKDEV(RAM_MAJOR, BENCH_UNIT), FILE_MODE_READ | FILE_MODE_WRITE);
	if (IS_ERR(bdev))
		return 0;
	int n = 0;
	struct file_system_type *type = get_fs_type("ext3");
	if (!type || set_blocksize(bdev, 1024) || !unpack_image(&t, bdev))
		goto out;
	(void)sys_unlink(as_user{node});
	if (sys_mknod(as_user{node}, S_IFBLK | 0600, new_encode_dev(MKDEV(RAM_MAJOR, BENCH_UNIT))))
		goto out;
	{
		struct vfsmount *mnt = vfs_kern_mount(type, MS_RDONLY, node, nullptr);
		if (IS_ERR(mnt)) {
			ktest_fail(&t, __FILE__, __LINE__, "mount: %ld", PTR_ERR(mnt));
			goto out_node;
		}
		struct inode *inode = EXT3_SB(mnt->mnt_sb)->s_journal->j_inode;
		struct buffer_head bh;
		u64 first = 0;
		for (int i = 0; i < runs; i++) {
			memset(&bh, 0, sizeof(bh));
			bh.size = 1024;
			u64 t0 = rdtsc();
			int err = ext3_get_block(inode, depth3_block, &bh, 0);
			u64 t1 = rdtsc();
			if (err || !buffer_mapped(&bh) || (i && bh.blocknr != first)) {
				ktest_fail(&t, __FILE__, __LINE__, "run %d: error %d, block %llu", i, err,
					   (unsigned long long)bh.blocknr);
				break;
			}
			first = bh.blocknr;
			samples[n++] = t1 - t0;
		}
		mntput(mnt);
	}
out_node:
	(void)sys_unlink(as_user{node});
out:
	if (type)
		fs_type_put(type);
	invalidate_bh_lrus();
	invalidate_bdev(bdev);
	(void)blkdev_put(bdev);
	return t.failures ? 0 : n;
}

// The file workloads (kernel/tests/ktest_bench.cpp): on a 64 MiB ext3 with
// 4 KiB blocks written onto a RAM disk unit and mounted as a user would,
// 10,000 files created in one directory (open, a 100-byte write, close),
// the directory removed as rm -rf does it (read, unlink each, rmdir), and
// an 8 MiB new file written by 4 KiB appends; three rounds, each cost the
// median of the rounds' averages. The unit must hold the image: boot with
// "ramdisk_size=65536", or the workloads say "skipped".
namespace {

constexpr u32 FILES_UNIT = 11;
constexpr u32 FILES_BLOCK = 4096, FILES_COUNT = 16384;
constexpr int FILES = 10000, APPENDS = 2048, ROUNDS = 3;
constexpr const char *FILES_NODE = "/ktest_ext3_bench_files", *FILES_MNT = "/ktest_ext3_bench_mnt",
		     *FILES_DIR = "/ktest_ext3_bench_mnt/d", *APPEND_FILE = "/ktest_ext3_bench_mnt/a";

// The archive's image, its blocks that are not zero, onto the unit
// (fs/ext3/tests/make_ext3_unit_image.py --bench).
bool write_blocks(struct ktest *t, struct block_device *bdev)
{
	long fd = sys_open(as_user{"/ext3/k3_bench.blocks"}, O_RDONLY, 0);
	if (fd < 0) {
		ktest_fail(t, __FILE__, __LINE__, "k3_bench.blocks: %ld", fd);
		return false;
	}
	struct {
		char magic[8];
		u32 block_size, count;
	} head;
	bool ok = sys_read((unsigned)fd, as_user{&head}, sizeof(head)) == (long)sizeof(head) &&
		  !memcmp(head.magic, "K3BLOCKS", 8) && head.block_size == FILES_BLOCK && head.count == FILES_COUNT;
	auto *buf = static_cast<char *>(vmalloc(4 + FILES_BLOCK));
	ok = ok && buf;
	for (u32 b = 0; ok && b < FILES_COUNT; b++) {
		struct buffer_head *bh = __getblk(bdev, b, FILES_BLOCK);
		if (!bh) {
			ok = false;
			break;
		}
		lock_buffer(bh);
		memset(bh->data, 0, FILES_BLOCK);
		set_buffer_uptodate(bh);
		unlock_buffer(bh);
		mark_buffer_dirty(bh);
		brelse(bh);
	}
	while (ok) {
		long n = sys_read((unsigned)fd, as_user{buf}, 4 + FILES_BLOCK);
		if (n == 0)
			break;
		u32 block;
		memcpy(&block, buf, 4);
		struct buffer_head *bh = n == 4 + FILES_BLOCK && block < FILES_COUNT ? __getblk(bdev, block, FILES_BLOCK)
										: nullptr;
		if (!bh) {
			ok = false;
			break;
		}
		lock_buffer(bh);
		memcpy(bh->data, buf + 4, FILES_BLOCK);
		set_buffer_uptodate(bh);
		unlock_buffer(bh);
		mark_buffer_dirty(bh);
		brelse(bh);
	}
	vfree(buf);
	(void)sys_close((unsigned)fd);
	ok = ok && sync_blockdev(bdev) == 0;
	KEXPECT(t, ok);
	return ok;
}

// The next of the names "file00000" on (formatting each would be timed).
void next_name(char *digits)
{
	for (int d = 4; d >= 0 && ++digits[d] > '9'; d--)
		digits[d] = '0';
}

u64 create_files(struct ktest *t, const char *data)
{
	char name[64];
	const int at = snprintf(name, sizeof(name), "%s/file", FILES_DIR);
	memcpy(name + at, "00000", 6);
	KEXPECT_EQ(t, sys_mkdir(as_user{FILES_DIR}, 0755), 0);
	u64 t0 = rdtsc();
	for (int i = 0; i < FILES && !t->failures; i++, next_name(name + at)) {
		long fd = sys_open(as_user{name}, O_WRONLY | O_CREAT | O_EXCL, 0644);
		if (fd < 0) {
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld", name, fd);
			break;
		}
		KEXPECT_EQ(t, sys_write((unsigned)fd, as_user{data}, 100), 100);
		KEXPECT_EQ(t, sys_close((unsigned)fd), 0);
	}
	return rdtsc() - t0;
}

// The processor's idle spans (host time under -icount): the wait for a
// grace period below is left out of the removal's figure, its frees not.
volatile u64 idle_total, idle_from;

int idle_event(struct notifier_block *, unsigned long event, void *)
{
	u64 now = rdtsc();
	if (event == IDLE_NOTIFY_START) {
		idle_from = now;
	} else if (idle_from) {
		idle_total = idle_total + (now - idle_from);
		idle_from = 0;
	}
	return NOTIFY_OK;
}

struct notifier_block idle_nb = {idle_event, nullptr, 0};

// What rm -rf does: the names in the directory's order, unlinked through
// the directory, then the directory.
u64 remove_files(struct ktest *t)
{
	static char buf[8192];
	int removed = 0;
	const u64 idle0 = idle_total, t0 = rdtsc();
	long dfd = sys_open(as_user{FILES_DIR}, O_RDONLY | O_DIRECTORY, 0);
	KEXPECT(t, dfd >= 0);
	while (dfd >= 0 && !t->failures) {
		long n = sys_getdents64((unsigned)dfd, as_user{buf}, sizeof(buf));
		if (n <= 0) {
			KEXPECT_EQ(t, n, 0);
			break;
		}
		for (long off = 0; off < n;) {
			auto *d = (struct dirent64 *)(buf + off);
			off += d->d_reclen;
			if (d->d_name[0] == '.' && (!d->d_name[1] || (d->d_name[1] == '.' && !d->d_name[2])))
				continue;
			long err = sys_unlinkat((int)dfd, as_user{d->d_name}, 0);
			if (err) {
				ktest_fail(t, __FILE__, __LINE__, "unlink %s: %ld", d->d_name, err);
				break;
			}
			removed++;
		}
	}
	if (dfd >= 0)
		(void)sys_close((unsigned)dfd);
	KEXPECT_EQ(t, sys_rmdir(as_user{FILES_DIR}), 0);
	// The dentries and inodes freed after a grace period are the
	// removal's cost, not the next workload's.
	rcu_barrier();
	u64 spent = rdtsc() - t0 - (idle_total - idle0);
	KEXPECT_EQ(t, removed, FILES);
	return spent;
}

u64 append_file(struct ktest *t, const char *data)
{
	long fd = sys_open(as_user{APPEND_FILE}, O_WRONLY | O_CREAT | O_EXCL, 0644);
	KEXPECT(t, fd >= 0);
	if (fd < 0)
		return 0;
	u64 t0 = rdtsc();
	for (int i = 0; i < APPENDS && !t->failures; i++)
		KEXPECT_EQ(t, sys_write((unsigned)fd, as_user{data}, 4096), 4096);
	u64 spent = rdtsc() - t0;
	KEXPECT_EQ(t, sys_close((unsigned)fd), 0);
	KEXPECT_EQ(t, sys_unlink(as_user{APPEND_FILE}), 0);
	return spent;
}

u64 median3(u64 *v)
{
	sort(v, ROUNDS, sizeof(v[0]), [](const void *a, const void *b) {
		u64 x = *(const u64 *)a, y = *(const u64 *)b;
		return x < y ? -1 : x > y;
	}, nullptr);
	return v[ROUNDS / 2];
}

void run_rounds(struct ktest *t)
{
	static char data[4096];
	for (unsigned i = 0; i < sizeof(data); i++)
		data[i] = (char)('a' + i % 26);
	u64 create[ROUNDS], remove[ROUNDS], append[ROUNDS];
	int r = 0;
	for (; r < ROUNDS && !t->failures; r++) {
		create[r] = create_files(t, data) / FILES;
		(void)sys_sync();
		remove[r] = remove_files(t) / FILES;
		(void)sys_sync();
		append[r] = append_file(t, data) / APPENDS;
		(void)sys_sync();
	}
	if (t->failures || r < ROUNDS)
		return;
	printk(KERN_INFO "bench: ext3_create: %llu cycles per file (%d files, median of %d rounds)\n",
	       (unsigned long long)median3(create), FILES, ROUNDS);
	printk(KERN_INFO "bench: ext3_rm_rf: %llu cycles per file\n", (unsigned long long)median3(remove));
	printk(KERN_INFO "bench: ext3_append_4k: %llu cycles per 4 KiB (%d KiB, median of %d rounds)\n",
	       (unsigned long long)median3(append), APPENDS * 4, ROUNDS);
}

} // namespace

extern "C" void ext3_bench_files(struct ktest *t)
{
	struct block_device *bdev = open_by_devnum(MKDEV(RAM_MAJOR, FILES_UNIT), FILE_MODE_READ | FILE_MODE_WRITE);
	if (IS_ERR(bdev)) {
		ktest_fail(t, __FILE__, __LINE__, "RAM disk unit %u: %ld", FILES_UNIT, PTR_ERR(bdev));
		return;
	}
	static bool registered;
	if (!registered) {
		register_idle_notifier(&idle_nb);
		registered = true;
	}
	if (get_capacity(bdev->disk) < (u64)FILES_COUNT * (FILES_BLOCK / 512)) {
		printk(KERN_INFO "bench: ext3_create, ext3_rm_rf, ext3_append_4k: skipped (RAM disk below 64 MiB)\n");
		(void)blkdev_put(bdev);
		return;
	}
	bool mounted = false;
	if (set_blocksize(bdev, FILES_BLOCK) == 0 && write_blocks(t, bdev)) {
		(void)sys_unlink(as_user{FILES_NODE});
		KEXPECT_EQ(t, sys_mknod(as_user{FILES_NODE}, S_IFBLK | 0600,
					new_encode_dev(MKDEV(RAM_MAJOR, FILES_UNIT))), 0);
		(void)sys_mkdir(as_user{FILES_MNT}, 0755);
		long err = sys_mount(as_user{FILES_NODE}, as_user{FILES_MNT}, as_user{"ext3"}, 0, as_user{""});
		KEXPECT_EQ(t, err, 0);
		mounted = err == 0;
	}
	if (mounted) {
		run_rounds(t);
		KEXPECT_EQ(t, sys_umount(as_user{FILES_MNT}, 0), 0);
	}
	(void)sys_rmdir(as_user{FILES_MNT});
	(void)sys_unlink(as_user{FILES_NODE});
	invalidate_bh_lrus();
	invalidate_bdev(bdev);
	(void)blkdev_put(bdev);
}
