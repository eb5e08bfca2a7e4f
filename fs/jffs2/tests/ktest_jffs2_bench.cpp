// JFFS2's costs per node (kernel/tests/ktest_bench.cpp reports them): a
// 4096-byte write of data zlib cannot shrink, reservation included, on
// NOR test flash; and the scan and build of a mount of a 1 MiB host-made
// image, divided by the image's nodes.
#include "../../../drivers/mtd/tests/testflash.h"
#include "../jffs2_fs.h"
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fcntl.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/namei.h>
#include <quarn/slab.h>
#include <quarn/stat.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/vmalloc.h>
#include <asm/processor.h>

extern "C" void jffs2_free_blocks(struct jffs2_fs_info *c);

namespace {

constexpr const char *bench_dir = "/ktest_jffs2_bench", *bench_file = "/ktest_jffs2_bench/f",
		     *scan_image = "/jffs2/bench.img";

// A registered test flash with JFFS2 mounted on it at bench_dir.
struct bench_mount {
	struct testflash *tf = nullptr;
	bool registered = false, mounted = false;

	explicit bench_mount(const char *desc)
	{
		char buf[96], dev[16];
		strlcpy(buf, desc, sizeof(buf));
		tf = testflash_create(buf);
		if (IS_ERR(tf)) {
			tf = nullptr;
			return;
		}
		registered = add_mtd_device(&tf->mtd) == 0;
		if (!registered)
			return;
		snprintf(dev, sizeof(dev), "mtd%d", tf->mtd.index);
		(void)sys_mkdir(as_user{bench_dir}, 0755);
		mounted = sys_mount(as_user{dev}, as_user{bench_dir}, as_user{"jffs2"}, 0, as_user{""}) == 0;
	}
	~bench_mount()
	{
		if (mounted)
			(void)sys_umount(as_user{bench_dir}, 0);
		(void)sys_rmdir(as_user{bench_dir});
		if (registered)
			(void)del_mtd_device(&tf->mtd);
		if (tf)
			testflash_destroy(tf);
	}
};

// The erased flash's blocks are queued at mount; a sample must not wait
// for them.
void settle_erases(struct jffs2_fs_info *c)
{
	for (;;) {
		{
			spin_guard g(c->erase_completion_lock);
			if (!c->nr_erasing_blocks)
				return;
		}
		jffs2_erase_pending_blocks(c, 1);
	}
}

void fill_noise(u8 *buf, size_t len)
{
	u32 x = 0x6a09e667;
	for (size_t i = 0; i < len; i++) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		buf[i] = (u8)x;
	}
}

int sample_writes(struct file *file, const u8 *data, u64 *samples, int runs)
{
	struct inode *inode = file->f_dentry->d_inode;
	struct jffs2_fs_info *c = JFFS2_SB_INFO(inode->i_sb);
	struct jffs2_inode_info *f = JFFS2_INODE_INFO(inode);
	auto *buf = static_cast<u8 *>(kmalloc(4096, GFP_KERNEL));
	if (!buf)
		return 0;
	settle_erases(c);
	int n = 0;
	for (; n < runs; n++) {
		struct jffs2_raw_inode ri = {};
		ri.ino = (u32)inode->i_ino;
		ri.mode = inode->i_mode;
		ri.isize = (u32)n * 4096;
		memcpy(buf, data, 4096); // the compressor may not leave it as it was
		u32 retlen = 0;
		u64 t0 = rdtsc();
		int err = jffs2_write_inode_range(c, f, &ri, buf, (u32)n * 4096, 4096, &retlen);
		u64 t1 = rdtsc();
		if (err || retlen != 4096)
			break;
		samples[n] = t1 - t0;
	}
	kfree(buf);
	return n;
}

// Reads the image into the flash's store; its node count, 0 on failure.
u32 load_image(struct testflash *tf)
{
	struct file *f = filp_open(scan_image, O_RDONLY, 0);
	if (IS_ERR(f))
		return 0;
	loff_t pos = 0;
	ssize_t got = vfs_read(f, reinterpret_cast<char *>(tf->store), tf->mtd.size, &pos);
	(void)filp_close(f, nullptr);
	if (got != (ssize_t)tf->mtd.size)
		return 0;
	u32 nodes = 0;
	for (u32 ofs = 0; ofs + sizeof(struct jffs2_unknown_node) <= tf->mtd.size;) {
		struct jffs2_unknown_node n;
		memcpy(&n, tf->store + ofs, sizeof(n));
		if (n.magic == JFFS2_MAGIC_BITMASK && n.totlen >= sizeof(n) && n.totlen <= tf->mtd.size - ofs) {
			nodes++;
			ofs += PAD(n.totlen);
		} else {
			ofs += 4;
		}
	}
	return nodes;
}

// The parts of a mount the scan and build read, without the VFS around.
struct scan_rig {
	struct super_block sb;
	struct jffs2_fs_info c;
};

int rig_setup(struct scan_rig *r, struct mtd_device *mtd)
{
	struct jffs2_fs_info *c = &r->c;
	r->sb.s_flags = MS_RDONLY;
	jffs2_init_fs_info(c, &r->sb, mtd);
	if (int err = jffs2_flash_setup(&c->io, mtd))
		return err;
	c->node_buf = static_cast<u8 *>(vmalloc(c->sector_size));
	return c->node_buf ? 0 : -ENOMEM;
}

// What a scan counts starts from nothing each run.
void rig_reset(struct jffs2_fs_info *c)
{
	c->used_size = c->dirty_size = c->wasted_size = c->free_size = c->erasing_size = c->bad_size = 0;
	c->unchecked_size = c->nr_free_blocks = c->nr_erasing_blocks = 0;
	c->highest_ino = c->checked_ino = c->flags = 0;
	c->nextblock = c->gcblock = nullptr;
	memset(c->inocache_list, 0, sizeof(c->inocache_list));
}

} // namespace

extern "C" int jffs2_bench_write_node(u64 *samples, int runs)
{
	static u8 data[4096];
	fill_noise(data, sizeof(data));
	bench_mount m("size=0x800000,erase=0x10000");
	if (!m.mounted)
		return 0;
	long fd = sys_open(as_user{bench_file}, O_CREAT | O_RDWR, 0644);
	if (fd < 0)
		return 0;
	struct file *file = fget((unsigned)fd);
	int n = file ? sample_writes(file, data, samples, runs) : 0;
	if (file)
		fput(file);
	(void)sys_close((unsigned)fd);
	return n;
}

extern "C" int jffs2_bench_scan_node(u64 *samples, int runs, u32 *nodes_out)
{
	char desc[] = "size=0x100000,erase=0x10000";
	struct testflash *tf = testflash_create(desc);
	if (IS_ERR(tf))
		return 0;
	const u32 nodes = load_image(tf);
	auto *r = static_cast<struct scan_rig *>(kzalloc(sizeof(struct scan_rig), GFP_KERNEL));
	int n = 0;
	if (nodes && r && !rig_setup(r, &tf->mtd)) {
		for (; n < runs; n++) {
			rig_reset(&r->c);
			u64 t0 = rdtsc();
			int err = jffs2_do_mount_fs(&r->c);
			u64 t1 = rdtsc();
			if (err)
				break;
			jffs2_free_ino_caches(&r->c);
			jffs2_free_blocks(&r->c);
			samples[n] = (t1 - t0) / nodes;
		}
	}
	if (r) {
		jffs2_flash_cleanup(&r->c.io);
		vfree(r->c.node_buf);
		kfree(r);
	}
	testflash_destroy(tf);
	*nodes_out = nodes;
	return n;
}
