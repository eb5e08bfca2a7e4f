#pragma once
// The ext3 on-disk format (ext2's with a journal) and the per-mount record
// the ext3 files share.
#include <quarn/compiler.h>
#include <quarn/list.h>
#include <quarn/mutex.h>
#include <quarn/percpu_counter.h>
#include <quarn/rbtree.h>
#include <quarn/spinlock.h>
#include <quarn/types.h>

struct buffer_head;
struct super_block;
struct inode;
struct jbd_journal;

constexpr u16 EXT3_SUPER_MAGIC = 0xEF53;
constexpr unsigned EXT3_MIN_BLOCK_SIZE = 1024;
constexpr unsigned EXT3_MAX_BLOCK_SIZE = 65536;

// Special inodes.
constexpr unsigned long EXT3_ROOT_INO = 2;
constexpr unsigned long EXT3_RESIZE_INO = 7;
constexpr unsigned long EXT3_JOURNAL_INO = 8;
constexpr unsigned long EXT3_GOOD_OLD_FIRST_INO = 11;
constexpr unsigned EXT3_GOOD_OLD_INODE_SIZE = 128;

// A revision 1 superblock's inode size: a power of two from the old size
// up to the block size.
constexpr bool ext3_inode_size_valid(int inode_size, int blocksize)
{
	return inode_size >= (int)EXT3_GOOD_OLD_INODE_SIZE && !(inode_size & (inode_size - 1)) &&
	       inode_size <= blocksize;
}

// Block map slots.
constexpr int EXT3_NDIR_BLOCKS = 12;
constexpr int EXT3_IND_BLOCK = 12, EXT3_DIND_BLOCK = 13, EXT3_TIND_BLOCK = 14;
constexpr int EXT3_N_BLOCKS = 15;

// The slots that lead through the block map to file block i_block, with
// 1 << ptrs_bits block numbers to a map block: one slot a level in offsets,
// and in *boundary (when given) how many blocks follow in the last level's
// map block. Returns the depth, 1 to 4; 0 past the map's reach, -1 for a
// negative block. ext2 and ext3 share the map's shape.
constexpr int ext3_block_map_path(long i_block, int ptrs_bits, int offsets[4], int *boundary)
{
	const long ptrs = 1L << ptrs_bits;
	const long direct_blocks = EXT3_NDIR_BLOCKS, indirect_blocks = ptrs, double_blocks = 1L << (ptrs_bits * 2);
	int n = 0;
	long final = 0;
	if (i_block < 0) {
		n = -1;
	} else if (i_block < direct_blocks) {
		offsets[n++] = (int)i_block;
		final = direct_blocks;
	} else if ((i_block -= direct_blocks) < indirect_blocks) {
		offsets[n++] = EXT3_IND_BLOCK;
		offsets[n++] = (int)i_block;
		final = ptrs;
	} else if ((i_block -= indirect_blocks) < double_blocks) {
		offsets[n++] = EXT3_DIND_BLOCK;
		offsets[n++] = (int)(i_block >> ptrs_bits);
		offsets[n++] = (int)(i_block & (ptrs - 1));
		final = ptrs;
	} else if (((i_block -= double_blocks) >> (ptrs_bits * 2)) < ptrs) {
		offsets[n++] = EXT3_TIND_BLOCK;
		offsets[n++] = (int)(i_block >> (ptrs_bits * 2));
		offsets[n++] = (int)((i_block >> ptrs_bits) & (ptrs - 1));
		offsets[n++] = (int)(i_block & (ptrs - 1));
		final = ptrs;
	}
	if (boundary)
		*boundary = (int)(final - 1 - (i_block & (ptrs - 1)));
	return n;
}

// Features.
constexpr u32 EXT3_FEATURE_COMPAT_DIR_PREALLOC = 0x01;
constexpr u32 EXT3_FEATURE_COMPAT_IMAGIC_INODES = 0x02;
constexpr u32 EXT3_FEATURE_COMPAT_HAS_JOURNAL = 0x04;
constexpr u32 EXT3_FEATURE_COMPAT_EXT_ATTR = 0x08;
constexpr u32 EXT3_FEATURE_COMPAT_RESIZE_INODE = 0x10;
constexpr u32 EXT3_FEATURE_COMPAT_DIR_INDEX = 0x20;
constexpr u32 EXT3_FEATURE_INCOMPAT_COMPRESSION = 0x01;
constexpr u32 EXT3_FEATURE_INCOMPAT_FILETYPE = 0x02;
constexpr u32 EXT3_FEATURE_INCOMPAT_RECOVER = 0x04;
constexpr u32 EXT3_FEATURE_INCOMPAT_JOURNAL_DEV = 0x08;
constexpr u32 EXT3_FEATURE_INCOMPAT_META_BG = 0x10;
constexpr u32 EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER = 0x01;
constexpr u32 EXT3_FEATURE_RO_COMPAT_LARGE_FILE = 0x02;
constexpr u32 EXT3_FEATURE_RO_COMPAT_BTREE_DIR = 0x04;
constexpr u32 EXT3_FEATURE_INCOMPAT_SUPP = 0x16;
constexpr u32 EXT3_FEATURE_RO_COMPAT_SUPP = 0x07;

// Inode flags.
constexpr u32 EXT3_SYNC_FL = 0x00000008;
constexpr u32 EXT3_IMMUTABLE_FL = 0x00000010;
constexpr u32 EXT3_APPEND_FL = 0x00000020;
constexpr u32 EXT3_NOATIME_FL = 0x00000080;
constexpr u32 EXT3_INDEX_FL = 0x00001000;
constexpr u32 EXT3_JOURNAL_DATA_FL = 0x00004000;
constexpr u32 EXT3_DIRSYNC_FL = 0x00010000;
constexpr u32 EXT3_TOPDIR_FL = 0x00020000;
constexpr u32 EXT3_FL_USER_MODIFIABLE = 0x000380FF;

struct ext3_disk_super {
	u32 inodes_count;
	u32 blocks_count;
	u32 r_blocks_count;
	u32 free_blocks_count;
	u32 free_inodes_count;
	u32 first_data_block;
	u32 log_block_size;
	u32 log_frag_size;
	u32 blocks_per_group;
	u32 frags_per_group;
	u32 inodes_per_group;
	u32 mtime;
	u32 wtime;
	u16 mnt_count;
	s16 max_mnt_count;
	u16 magic;
	u16 state;
	u16 errors;
	u16 minor_rev_level;
	u32 lastcheck;
	u32 checkinterval;
	u32 creator_os;
	u32 rev_level;
	u16 def_resuid;
	u16 def_resgid;
	u32 first_ino;
	u16 inode_size;
	u16 block_group_nr;
	u32 feature_compat;
	u32 feature_incompat;
	u32 feature_ro_compat;
	u8 uuid[16];
	char volume_name[16];
	char last_mounted[64];
	u32 algorithm_usage_bitmap;
	u8 prealloc_blocks;
	u8 prealloc_dir_blocks;
	u16 reserved_gdt_blocks;
	u8 journal_uuid[16];
	u32 journal_inum;
	u32 journal_dev;
	u32 last_orphan;
	u32 hash_seed[4];
	u8 def_hash_version;
	u8 reserved_char_pad;
	u16 reserved_word_pad;
	u32 default_mount_opts;
	u32 first_meta_bg;
	u8 rest[0x160 - 0x108]; // read and written back unchanged
	u32 flags;		// EXT3_FLAGS_*
	u8 rest2[0x400 - 0x164];
};
static_assert(sizeof(struct ext3_disk_super) == 1024);
static_assert(__builtin_offsetof(struct ext3_disk_super, magic) == 0x38);
static_assert(__builtin_offsetof(struct ext3_disk_super, rev_level) == 0x4C);
static_assert(__builtin_offsetof(struct ext3_disk_super, feature_compat) == 0x5C);
static_assert(__builtin_offsetof(struct ext3_disk_super, uuid) == 0x68);
static_assert(__builtin_offsetof(struct ext3_disk_super, algorithm_usage_bitmap) == 0xC8);
static_assert(__builtin_offsetof(struct ext3_disk_super, reserved_gdt_blocks) == 0xCE);
static_assert(__builtin_offsetof(struct ext3_disk_super, journal_inum) == 0xE0);
static_assert(__builtin_offsetof(struct ext3_disk_super, hash_seed) == 0xEC);
static_assert(__builtin_offsetof(struct ext3_disk_super, default_mount_opts) == 0x100);
static_assert(__builtin_offsetof(struct ext3_disk_super, first_meta_bg) == 0x104);
static_assert(__builtin_offsetof(struct ext3_disk_super, flags) == 0x160);

// The superblock's flags: how the tools that made it hashed names' bytes
// of 0x80 and above (as the C char of their host: signed or unsigned).
constexpr u32 EXT3_FLAGS_SIGNED_HASH = 0x1, EXT3_FLAGS_UNSIGNED_HASH = 0x2;

struct ext3_disk_group {
	u32 block_bitmap;
	u32 inode_bitmap;
	u32 inode_table;
	u16 free_blocks_count;
	u16 free_inodes_count;
	u16 used_dirs_count;
	u16 pad;
	u32 reserved[3];
};
static_assert(sizeof(struct ext3_disk_group) == 32);

struct ext3_disk_inode {
	u16 mode;
	u16 uid;
	u32 size;
	u32 atime;
	u32 ctime;
	u32 mtime;
	u32 dtime;
	u16 gid;
	u16 links_count;
	u32 blocks;
	u32 flags;
	u32 osd1;
	u32 block[EXT3_N_BLOCKS];
	u32 generation;
	u32 file_acl;
	u32 dir_acl; // size_high of regular files
	u32 faddr;
	u8 frag;
	u8 fsize;
	u16 pad1;
	u16 uid_high;
	u16 gid_high;
	u32 reserved2;
	u16 extra_isize;
	u16 pad2;
};
static_assert(sizeof(struct ext3_disk_inode) == 132);
static_assert(__builtin_offsetof(struct ext3_disk_inode, block) == 0x28);
static_assert(__builtin_offsetof(struct ext3_disk_inode, generation) == 0x64);
static_assert(__builtin_offsetof(struct ext3_disk_inode, uid_high) == 0x78);
static_assert(__builtin_offsetof(struct ext3_disk_inode, extra_isize) == 0x80);

constexpr unsigned EXT3_NAME_LEN = 255;

struct ext3_dir_entry {
	u32 inode;
	u16 rec_len;
	u8 name_len;
	u8 file_type;
	char name[EXT3_NAME_LEN];
};
static_assert(__builtin_offsetof(struct ext3_dir_entry, name) == 8);

// Directory index.
constexpr int EXT3_HASH_LEGACY = 0, EXT3_HASH_HALF_MD4 = 1, EXT3_HASH_TEA = 2;
// In memory only: the same hashes taking each byte unsigned, for a
// filesystem whose flags say so (the index's version plus this offset).
constexpr int EXT3_HASH_UNSIGNED = 3;
constexpr int EXT3_HASH_LEGACY_UNSIGNED = 3, EXT3_HASH_HALF_MD4_UNSIGNED = 4, EXT3_HASH_TEA_UNSIGNED = 5;
constexpr u32 EXT3_HTREE_EOF = 0x7FFFFFFF;
struct ext3_hash_info {
	u32 hash;
	u32 minor_hash;
	int hash_version;
	const u32 *seed;
};
struct dx_slot {
	u32 hash;
	u32 block;
};
struct dx_countlimit {
	u16 limit;
	u16 count;
};
struct dx_root_info {
	u32 reserved_zero;
	u8 hash_version;
	u8 info_length; // 8
	u8 indirect_levels;
	u8 unused_flags;
};
static_assert(sizeof(struct dx_root_info) == 8);
// Block 0 of an indexed directory: "." and "..", whose record covers the
// rest of the block, then the index.
struct dx_root_block {
	struct {
		u32 inode;
		u16 rec_len;
		u8 name_len;
		u8 file_type;
		char name[4];
	} dot, dotdot;
	struct dx_root_info info;
	struct dx_slot entries[];
};
static_assert(__builtin_offsetof(struct dx_root_block, info) == 24);
static_assert(__builtin_offsetof(struct dx_root_block, entries) == 32);
// An interior index block: an empty entry spanning the block, then slots.
struct dx_node_block {
	struct {
		u32 inode;
		u16 rec_len;
		u8 name_len;
		u8 file_type;
	} fake;
	struct dx_slot entries[];
};
static_assert(__builtin_offsetof(struct dx_node_block, entries) == 8);

// The least record a name of name_len bytes needs.
static inline unsigned ext3_dir_rec_len(unsigned name_len) { return (name_len + 8 + 3) & ~3u; }

constexpr unsigned EXT3_GROUP_LOCKS = 128;

// Of a mount, what the layout rules need (the mount fills the rest).
struct ext3_fs_info {
	unsigned long s_blocks_per_group;
	unsigned long s_inodes_per_group;
	unsigned long s_itb_per_group;
	unsigned long s_desc_per_block;
	unsigned long s_groups_count;
	unsigned long s_gdb_count;
	struct buffer_head *s_sbh;
	struct ext3_disk_super *s_es;
	struct buffer_head **s_group_desc;
	unsigned long s_mount_options;
	u32 s_reserved_uid;
	u32 s_reserved_gid;
	unsigned long s_state_bits;
	int s_addr_per_block_bits;
	int s_desc_per_block_bits;
	int s_inode_size;
	int s_first_ino;
	struct jbd_journal *s_journal;
	struct block_device *s_journal_device; // an external journal's, claimed by the mount
	// the mount's own:
	unsigned long s_super_location; // in 1024-byte units
	unsigned long s_commit_jiffies; // 0: the journal's default
	// statistics: the overhead, published after it with the blocks count it is for
	unsigned long s_overhead_last;
	unsigned long s_blocks_last;
	// allocation (approximate counters; descriptors under s_group_lock[group % 128]):
	struct percpu_counter s_freeblocks_counter;
	struct percpu_counter s_freeinodes_counter;
	struct percpu_counter s_dirs_counter;
	spinlock_t s_group_lock[EXT3_GROUP_LOCKS];
	spinlock_t s_rsv_window_lock;
	struct rb_root s_rsv_window_root; // under s_rsv_window_lock
	spinlock_t s_next_gen_lock;
	u32 s_next_generation;
	struct mutex s_orphan_lock;
	struct list_head s_orphan; // in-memory orphans, under s_orphan_lock
	struct mutex s_resize_lock;
	bool s_counters_ready;
	int s_hash_unsigned; // EXT3_HASH_UNSIGNED when the superblock says so, else 0
	unsigned long s_reported; // bit 0: a listing met an index that does not ascend
	// The journal inode's last mapped run, under s_journal_map_lock.
	spinlock_t s_journal_map_lock;
	unsigned long s_journal_map_first, s_journal_map_count, s_journal_map_phys;
};

// Mount options (ext3_fs_info::s_mount_options).
constexpr unsigned long EXT3_MOUNT_CHECK = 0x00001;
constexpr unsigned long EXT3_MOUNT_OLDALLOC = 0x00002;
constexpr unsigned long EXT3_MOUNT_GRPID = 0x00004;
constexpr unsigned long EXT3_MOUNT_DEBUG = 0x00008;
constexpr unsigned long EXT3_MOUNT_ERRORS_CONT = 0x00010;
constexpr unsigned long EXT3_MOUNT_ERRORS_RO = 0x00020;
constexpr unsigned long EXT3_MOUNT_ERRORS_PANIC = 0x00040;
constexpr unsigned long EXT3_MOUNT_MINIX_DF = 0x00080;
constexpr unsigned long EXT3_MOUNT_NOLOAD = 0x00100;
constexpr unsigned long EXT3_MOUNT_ABORT = 0x00200;
constexpr unsigned long EXT3_MOUNT_DATA_FLAGS = 0x00C00;
constexpr unsigned long EXT3_MOUNT_JOURNAL_DATA = 0x00400;
constexpr unsigned long EXT3_MOUNT_ORDERED_DATA = 0x00800;
constexpr unsigned long EXT3_MOUNT_WRITEBACK_DATA = 0x00C00;
constexpr unsigned long EXT3_MOUNT_UPDATE_JOURNAL = 0x01000;
constexpr unsigned long EXT3_MOUNT_NO_UID32 = 0x02000;
constexpr unsigned long EXT3_MOUNT_XATTR_USER = 0x04000;
constexpr unsigned long EXT3_MOUNT_POSIX_ACL = 0x08000;
constexpr unsigned long EXT3_MOUNT_RESERVATION = 0x10000;
constexpr unsigned long EXT3_MOUNT_BARRIER = 0x20000;
constexpr unsigned long EXT3_MOUNT_NOBH = 0x40000;

// The superblock's errors behaviour and default mount options.
constexpr unsigned EXT3_ERRORS_CONTINUE = 1, EXT3_ERRORS_RO = 2, EXT3_ERRORS_PANIC = 3;
constexpr u32 EXT3_DEFM_DEBUG = 0x1;
constexpr u32 EXT3_DEFM_BSDGROUPS = 0x2;
constexpr u32 EXT3_DEFM_XATTR_USER = 0x4;
constexpr u32 EXT3_DEFM_UID16 = 0x10;
constexpr u32 EXT3_DEFM_JMODE = 0x60;
constexpr u32 EXT3_DEFM_JMODE_DATA = 0x20, EXT3_DEFM_JMODE_ORDERED = 0x40, EXT3_DEFM_JMODE_WBACK = 0x60;

EXTERN_C_BEGIN
// What an error report says for err; other errors are "error N", written
// into buf (none without one).
const char *ext3_error_text(struct super_block *sb, int err, char buf[16]);
void ext3_report_warning(struct super_block *sb, const char *function, const char *fmt, ...) __printf(3, 4);
// The slots leading to logical block i_block: the depth (1 to 4), or 0 for
// a block outside what the map can address.
int ext3_block_to_path(struct inode *inode, long i_block, int offsets[4], int *boundary);
// The superblock location an option string starts with ("sb=N", in 1 KiB
// units), taken off the string; 1 without one.
unsigned long ext3_get_sb_location(char **data);
// Reads the superblock at location (in 1 KiB units) with blocks of size
// bytes: the buffer, the superblock at *offset in it; nullptr when the
// read fails. ext2 and ext3 alike.
struct buffer_head *ext3_read_super_block(struct super_block *sb, unsigned long location, unsigned size,
					  unsigned long *offset);
// Takes a leading "sb=N" (the superblock's location in 1 KiB units) off
// an option string, as ext2 and ext3 both read it; 1 without one. A bad
// number is reported under fs's name and left for the parser to refuse.
unsigned long ext3_take_sb_location(char **data, const char *fs);
// The bits of a mount's option word that the options ext2 and ext3 share
// set, each filesystem's own.
struct ext3_shared_option_bits {
	unsigned long minix_df, grpid, check, debug, oldalloc, xattr_user, no_uid32, nobh;
	unsigned long errors_cont, errors_ro, errors_panic;
};
constexpr struct ext3_shared_option_bits EXT3_SHARED_OPTION_BITS = {
	.minix_df = EXT3_MOUNT_MINIX_DF,
	.grpid = EXT3_MOUNT_GRPID,
	.check = EXT3_MOUNT_CHECK,
	.debug = EXT3_MOUNT_DEBUG,
	.oldalloc = EXT3_MOUNT_OLDALLOC,
	.xattr_user = EXT3_MOUNT_XATTR_USER,
	.no_uid32 = EXT3_MOUNT_NO_UID32,
	.nobh = EXT3_MOUNT_NOBH,
	.errors_cont = EXT3_MOUNT_ERRORS_CONT,
	.errors_ro = EXT3_MOUNT_ERRORS_RO,
	.errors_panic = EXT3_MOUNT_ERRORS_PANIC,
};
// The option bits the superblock's default mount options and error
// behaviour give, of those ext2 and ext3 share.
unsigned long ext3_shared_default_options(const struct ext3_disk_super *es,
					  const struct ext3_shared_option_bits *bits);
// Takes one item of an option string if it is one of the options ext2 and
// ext3 read alike, into *mount_opt through bits and into the reserved ids.
// 1 when taken, 0 for a bad value, -1 for another option.
int ext3_parse_shared_option(char *item, const struct ext3_shared_option_bits *bits, unsigned long *mount_opt,
			     u32 *resuid, u32 *resgid);
// Parses a mount's (or remount's) option string into the mount's record:
// 1 when every item was understood, else 0.
int ext3_parse_mount_options(char *options, struct super_block *sb, unsigned long *inum,
			     unsigned long *journal_devnum, u32 *n_blocks_count, int is_remount);
struct seq_file;
// The mount's options for the mount table: those that differ from what
// the superblock's defaults give, then the data mode.
int ext3_list_options(struct seq_file *m, struct super_block *sb);
// A name's hash by hinfo's version and seed: 0, or -1 for an unknown version.
// The unsigned versions take every byte as 0..255, the others as -128..127.
int ext3_name_hash(const char *name, int len, struct ext3_hash_info *hinfo);
void ext3_hash_pack(const char *msg, int len, u32 *buf, int num);
u16 ext3_rec_len_to_disk(unsigned len);
bool ext3_group_has_super_copy(const struct ext3_fs_info *sbi, unsigned long group);
unsigned long ext3_group_desc_blocks(const struct ext3_fs_info *sbi, unsigned long group);
// Blocks the format itself takes: what statistics leave out of the total.
unsigned long ext3_overhead_blocks(const struct ext3_fs_info *sbi);
bool ext3_valid_ino(const struct ext3_fs_info *sbi, unsigned long ino);
// The problem with an entry at offset within its block of blocksize bytes,
// or none when it is sound.
const char *ext3_dir_entry_problem(const struct ext3_fs_info *sbi, const struct ext3_dir_entry *de,
				   unsigned long offset_in_block, unsigned blocksize);
EXTERN_C_END

#include <quarn/fs.h>
static inline struct ext3_fs_info *EXT3_SB(struct super_block *sb) { return (struct ext3_fs_info *)sb->s_fs_info; }

static inline u32 ext3_le32(u32 v) { return v; }
static inline u16 ext3_le16(u16 v) { return v; }
// Record lengths: 65536 does not fit 16 bits and is stored as 0xFFFF.
// Inline: the directory scans take it for every entry.
static inline unsigned ext3_rec_len_from_disk(u16 dlen)
{
	unsigned len = ext3_le16(dlen);
	return len == 0xFFFF ? 65536 : len;
}
