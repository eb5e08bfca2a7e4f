// The test image's flash: mtd devices over RAM, or over a physical range
// the host loaded and saves. NOR programs by AND and refuses to set a
// cleared bit; erases fill a block with ones and complete at once.
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/mtd.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>
#include <asm/ioremap.h>

namespace {

#define TESTFLASH_TYPE_NOR 3
#define TESTFLASH_TYPE_DATAFLASH 6
#define TESTFLASH_TYPE_UBI 7

struct testflash {
	struct mtd_device mtd;
	u8 *store;
	unsigned long phys;
	bool nor; // programs by AND
};

char testflash_option[256];

int __init testflash_setup(char *str)
{
	strlcpy(testflash_option, str, sizeof(testflash_option));
	return 1;
}
__setup("testflash=", testflash_setup);

struct testflash *of(struct mtd_device *mtd) { return static_cast<struct testflash *>(mtd->priv); }

bool in_range(struct mtd_device *mtd, u32 ofs, size_t len) { return ofs <= mtd->size && len <= mtd->size - ofs; }

int tf_read(struct mtd_device *mtd, u32 from, size_t len, size_t *retlen, u8 *buf)
{
	*retlen = 0;
	if (!in_range(mtd, from, len))
		return -EINVAL;
	memcpy(buf, of(mtd)->store + from, len);
	*retlen = len;
	return 0;
}

int tf_write(struct mtd_device *mtd, u32 to, size_t len, size_t *retlen, const u8 *buf)
{
	struct testflash *tf = of(mtd);
	*retlen = 0;
	if (!in_range(mtd, to, len))
		return -EINVAL;
	if (tf->nor)
		for (size_t i = 0; i < len; i++)
			if (buf[i] & ~tf->store[to + i]) {
				printk(KERN_ERR "testflash: 0->1 at %#x\n", (unsigned)(to + i));
				return -EIO;
			}
	memcpy(tf->store + to, buf, len);
	*retlen = len;
	return 0;
}

int tf_erase(struct mtd_device *mtd, struct mtd_erase_request *req)
{
	if (!in_range(mtd, req->addr, req->len) || req->addr % mtd->erasesize || req->len % mtd->erasesize)
		return -EINVAL;
	memset(of(mtd)->store + req->addr, 0xFF, req->len);
	req->state = MTD_ERASE_DONE;
	mtd_erase_callback(req);
	return 0;
}

#define TESTFLASH_MAX_PARTS 8

struct testflash_config {
	char *parts = nullptr; // OFS+SIZE[:OFS+SIZE...]
	unsigned long size = 0x100000;
	unsigned long erase = 0x10000;
	unsigned long write = 1;
	unsigned long phys = 0;
	u8 type = TESTFLASH_TYPE_NOR;
	bool bitw = true;
};

u8 parse_type(const char *v)
{
	if (!strcmp(v, "nand"))
		return MTD_TYPE_NAND;
	if (!strcmp(v, "dataflash"))
		return TESTFLASH_TYPE_DATAFLASH;
	if (!strcmp(v, "ubi"))
		return TESTFLASH_TYPE_UBI;
	return TESTFLASH_TYPE_NOR; // nor and ecc
}

void parse_config(char *spec, struct testflash_config *cfg)
{
	char *item;
	while ((item = strsep(&spec, ","))) {
		char *val = strchr(item, '=');
		if (val)
			*val++ = 0;
		unsigned long v = val ? simple_strtoul(val, nullptr, 0) : 1;
		if (!strcmp(item, "size"))
			cfg->size = v;
		else if (!strcmp(item, "erase"))
			cfg->erase = v;
		else if (!strcmp(item, "write"))
			cfg->write = v;
		else if (!strcmp(item, "phys"))
			cfg->phys = v;
		else if (!strcmp(item, "bitw"))
			cfg->bitw = v;
		else if (!strcmp(item, "type") && val)
			cfg->type = parse_type(val);
		else if (!strcmp(item, "parts") && val)
			cfg->parts = val;
	}
}

int store_get(struct testflash *tf, const struct testflash_config *cfg)
{
	if (cfg->phys) {
		tf->phys = cfg->phys;
		tf->store = static_cast<u8 *>(ioremap_cache(cfg->phys, cfg->size));
		return tf->store ? 0 : -ENOMEM;
	}
	tf->store = static_cast<u8 *>(vmalloc(cfg->size));
	if (!tf->store)
		return -ENOMEM;
	memset(tf->store, 0xFF, cfg->size);
	return 0;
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

int testflash_add(const struct testflash_config *cfg)
{
	if (!cfg->erase || !cfg->size || cfg->size % cfg->erase || cfg->size > 0x80000000ul || !cfg->write)
		return -EINVAL;
	auto *tf = static_cast<struct testflash *>(kzalloc(sizeof(struct testflash), GFP_KERNEL));
	if (!tf)
		return -ENOMEM;
	if (int err = store_get(tf, cfg); err) {
		kfree(tf);
		return err;
	}
	tf->nor = cfg->type == TESTFLASH_TYPE_NOR;
	struct mtd_device *mtd = &tf->mtd;
	mtd->type = cfg->type;
	mtd->flags = MTD_FLAG_WRITEABLE | (tf->nor && cfg->bitw ? MTD_FLAG_BIT_WRITEABLE : 0);
	mtd->size = (u32)cfg->size;
	mtd->erasesize = (u32)cfg->erase;
	mtd->writesize = (u32)cfg->write;
	mtd->name = "testflash";
	mtd->priv = tf;
	mtd->read = tf_read;
	mtd->write = tf_write;
	mtd->erase = tf_erase;
	if (register_device(mtd, cfg->parts)) {
		// Partitions made before the failure keep using the master.
		if (cfg->parts)
			return -ENOMEM;
		if (tf->phys)
			iounmap(tf->store);
		else
			vfree(tf->store);
		kfree(tf);
		return -ENOMEM;
	}
	return 0;
}

int __init testflash_init(void)
{
	char *rest = testflash_option;
	char *unit;
	while (*testflash_option && (unit = strsep(&rest, ";"))) {
		struct testflash_config cfg;
		parse_config(unit, &cfg);
		if (int err = testflash_add(&cfg); err)
			printk(KERN_WARNING "testflash: device refused (%d)\n", err);
	}
	return 0;
}

} // namespace

device_initcall(testflash_init);
