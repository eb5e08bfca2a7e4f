// The "iso9660" type: mount options, the volume-descriptor scan with High
// Sierra and Joliet, the choice of root and names, statfs, start-up.
#include "isofs.h"
#include <quarn/blkdev.h>
#include <quarn/blockdev.h>
#include <quarn/buffer_head.h>
#include <quarn/cdrom.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/mount.h>
#include <quarn/nls.h>
#include <quarn/parser.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/stat.h>
#include <quarn/statfs.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>

namespace {

// Mounts an ISO volume read-only and registers the file system type. isofs_fill_super drives the
// mount: it parses the options, lets read_volume scan the descriptors and set the geometry, stores
// the options, loads the character set, and reads the root inode. The order matters, because the
// scan may switch Rock Ridge off in the options, and reading the root is what shows whether Rock
// Ridge is there and so which tree and names are used. The state lives in the isofs_mount_info at
// sb->s_fs_info until isofs_sop_put_super frees it.
struct kmem_cache *isofs_inode_cachep;

struct iso9660_options {
	bool rock, joliet, cruft, hide, showassoc, nocompress, utf8;
	// check is 0 until an option sets it; isofs_fill_super then picks a default to suit the names
	// in use.
	unsigned char map, check;
	unsigned int blocksize;
	unsigned int fmode, dmode;
	u32 uid, gid;
	// One more than the number given, so that 0 can mean that no session was asked for.
	int session;
	// -1 when not given; any other value replaces the session query.
	s32 sbsector;
	// Allocated by match_strdup and owned by this struct; isofs_fill_super frees it on success and
	// on failure.
	char *iocharset;
};

enum {
	Opt_block, Opt_check_r, Opt_check_s, Opt_cruft, Opt_gid, Opt_ignore, Opt_iocharset, Opt_map_a, Opt_map_n,
	Opt_map_o, Opt_mode, Opt_nojoliet, Opt_norock, Opt_sb, Opt_session, Opt_uid, Opt_unhide, Opt_utf8, Opt_err,
	Opt_nocompress, Opt_hide, Opt_showassoc, Opt_dmode,
};

// match_token takes the first pattern that fits, and the null pattern closes the table by matching
// whatever is left as Opt_err, which fails the mount.
const match_table_t tokens = {
	{Opt_norock, "norock"},
	{Opt_nojoliet, "nojoliet"},
	{Opt_unhide, "unhide"},
	{Opt_hide, "hide"},
	{Opt_showassoc, "showassoc"},
	{Opt_cruft, "cruft"},
	{Opt_utf8, "utf8"},
	{Opt_iocharset, "iocharset=%s"},
	{Opt_map_a, "map=acorn"},
	{Opt_map_a, "map=a"},
	{Opt_map_n, "map=normal"},
	{Opt_map_n, "map=n"},
	{Opt_map_o, "map=off"},
	{Opt_map_o, "map=o"},
	{Opt_session, "session=%u"},
	{Opt_sb, "sbsector=%u"},
	{Opt_check_r, "check=relaxed"},
	{Opt_check_r, "check=r"},
	{Opt_check_s, "check=strict"},
	{Opt_check_s, "check=s"},
	{Opt_uid, "uid=%u"},
	{Opt_gid, "gid=%u"},
	{Opt_mode, "mode=%u"},
	{Opt_dmode, "dmode=%u"},
	{Opt_block, "block=%u"},
	{Opt_ignore, "conv=binary"},
	{Opt_ignore, "conv=b"},
	{Opt_ignore, "conv=text"},
	{Opt_ignore, "conv=t"},
	{Opt_ignore, "conv=mtext"},
	{Opt_ignore, "conv=m"},
	{Opt_ignore, "conv=auto"},
	{Opt_ignore, "conv=a"},
	{Opt_nocompress, "nocompress"},
	{Opt_err, nullptr},
};

// An option with a number: false when it does not convert.
bool take_number(substring_t *arg, int *out) { return !match_int(arg, out); }

// One option; false fails the mount.
bool parse_one(char *p, struct iso9660_options *popt)
{
	substring_t args[MAX_OPT_ARGS];
	int option;
	switch (match_token(p, tokens, args)) {
	case Opt_norock:
		popt->rock = false;
		return true;
	case Opt_nojoliet:
		popt->joliet = false;
		return true;
	case Opt_hide:
		popt->hide = true;
		return true;
	case Opt_unhide:
	case Opt_showassoc:
		popt->showassoc = true;
		return true;
	case Opt_cruft:
		popt->cruft = true;
		return true;
	case Opt_utf8:
		popt->utf8 = true;
		return true;
	case Opt_iocharset:
		// Frees the name from an earlier "iocharset=", so that a repeated option keeps the last
		// one without a leak.
		kfree(popt->iocharset);
		popt->iocharset = match_strdup(&args[0]);
		return popt->iocharset != nullptr;
	case Opt_map_a:
		popt->map = 'a';
		return true;
	case Opt_map_o:
		popt->map = 'o';
		return true;
	case Opt_map_n:
		popt->map = 'n';
		return true;
	case Opt_session:
		// "session=0" is stored as 1 and "session=99" as 100; 100 and above fail the mount.
		if (!take_number(&args[0], &option) || option < 0 || option > 99)
			return false;
		popt->session = option + 1;
		return true;
	case Opt_sb:
		if (!take_number(&args[0], &option))
			return false;
		popt->sbsector = option;
		return true;
	case Opt_check_r:
		popt->check = 'r';
		return true;
	case Opt_check_s:
		popt->check = 's';
		return true;
	// The "conv=" options are accepted and have no effect.
	case Opt_ignore:
		return true;
	case Opt_uid:
		if (!take_number(&args[0], &option))
			return false;
		popt->uid = (u32)option;
		return true;
	case Opt_gid:
		if (!take_number(&args[0], &option))
			return false;
		popt->gid = (u32)option;
		return true;
	case Opt_mode:
		if (!take_number(&args[0], &option))
			return false;
		popt->fmode = (unsigned)option;
		return true;
	case Opt_dmode:
		if (!take_number(&args[0], &option))
			return false;
		popt->dmode = (unsigned)option;
		return true;
	case Opt_block:
		if (!take_number(&args[0], &option))
			return false;
		// Only these three sizes pass; "block=4096" fails the mount.
		if (option != 512 && option != 1024 && option != 2048)
			return false;
		popt->blocksize = (unsigned)option;
		return true;
	case Opt_nocompress:
		popt->nocompress = true;
		return true;
	default:
		return false;
	}
}

bool parse_options(char *options, struct iso9660_options *popt)
{
	*popt = {};
	// The defaults are set before the null test, so a mount without options gets them too.
	popt->rock = popt->joliet = true;
	popt->map = 'n';
	popt->blocksize = 1024;
	popt->fmode = popt->dmode = 0555;
	popt->sbsector = -1;
	if (!options)
		return true;
	char *p;
	// strsep overwrites the commas in the caller's string. Empty items, as in "norock,,cruft", are
	// skipped.
	while ((p = strsep(&options, ",")) != nullptr) {
		if (!*p)
			continue;
		if (!parse_one(p, popt))
			return false;
	}
	return true;
}

// Where the last session (or the one asked for) starts, 0 for a disc
// that is not a multi-session one.
unsigned long last_session(struct super_block *sb, int session)
{
	struct cdrom_multisession ms_info;
	unsigned long vol_desc_start = 0;
	struct block_device *bdev = sb->s_bdev;
	// The stored session is used as a track number. If that track cannot be read or holds no data,
	// the code logs it and falls back to asking for the last session.
	if (session > 0) {
		struct cdrom_tocentry te;
		te.cdte_track = (u8)session;
		te.cdte_format = CDROM_LBA;
		int i = ioctl_by_bdev(bdev, CDROMREADTOCENTRY, (unsigned long)&te);
		if (!i) {
			printk(KERN_DEBUG "ISOFS: Session %d start %d type %d\n", session, te.cdte_addr.lba,
			       te.cdte_ctrl & CDROM_DATA_TRACK);
			if ((te.cdte_ctrl & CDROM_DATA_TRACK) == 4)
				return (unsigned long)te.cdte_addr.lba;
		}
		printk(KERN_ERR "ISOFS: Invalid session number or type of track\n");
	}
	ms_info.addr_format = CDROM_LBA;
	int i = ioctl_by_bdev(bdev, CDROMMULTISESSION, (unsigned long)&ms_info);
	if (session > 0)
		printk(KERN_ERR "ISOFS: Invalid session number\n");
	// ms_info is read only if the ioctl succeeded, so a device that does not know the request
	// gives 0, the start of the disc.
	if (!i && ms_info.xa_flag)
		vol_desc_start = (unsigned long)ms_info.addr.lba;
	return vol_desc_start;
}

// What the descriptor scan found, each descriptor with its own block.
struct descriptors {
	struct buffer_head *pri_bh, *joliet_bh;
	// These point into the blocks held above and are valid only until release; h_pri shares pri_bh
	// with pri.
	const u8 *pri, *sec, *h_pri;
	int joliet_level;
};

// Works on a partly filled struct, since brelse ignores null.
void release(struct descriptors *d)
{
	brelse(d->pri_bh);
	brelse(d->joliet_bh);
	*d = {};
}

// Scans sectors 16..99 of the session: 0, or -EINVAL.
int scan_descriptors(struct super_block *sb, unsigned long start, struct iso9660_options *opt,
		     struct descriptors *d)
{
	int iso_blknum, block;
	for (iso_blknum = (int)start + 16; iso_blknum < (int)start + 100; iso_blknum++) {
		// Descriptors are counted in 2048-byte sectors but read in device blocks: with 1024-byte
		// blocks, sector 16 is block 32.
		block = iso_blknum << (ISOFS_BLOCK_BITS - sb->s_blocksize_bits);
		struct buffer_head *bh = isofs_bread(sb, (unsigned long)block);
		if (!bh) {
			printk(KERN_WARNING "%s: bread failed, dev=%s, iso_blknum=%d, block=%d\n", "isofs_fill_super",
			       sb->s_id, iso_blknum, block);
			return -EINVAL;
		}
		const u8 *vd = (const u8 *)bh->data;
		if (!strncmp((const char *)vd + 1, "CD001", 5)) {
			// Type 255 closes the descriptor set; whether anything usable came before it is for
			// read_volume to judge.
			if (vd[0] == 255) {
				brelse(bh);
				return 0;
			}
			// The first primary descriptor wins. Its block now belongs to d, so the loop goes on
			// without the brelse below; later primaries are released there.
			if (vd[0] == 1 && !d->pri) {
				d->pri = vd;
				d->pri_bh = bh;
				continue;
			}
			// A supplementary descriptor counts as Joliet when its escape sequence starts with
			// "%/"; the third byte '@', 'C' or 'E' gives level 1, 2 or 3. The scan ends here even
			// when "nojoliet" drops the descriptor.
			if (vd[0] == 2 && vd[88] == 0x25 && vd[89] == 0x2f) {
				if (opt->joliet) {
					d->joliet_level = vd[90] == 0x40 ? 1 : vd[90] == 0x43 ? 2 : vd[90] == 0x45 ? 3 : 0;
					printk(KERN_DEBUG "ISO 9660 Extensions: Microsoft Joliet Level %d\n", d->joliet_level);
					d->sec = vd;
					d->joliet_bh = bh;
				} else {
					brelse(bh);
				}
				return 0;
			}
		} else if (!strncmp((const char *)vd + 9, "CDROM", 5)) {
			if (vd[8] != 1) {
				brelse(bh);
				return -EINVAL;
			}
			// Rock Ridge is not looked for on High Sierra. This changes the caller's options, so
			// store_options has to run after the scan.
			opt->rock = false;
			d->h_pri = vd;
			d->pri_bh = bh;
			return 0;
		}
		brelse(bh);
	}
	return 0;
}

// Sets the geometry from the descriptor in use: 0 or -EINVAL.
int take_geometry(struct super_block *sb, struct isofs_mount_info *sbi, const u8 *desc, bool high_sierra)
{
	// The High Sierra fields used here lie 8 bytes further on than the ISO ones.
	unsigned long volume = isonum_733(desc + (high_sierra ? 88 : 80));
	unsigned long zone = isonum_723(desc + (high_sierra ? 136 : 128));
	unsigned hw = queue_hardsect_size(bdev_get_queue(sb->s_bdev));
	// The device cannot read units smaller than its hardware sector, so a 512-byte zone on a
	// 2048-byte device is refused.
	if (zone < hw) {
		printk(KERN_WARNING "ISOFS: Logical zone size(%d) < hardware blocksize(%u)\n", (int)zone, hw);
		return -EINVAL;
	}
	switch (zone) {
	case 512:
		sbi->logical_block_log2 = 9;
		break;
	case 1024:
		sbi->logical_block_log2 = 10;
		break;
	case 2048:
		sbi->logical_block_log2 = 11;
		break;
	default:
		printk(KERN_WARNING "ISOFS: Bad logical zone size %ld\n", (long)zone);
		return -EINVAL;
	}
	// Counted in logical blocks, not bytes; isofs_sop_statfs scales it.
	sbi->volume_blocks = sbi->max_size = volume;
	return 0;
}

unsigned long root_block(const u8 *desc, bool high_sierra)
{
	const u8 *root = desc + (high_sierra ? 180 : 156);
	// The descriptor embeds the root's directory record. An extended attribute record comes first
	// in the extent, so its length in blocks is added: extent 20 with length 1 gives block 21.
	return isonum_733(root + ISO_REC_EXTENT) + root[ISO_REC_EXT_ATTR];
}

void store_options(struct isofs_mount_info *sbi, const struct iso9660_options *opt)
{
	sbi->mapping = opt->map;
	// 2 means allowed but not yet seen, 0 means off; an ER entry later makes it 1. With
	// su_area_skip at -1, this is the starting state the Rock Ridge parser expects, so it must be
	// set before the root is read.
	sbi->rock = opt->rock ? 2 : 0;
	sbi->su_area_skip = -1;
	sbi->cruft = opt->cruft;
	sbi->hide = opt->hide ? 'y' : 'n';
	sbi->showassoc = opt->showassoc ? 'y' : 'n';
	sbi->nocompress = opt->nocompress;
	sbi->utf8 = opt->utf8;
	// Keeps the nine permission bits and drops set-id, sticky and type bits.
	sbi->fmode = opt->fmode & 0777;
	sbi->dmode = opt->dmode & 0777;
	sbi->uid = opt->uid;
	sbi->gid = opt->gid;
}

// The Joliet names' table: "iocharset=" or "utf8"; an explicit name that
// will not load fails the mount.
int load_charset(struct isofs_mount_info *sbi, const struct iso9660_options *opt)
{
	// Without Joliet names, or with "utf8", no table is loaded and "iocharset=" is not even looked
	// up, so a wrong name passes.
	if (!sbi->joliet_level || opt->utf8)
		return 0;
	sbi->joliet_charset = load_nls(opt->iocharset ? opt->iocharset : "utf8");
	if (sbi->joliet_charset)
		return 0;
	if (opt->iocharset)
		return -EINVAL;
	// Only the built-in choice of "utf8" may fall back to the default table.
	sbi->joliet_charset = load_nls_default();
	return 0;
}

// Reads the root, switching to Joliet's tree when Rock Ridge is absent.
struct inode *read_root(struct super_block *sb, struct isofs_mount_info *sbi, unsigned long joliet_root, int silent)
{
	struct inode *inode = isofs_inode_at(sb, sbi->root_dir_block, 0);
	if (IS_ERR(inode))
		return inode;
	// Reading the root ran the Rock Ridge parser, and an ER entry there made rock 1. Rock Ridge
	// then wins and Joliet is turned off; otherwise Joliet, if present, turns Rock Ridge off for
	// the whole mount.
	if (sbi->rock == 1) {
		sbi->joliet_level = 0;
	} else if (sbi->joliet_level) {
		sbi->rock = 0;
		// The roots are already the same when read_volume started from the Joliet descriptor, and
		// then the inode is kept.
		if (sbi->root_dir_block != joliet_root) {
			iput(inode);
			sbi->root_dir_block = joliet_root;
			printk(KERN_DEBUG "ISOFS: changing to secondary root\n");
			// This may be an error pointer as well; the caller tests the result either way.
			inode = isofs_inode_at(sb, sbi->root_dir_block, 0);
		}
	}
	return inode;
}

int check_root(struct inode *inode)
{
	if (!inode->i_op) {
		printk(KERN_WARNING "%s: root inode not initialized\n", "isofs_fill_super");
		return -EINVAL;
	}
	if (!S_ISDIR(inode->i_mode)) {
		printk(KERN_WARNING "isofs_fill_super: root inode is not a directory. Corrupted media?\n");
		return -EINVAL;
	}
	return 0;
}

// The volume: descriptors, geometry and the root's place. 0 or an error.
int read_volume(struct super_block *sb, struct isofs_mount_info *sbi, struct iso9660_options *opt, int silent,
		unsigned long *joliet_root)
{
	unsigned long start = opt->sbsector != -1 ? (unsigned long)opt->sbsector : last_session(sb, opt->session);
	struct descriptors d = {};
	int err = scan_descriptors(sb, start, opt, &d);
	if (err)
		goto out;
	{
		const u8 *desc = d.h_pri ? d.h_pri : d.pri;
		// Joliet's tree is used at once when there is no primary descriptor or Rock Ridge is off.
		// Otherwise the primary tree comes first, so that read_root can look for Rock Ridge in it.
		if (d.joliet_level && (!d.pri || !opt->rock))
			desc = d.sec;
		if (!desc) {
			if (!silent)
				printk(KERN_WARNING "ISOFS: Unable to identify CD-ROM format.\n");
			err = -EINVAL;
			goto out;
		}
		sbi->high_sierra = d.h_pri != nullptr;
		sbi->joliet_level = (u8)d.joliet_level;
		err = take_geometry(sb, sbi, desc, sbi->high_sierra);
		if (err)
			goto out;
		sbi->root_dir_block = root_block(desc, sbi->high_sierra);
		// Kept aside for read_root, which may switch to it after the descriptors have been
		// released.
		if (d.joliet_level)
			*joliet_root = root_block(d.sec, false);
	}
out:
	// Success and failure both pass here. The numbers needed have been copied by now, and the
	// blocks are let go before isofs_fill_super changes the block size.
	release(&d);
	return err;
}

int isofs_fill_super(struct super_block *sb, void *data, int silent)
{
	struct isofs_mount_info *sbi = (struct isofs_mount_info *)kzalloc(sizeof(*sbi), GFP_KERNEL);
	if (!sbi)
		return -ENOMEM;
	sb->s_fs_info = sbi;
	// Kept whole for the mount table before parsing cuts it up.
	save_mount_options(sb, (char *)data);
	struct iso9660_options opt;
	unsigned long joliet_root = 0;
	struct inode *inode;
	int err = -EINVAL;
	if (!parse_options((char *)data, &opt))
		goto out_freesbi;
	// A first block size, enough to read the descriptors; it can come out larger than asked if the
	// device needs that.
	if (!sb_min_blocksize(sb, (int)opt.blocksize))
		goto out_freesbi;
	err = read_volume(sb, sbi, &opt, silent, &joliet_root);
	if (err)
		goto out_freesbi;
	sb->s_magic = ISOFS_SUPER_MAGIC;
	sb->s_maxbytes = 0xffffffff;
	sb->s_flags |= MS_RDONLY;
	sb->s_op = &isofs_sops;
	sb->s_export_op = &isofs_export_ops;
	// Block numbers on the volume count logical blocks, so the size must match before
	// root_dir_block is read.
	sb_set_blocksize(sb, 1 << sbi->logical_block_log2);
	store_options(sbi, &opt);
	err = load_charset(sbi, &opt);
	if (err)
		goto out_freesbi;
	inode = read_root(sb, sbi, joliet_root, silent);
	if (IS_ERR(inode)) {
		err = (int)PTR_ERR(inode);
		if (err != -ENOMEM)
			printk(KERN_WARNING "%s: get root inode failed\n", "isofs_fill_super");
		goto out_unload;
	}
	// Joliet names default to relaxed checking, others to strict. This has to wait for read_root,
	// which settles joliet_level.
	if (!opt.check)
		opt.check = sbi->joliet_level ? 'r' : 's';
	err = check_root(inode);
	if (err)
		goto out_iput;
	// On success the root dentry takes over the inode reference; on failure it is still held here
	// and is dropped at out_iput.
	sb->s_root = d_alloc_root(inode);
	if (!sb->s_root) {
		err = -ENOMEM;
		goto out_iput;
	}
	// Joliet with relaxed checking picks entry 3, plain names with strict checking entry 0.
	// Lookups copy this pointer to their dentries.
	sb->s_root->d_op = &isofs_dentry_ops[(sbi->joliet_level ? 2 : 0) + (opt.check == 'r' ? 1 : 0)];
	kfree(opt.iocharset);
	return 0;
// The labels undo the steps in reverse, each falling through to the next, so a new step needs its
// undo at the matching place.
out_iput:
	iput(inode);
out_unload:
	if (sbi->joliet_charset)
		unload_nls(sbi->joliet_charset);
out_freesbi:
	kfree(opt.iocharset);
	kfree(sbi);
	sb->s_fs_info = nullptr;
	return err;
}

int isofs_sop_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct super_block *sb = dentry->d_sb;
	struct isofs_mount_info *sbi = ISOFS_SB(sb);
	buf->f_type = ISOFS_SUPER_MAGIC;
	buf->f_bsize = (long)sb->s_blocksize;
	// The shift turns logical blocks into s_blocksize units; it is 0 when the two sizes agree, as
	// isofs_fill_super arranges.
	buf->f_blocks = sbi->volume_blocks << (sbi->logical_block_log2 - sb->s_blocksize_bits);
	buf->f_bfree = buf->f_bavail = 0;
	buf->f_files = sbi->inode_total;
	buf->f_ffree = 0;
	buf->f_namelen = 255;
	return 0;
}

// Forces the read-only flag whatever was asked for and does not look at the new options.
int isofs_sop_remount(struct super_block *sb, int *flags, char *data)
{
	*flags |= MS_RDONLY;
	return 0;
}

void isofs_sop_put_super(struct super_block *sb)
{
	struct isofs_mount_info *sbi = ISOFS_SB(sb);
	if (sbi->joliet_charset)
		unload_nls(sbi->joliet_charset);
	kfree(sbi);
	sb->s_fs_info = nullptr;
}

int isofs_get_sb(struct file_system_type *fs_type, int flags, const char *dev_name, void *data, struct vfsmount *mnt)
{
	return get_sb_bdev(fs_type, flags, dev_name, data, isofs_fill_super, mnt);
}

struct file_system_type iso9660_fs_type = {
	.name = "iso9660",
	.fs_flags = FS_REQUIRES_DEV,
	.get_sb = isofs_get_sb,
	.kill_sb = kill_block_super,
};

// The slab constructor: it runs when the cache creates an object, not at each allocation, so a
// freed inode must go back in its initialised state.
void init_once(void *p)
{
	struct isofs_inode_info *ei = (struct isofs_inode_info *)p;
	inode_init_once(&ei->vfs_inode);
}

} // namespace

const struct super_operations isofs_sops = {
	.alloc_inode = isofs_sop_alloc_inode,
	.destroy_inode = isofs_sop_destroy_inode,
	.put_super = isofs_sop_put_super,
	.statfs = isofs_sop_statfs,
	.remount_fs = isofs_sop_remount,
	.show_options = generic_show_options,
};

extern "C" struct inode *isofs_sop_alloc_inode(struct super_block *sb)
{
	struct isofs_inode_info *ei = (struct isofs_inode_info *)kmem_cache_alloc(isofs_inode_cachep, GFP_KERNEL);
	// The VFS sees only the embedded inode; isofs_sop_destroy_inode gets back to the enclosing
	// object through ISOFS_I.
	return ei ? &ei->vfs_inode : nullptr;
}

extern "C" void isofs_sop_destroy_inode(struct inode *inode) { kmem_cache_free(isofs_inode_cachep, ISOFS_I(inode)); }

static int __init init_iso9660_fs(void)
{
	isofs_inode_cachep = kmem_cache_create("isofs_inode_cache", sizeof(struct isofs_inode_info), 0,
					       SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD, init_once);
	if (!isofs_inode_cachep)
		return -ENOMEM;
	int err = zisofs_init();
	if (err)
		goto out_cache;
	// Registered last, because a mount may follow at once and needs the inode cache and zisofs
	// ready. A failure undoes the earlier steps in reverse.
	err = register_filesystem(&iso9660_fs_type);
	if (err)
		goto out_zisofs;
	return 0;
out_zisofs:
	zisofs_cleanup();
out_cache:
	kmem_cache_destroy(isofs_inode_cachep);
	isofs_inode_cachep = nullptr;
	return err;
}
fs_initcall(init_iso9660_fs);
