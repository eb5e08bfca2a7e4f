// The ext3 benchmark's mapping (kernel/tests/ktest_bench.cpp): the crash
// checks' image (1 KiB blocks, a 1024-block journal) unpacked onto a RAM
// disk unit and mounted read-only; block 268 of its journal inode lies
// below the double-indirect block, a path of depth 3, mapped without
// allocating again and again.
#include <quarn/blkdev.h>
#include <quarn/blockdev.h>
#include <quarn/buffer_head.h>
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
#include <quarn/namei.h>
#include <quarn/printk.h>
#include <quarn/stat.h>
#include <quarn/string.h>
#include <quarn/super.h>
#include <quarn/syscalls.h>
#include <quarn/vmalloc.h>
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
