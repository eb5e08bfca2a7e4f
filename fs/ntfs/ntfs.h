#pragma once
// NTFS's records on disk and in memory, shared by the files of fs/ntfs.
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/mutex.h>
#include <quarn/rwsem.h>
#include <quarn/spinlock.h>
#include <quarn/types.h>

struct buffer_head;
struct nls_table;

#define NTFS_SB_MAGIC 0x5346544e
#define NTFS_BLOCK_SIZE 512
#define NTFS_BLOCK_BITS 9
#define NTFS_MAX_NAME_LEN 255
#define NTFS_MAX_CLUSTER_SIZE 65536

// Attribute types.
enum : u32 {
	AT_STANDARD_INFORMATION = 0x10,
	AT_ATTRIBUTE_LIST = 0x20,
	AT_FILE_NAME = 0x30,
	AT_VOLUME_INFORMATION = 0x70,
	AT_DATA = 0x80,
	AT_INDEX_ROOT = 0x90,
	AT_INDEX_ALLOCATION = 0xA0,
	AT_BITMAP = 0xB0,
	AT_END = 0xFFFFFFFF,
};

// System files by record number.
enum {
	FILE_MFT = 0,
	FILE_MFTMirr = 1,
	FILE_LogFile = 2,
	FILE_Volume = 3,
	FILE_AttrDef = 4,
	FILE_root = 5,
	FILE_Bitmap = 6,
	FILE_Boot = 7,
	FILE_Secure = 9,
	FILE_UpCase = 10,
	FILE_Extend = 11,
	FILE_first_user = 16,
};

// Attribute record flags.
#define ATTR_COMPRESSION_MASK 0x00ff
#define ATTR_IS_ENCRYPTED 0x4000
#define ATTR_IS_SPARSE 0x8000

// Record header flags.
#define MFT_RECORD_IN_USE 0x0001
#define MFT_RECORD_IS_DIRECTORY 0x0002

// Index entry flags.
#define INDEX_ENTRY_NODE 0x01
#define INDEX_ENTRY_END 0x02

// Name spaces of $FILE_NAME.
#define FILE_NAME_POSIX 0
#define FILE_NAME_WIN32 1
#define FILE_NAME_DOS 2
#define FILE_NAME_WIN32_AND_DOS 3

#define MREF(x) ((u64)(x) & 0x0000ffffffffffffULL)
#define MSEQNO(x) ((u16)((u64)(x) >> 48))

static inline u16 le16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }
static inline u32 le32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
static inline u64 le64(const u8 *p) { return (u64)le32(p) | (u64)le32(p + 4) << 32; }
static inline void put_le16(u8 *p, u16 v) { p[0] = (u8)v, p[1] = (u8)(v >> 8); }
static inline void put_le32(u8 *p, u32 v) { put_le16(p, (u16)v), put_le16(p + 2, (u16)(v >> 16)); }
static inline void put_le64(u8 *p, u64 v) { put_le32(p, (u32)v), put_le32(p + 4, (u32)(v >> 32)); }
// An index block's own VCN in its index allocation.
static inline s64 this_block_vcn(const u8 *block) { return (s64)le64(block + 0x10); }

// A run of clusters. Arrays of them end in a terminator of length 0 at the
// end VCN; its LCN says whether more extents follow (-2) or none (-3).
struct runlist_entry {
	s64 vcn, lcn, length;
};
#define LCN_HOLE (-1)
#define LCN_RL_NOT_MAPPED (-2)
#define LCN_ENOENT (-3)
#define LCN_ENOMEM (-4)
#define LCN_EIO (-5)

// runs[count] is the terminator; room counts the array's slots.
struct ntfs_runlist {
	struct runlist_entry *runs;
	int count, room;
};

struct ntfs_mount_info {
	struct super_block *sb;
	u32 sector_bytes, cluster_bytes, mft_record_bytes, index_record_bytes;
	u8 cluster_log2, mft_record_log2;
	u8 sector_log2, index_record_log2;
	u32 cluster_offset_mask, mft_record_offset_mask, index_record_offset_mask;
	s64 nr_blocks; // device blocks of the super block's current size
	s64 total_clusters, mft_start_lcn, mirror_start_lcn, nr_free_clusters, nr_mft_records;
	u64 volume_serial;
	struct ntfs_runlist mft_runs;
	u16 *upcase;
	u32 upcase_entries;
	bool upcase_builtin;
	struct nls_table *name_charset;
	u32 uid, gid;
	u16 fmask, dmask;
	u8 mft_zone_multiplier, on_errors;
	u8 version_major, version_minor;
	u16 volume_flags;
	// Volume state and the MFT zone (super.cpp, sysfiles.cpp).
	unsigned long flags; // NV_* bits, atomic
	u32 mirror_records;
	s64 mft_zone_begin, mft_zone_limit, mft_zone_cursor, upper_data_cursor, lower_data_cursor, mft_scan_start;
	u8 *attrdef_table;
	u32 attrdef_bytes;
	unsigned long quota_ino, usnjrnl_ino; // 0: none on the volume

	// The write side: one lock for records, $Bitmap and the zones.
	struct mutex lcnbmp_lock;
	s64 lcnbmp_size; // $Bitmap's bytes; its runs are its inode's, mapped on use
	// $MFT's bitmap and $MFT's growth; taken before lcnbmp_lock.
	struct rwsem mftbmp_lock;
	// $MFT's own inode: its page cache holds every record mapped.
	struct inode *mft_file_inode;
	// System files held from mount to umount; null where the volume has none.
	struct inode *mft_mirror_inode, *logfile_inode, *cluster_bitmap_inode, *volume_inode, *root_dir_inode;
	struct inode *secure_inode, *extend_inode, *quota_inode, *usnjrnl_inode;
	// Attribute and index inodes of system files, each pinning its base.
	struct inode *mft_bitmap_inode, *quota_index_inode, *usnjrnl_max_inode, *usnjrnl_data_inode;
};

// Bits of ntfs_mount_info::flags.
enum {
	NV_Errors = 0, // refuses a read-write remount, keeps the dirty bit at umount
	NV_ShowSystemFiles = 1,
	NV_CaseSensitive = 2,
	NV_LogFileEmpty = 3,
	NV_QuotaOutOfDate = 4,
	NV_UsnJrnlStamped = 5,
	// On unless disable_sparse or a volume older than 3.0.
	NV_SparseEnabled = 6,
	NV_CompressionBuffer = 8, // holds a use of the shared compression buffer
};
static inline bool NVolTest(const struct ntfs_mount_info *vol, int bit)
{
	return __atomic_load_n(&vol->flags, __ATOMIC_ACQUIRE) & (1UL << bit);
}
static inline void NVolSet(struct ntfs_mount_info *vol, int bit) { __atomic_fetch_or(&vol->flags, 1UL << bit, __ATOMIC_ACQ_REL); }
static inline void NVolClear(struct ntfs_mount_info *vol, int bit) { __atomic_fetch_and(&vol->flags, ~(1UL << bit), __ATOMIC_ACQ_REL); }
static inline void NVolSetErrors(struct ntfs_mount_info *vol) { NVolSet(vol, NV_Errors); }
static inline void ntfs_set_flag(struct ntfs_mount_info *vol, int bit, bool on) { on ? NVolSet(vol, bit) : NVolClear(vol, bit); }

// Volume flags of $VOLUME_INFORMATION.
#define VOLUME_IS_DIRTY 0x0001
#define VOLUME_DELETE_USN_UNDERWAY 0x0010
#define VOLUME_MODIFIED_BY_CHKDSK 0x8000
#define VOLUME_MUST_MOUNT_RO_MASK 0xC027

#define ON_ERRORS_PANIC 0x01
#define ON_ERRORS_REMOUNT_RO 0x02
#define ON_ERRORS_CONTINUE 0x04
#define ON_ERRORS_RECOVER 0x10

// Bits of ntfs_inode_info::state.
enum {
	NI_Dirty = 0, // the mapped record has changes not yet written
	NI_AttrList = 1,
	NI_AttrListNonResident = 2,
	NI_AttrInode = 3,
	NI_MstProtected = 4, // the value is a run of multi-sector records
};

struct ntfs_inode_info {
	unsigned long mft_no;
	u16 record_seq;
	atomic_t count; // uses; raised while the record is mapped
	struct ntfs_mount_info *vol;
	unsigned long state; // NI_* bits, atomic
	bool non_resident, compressed, encrypted;
	u8 compression_unit; // log2 of clusters per compression block
	s64 data_size, initialized_size, allocated_bytes;
	irq_rwlock_t size_lock;
	struct ntfs_runlist runs; // $DATA, or the directory's $INDEX_ALLOCATION
	u8 *resident; // a resident $DATA's value, or the $INDEX_ROOT's
	u32 resident_len;
	u32 index_block_size;
	struct rwsem runlist_lock; // runs and sizes against page reads
	bool sparse;
	bool truncate_failed;
	u32 attr_list_bytes;
	u8 *attr_list_buf; // the $ATTRIBUTE_LIST value, read at the inode's load
	// The record while mapped: the page of $MFT's page cache holding it.
	struct mutex mrec_lock;
	struct page *page;
	u32 record_page_offset;
	struct mutex extent_lock;
	int extent_count; // -1: this is an extent inode
	union {
		struct ntfs_inode_info **extent_inodes;
		struct ntfs_inode_info *base_inode;
	};
	// The attribute the runs belong to, for mapping them on demand: $DATA,
	// or $INDEX_ALLOCATION "$I30" (the shared I30, never freed).
	u32 type;
	const u16 *name;
	u32 name_len;
	// An index's own: how its blocks are numbered and its keys ordered.
	u32 collation_kind;
	u8 index_vcn_log2;
};

// A VFS inode's record; extent inodes have no VFS inode.
struct ntfs_big_inode {
	struct ntfs_inode_info ni;
	struct inode vfs_inode;
};

static inline struct ntfs_mount_info *NTFS_SB(struct super_block *sb) { return (struct ntfs_mount_info *)sb->s_fs_info; }
// The type of the value an inode stands for: its own, or unnamed data.
static inline u32 ntfs_value_type(const struct ntfs_inode_info *ni) { return ni->type ? ni->type : (u32)AT_DATA; }

static inline struct ntfs_inode_info *NTFS_I(struct inode *inode)
{
	return &container_of(inode, struct ntfs_big_inode, vfs_inode)->ni;
}
static inline struct inode *VFS_I(struct ntfs_inode_info *ni) { return &((struct ntfs_big_inode *)ni)->vfs_inode; }
static_assert(__builtin_offsetof(struct ntfs_big_inode, ni) == 0);

EXTERN_C_BEGIN
// Fixups (mst.cpp): 0, or -EINVAL for a record whose update sequence is
// malformed or whose sector tails disagree.
[[nodiscard]] int mst_fixup_after_read(u8 *rec, u32 size);
// Before a write: a new sequence number into every stride; 0 or -EINVAL.
[[nodiscard]] int mst_fixup_before_write(u8 *rec, u32 size);
// After it: the saved bytes back.
void mst_fixup_after_write(u8 *rec);

// Runlists (runlist.cpp). One attribute extent's mapping pairs decoded and
// merged into old_rl (consumed); the new array or an error pointer. vol may
// be none: then the extent's allocated size is not checked.
struct runlist_entry *ntfs_mapping_pairs_decompress(const struct ntfs_mount_info *vol, const u8 *attr,
						    struct runlist_entry *old_rl);
// The same into rl; 0 or the error.
[[nodiscard]] int ntfs_rl_decompress_into(const struct ntfs_mount_info *vol, const u8 *attr, struct ntfs_runlist *rl);
// srl's mapped runs placed into drl's unmapped range; both arrays consumed
// on success. -EINVAL, -ERANGE (overlap) or -ENOMEM leave them as they were.
struct runlist_entry *ntfs_runlists_merge(struct runlist_entry *drl, struct runlist_entry *srl);
// The element holding vcn when mapped, the terminator past a complete end.
struct runlist_entry *ntfs_runlist_find_vcn(struct runlist_entry *rl, s64 vcn);
// The LCN of vcn (LCN_HOLE for a hole) or a negative LCN_* value; *left
// gets the clusters left in its run.
s64 ntfs_rl_vcn_to_lcn(const struct ntfs_runlist *rl, s64 vcn, s64 *left);
void ntfs_rl_free(struct ntfs_runlist *rl);
// Bytes of the mapping pairs of [first_vcn, last_vcn] (-1: to the end),
// with the terminating zero; -EINVAL or -EIO.
int ntfs_mapping_pairs_size(const struct ntfs_mount_info *vol, const struct ntfs_runlist *rl, s64 first_vcn,
			    s64 last_vcn);
// Encodes them into dst: 0, or -ENOSPC with *stop_vcn the first VCN left out.
int ntfs_mapping_pairs_encode(const struct ntfs_mount_info *vol, u8 *dst, int dst_len, const struct ntfs_runlist *rl,
			      s64 first_vcn, s64 last_vcn, s64 *stop_vcn);
// [vcn, vcn + len) mapped to lcn (LCN_HOLE: a hole); vcn at most the end.
[[nodiscard]] int ntfs_rl_set_range(struct ntfs_runlist *rl, s64 vcn, s64 lcn, s64 len);
// A run after the last one, joined to it when contiguous.
[[nodiscard]] int ntfs_rl_append(struct ntfs_runlist *rl, s64 vcn, s64 lcn, s64 len);
[[nodiscard]] int ntfs_rl_punch_nolock(struct ntfs_runlist *rl, s64 start, s64 length);
// Cut to new_length clusters, or extended with a hole.
[[nodiscard]] int ntfs_rl_truncate_nolock(struct ntfs_runlist *rl, s64 new_length);

// Compressed data (compress.cpp). One compression block of clen bytes
// into dst (whole 4096-byte sub-blocks, zeros after the chain's end); 0,
// -EOVERFLOW, or -EINVAL for a dst that is not whole sub-blocks.
[[nodiscard]] int ntfs_decompress(u8 *dst, u32 dlen, const u8 *src, u32 clen);
// The same into one 4096-byte page each (a missing page is skipped).
[[nodiscard]] int ntfs_decompress_pages(u8 *const *pages, u32 npages, const u8 *src, u32 clen);
// The one 64 KiB buffer of volumes with clusters up to 4 KiB; its users are
// counted under ntfs_shared_tables_lock.
extern struct mutex ntfs_shared_tables_lock;
extern unsigned long compression_buffer_users;
[[nodiscard]] int ntfs_alloc_compression_buffer(void);
void ntfs_free_compression_buffer(void);
bool ntfs_compression_buffer_exists(void);
// A mount's use of it (the first allocates it) and its release.
[[nodiscard]] int ntfs_get_compression_buffer(struct ntfs_mount_info *vol);
void ntfs_put_compression_buffer(struct ntfs_mount_info *vol);
// Fills the locked page of a compressed file and the other pages of its
// compression blocks that are not valid yet; the page is unlocked.
struct page;
int ntfs_read_compressed_block(struct page *page);

// Mount options (options.cpp): what a string gave; 0 or -EINVAL (reported).
// A multiplier of 0 means none given; on_errors gets its default.
#define NTFS_OPT_UID 0x01
#define NTFS_OPT_GID 0x02
#define NTFS_OPT_FMASK 0x04
#define NTFS_OPT_DMASK 0x08
#define NTFS_OPT_ERRORS 0x10
#define NTFS_OPT_SPARSE 0x20 // disable_sparse given, true or false
struct ntfs_options {
	u32 uid, gid;
	u16 fmask, dmask;
	int mft_zone_multiplier;
	bool show_sys_files, case_sensitive, disable_sparse, sloppy;
	u8 on_errors, given;
	char nls[32];
};
[[nodiscard]] int ntfs_parse_options(struct super_block *sb, char *opt, struct ntfs_options *o);

// The boot sector (geometry.cpp): is_boot_sector_ntfs warns (unless
// silent) and refuses; parse_ntfs_boot_sector fills the volume's geometry.
bool is_boot_sector_ntfs(struct super_block *sb, const u8 *b, bool silent);
bool parse_ntfs_boot_sector(struct ntfs_mount_info *vol, const u8 *b);
void ntfs_setup_mft_zone(struct ntfs_mount_info *vol);

// $LogFile (logfile.cpp): bytes of the log at a position, 0 or an error.
struct ntfs_log_reader {
	int (*read)(void *arg, u64 pos, u8 *buf, u32 len);
	void *arg;
};
// True when the log is consistent: *rp (when asked) gets the newer restart
// page with its fixups undone, or none for an empty log.
bool ntfs_scan_logfile(struct ntfs_mount_info *vol, s64 i_size, const struct ntfs_log_reader *rd, u8 **rp);
bool ntfs_is_logfile_clean(struct ntfs_mount_info *vol, const u8 *rp);
void ntfs_free_restart_page(u8 *rp);

// Names (unistr.cpp).
bool ntfs_names_equal(const u16 *s1, u32 l1, const u16 *s2, u32 l2, int ic, const u16 *upcase, u32 upcase_len);
int ntfs_names_collate(const u16 *n1, u32 l1, const u16 *n2, u32 l2, int err_val, int ic, const u16 *upcase,
		       u32 upcase_len);
int ntfs_ucs_compare(const u16 *s1, const u16 *s2, u32 n);
int ntfs_ucs_compare_nocase(const u16 *s1, const u16 *s2, u32 n, const u16 *upcase, u32 upcase_len);
void ntfs_name_upcase(u16 *name, u32 len, const u16 *upcase, u32 upcase_len);
// The same on the name inside $FILE_NAME values.
void ntfs_file_name_upcase(u8 *file_name, const u16 *upcase, u32 upcase_len);
int ntfs_file_name_collate(const u8 *fn1, const u8 *fn2, int err_val, int ic, const u16 *upcase, u32 upcase_len);
// The default table, 65536 entries, from vmalloc; none without memory.
u16 *build_builtin_upcase(void);
// The one default table of all volumes (super.cpp): a use taken (made at
// the first), or none without memory; dropped by the last use.
u16 *ntfs_hold_builtin_upcase(void);
void ntfs_drop_builtin_upcase(void);
// A name into the mount's character set: into *outs (outs_len bytes with
// the terminator) when given, else into a new allocation handed out there;
// the bytes written, or -EINVAL, -ENOMEM, -EILSEQ, -ENAMETOOLONG.
int ntfs_ucstonls(const struct ntfs_mount_info *vol, const u16 *ins, int ins_len, unsigned char **outs, int outs_len);
// A name from it: *outs gets an object of ntfs_name_cache, freed to it; the
// characters, or -EINVAL, -ENOMEM, -EILSEQ, -ENAMETOOLONG.
int ntfs_nlstoucs(const struct ntfs_mount_info *vol, const char *ins, int ins_len, u16 **outs);

// Times (time.cpp).
struct timespec ntfs2utc(s64 ntfs_time);
s64 utc2ntfs(struct timespec ts);
EXTERN_C_END

// Every message goes through the two reporters (report.cpp); sb may be null.
#define ntfs_error(sb, fmt, ...) ntfs_report_error(sb, __func__, fmt, ##__VA_ARGS__)
#define ntfs_warning(sb, fmt, ...) ntfs_report_warning(sb, __func__, fmt, ##__VA_ARGS__)
// For helpers that report under the operation that called them.
#define ntfs_error_in(sb, fn, fmt, ...) ntfs_report_error(sb, fn, fmt, ##__VA_ARGS__)
#define ntfs_warning_in(sb, fn, fmt, ...) ntfs_report_warning(sb, fn, fmt, ##__VA_ARGS__)

EXTERN_C_BEGIN
extern const struct inode_operations ntfs_dir_inode_ops;
extern const struct file_operations ntfs_dir_ops;
extern const struct super_operations ntfs_superblock_ops;

// Volume bytes (mft.cpp): len bytes at a byte offset of the device.
[[nodiscard]] int ntfs_read_volume(struct ntfs_mount_info *vol, s64 offset, u8 *buf, u32 len);
// Bytes of an attribute's runs: holes read as zeros.
[[nodiscard]] int ntfs_read_runs(struct ntfs_mount_info *vol, const struct ntfs_runlist *rl, s64 vbyte, u8 *buf, u32 len);
// A record of $MFT with its fixups undone, from kmalloc; an error pointer.
u8 *ntfs_read_mft_record(struct ntfs_mount_info *vol, unsigned long mft_no);
// The attribute after *off in a record, bounds checked: 1 found, 0 at the
// end, -EIO for a corrupt record.
int ntfs_attr_next(const u8 *rec, u32 rec_size, u32 *off, const u8 **attr);
// Calls fn for each attribute of the type and name of the inode, through its
// attribute list when it has one, in order of first VCN.
typedef int (*ntfs_attr_fn)(void *arg, const u8 *attr);
int ntfs_walk_attrs(struct ntfs_mount_info *vol, const u8 *base, unsigned long mft_no, u32 type, const u16 *name,
		    u32 name_len, ntfs_attr_fn fn, void *arg);
// The runs of a non-resident attribute record appended to rl.
int ntfs_attr_runs(const u8 *attr, struct ntfs_runlist *rl);

struct inode *ntfs_iget(struct super_block *sb, unsigned long mft_no);
// Another attribute of a record as an inode of its own (its pages the
// attribute's value), and a named index of one; an error pointer. Each holds
// a reference on the base inode until it is cleared.
struct inode *ntfs_get_attr_inode(struct inode *base_vi, u32 type, const u16 *name, u32 name_len);
struct inode *ntfs_get_index_inode(struct inode *base_vi, const u16 *name, u32 name_len);
// A view index of a record (its root value read at open, its blocks through
// its index inode), and a look-up in it (index.cpp).
struct ntfs_index {
	struct ntfs_mount_info *vol;
	unsigned long mft_no;
	u8 *root; // the $INDEX_ROOT value
	u32 root_len, collation_kind, block_size;
	u8 vcn_log2;
	bool has_alloc;
	s64 alloc_size;
	u16 *name; // the index's name, to find its root again
	u32 name_len;
	struct inode *idx_vi; // the index inode whose runs the blocks are read by
};
struct ntfs_index_ctx {
	struct ntfs_index *index_inode;
	u8 *entry, *data; // the entry found (or where the key would go)
	u16 data_len;
	bool found_in_root;
	u8 *root_value;	     // when found_in_root
	u8 *index_block_buf; // the block read, the context's own
};
struct ntfs_index *ntfs_index_open(struct ntfs_mount_info *vol, unsigned long mft_no, const u16 *name, u32 name_len);
void ntfs_index_close(struct ntfs_index *idx);
struct ntfs_index_ctx *ntfs_index_ctx_alloc(struct ntfs_index *idx);
void ntfs_index_ctx_free(struct ntfs_index_ctx *ictx);
// 0 with the entry in ictx, -ENOENT with the insertion place, -EOPNOTSUPP
// for a collation other than binary or 32-bit, -EIO for a corrupt tree.
int ntfs_index_lookup(const void *key, int key_len, struct ntfs_index_ctx *ictx);
// The entry found, changed in place, back to the volume: the root into its
// record, a block with its fixups; 0 or an error.
[[nodiscard]] int ntfs_index_entry_mark_dirty(struct ntfs_index_ctx *ictx);

// What a look-up found when not the exact name: another spelling, or a
// DOS name (then len is 0).
struct ntfs_name_match {
	u64 mref;
	u8 type, len;
	u16 name[];
};
#ifndef NTFS_REPORT_ADDRESS
#define NTFS_REPORT_ADDRESS "the Quarn kernel's maintainers"
#endif
// A look-up's error widened into a record reference: bit 47 set.
#define IS_ERR_MREF(x) (((x) & 0x0000800000000000ULL) != 0)
#define MREF_ERR(x) ((s64)(x))
// The record reference of a name in a directory, or an error (IS_ERR_MREF:
// -ENOENT when absent). *res (when asked) gets the match when the name was
// found by another spelling or as a DOS name, none for an exact one; the
// caller frees it.
u64 ntfs_lookup_inode_by_name(struct inode *dir, const u16 *uname, u32 len, struct ntfs_name_match **res);
struct inode *ntfs_alloc_big_inode(struct super_block *sb);
void ntfs_release_big_inode(struct inode *inode);
void ntfs_clear_big_inode(struct inode *inode);
// The inode's runlist, attribute list and value copies freed.
void ntfs_inode_free_fields(struct ntfs_inode_info *ni);
extern const u16 I30[4];

// Writes (mft.cpp): through the buffer cache, waited for when sync; a null
// buf writes zeros.
[[nodiscard]] int ntfs_write_volume(struct ntfs_mount_info *vol, s64 offset, const u8 *buf, u32 len, bool sync);
[[nodiscard]] int ntfs_write_runs(struct ntfs_mount_info *vol, const struct ntfs_runlist *rl, s64 vbyte, const u8 *buf,
				  u32 len, bool sync);
// A record below mirror_records, in its on-disk form, into $MFTMirr.
int ntfs_sync_mft_mirror(struct ntfs_mount_info *vol, unsigned long mft_no, const u8 *rec, bool sync);
// A copy of a record written into its page of $MFT and from there to disk
// with its fixups (and its mirror copy); rec is left as it was.
[[nodiscard]] int ntfs_write_mft_record(struct ntfs_mount_info *vol, unsigned long mft_no, u8 *rec);
// The bytes of a record as its page holds them, whatever they are; 0 or an error.
[[nodiscard]] int ntfs_copy_mft_record(struct ntfs_mount_info *vol, unsigned long mft_no, u8 *rec);
// $MFT's inode made once its runs are known, and dropped with its pages
// written (mft.cpp).
[[nodiscard]] int ntfs_open_mft_file_inode(struct ntfs_mount_info *vol);
void ntfs_put_mft_file_inode(struct ntfs_mount_info *vol);
// Dirty records of a page (mft.cpp): the buffers over one record marked,
// and whether a record in a page under write-back may be written now (*locked:
// an inode whose record lock is held for the caller).
void dirty_record_buffers(struct page *page, unsigned long ofs);
// A dirty record of a locked page of $MFT (with its mirror copy) or of an
// index written with its fixups (messages of the page writer when
// page_writer, always for an index); 0, -ENOMEM with the record left dirty,
// or an error.
int ntfs_write_record_buffers(struct ntfs_mount_info *vol, struct page *page, u32 ofs, unsigned long mft_no, bool sync,
			      bool page_writer);
void propagate_mft_record_dirty(struct ntfs_inode_info *ni);
bool ntfs_mft_record_writable(struct ntfs_mount_info *vol, unsigned long mft_no, const u8 *m,
			      struct ntfs_inode_info **locked);
[[nodiscard]] int ntfs_mft_record_layout(const struct ntfs_mount_info *vol, u64 mft_no, u8 *rec);

// A record mapped for its inode (mft.cpp): the record in its page, or an
// error pointer (-ENOENT past $MFT's end, -EIO corrupt); mrec_lock, a use
// and the page are held until release_mft_record.
// Writes vi synchronously unless it is bad.
int ntfs_sync_write_inode(struct inode *vi);
u8 *map_mft_record(struct ntfs_inode_info *ni);
void release_mft_record(struct ntfs_inode_info *ni);
// The extent record mref of a base inode, its extent inode made and
// attached on first use (*ext); the record or an error pointer.
u8 *map_extent_mft_record(struct ntfs_inode_info *base, u64 mref, struct ntfs_inode_info **ext);
void set_mft_record_dirty(struct ntfs_inode_info *ni);
// The mapped record m written when dirty (with its mirror copy); 0 or an error.
[[nodiscard]] int write_mft_record_nolock(struct ntfs_inode_info *ni, u8 *m, bool sync);
[[nodiscard]] int flush_mft_record(struct ntfs_inode_info *ni, u8 *m, bool sync);

// A search through a record and, by its attribute list, the base's extent
// records (attr_record.cpp). One thread uses a context, with the record
// mapped.
struct ntfs_attr_ctx {
	u8 *search_record;
	u8 *attr;
	bool start_at_attr; // the next search starts at attr, not after it
	struct ntfs_inode_info *mapped_inode;
	u8 *cur_list_entry;
	// Set while the list is walked: the base and where it was left.
	struct ntfs_inode_info *base_inode;
	u8 *base_record;
	u8 *base_record_attr;
};
enum { CASE_SENSITIVE = 0, IGNORE_CASE = 1 };
struct ntfs_attr_ctx *ntfs_attr_ctx_alloc(struct ntfs_inode_info *ni, u8 *m);
void ntfs_attr_ctx_free(struct ntfs_attr_ctx *ctx);
void ntfs_attr_ctx_rewind(struct ntfs_attr_ctx *ctx);
// In the context's record: 0 with ctx->attr the match, -ENOENT with it at
// the insertion point, -EIO for a corrupt record. A null name is unnamed.
int ntfs_attr_find(u32 type, const u16 *name, u32 name_len, int ic, const u8 *val, u32 val_len,
		   struct ntfs_attr_ctx *ctx);
// The same across the attribute list; with lowest_vcn > 0 the extent that
// holds that VCN.
int ntfs_find_inode_attr(u32 type, const u16 *name, u32 name_len, int ic, s64 lowest_vcn, const u8 *val,
			 u32 val_len, struct ntfs_attr_ctx *ctx);
// The inode's own value, the extent that holds lowest_vcn.
static inline int ntfs_find_own_attr(const struct ntfs_inode_info *ni, s64 lowest_vcn, struct ntfs_attr_ctx *ctx)
{
	return ntfs_find_inode_attr(ntfs_value_type(ni), ni->name, ni->name_len, CASE_SENSITIVE, lowest_vcn, nullptr, 0,
				    ctx);
}
int ntfs_external_attr_find(u32 type, const u16 *name, u32 name_len, int ic, s64 lowest_vcn, const u8 *val,
			    u32 val_len, struct ntfs_attr_ctx *ctx);
// $AttrDef's rules (attr_record.cpp): the 160-byte definition of a type or none;
// 0, -ERANGE or -ENOENT (type unknown); 0, -EPERM or -ENOENT.
const u8 *ntfs_attrdef_lookup(const struct ntfs_mount_info *vol, u32 type);
int ntfs_attr_size_within_limits(const struct ntfs_mount_info *vol, u32 type, s64 size);
int ntfs_attr_may_be_nonresident(const struct ntfs_mount_info *vol, u32 type);
int ntfs_attr_may_be_resident(const struct ntfs_mount_info *vol, u32 type);
// Attribute a of record m made new_size bytes (rounded up to 8), the rest of
// the record moved; a resident value made new_size bytes, new ones zeroed.
// 0 or -ENOSPC, nothing changed.
int ntfs_resize_attr_record(u8 *m, u8 *a, u32 new_size);
int ntfs_resize_resident_value(u8 *m, u8 *a, u32 new_size);
// fn for each attribute of a type and name from the start, extents in the
// list's order: fn's first non-zero result, 0 after the last, or an error.
int ntfs_for_each_attr(struct ntfs_attr_ctx *ctx, u32 type, const u16 *name, u32 name_len, ntfs_attr_fn fn,
		       void *arg);
// A non-resident attribute list's bytes: 0, -EINVAL or -EIO.
int load_attribute_list(struct ntfs_mount_info *vol, const struct ntfs_runlist *rl, u8 *buf, s64 size, s64 init);
// Runlists mapped on demand (attr_record.cpp): an inode's runs hold its
// first extent from its read on; the others come in as they are needed,
// under runlist_lock held for writing.
// The extent of the inode's attribute holding vcn (mapped when vcn is not);
// 0 or an error. The first takes runlist_lock itself; the second runs under
// it, through ctx (whose place it keeps) or a context of its own.
[[nodiscard]] int ntfs_map_runlist(struct ntfs_inode_info *ni, s64 vcn);
[[nodiscard]] int ntfs_map_runlist_under_lock(struct ntfs_inode_info *ni, s64 vcn, struct ntfs_attr_ctx *ctx);
// The LCN of vcn, mapping its extent first when it is not: an LCN, LCN_HOLE,
// or LCN_ENOENT (past the attribute), LCN_ENOMEM, LCN_EIO, LCN_RL_NOT_MAPPED.
// runlist_lock is held, for writing when write_locked (a read lock is
// traded for a write lock while mapping, and back).
s64 ntfs_attr_vcn_to_lcn_nolock(struct ntfs_inode_info *ni, s64 vcn, bool write_locked);
// The run holding vcn, mapped when it is not; -ENOENT past the attribute,
// -ENOMEM or -EIO as an error pointer. runlist_lock held for writing.
struct runlist_entry *ntfs_attr_find_vcn_nolock(struct ntfs_inode_info *ni, s64 vcn, struct ntfs_attr_ctx *ctx);
// Every extent behind [vcn, end) mapped (runlist_lock held as above); 0,
// -ENOMEM or -EIO. What lies past the attribute is left to the caller.
[[nodiscard]] int ntfs_attr_map_range_nolock(struct ntfs_inode_info *ni, s64 vcn, s64 end, bool write_locked);

// Inode records (inode.cpp).
void ntfs_inode_init_fields(struct super_block *sb, struct ntfs_inode_info *ni);
struct ntfs_inode_info *ntfs_alloc_extent_inode(struct super_block *sb, unsigned long mft_no);
void ntfs_clear_extent_inode(struct ntfs_inode_info *ni);
// The base record's attribute list into ni (none: 0); 0 or an error.
[[nodiscard]] int ntfs_load_attr_list(struct ntfs_inode_info *ni, struct ntfs_attr_ctx *ctx);
// The same for $MFT at mount, in its own words.
[[nodiscard]] int ntfs_load_mft_attr_list(struct ntfs_inode_info *ni, struct ntfs_attr_ctx *ctx);
void ntfs_drop_extents(struct ntfs_inode_info *ni);

// Bitmaps and clusters (bitmap.cpp, lcnalloc.cpp); callers hold lcnbmp_lock.
// Bits [start, start + count) of an on-disk bitmap set to value; a failure
// part way undoes what was changed (quietly when is_rollback).
// bm: a bitmap's runs, kept mapped by the caller; none: the volume's $Bitmap.
[[nodiscard]] int __ntfs_bitmap_set_bits_in_run(struct ntfs_mount_info *vol, const struct ntfs_runlist *bm, s64 bm_size,
						s64 start, s64 count, u8 value, bool is_rollback);
[[nodiscard]] static inline int ntfs_bitmap_set_bits_in_run(struct ntfs_mount_info *vol, const struct ntfs_runlist *bm,
							    s64 bm_size, s64 start, s64 count, u8 value)
{
	return __ntfs_bitmap_set_bits_in_run(vol, bm, bm_size, start, count, value, false);
}
// $Bitmap's size checked; with whole, all its runs mapped too, for callers
// about to hold $MFT's runlist lock (mapping reads records through $MFT).
[[nodiscard]] int ntfs_lcnbmp_load(struct ntfs_mount_info *vol, bool whole);
// Bytes of a bitmap (bm as above) read or written, $Bitmap's runs mapped as
// needed under its runlist lock.
[[nodiscard]] int ntfs_bitmap_io(struct ntfs_mount_info *vol, const struct ntfs_runlist *bm, s64 byte, u8 *buf,
				 u32 len, bool write);
// count clusters for [vcn, vcn + count): a new runlist of them, ending at
// its end VCN with LCN_ENOENT for an extension (it describes the whole tail)
// or LCN_RL_NOT_MAPPED; none for a count of 0; or -ENOMEM, -ENOSPC, -EIO.
[[nodiscard]] struct ntfs_runlist *ntfs_cluster_alloc(struct ntfs_mount_info *vol, s64 vcn, s64 count, s64 start_lcn,
						      int zone, bool is_extension);
// A runlist from ntfs_cluster_alloc (an error or none passed through) merged
// into dst and freed; when the merge fails dst is left as it was and the
// clusters are given back. 0 or the error.
[[nodiscard]] int ntfs_cluster_runs_merge(struct ntfs_mount_info *vol, struct ntfs_runlist *dst,
					  struct ntfs_runlist *got);
// A runlist from ntfs_cluster_alloc freed (none or an error ignored); its
// clusters stay taken.
void ntfs_cluster_runs_free(struct ntfs_runlist *got);
// The clusters of rl's runs in [vcn, vcn + count) (-1: to the end) freed
// (set again when is_rollback); the number of real clusters, or an error
// after everything this call changed was put back.
s64 __ntfs_cluster_free(struct ntfs_mount_info *vol, const struct ntfs_runlist *rl, s64 vcn, s64 count, bool is_rollback);
static inline s64 ntfs_cluster_free(struct ntfs_mount_info *vol, const struct ntfs_runlist *rl, s64 vcn, s64 count)
{
	return __ntfs_cluster_free(vol, rl, vcn, count, false);
}
// The same over an inode's own runs.
struct ntfs_attr_ctx;
s64 ntfs_release_clusters(struct ntfs_inode_info *ni, s64 start_vcn, s64 count, struct ntfs_attr_ctx *ctx);
// Every real run's bits cleared; 0 or the first error (a later error
// replaces -ENOMEM).
int ntfs_release_runlist_clusters(struct ntfs_mount_info *vol, const struct ntfs_runlist *rl);

// Records of $MFT (mftalloc.cpp): a free record taken (the bitmap and $MFT
// grown as needed) and laid out in use. With a base inode (mode 0) it is an
// extent record of it, returned mapped (*mrec) with its extent inode;
// without one -EOPNOTSUPP, as nothing makes files.
struct ntfs_inode_info *ntfs_mft_record_alloc(struct ntfs_mount_info *vol, int mode, struct ntfs_inode_info *base,
					     u8 **mrec);
// An extent record freed with its inode (mapped, m its record): 0, -EBUSY
// or a write error. The inode is gone on 0, and after a failed write that
// could not be undone.
[[nodiscard]] int ntfs_extent_mft_record_free(struct ntfs_inode_info *ni, u8 *m);
// One cluster more of allocation for $MFT's bitmap (the one after its last
// when free); the caller holds mftbmp_lock for writing. 0 or an error.
[[nodiscard]] int ntfs_mft_bitmap_extend_allocation_nolock(struct ntfs_mount_info *vol);

// Page operations (aops.cpp): ordinary values, and values of multi-sector
// records, whose pages are written record by record.
extern const struct address_space_operations ntfs_normal_page_ops;
extern const struct address_space_operations ntfs_mst_page_ops;
struct writeback_control;
int ntfs_read_attr_page(struct file *file, struct page *page);
int ntfs_writepage(struct page *page, struct writeback_control *wbc);
int ntfs_write_mst_block(struct page *page, struct writeback_control *wbc);
void ntfs_end_buffer_async_read(struct buffer_head *bh, int uptodate);
extern const struct file_operations ntfs_regular_file_ops;
extern const struct inode_operations ntfs_regular_inode_ops;
int ntfs_write_inode(struct inode *vi, int wait);
int ntfs_sync_fs(struct super_block *sb, int wait);
// A non-resident value's runs and sizes, as an attribute record stores them.
struct ntfs_value {
	const struct ntfs_runlist *runs;
	s64 allocated_size, data_size, initialized_size;
	bool wide; // sparse or compressed: the header holds the compressed size
};
// The non-resident attribute at off in rec rebuilt from v; -ENOSPC when the
// record cannot hold it.
[[nodiscard]] int ntfs_rewrite_non_resident(struct ntfs_mount_info *vol, u8 *rec, u32 off, const struct ntfs_value *v);

// Attribute changes (attrib.cpp), under the inode's runlist_lock for writing.
// The base record rewritten: times, and $DATA from the inode when data.
[[nodiscard]] int ntfs_update_record(struct ntfs_inode_info *ni, bool data);
// A non-resident value's initialized and data sizes (each unless -1) set in
// the inode and its first extent's record together; the data size is the
// VFS size too. 0 or an error, nothing changed.
[[nodiscard]] int ntfs_attr_store_sizes(struct ntfs_inode_info *ni, s64 init_size, s64 data_size);
// Clusters for [vcn, vcn + count), holes or past the allocation, in the
// runlist only, zeroed below the initialized size outside [keep_from,
// keep_to), which the caller's pages cover; on failure
// a hole past the allocation is cut again. The caller updates the record.
[[nodiscard]] int ntfs_attr_alloc_clusters(struct ntfs_inode_info *ni, s64 vcn, s64 count, s64 keep_from,
					   s64 keep_to);
[[nodiscard]] int ntfs_attr_shrink(struct ntfs_inode_info *ni, s64 new_size);
// data_size: the value's present length.
[[nodiscard]] int ntfs_attr_make_non_resident(struct ntfs_inode_info *ni, u32 data_size);
// Room for a resident value of new_alloc bytes kept in its record, the
// value as it is; -ENOSPC when the record cannot give it.
[[nodiscard]] int ntfs_resident_reserve(struct ntfs_inode_info *ni, u32 new_alloc);
// A resident value of new_len bytes with n bytes of src at at; moved out to
// clusters when the record cannot hold it.
[[nodiscard]] int ntfs_resident_resize(struct ntfs_inode_info *ni, u32 new_len, const u8 *src, u32 at, u32 n);
// The value brought to the VFS size (set by the caller): 0 or an error; a
// failure other than -EOPNOTSUPP is repeated before the next write.
int ntfs_truncate(struct inode *vi);
// The allocation grown to at least new_alloc (and the data size to
// new_data_size unless -1): the allocated size or an error, reported only
// when no part of a write starting at data_start (-1: none) can go ahead.
// Takes the runlist lock.
s64 ntfs_attr_extend_allocation(struct ntfs_inode_info *ni, s64 new_alloc, s64 new_data_size, s64 data_start);
// The initialized size raised to new_init_size over zeroed, dirtied pages.
[[nodiscard]] int ntfs_grow_initialized_size(struct ntfs_inode_info *ni, s64 new_init_size);
ssize_t ntfs_file_buffered_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos,
				 loff_t *ppos, size_t count);
// The locked pages of a write [pos, pos + bytes) readied for the copy, and
// the copied bytes made part of the file (aops.cpp).
[[nodiscard]] int ntfs_prepare_pages_for_write(struct page **pages, unsigned nr, s64 pos, size_t bytes);
[[nodiscard]] int ntfs_prepare_pages_for_non_resident_write(struct page **pages, unsigned nr, s64 pos, size_t bytes);
[[nodiscard]] int ntfs_commit_pages_after_write(struct page **pages, unsigned nr, s64 pos, size_t bytes);
size_t ntfs_copy_from_iovec_atomic(u8 *dst, const struct iovec *iov, size_t iov_ofs, size_t bytes);
// The value's bytes [ofs, ofs + cnt) set to val through the page cache (aops.cpp).
int ntfs_attr_set(struct ntfs_inode_info *ni, s64 ofs, s64 cnt, u8 val);
// A page of a file's data (inode.cpp).
int ntfs_fill_page(struct inode *vi, s64 pos, u8 *dst);
EXTERN_C_END

EXTERN_C_BEGIN
// The system files and the volume's state (sysfiles.cpp).
// 0, or -EINVAL when the mount must fail; a read-write mount may turn
// read-only here (sb->s_flags).
[[nodiscard]] int load_system_files(struct ntfs_mount_info *vol, struct inode *root);
void ntfs_commit_system_inodes(struct ntfs_mount_info *vol);
void ntfs_put_system_inodes(struct ntfs_mount_info *vol);
[[nodiscard]] int ntfs_write_volume_flags(struct ntfs_mount_info *vol, u16 flags);
bool ntfs_check_logfile(struct ntfs_mount_info *vol, struct inode *log_vi, u8 **rp);
bool ntfs_empty_logfile(struct ntfs_mount_info *vol, struct inode *log_vi);
bool ntfs_empty_logfile_of(struct ntfs_mount_info *vol);
bool ntfs_mark_quotas_out_of_date(struct ntfs_mount_info *vol);
bool ntfs_stamp_usnjrnl(struct ntfs_mount_info *vol);
// Free clusters and MFT records by the bitmaps' set bits (an unreadable
// page counts as full); the caller holds lcnbmp_lock for the clusters,
// mftbmp_lock (at least for reading) for the records.
s64 ntfs_count_free_clusters(struct ntfs_mount_info *vol);
s64 ntfs_count_free_mft_records(struct ntfs_mount_info *vol);
EXTERN_C_END

EXTERN_C_BEGIN
extern const struct export_operations ntfs_nfs_handle_ops;
// The inode of a handle: -ESTALE when the record was reused since.
struct inode *ntfs_inode_from_handle(struct super_block *sb, u64 ino, u32 generation);
struct dentry *ntfs_get_parent(struct dentry *child);
EXTERN_C_END

// The reporters, the slab caches and the volume's counts (report.cpp,
// super.cpp).
EXTERN_C_BEGIN
// "NTFS-fs error (device sda): function(): text" at KERN_ERR, rate-limited;
// without a super block the device part is left out.
void ntfs_report_error(const struct super_block *sb, const char *function, const char *fmt, ...) __printf(3, 4);
void ntfs_report_warning(const struct super_block *sb, const char *function, const char *fmt, ...) __printf(3, 4);
// Objects of the context caches; each context's definition asserts it fits.
#define NTFS_INDEX_CTX_BYTES 256
#define NTFS_ATTR_CTX_BYTES 256
extern struct kmem_cache *ntfs_index_ctx_cache;
extern struct kmem_cache *ntfs_attr_ctx_cache;
extern struct kmem_cache *ntfs_name_cache; // 512-byte names: 256 UTF-16 units
extern struct kmem_cache *ntfs_inode_cache; // extent records' inodes
extern struct kmem_cache *ntfs_big_inode_cache;
EXTERN_C_END
static_assert(sizeof(struct ntfs_index_ctx) <= NTFS_INDEX_CTX_BYTES);
static_assert(sizeof(struct ntfs_attr_ctx) <= NTFS_ATTR_CTX_BYTES);
