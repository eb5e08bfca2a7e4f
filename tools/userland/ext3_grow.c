/* Grows a mounted ext3 filesystem group by group, as an online resizer
 * does: reads the superblock from the device, lays out each new group
 * where the offline tools put it (backup superblock and descriptor blocks
 * first when the group holds them, then the two bitmaps and the inode
 * table) and adds it with the add-group command on the mount's root.
 * Before growing it runs the refusals: the extend command on a full last
 * group and with a smaller count, a group at the wrong number, reserved
 * blocks above a fifth.
 *
 *   ext3_grow DEVICE DIR NEW_BLOCKS
 *
 * Prints "ext3_grow: NAME: ok|FAIL" per step; exits with the failures. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <quarn/ext3_resize_abi.h>

/* What the layout needs of the superblock, at its on-disk offsets. */
struct geometry {
	uint32_t inodes_count, blocks_count, r_blocks_count, first_data_block, log_block_size;
	uint32_t blocks_per_group, inodes_per_group, feature_ro_compat;
	uint16_t inode_size, reserved_gdt_blocks;
};

static int failed;

static void check(const char *name, long want, long got)
{
	if (want == got) {
		printf("ext3_grow: %s: ok\n", name);
	} else {
		printf("ext3_grow: %s: FAIL: wanted %ld, got %ld\n", name, want, got);
		failed++;
	}
}

static uint32_t le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
static uint16_t le16(const unsigned char *p) { return (uint16_t)(p[0] | p[1] << 8); }

static int read_geometry(const char *dev, struct geometry *g)
{
	unsigned char sb[1024];
	int fd = open(dev, O_RDONLY);
	if (fd < 0 || pread(fd, sb, sizeof(sb), 1024) != (ssize_t)sizeof(sb) || le16(sb + 0x38) != 0xEF53) {
		if (fd >= 0)
			close(fd);
		return -1;
	}
	close(fd);
	g->inodes_count = le32(sb + 0x00);
	g->blocks_count = le32(sb + 0x04);
	g->r_blocks_count = le32(sb + 0x08);
	g->first_data_block = le32(sb + 0x14);
	g->log_block_size = le32(sb + 0x18);
	g->blocks_per_group = le32(sb + 0x20);
	g->inodes_per_group = le32(sb + 0x28);
	g->inode_size = le32(sb + 0x4C) ? le16(sb + 0x58) : 128;
	g->feature_ro_compat = le32(sb + 0x64);
	g->reserved_gdt_blocks = le16(sb + 0xCE);
	return 0;
}

static int is_power_of(unsigned long n, unsigned long base)
{
	while (n > 1 && n % base == 0)
		n /= base;
	return n == 1;
}

static int has_super(const struct geometry *g, unsigned long group)
{
	if (!(g->feature_ro_compat & 1) || group <= 1)
		return 1;
	return (group & 1) && (is_power_of(group, 3) || is_power_of(group, 5) || is_power_of(group, 7));
}

/* The layout of the group after the last one, as the filesystem stands. */
static struct ext3_new_group_input layout(const struct geometry *g, uint32_t new_blocks)
{
	unsigned long bs = 1024ul << g->log_block_size, per_block = bs / 32;
	unsigned long groups = (g->blocks_count - g->first_data_block) / g->blocks_per_group;
	unsigned long gdb = (groups + per_block - 1) / per_block;
	uint32_t start = g->first_data_block + groups * g->blocks_per_group;
	uint32_t overhead = has_super(g, groups) ? 1 + gdb + g->reserved_gdt_blocks : 0;
	struct ext3_new_group_input in = {0};
	in.group = groups;
	in.blocks_count = new_blocks - start < g->blocks_per_group ? new_blocks - start : g->blocks_per_group;
	in.block_bitmap = start + overhead;
	in.inode_bitmap = start + overhead + 1;
	in.inode_table = start + overhead + 2;
	/* The same share of reserved blocks as the filesystem has. */
	in.reserved_blocks = (unsigned short)((uint64_t)g->r_blocks_count * in.blocks_count / g->blocks_count);
	return in;
}

static long ctl(int fd, unsigned long cmd, void *arg) { return ioctl(fd, cmd, arg) < 0 ? -errno : 0; }

int main(int argc, char **argv)
{
	struct geometry g;
	if (argc != 4 || read_geometry(argv[1], &g) < 0)
		return 100;
	uint32_t target = strtoul(argv[3], 0, 0);
	int fd = open(argv[2], O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return 101;
	if ((g.blocks_count - g.first_data_block) % g.blocks_per_group)
		return 102; /* the last group is to be finished first */

	/* Refusals, none of which changes anything. */
	uint32_t n = g.blocks_count + 100;
	check("extend_full_last_group", -EPERM, ctl(fd, EXT3_IOC_GROUP_EXTEND, &n));
	n = g.blocks_count - 1;
	check("extend_smaller", -EBUSY, ctl(fd, EXT3_IOC_GROUP_EXTEND, &n));
	struct ext3_new_group_input bad = layout(&g, target);
	bad.group++;
	check("add_wrong_group", -EINVAL, ctl(fd, EXT3_IOC_GROUP_ADD, &bad));
	bad = layout(&g, target);
	bad.reserved_blocks = bad.blocks_count / 5 + 1;
	check("add_reserved_too_high", -EINVAL, ctl(fd, EXT3_IOC_GROUP_ADD, &bad));

	while (g.blocks_count < target) {
		struct ext3_new_group_input in = layout(&g, target);
		char name[32];
		snprintf(name, sizeof(name), "add_group_%u", in.group);
		long r = ctl(fd, EXT3_IOC_GROUP_ADD, &in);
		check(name, 0, r);
		struct geometry now;
		if (r || read_geometry(argv[1], &now) < 0)
			break;
		check(name, g.blocks_count + in.blocks_count, now.blocks_count);
		if (now.blocks_count != g.blocks_count + in.blocks_count)
			break;
		g = now;
	}
	close(fd);
	return failed;
}
