#pragma once
// The test flash: an mtd_device over RAM (or a range the host loads and
// saves), with the programming rules of each kind of flash and faults
// injected by option or through /proc/testflash/N.
#include <quarn/mtd.h>
#include <quarn/spinlock.h>
#include <quarn/workqueue.h>

#define TESTFLASH_TYPE_NOR 3
#define TESTFLASH_TYPE_DATAFLASH 6
#define TESTFLASH_TYPE_UBI 7
#define TESTFLASH_MAX_DEVICES 8
#define TESTFLASH_NONE (-1L)

struct proc_dir_entry;

// Faults waiting for their write, erase or read.
struct testflash_faults {
	long cut = TESTFLASH_NONE; // the write holding this store byte (data, then spare) is torn, then nothing stored
	long ecut = TESTFLASH_NONE; // this block's erase stops half way, then nothing is stored
	long fail_write = TESTFLASH_NONE; // the write holding this byte fails
	int fail_write_times = 0;
	long fail_erase = TESTFLASH_NONE; // erases of this block fail
	int fail_erase_times = 0;
	int fail_erase_errno = 0; // set: refused at once with this error
	long ecc = TESTFLASH_NONE; // reads holding this byte report ecc_errno
	int ecc_errno = 0;
};

struct testflash {
	struct mtd_device mtd;
	int id;
	u8 *store; // data, then the spare bytes of every page
	unsigned long phys;
	size_t store_len;
	bool paged; // a page is programmed once, from its start
	u32 nblocks;
	u32 npages;
	u8 *programmed; // per page, since its block's erase
	u8 *bad; // per block
	u32 *erase_count;
	u32 *program_count;
	struct mtd_ecc_layout layout;
	spinlock_t lock; // faults, dead, the counts, the erase queue
	struct testflash_faults faults;
	bool dead; // power is cut: nothing reaches the store any more
	struct mtd_erase_request *erase_queue;
	struct work_struct erase_work;
	bool erases_held; // queued erases wait for testflash_hold_erases(tf, false)
	struct proc_dir_entry *proc;
	bool partitioned;
};

EXTERN_C_BEGIN
extern struct testflash *testflash_devices[TESTFLASH_MAX_DEVICES];
// Applies one "key=value" fault setting; -EINVAL for anything else.
int testflash_set_fault(struct testflash *tf, char *item);
// Marks block b bad, in the spare area too on NAND; under tf->lock.
void testflash_mark_bad(struct testflash *tf, u32 b);
// A device as one unit of the option describes it, not registered.
struct testflash *testflash_create(char *desc);
void testflash_destroy(struct testflash *tf);
// Holds queued erases back, so that a case sees them all in flight however
// the host runs the erasing thread; released, they run.
void testflash_hold_erases(struct testflash *tf, bool hold);
void testflash_proc_add(struct testflash *tf);
void testflash_proc_remove(struct testflash *tf);
// Removes /proc/testflash once its devices are gone.
void testflash_proc_done(void);
EXTERN_C_END
