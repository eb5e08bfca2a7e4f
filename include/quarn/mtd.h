#pragma once
// Raw flash devices (and partitions of them) as drivers register them and
// flash filesystems use them.
#include <quarn/types.h>
#include <quarn/errno.h>
#include <quarn/uio.h>
#include <quarn/list.h>
#include <quarn/mutex.h>
#include <quarn/bug.h>

struct module;

#define MAX_MTD_DEVICES 32

#define MTD_TYPE_NAND 4

#define MTD_FLAG_WRITEABLE 0x400
#define MTD_FLAG_BIT_WRITEABLE 0x800
#define MTD_FLAG_UNLOCK_AT_ADD 0x2000

// State of an erase request once it has run.
#define MTD_ERASE_DONE 8
#define MTD_ERASE_FAILED 0x10
#define MTD_FAIL_ADDR_UNKNOWN 0xFFFFFFFFu

struct mtd_device;

struct mtd_erase_region {
	u32 offset; // start in the device
	u32 erasesize;
	u32 numblocks;
};

struct mtd_erase_request {
	struct mtd_device *mtd;
	u32 addr;
	u32 len;
	u32 fail_addr; // MTD_FAIL_ADDR_UNKNOWN when unknown
	u64 time; // kept by the driver
	u64 retries;
	void (*callback)(struct mtd_erase_request *req);
	void *priv;
	u8 state;
	struct mtd_erase_request *next; // kept by the driver
};

// Out-of-band requests: bytes at ooboffs of the spare area as it is, or of
// the bytes the layout leaves free, one page after another.
#define MTD_OOB_PLACE 0
#define MTD_OOB_AUTO 1
#define MTD_OOB_RAW 2

struct mtd_oob_free {
	u32 offset;
	u32 length;
};

// Where the spare area of a page is free for users (the rest holds ECC
// and the bad-block mark).
struct mtd_ecc_layout {
	u32 eccbytes;
	u32 oobavail; // total of oobfree's lengths
	struct mtd_oob_free oobfree[8];
};

struct mtd_oob_request {
	int mode;
	size_t len; // data bytes asked for
	size_t retlen; // data bytes done
	size_t ooblen;
	size_t oobretlen;
	u32 ooboffs;
	u8 *datbuf; // may be none
	u8 *oobbuf;
};

// A write of several pieces at one running offset.
struct mtd_kvec {
	const void *base;
	size_t len;
};

struct mtd_device {
	u8 type;
	u32 flags;
	u32 size;
	u32 erasesize;
	u32 writesize; // never 0
	u32 oobsize;
	u32 oobavail;
	const char *name;
	int index;
	struct mtd_ecc_layout *ecclayout; // none: no spare area for users
	int numeraseregions;
	struct mtd_erase_region *eraseregions;

	int (*erase)(struct mtd_device *mtd, struct mtd_erase_request *req);
	int (*direct_map)(struct mtd_device *mtd, u32 from, size_t len, size_t *retlen, void **virt,
			  u64 *phys);
	void (*direct_unmap)(struct mtd_device *mtd, u32 from, size_t len);
	int (*read)(struct mtd_device *mtd, u32 from, size_t len, size_t *retlen, u8 *buf);
	int (*write)(struct mtd_device *mtd, u32 to, size_t len, size_t *retlen, const u8 *buf);
	int (*alt_write)(struct mtd_device *mtd, u32 to, size_t len, size_t *retlen, const u8 *buf);
	int (*oob_read)(struct mtd_device *mtd, u32 from, struct mtd_oob_request *ops);
	int (*oob_write)(struct mtd_device *mtd, u32 to, struct mtd_oob_request *ops);
	// Device-wide operations whose arguments the core never looks at.
	void *pass_through[6];
	int (*writev)(struct mtd_device *mtd, const struct mtd_kvec *vecs, unsigned long count, u32 to,
		      size_t *retlen);
	void (*sync)(struct mtd_device *mtd);
	int (*lock)(struct mtd_device *mtd, u32 ofs, size_t len);
	int (*unlock)(struct mtd_device *mtd, u32 ofs, size_t len);
	int (*suspend)(struct mtd_device *mtd);
	void (*resume)(struct mtd_device *mtd);
	int (*is_bad_block)(struct mtd_device *mtd, u32 ofs);
	int (*mark_bad_block)(struct mtd_device *mtd, u32 ofs);

	u32 corrected; // reads that returned -117
	u32 failed; // reads that returned -74
	u32 badblocks;
	u32 geometry; // opaque here; partitions copy it
	void *priv;
	struct module *owner;
	int usecount;
	int (*get_device)(struct mtd_device *mtd);
	void (*put_device)(struct mtd_device *mtd);
};

struct mtd_user {
	void (*add)(struct mtd_device *mtd);
	void (*remove)(struct mtd_device *mtd);
	struct list_head list;
};

// Where the previous partition ended, and the next erase block after it.
#define MTD_PART_APPEND 0xFFFFFFFFu
#define MTD_PART_NEXT_BLOCK 0xFFFFFFFEu

struct mtd_partition_spec {
	const char *name;
	u32 size; // 0: to the end of the master
	u32 offset;
	u32 mask_flags; // flags the partition loses
	void *ecclayout; // not read here
	struct mtd_device **mtdp; // set: the partition is handed back here, not registered
};
static_assert(sizeof(struct mtd_partition_spec) == 40);

// The flash code's driver-contract stops are reported under fixed site
// names and lines, whatever the source file is called, so that reports
// from the field stay comparable.
#ifdef QUARN_HOST
#define MTD_BUG_AT(file, line) host_bug(file, line)
#else
#define MTD_BUG_AT(file, line)                                             \
	do {                                                               \
		__asm__ __volatile__("1:\tud2\n"                           \
				     ".pushsection __bug_table,\"a\"\n"    \
				     ".balign 8\n"                         \
				     ".quad 1b, %c0\n"                     \
				     ".word %c1, 0\n"                      \
				     ".long 0\n"                           \
				     ".popsection"                         \
				     : : "i"(file), "i"(line));            \
		__builtin_unreachable();                                   \
	} while (0)
#endif
#define MTD_BUG_ON_AT(cond, file, line)            \
	do {                                       \
		if (unlikely(cond))                \
			MTD_BUG_AT(file, line);    \
	} while (0)

EXTERN_C_BEGIN
extern struct mtd_device *mtd_table[MAX_MTD_DEVICES];
extern struct mutex mtd_table_mutex;

[[nodiscard]] int add_mtd_device(struct mtd_device *mtd);
[[nodiscard]] int del_mtd_device(struct mtd_device *mtd);
struct mtd_device *get_mtd_device(struct mtd_device *mtd, int num);
struct mtd_device *get_mtd_device_nm(const char *name);
void put_mtd_device(struct mtd_device *mtd);
void register_mtd_user(struct mtd_user *user);
int unregister_mtd_user(struct mtd_user *user);
[[nodiscard]] int default_mtd_writev(struct mtd_device *mtd, const struct mtd_kvec *vecs, unsigned long count,
				     u32 to, size_t *retlen);

[[nodiscard]] int add_mtd_partitions(struct mtd_device *master, const struct mtd_partition_spec *parts,
				     int count);
int del_mtd_partitions(struct mtd_device *master);
void mtd_erase_callback(struct mtd_erase_request *req);

// The text of /proc/mtd.
int mtd_read_proc(char *page, char **start, loff_t off, int count, int *eof, void *data);
EXTERN_C_END
