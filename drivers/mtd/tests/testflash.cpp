// The test image's flash. NOR programs by AND and refuses to set a
// cleared bit; the page-buffered kinds (NOR with ECC, NAND, DataFlash,
// UBI) program a page once, from its start; NAND keeps spare bytes
// per page after the data and its bad-block marks in them. Erases finish
// from a work item, as a real chip's interrupt would.
#include "testflash.h"
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/module.h>
#include <quarn/moduleparam.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>
#include <asm/ioremap.h>

struct testflash *testflash_devices[TESTFLASH_MAX_DEVICES];

namespace {

#define TESTFLASH_TYPE_ECC 0x83 // NOR, told apart only here

char testflash_option[512];

#ifdef MODULE
module_param_string(devices, testflash_option, sizeof(testflash_option), 0444);
#else
int __init testflash_setup(char *str)
{
	strlcpy(testflash_option, str, sizeof(testflash_option));
	return 1;
}
__setup("testflash=", testflash_setup);
#endif

struct testflash *of(struct mtd_device *mtd) { return static_cast<struct testflash *>(mtd->priv); }

bool in_range(struct mtd_device *mtd, u32 ofs, size_t len) { return ofs <= mtd->size && len <= mtd->size - ofs; }

bool holds(long byte, u32 ofs, size_t len) { return byte >= (long)ofs && byte < (long)ofs + (long)len; }

u8 *spare(struct testflash *tf, u32 page) { return tf->store + tf->mtd.size + (size_t)page * tf->mtd.oobsize; }

u32 mix(u32 x)
{
	x ^= x >> 16;
	x *= 0x7feb352d;
	x ^= x >> 15;
	x *= 0x846ca68b;
	return x ^ (x >> 16);
}

int tf_read(struct mtd_device *mtd, u32 from, size_t len, size_t *retlen, u8 *buf)
{
	struct testflash *tf = of(mtd);
	*retlen = 0;
	if (!in_range(mtd, from, len))
		return -EINVAL;
	memcpy(buf, tf->store + from, len);
	*retlen = len;
	spin_guard g(tf->lock);
	if (!holds(tf->faults.ecc, from, len))
		return 0;
	if (tf->faults.ecc_errno == -EUCLEAN)
		mtd->corrected++;
	else
		mtd->failed++;
	return tf->faults.ecc_errno;
}

// What a write may not do on this kind of flash, checked before anything
// is stored.
int check_program(struct testflash *tf, u32 to, size_t len, const u8 *buf)
{
	u32 ws = tf->mtd.writesize;
	if (tf->paged && len) {
		if (to % ws) {
			printk(KERN_ERR "testflash: write at %#x not at a page start\n", to);
			return -EIO;
		}
		for (u32 pg = to / ws; pg <= (u32)((to + len - 1) / ws); pg++)
			if (tf->programmed[pg]) {
				printk(KERN_ERR "testflash: page at %#x programmed twice\n", pg * ws);
				return -EIO;
			}
	}
	for (size_t i = 0; i < len; i++)
		if (buf[i] & ~tf->store[to + i]) {
			printk(KERN_ERR "testflash: 0->1 at %#x\n", (unsigned)(to + i));
			return -EIO;
		}
	return 0;
}

// Programs [to, to + len), up to a torn point when the power is cut in it.
void program(struct testflash *tf, u32 to, size_t len, const u8 *buf)
{
	size_t upto = len;
	bool cut = holds(tf->faults.cut, to, len);
	if (cut)
		upto = mix((u32)tf->faults.cut) % len;
	for (size_t i = 0; i < upto; i++)
		tf->store[to + i] &= buf[i];
	if (cut) {
		// The byte being programmed when the power went gets some of its
		// bits; the line comes once the store is as it stays.
		tf->store[to + upto] &= (u8)(buf[upto] | mix((u32)tf->faults.cut + 1));
		tf->dead = true;
		printk(KERN_ERR "testflash: power cut at %#x\n", (unsigned)(to + upto));
	}
	u32 ws = tf->mtd.writesize;
	if (tf->paged && len)
		for (u32 pg = to / ws; pg <= (u32)((to + len - 1) / ws); pg++)
			tf->programmed[pg] = 1;
	for (u32 b = to / tf->mtd.erasesize; len && b <= (to + len - 1) / tf->mtd.erasesize; b++)
		tf->program_count[b]++;
}

int tf_write(struct mtd_device *mtd, u32 to, size_t len, size_t *retlen, const u8 *buf)
{
	struct testflash *tf = of(mtd);
	*retlen = 0;
	if (!in_range(mtd, to, len))
		return -EINVAL;
	spin_guard g(tf->lock);
	if (!tf->dead && holds(tf->faults.fail_write, to, len) && tf->faults.fail_write_times > 0) {
		if (!--tf->faults.fail_write_times)
			tf->faults.fail_write = TESTFLASH_NONE;
		return -EIO;
	}
	if (!tf->dead) {
		if (int err = check_program(tf, to, len, buf))
			return err;
		program(tf, to, len, buf);
	}
	*retlen = len;
	return 0;
}

// The spare bytes a request covers, page by page: all of them, or only
// those the layout leaves free (one free range per layout here).
struct oob_span {
	u32 start, per_page;
};

oob_span oob_span_of(struct testflash *tf, const struct mtd_oob_request *ops)
{
	if (ops->mode == MTD_OOB_AUTO)
		return {tf->layout.oobfree[0].offset, tf->layout.oobavail};
	return {0, tf->mtd.oobsize};
}

int oob_check(struct testflash *tf, u32 ofs, const struct mtd_oob_request *ops, oob_span sp)
{
	if (!tf->mtd.oobsize || ofs % tf->mtd.writesize || !in_range(&tf->mtd, ofs, ops->len))
		return -EINVAL;
	u32 pages_left = (tf->mtd.size - ofs) / tf->mtd.writesize;
	if (ops->ooboffs >= sp.per_page || ops->ooblen > (size_t)pages_left * sp.per_page - ops->ooboffs)
		return -EINVAL;
	return 0;
}

// Byte i of the request's spare bytes, in the store.
u8 *oob_byte(struct testflash *tf, u32 ofs, const struct mtd_oob_request *ops, oob_span sp, size_t i)
{
	size_t at = ops->ooboffs + i;
	return spare(tf, ofs / tf->mtd.writesize + (u32)(at / sp.per_page)) + sp.start + at % sp.per_page;
}

// Copies between the request's buffer and the spare area: to the store
// (by AND) when write is set, torn as a data write is when the cut's byte
// is among the spare bytes written.
void oob_copy(struct testflash *tf, u32 ofs, struct mtd_oob_request *ops, oob_span sp, bool write)
{
	bool cut = false;
	for (size_t i = 0; write && i < ops->ooblen; i++)
		cut |= oob_byte(tf, ofs, ops, sp, i) - tf->store == tf->faults.cut;
	size_t upto = cut ? mix((u32)tf->faults.cut) % ops->ooblen : ops->ooblen;
	for (size_t i = 0; i < ops->ooblen; i++) {
		u8 *s = oob_byte(tf, ofs, ops, sp, i);
		if (!write)
			ops->oobbuf[i] = *s;
		else if (i < upto)
			*s &= ops->oobbuf[i];
	}
	if (cut) {
		u8 *s = oob_byte(tf, ofs, ops, sp, upto);
		*s &= (u8)(ops->oobbuf[upto] | mix((u32)tf->faults.cut + 1));
		tf->dead = true;
		printk(KERN_ERR "testflash: power cut at %#x\n", (unsigned)(s - tf->store));
	}
	ops->oobretlen = ops->ooblen;
}

int tf_oob_read(struct mtd_device *mtd, u32 from, struct mtd_oob_request *ops)
{
	struct testflash *tf = of(mtd);
	oob_span sp = oob_span_of(tf, ops);
	ops->retlen = ops->oobretlen = 0;
	if (int err = oob_check(tf, from, ops, sp))
		return err;
	if (ops->datbuf && ops->len) {
		int err = tf_read(mtd, from, ops->len, &ops->retlen, ops->datbuf);
		if (err && err != -EUCLEAN)
			return err;
	}
	spin_guard g(tf->lock);
	oob_copy(tf, from, ops, sp, false);
	return 0;
}

int tf_oob_write(struct mtd_device *mtd, u32 to, struct mtd_oob_request *ops)
{
	struct testflash *tf = of(mtd);
	oob_span sp = oob_span_of(tf, ops);
	ops->retlen = ops->oobretlen = 0;
	if (int err = oob_check(tf, to, ops, sp))
		return err;
	if (ops->datbuf && ops->len)
		if (int err = tf_write(mtd, to, ops->len, &ops->retlen, ops->datbuf))
			return err;
	spin_guard g(tf->lock);
	if (!tf->dead)
		oob_copy(tf, to, ops, sp, true);
	else
		ops->oobretlen = ops->ooblen;
	return 0;
}

int tf_is_bad_block(struct mtd_device *mtd, u32 ofs)
{
	if (ofs >= mtd->size)
		return -EINVAL;
	return of(mtd)->bad[ofs / mtd->erasesize];
}

// The mark lives in the first spare byte of the block's first page, so
// it is saved with the store.
int tf_mark_bad_block(struct mtd_device *mtd, u32 ofs)
{
	struct testflash *tf = of(mtd);
	if (ofs >= mtd->size)
		return -EINVAL;
	spin_guard g(tf->lock);
	testflash_mark_bad(tf, ofs / mtd->erasesize);
	return 0;
}

int tf_direct_map(struct mtd_device *mtd, u32 from, size_t len, size_t *retlen, void **virt, u64 *phys)
{
	struct testflash *tf = of(mtd);
	*retlen = 0;
	if (from > mtd->size)
		return -EINVAL;
	*retlen = min_t(size_t, len, mtd->size - from);
	*virt = tf->store + from;
	if (phys)
		*phys = tf->phys ? tf->phys + from : 0;
	return 0;
}

void tf_direct_unmap(struct mtd_device *, u32, size_t) {}

// One erase as the chip does it; the request's state tells how it went.
void erase_one(struct testflash *tf, struct mtd_erase_request *req)
{
	u32 es = tf->mtd.erasesize, b = req->addr / es;
	spin_guard g(tf->lock);
	req->state = MTD_ERASE_DONE;
	if (tf->dead)
		return;
	if ((long)b == tf->faults.fail_erase && tf->faults.fail_erase_times > 0) {
		if (!--tf->faults.fail_erase_times)
			tf->faults.fail_erase = TESTFLASH_NONE;
		req->state = MTD_ERASE_FAILED;
		req->fail_addr = req->addr;
		return;
	}
	u32 len = req->len;
	if ((long)b == tf->faults.ecut) {
		len = es / 2;
		tf->dead = true;
	}
	memset(tf->store + req->addr, 0xFF, len);
	u32 ppb = es / tf->mtd.writesize;
	for (u32 pg = req->addr / tf->mtd.writesize; pg < (req->addr + len) / tf->mtd.writesize; pg++) {
		tf->programmed[pg] = 0;
		if (tf->mtd.oobsize && !(tf->bad[pg / ppb] && pg % ppb == 0))
			memset(spare(tf, pg), 0xFF, tf->mtd.oobsize);
	}
	for (u32 i = b; i < (req->addr + req->len) / es; i++)
		tf->erase_count[i]++;
	if (tf->dead)
		printk(KERN_ERR "testflash: power cut at %#x\n", req->addr + len);
}

void erase_work_fn(struct work_struct *work)
{
	struct testflash *tf = container_of(work, struct testflash, erase_work);
	for (;;) {
		struct mtd_erase_request *req;
		{
			spin_guard g(tf->lock);
			req = tf->erase_queue;
			if (!req)
				return;
			tf->erase_queue = req->next;
		}
		erase_one(tf, req);
		mtd_erase_callback(req);
	}
}

int tf_erase(struct mtd_device *mtd, struct mtd_erase_request *req)
{
	struct testflash *tf = of(mtd);
	if (!in_range(mtd, req->addr, req->len) || req->addr % mtd->erasesize || req->len % mtd->erasesize ||
	    !req->len)
		return -EINVAL;
	spin_guard g(tf->lock);
	u32 b = req->addr / mtd->erasesize;
	for (u32 i = b; i < (req->addr + req->len) / mtd->erasesize; i++)
		if (tf->bad[i])
			return -EIO;
	if ((long)b == tf->faults.fail_erase && tf->faults.fail_erase_errno && tf->faults.fail_erase_times > 0) {
		if (!--tf->faults.fail_erase_times)
			tf->faults.fail_erase = TESTFLASH_NONE;
		req->fail_addr = req->addr;
		return tf->faults.fail_erase_errno;
	}
	req->next = nullptr;
	struct mtd_erase_request **tail = &tf->erase_queue;
	while (*tail)
		tail = &(*tail)->next;
	*tail = req;
	if (!tf->erases_held)
		schedule_work(&tf->erase_work);
	return 0;
}

extern "C" void testflash_hold_erases(struct testflash *tf, bool hold)
{
	spin_guard g(tf->lock);
	tf->erases_held = hold;
	if (!hold && tf->erase_queue)
		schedule_work(&tf->erase_work);
}

#define TESTFLASH_MAX_PARTS 8

struct testflash_config {
	char *parts = nullptr; // OFS+SIZE[:OFS+SIZE...]
	char *faults = nullptr; // the fault keys, applied once the device exists
	unsigned long size = 0x100000;
	unsigned long erase = 0x10000;
	unsigned long write = 0; // 0: the kind's own page size
	unsigned long oob = ~0ul; // ~0: the kind's own spare size
	unsigned long phys = 0;
	u8 type = TESTFLASH_TYPE_NOR;
	bool bitw = true;
	bool direct = false;
};

u8 parse_type(const char *v)
{
	if (!strcmp(v, "nand"))
		return MTD_TYPE_NAND;
	if (!strcmp(v, "ecc"))
		return TESTFLASH_TYPE_ECC;
	if (!strcmp(v, "dataflash"))
		return TESTFLASH_TYPE_DATAFLASH;
	if (!strcmp(v, "ubi"))
		return TESTFLASH_TYPE_UBI;
	return TESTFLASH_TYPE_NOR;
}

bool is_fault_key(const char *item)
{
	static const char *const keys[] = {"cut=", "ecut=", "fail_write=", "fail_erase=", "ecc=", "bad="};
	for (const char *k : keys)
		if (!strncmp(item, k, strlen(k)))
			return true;
	return false;
}

bool set_geometry_key(struct testflash_config *cfg, const char *key, unsigned long v)
{
	struct {
		const char *name;
		unsigned long *field;
	} const keys[] = {{"size", &cfg->size},   {"erase", &cfg->erase}, {"write", &cfg->write},
			  {"oob", &cfg->oob},     {"phys", &cfg->phys}};
	for (const auto &k : keys)
		if (!strcmp(key, k.name)) {
			*k.field = v;
			return true;
		}
	return false;
}

// Fault keys are gathered, ';'-free, into the config's faults text.
void parse_config(char *desc, struct testflash_config *cfg, char *faults, size_t room)
{
	char *item;
	faults[0] = 0;
	while ((item = strsep(&desc, ","))) {
		if (is_fault_key(item)) {
			strlcat(faults, item, room);
			strlcat(faults, " ", room);
			continue;
		}
		char *val = strchr(item, '=');
		if (val)
			*val++ = 0;
		unsigned long v = val ? simple_strtoul(val, nullptr, 0) : 1;
		if (set_geometry_key(cfg, item, v))
			continue;
		if (!strcmp(item, "bitw"))
			cfg->bitw = v;
		else if (!strcmp(item, "direct"))
			cfg->direct = v;
		else if (!strcmp(item, "type") && val)
			cfg->type = parse_type(val);
		else if (!strcmp(item, "parts") && val)
			cfg->parts = val;
	}
	cfg->faults = faults;
}

// The kind's own page and spare sizes where the option gave none.
void kind_defaults(struct testflash_config *cfg)
{
	if (!cfg->write)
		cfg->write = cfg->type == MTD_TYPE_NAND ? 2048
			   : cfg->type == TESTFLASH_TYPE_ECC ? 64
			   : cfg->type == TESTFLASH_TYPE_DATAFLASH ? cfg->erase
								    : 1;
	if (cfg->oob == ~0ul)
		cfg->oob = cfg->type == MTD_TYPE_NAND ? cfg->write / 32 : 0;
	if (cfg->type != TESTFLASH_TYPE_NOR)
		cfg->bitw = false;
}

// A host image holds no spare bytes: a spare area all zeros (the hole as
// it comes) was never written and starts erased, not as all blocks bad.
void fresh_spare(struct testflash *tf, size_t data_len)
{
	for (size_t i = data_len; i < tf->store_len; i++)
		if (tf->store[i])
			return;
	memset(tf->store + data_len, 0xFF, tf->store_len - data_len);
}

int store_get(struct testflash *tf, const struct testflash_config *cfg)
{
	if (cfg->phys) {
		tf->phys = cfg->phys;
		tf->store = static_cast<u8 *>(ioremap_cache(cfg->phys, tf->store_len));
		if (tf->store)
			fresh_spare(tf, cfg->size);
		return tf->store ? 0 : -ENOMEM;
	}
	tf->store = static_cast<u8 *>(vmalloc(tf->store_len));
	if (!tf->store)
		return -ENOMEM;
	memset(tf->store, 0xFF, tf->store_len);
	return 0;
}

void store_put(struct testflash *tf)
{
	if (tf->phys)
		iounmap(tf->store);
	else
		vfree(tf->store);
}

int tables_get(struct testflash *tf)
{
	tf->programmed = static_cast<u8 *>(vmalloc(tf->npages));
	tf->bad = static_cast<u8 *>(kzalloc(tf->nblocks, GFP_KERNEL));
	tf->erase_count = static_cast<u32 *>(kzalloc(tf->nblocks * sizeof(u32), GFP_KERNEL));
	tf->program_count = static_cast<u32 *>(kzalloc(tf->nblocks * sizeof(u32), GFP_KERNEL));
	if (!tf->programmed || !tf->bad || !tf->erase_count || !tf->program_count)
		return -ENOMEM;
	memset(tf->programmed, 0, tf->npages);
	return 0;
}

void testflash_free(struct testflash *tf)
{
	if (tf->store)
		store_put(tf);
	vfree(tf->programmed);
	kfree(tf->bad);
	kfree(tf->erase_count);
	kfree(tf->program_count);
	kfree(tf);
}

// A page holding anything counts as programmed; a NAND block whose first
// spare byte is not 0xFF is bad, as the mark was left.
void scan_store(struct testflash *tf)
{
	u32 ws = tf->mtd.writesize, ppb = tf->mtd.erasesize / ws;
	for (u32 pg = 0; tf->paged && pg < tf->npages; pg++)
		for (u32 i = 0; i < ws && !tf->programmed[pg]; i++)
			tf->programmed[pg] = tf->store[(size_t)pg * ws + i] != 0xFF;
	for (u32 b = 0; tf->mtd.oobsize && b < tf->nblocks; b++)
		if (spare(tf, b * ppb)[0] != 0xFF) {
			tf->bad[b] = 1;
			tf->mtd.badblocks++;
		}
}

void set_layout(struct testflash *tf)
{
	u32 oob = tf->mtd.oobsize;
	if (!oob)
		return;
	// Byte 0 and 1 keep the bad-block mark; the last 3/8 hold the ECC.
	u32 ecc = oob * 3 / 8;
	tf->layout.eccbytes = ecc;
	tf->layout.oobfree[0] = {2, oob - 2 - ecc};
	tf->layout.oobavail = oob - 2 - ecc;
	tf->mtd.oobavail = tf->layout.oobavail;
	tf->mtd.ecclayout = &tf->layout;
}

// Erases finish from the work item: a user giving the device up waits
// for their callbacks, which still reach its records.
void tf_sync(struct mtd_device *mtd) { (void)flush_work(&of(mtd)->erase_work); }

void set_operations(struct testflash *tf, const struct testflash_config *cfg)
{
	struct mtd_device *mtd = &tf->mtd;
	mtd->read = tf_read;
	mtd->write = tf_write;
	mtd->erase = tf_erase;
	mtd->sync = tf_sync;
	if (cfg->direct) {
		mtd->direct_map = tf_direct_map;
		mtd->direct_unmap = tf_direct_unmap;
	}
	if (mtd->type == MTD_TYPE_NAND) {
		mtd->oob_read = tf_oob_read;
		mtd->oob_write = tf_oob_write;
		mtd->is_bad_block = tf_is_bad_block;
		mtd->mark_bad_block = tf_mark_bad_block;
	}
}

bool config_ok(const struct testflash_config *cfg)
{
	unsigned long w = cfg->write;
	return cfg->erase && cfg->size && cfg->size % cfg->erase == 0 && cfg->size <= 0x80000000ul && w &&
	       cfg->erase % w == 0 && (cfg->type != MTD_TYPE_NAND || !cfg->oob || cfg->oob >= 8) && cfg->oob <= 1024;
}

struct testflash *testflash_make(struct testflash_config *cfg)
{
	kind_defaults(cfg);
	if (!config_ok(cfg))
		return static_cast<struct testflash *>(ERR_PTR(-EINVAL));
	auto *tf = static_cast<struct testflash *>(kzalloc(sizeof(struct testflash), GFP_KERNEL));
	if (!tf)
		return static_cast<struct testflash *>(ERR_PTR(-ENOMEM));
	tf->faults = testflash_faults{};
	spin_lock_init(&tf->lock);
	INIT_WORK(&tf->erase_work, erase_work_fn);
	struct mtd_device *mtd = &tf->mtd;
	mtd->type = cfg->type == TESTFLASH_TYPE_ECC ? TESTFLASH_TYPE_NOR : cfg->type;
	mtd->flags = MTD_FLAG_WRITEABLE | (cfg->bitw ? MTD_FLAG_BIT_WRITEABLE : 0);
	mtd->size = (u32)cfg->size;
	mtd->erasesize = (u32)cfg->erase;
	mtd->writesize = (u32)cfg->write;
	mtd->oobsize = (u32)cfg->oob;
	mtd->name = "testflash";
	mtd->priv = tf;
	mtd->owner = THIS_MODULE;
	tf->paged = cfg->type != TESTFLASH_TYPE_NOR && cfg->write > 1;
	tf->nblocks = (u32)(cfg->size / cfg->erase);
	tf->npages = (u32)(cfg->size / cfg->write);
	tf->store_len = cfg->size + (size_t)tf->npages * cfg->oob;
	if (store_get(tf, cfg) || tables_get(tf)) {
		testflash_free(tf);
		return static_cast<struct testflash *>(ERR_PTR(-ENOMEM));
	}
	set_layout(tf);
	set_operations(tf, cfg);
	scan_store(tf);
	return tf;
}

const char *const part_names[TESTFLASH_MAX_PARTS] = {"part0", "part1", "part2", "part3",
							  "part4", "part5", "part6", "part7"};

// The master registered whole, or only as the partitions parts names.
int register_device(struct mtd_device *mtd, char *parts)
{
	if (!parts)
		return add_mtd_device(mtd) ? -ENOMEM : 0;
	struct mtd_partition_spec specs[TESTFLASH_MAX_PARTS] = {};
	int n = 0;
	char *range;
	while (n < TESTFLASH_MAX_PARTS && (range = strsep(&parts, ":"))) {
		char *end;
		specs[n].offset = (u32)simple_strtoul(range, &end, 0);
		specs[n].size = *end == '+' ? (u32)simple_strtoul(end + 1, nullptr, 0) : 0;
		specs[n].name = part_names[n];
		n++;
	}
	return add_mtd_partitions(mtd, specs, n) ? -ENOMEM : 0;
}

void apply_faults(struct testflash *tf, char *faults)
{
	char *item;
	while ((item = strsep(&faults, " ")))
		if (*item && testflash_set_fault(tf, item))
			printk(KERN_WARNING "testflash: fault \"%s\" not understood\n", item);
}

int testflash_add(struct testflash_config *cfg, int id)
{
	struct testflash *tf = testflash_make(cfg);
	if (IS_ERR(tf))
		return (int)PTR_ERR(tf);
	tf->id = id;
	apply_faults(tf, cfg->faults);
	tf->partitioned = cfg->parts;
	if (register_device(&tf->mtd, cfg->parts)) {
		// Partitions made before the failure keep using the master.
		if (cfg->parts)
			return -ENOMEM;
		testflash_free(tf);
		return -ENOMEM;
	}
	testflash_devices[id] = tf;
	testflash_proc_add(tf);
	return 0;
}

int testflash_init(void)
{
	char *rest = testflash_option;
	char *unit;
	int id = 0;
	while (*testflash_option && id < TESTFLASH_MAX_DEVICES && (unit = strsep(&rest, ";"))) {
		struct testflash_config cfg;
		char faults[128];
		parse_config(unit, &cfg, faults, sizeof(faults));
		if (int err = testflash_add(&cfg, id); err)
			printk(KERN_WARNING "testflash: device refused (%d)\n", err);
		else
			id++;
	}
	return 0;
}

} // namespace

// Under the lock.
extern "C" void testflash_mark_bad(struct testflash *tf, u32 b)
{
	if (tf->bad[b])
		return;
	tf->bad[b] = 1;
	tf->mtd.badblocks++;
	if (tf->mtd.oobsize && !tf->dead)
		spare(tf, b * (tf->mtd.erasesize / tf->mtd.writesize))[0] = 0;
}

extern "C" struct testflash *testflash_create(char *desc)
{
	struct testflash_config cfg;
	char faults[128];
	parse_config(desc, &cfg, faults, sizeof(faults));
	struct testflash *tf = testflash_make(&cfg);
	if (!IS_ERR(tf))
		apply_faults(tf, faults);
	return tf;
}

extern "C" void testflash_destroy(struct testflash *tf)
{
	flush_work(&tf->erase_work);
	testflash_free(tf);
}

#ifdef MODULE
namespace {

// Mounted devices hold the module, so every device can go.
void testflash_exit(void)
{
	for (struct testflash *&tf : testflash_devices) {
		if (!tf)
			continue;
		testflash_proc_remove(tf);
		if (tf->partitioned)
			del_mtd_partitions(&tf->mtd);
		else if (tf->mtd.index >= 0 && mtd_table[tf->mtd.index] == &tf->mtd)
			(void)del_mtd_device(&tf->mtd);
		testflash_destroy(tf);
		tf = nullptr;
	}
	testflash_proc_done();
}

} // namespace

module_init(testflash_init);
module_exit(testflash_exit);
MODULE_LICENSE("GPL");
#else
device_initcall(testflash_init);
#endif
