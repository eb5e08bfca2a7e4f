// The firmware's machine identity: the SMBIOS structure table found in the
// BIOS area at start-up, the identity strings and device records copied
// out of it into a static pool, and the match tables quirk code runs.
#include <quarn/compiler.h>
#include <quarn/dmi.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/list.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <asm/ioremap.h>

// The start-up scan looks for a valid anchor in the BIOS area, maps the table it points to and
// hands each complete structure to dmi_decode. What that keeps is copied into dmi_pool, because
// the mapping is undone right afterwards: strings go into the dmi_ident slots and device records
// onto dmi_devices. The lookups and match functions read only these copies, while dmi_walk maps
// the table again from the saved address and sizes. Nothing here takes a lock, so the scan has to
// finish before the lookups are used.
#define DMI_BIOS_AREA 0xF0000UL
#define DMI_BIOS_AREA_SIZE 0x10000UL
#define DMI_ANCHOR_SIZE 15
#define DMI_POOL_SIZE 2048

// Becomes 1 only after a table has been mapped and decoded; dmi_walk refuses to run without it.
int dmi_available;
// Where the table lies, for later walks.
static u32 dmi_base;
static u16 dmi_len;
static u16 dmi_num;

// A null slot means that nothing was recorded. A structure that names no string for a field still
// fills its slot, with an empty string.
static const char *dmi_ident[DMI_STRING_MAX];
static LIST_HEAD(dmi_devices);

// Early start-up has no allocator; nothing here is ever freed.
static char dmi_pool[DMI_POOL_SIZE] __aligned(8);
static size_t dmi_pool_used;

// Callers recognise this array by its address, not by its contents, so blank strings share it and
// take no pool space.
static const char dmi_empty_string[] = "        ";

static void *dmi_alloc(size_t n, size_t align)
{
	// Rounds up to the alignment, which must be a power of two: with 13 bytes used and an
	// alignment of 8 the block starts at 16. A failed request leaves the pool as it was, so a
	// smaller one may still fit.
	size_t at = (dmi_pool_used + align - 1) & ~(align - 1);
	// Testing the start first keeps the subtraction from wrapping.
	if (at > DMI_POOL_SIZE || n > DMI_POOL_SIZE - at)
		return nullptr;
	dmi_pool_used = at + n;
	return dmi_pool + at;
}

// The structures' bytes past the formatted area are strings, not fields: a
// field beyond it reads as absent.
static bool dmi_has(const struct dmi_header *dm, unsigned int off, unsigned int n = 1)
{
	// With a length of 8, offset 7 is present and offset 8 is not.
	return off + n <= dm->length;
}

static const u8 *dmi_bytes(const struct dmi_header *dm) { return (const u8 *)dm; }

static u8 dmi_string_number(const struct dmi_header *dm, unsigned int off)
{
	// An absent field reads as 0, which the string functions take as no string.
	return dmi_has(dm, off) ? dmi_bytes(dm)[off] : 0;
}

// The walk only decodes a structure whose string area ends in the table, so
// stopping at the first empty string stays inside it.
static const char *dmi_string_nosave(const struct dmi_header *dm, u8 s)
{
	if (!s)
		return "";
	// Strings follow the formatted area and are numbered from 1, so number 3 skips two of them. A
	// number beyond the last one stops at the empty string that ends the set.
	const char *bp = (const char *)dm + dm->length;
	while (s > 1 && *bp) {
		bp += strlen(bp) + 1;
		s--;
	}
	if (!*bp)
		return "";
	size_t len = strlen(bp);
	// Compares at most 8 bytes, and for a shorter string ends at its terminator so as not to read
	// past it.
	if (!memcmp(bp, dmi_empty_string, len + 1 < 8 ? len + 1 : 8))
		return dmi_empty_string;
	return bp;
}

static const char *dmi_string(const struct dmi_header *dm, u8 s)
{
	const char *bp = dmi_string_nosave(dm, s);
	if (bp == dmi_empty_string)
		return bp;
	size_t len = strlen(bp) + 1;
	char *str = (char *)dmi_alloc(len, 1);
	if (!str) {
		printk(KERN_ERR "dmi_string: cannot allocate %zu bytes.\n", len);
		return nullptr;
	}
	// The source lies in a temporary mapping, so the text has to be copied to outlive the scan.
	memcpy(str, bp, len);
	return str;
}

static void dmi_save_ident(const struct dmi_header *dm, int slot, unsigned int off)
{
	// The first structure to supply a field wins; a second base board, for instance, does not
	// replace the names of the first.
	if (dmi_ident[slot])
		return;
	if (const char *p = dmi_string(dm, dmi_string_number(dm, off)))
		dmi_ident[slot] = p;
}

static void dmi_save_uuid(const struct dmi_header *dm, int slot, unsigned int off)
{
	if (dmi_ident[slot] || !dmi_has(dm, off, 16))
		return;
	const u8 *d = dmi_bytes(dm) + off;
	bool all_zero = true, all_ones = true;
	for (int i = 0; i < 16; i++) {
		all_zero &= d[i] == 0x00;
		all_ones &= d[i] == 0xFF;
	}
	// All zeros or all ones mean that no UUID was set, so the slot stays null.
	if (all_zero || all_ones)
		return;
	// 32 hex digits, 4 dashes and the terminator make 37.
	char *s = (char *)dmi_alloc(37, 1);
	if (!s)
		return;
	snprintf(s, 37, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", d[0], d[1],
		 d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
	dmi_ident[slot] = s;
}

static void dmi_save_type(const struct dmi_header *dm, int slot, unsigned int off)
{
	if (dmi_ident[slot] || !dmi_has(dm, off))
		return;
	char *s = (char *)dmi_alloc(4, 1);
	if (!s)
		return;
	// Seven bits give at most 127, so three digits and the terminator fit in 4 bytes.
	snprintf(s, 4, "%u", dmi_bytes(dm)[off] & 0x7F);
	dmi_ident[slot] = s;
}

static void dmi_save_one_device(int type, const char *name)
{
	// The same type and name can turn up in more than one structure; only the first is recorded.
	if (dmi_find_device(type, name, nullptr))
		return;
	size_t len = strlen(name) + 1;
	// Record and name share one block, with the name directly behind the record, so there is a
	// single allocation that can fail.
	auto *dev = (struct dmi_device *)dmi_alloc(sizeof(struct dmi_device) + len, alignof(struct dmi_device));
	if (!dev) {
		printk(KERN_ERR "dmi_save_one_device: out of memory.\n");
		return;
	}
	char *copy = (char *)(dev + 1);
	memcpy(copy, name, len);
	dev->type = type;
	dev->name = copy;
	dev->device_data = nullptr;
	// Adding at the head makes searches meet the device found last first; IPMI records go to the
	// tail instead.
	list_add(&dev->list, &dmi_devices);
}

static void dmi_save_devices(const struct dmi_header *dm)
{
	// Two bytes per entry after the header; a short structure has none.
	int count = dm->length >= 4 ? (dm->length - 4) / 2 : 0;
	// A length of 10 gives three entries, at offsets 4, 6 and 8.
	for (int i = 0; i < count; i++) {
		const u8 *d = dmi_bytes(dm) + 4 + 2 * i;
		// The top bit marks the device as enabled; the lower seven hold its type.
		if (!(d[0] & 0x80))
			continue;
		dmi_save_one_device(d[0] & 0x7F, dmi_string_nosave(dm, d[1]));
	}
}

static void dmi_save_oem_strings_devices(const struct dmi_header *dm)
{
	int count = dmi_has(dm, 4) ? dmi_bytes(dm)[4] : 0;
	for (int i = 1; i <= count; i++) {
		const char *devname = dmi_string_nosave(dm, (u8)i);
		if (devname == dmi_empty_string)
			continue;
		auto *dev = (struct dmi_device *)dmi_alloc(sizeof(struct dmi_device), alignof(struct dmi_device));
		const char *name = dev ? dmi_string(dm, (u8)i) : nullptr;
		// A null name covers a failure of either allocation, and the remaining strings are then
		// given up.
		if (!name) {
			printk(KERN_ERR "dmi_save_oem_strings_devices: out of memory.\n");
			break;
		}
		dev->type = DMI_DEV_TYPE_OEM_STRING;
		dev->name = name;
		dev->device_data = nullptr;
		list_add(&dev->list, &dmi_devices);
	}
}

static void dmi_save_ipmi_device(const struct dmi_header *dm)
{
	// The whole formatted area is kept for the driver that reads device_data, aligned to 8 bytes;
	// its strings are not copied.
	void *data = dmi_alloc(dm->length, 8);
	auto *dev = data ? (struct dmi_device *)dmi_alloc(sizeof(struct dmi_device), alignof(struct dmi_device)) : nullptr;
	if (!dev) {
		printk(KERN_ERR "dmi_save_ipmi_device: out of memory.\n");
		return;
	}
	memcpy(data, dm, dm->length);
	dev->type = DMI_DEV_TYPE_IPMI;
	dev->name = "IPMI controller";
	dev->device_data = data;
	list_add_tail(&dev->list, &dmi_devices);
}

static void dmi_save_extended_devices(const struct dmi_header *dm)
{
	// If the byte at offset 5 is present, so is the string number at offset 4.
	if (!dmi_has(dm, 5))
		return;
	u8 type = dmi_bytes(dm)[5];
	if (!(type & 0x80))
		return;
	dmi_save_one_device(type & 0x7F, dmi_string_nosave(dm, dmi_bytes(dm)[4]));
}

static void dmi_decode(const struct dmi_header *dm)
{
	// The numbers passed below are byte offsets into the structure. Types without a case are
	// ignored.
	switch (dm->type) {
	case 0: // BIOS
		dmi_save_ident(dm, DMI_BIOS_VENDOR, 4);
		dmi_save_ident(dm, DMI_BIOS_VERSION, 5);
		dmi_save_ident(dm, DMI_BIOS_DATE, 8);
		break;
	case 1: // system
		dmi_save_ident(dm, DMI_SYS_VENDOR, 4);
		dmi_save_ident(dm, DMI_PRODUCT_NAME, 5);
		dmi_save_ident(dm, DMI_PRODUCT_VERSION, 6);
		dmi_save_ident(dm, DMI_PRODUCT_SERIAL, 7);
		dmi_save_uuid(dm, DMI_PRODUCT_UUID, 8);
		break;
	case 2: // base board
		dmi_save_ident(dm, DMI_BOARD_VENDOR, 4);
		dmi_save_ident(dm, DMI_BOARD_NAME, 5);
		dmi_save_ident(dm, DMI_BOARD_VERSION, 6);
		dmi_save_ident(dm, DMI_BOARD_SERIAL, 7);
		dmi_save_ident(dm, DMI_BOARD_ASSET_TAG, 8);
		break;
	case 3: // chassis
		dmi_save_ident(dm, DMI_CHASSIS_VENDOR, 4);
		dmi_save_type(dm, DMI_CHASSIS_TYPE, 5);
		dmi_save_ident(dm, DMI_CHASSIS_VERSION, 6);
		dmi_save_ident(dm, DMI_CHASSIS_SERIAL, 7);
		dmi_save_ident(dm, DMI_CHASSIS_ASSET_TAG, 8);
		break;
	case 10: // on-board devices
		dmi_save_devices(dm);
		break;
	case 11: // OEM strings
		dmi_save_oem_strings_devices(dm);
		break;
	case 38: // IPMI
		dmi_save_ipmi_device(dm);
		break;
	case 41: // on-board devices, extended
		dmi_save_extended_devices(dm);
		break;
	}
}

// The firmware's table is outside input: neither a structure's length nor
// its strings may carry the walk past len bytes.
static void dmi_table(const u8 *buf, size_t len, unsigned int num, void (*decode)(const struct dmi_header *))
{
	size_t at = 0;
	for (unsigned int i = 0; i < num && at + sizeof(struct dmi_header) <= len; i++) {
		const auto *dm = (const struct dmi_header *)(buf + at);
		// Strings start behind the formatted area and end at two zero bytes. For a length of 8
		// followed by "AB" and two zeros, the search stops at 10 and the next structure starts at
		// 12. Without such an end, next finishes beyond len, so the structure is not decoded and
		// the loop ends. Even a length of 0 moves the walk on by at least 2 bytes.
		size_t next = at + dm->length;
		while (next + 1 < len && (buf[next] || buf[next + 1]))
			next++;
		next += 2;
		if (next <= len)
			decode(dm);
		at = next;
	}
}

static bool dmi_anchor(const u8 *p)
{
	if (memcmp(p, "_DMI_", 5))
		return false;
	u8 sum = 0;
	// The checksum holds when all 15 bytes add up to 0 modulo 256.
	for (int i = 0; i < DMI_ANCHOR_SIZE; i++)
		sum = (u8)(sum + p[i]);
	return sum == 0;
}

// Assembled byte by byte, so p needs no alignment: 0x34, 0x12 gives 0x1234.
static u16 get_le16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }
static u32 get_le32(const u8 *p) { return (u32)get_le16(p) | (u32)get_le16(p + 2) << 16; }

static bool __init dmi_present(const u8 *p)
{
	u16 len = get_le16(p + 6);
	u32 base = get_le32(p + 8);
	u16 num = get_le16(p + 12);
	u8 rev = p[14];
	// The revision packs major and minor into one byte: 0x24 prints as 2.4.
	if (rev)
		printk(KERN_INFO "DMI %d.%d present.\n", rev >> 4, rev & 0x0F);
	else
		printk(KERN_INFO "DMI present.\n");
	const u8 *table = (const u8 *)early_ioremap(base, len);
	if (!table)
		return false;
	dmi_table(table, len, num, dmi_decode);
	early_iounmap((void *)table, len);
	// Saved only once the table could be mapped, for dmi_walk to find it again.
	dmi_base = base;
	dmi_len = len;
	dmi_num = num;
	return true;
}

extern "C" void __init dmi_scan_bios_area(void)
{
	const u8 *area = (const u8 *)early_ioremap(DMI_BIOS_AREA, DMI_BIOS_AREA_SIZE);
	if (area) {
		// Anchors lie on 16-byte boundaries. One whose table cannot be mapped does not end the
		// search.
		for (size_t off = 0; off + 16 <= DMI_BIOS_AREA_SIZE; off += 16) {
			u8 anchor[DMI_ANCHOR_SIZE];
			memcpy(anchor, area + off, sizeof(anchor));
			if (!dmi_anchor(anchor) || !dmi_present(anchor))
				continue;
			dmi_available = 1;
			early_iounmap((void *)area, DMI_BIOS_AREA_SIZE);
			return;
		}
		early_iounmap((void *)area, DMI_BIOS_AREA_SIZE);
	}
	printk(KERN_INFO "DMI not present or invalid.\n");
}

extern "C" int dmi_check_system(const struct dmi_system_id *list)
{
	int count = 0;
	// A null ident ends the list.
	for (const struct dmi_system_id *d = list; d->ident; d++) {
		bool match = true;
		for (const struct dmi_strmatch &m : d->matches) {
			// Slot 0 marks an unused match. An entry with none in use therefore matches every
			// machine.
			if (!m.slot)
				continue;
			const char *s = m.slot < DMI_STRING_MAX ? dmi_ident[m.slot] : nullptr;
			// A slot without a recorded string fails the match; otherwise the text may occur
			// anywhere in it, with case respected.
			if (!s || !strstr(s, m.substr)) {
				match = false;
				break;
			}
		}
		if (!match)
			continue;
		// The entry is counted before its callback runs, so one that stops the walk is included in
		// the result.
		count++;
		if (d->callback && d->callback(d))
			break;
	}
	return count;
}
EXPORT_SYMBOL(dmi_check_system);

extern "C" const char *dmi_get_system_info(int field)
{
	return field > 0 && field < DMI_STRING_MAX ? dmi_ident[field] : nullptr;
}
EXPORT_SYMBOL(dmi_get_system_info);

extern "C" int dmi_name_in_vendors(const char *str)
{
	static constexpr int fields[] = {DMI_BIOS_VENDOR,     DMI_BIOS_VERSION, DMI_SYS_VENDOR,
					 DMI_PRODUCT_NAME,    DMI_PRODUCT_VERSION, DMI_BOARD_VENDOR,
					 DMI_BOARD_NAME,      DMI_BOARD_VERSION};
	for (int f : fields)
		if (dmi_ident[f] && strstr(dmi_ident[f], str))
			return 1;
	return 0;
}
EXPORT_SYMBOL(dmi_name_in_vendors);

extern "C" const struct dmi_device *dmi_find_device(int type, const char *name, const struct dmi_device *from)
{
	// Passing the previous result as from resumes behind it, so repeated calls visit every
	// matching device once.
	const struct list_head *pos = from ? from->list.next : dmi_devices.next;
	for (; pos != &dmi_devices; pos = pos->next) {
		const auto *dev = container_of(pos, const struct dmi_device, list);
		if ((type == DMI_DEV_TYPE_ANY || dev->type == type) && (!name || !strcmp(dev->name, name)))
			return dev;
	}
	return nullptr;
}
EXPORT_SYMBOL(dmi_find_device);

// Later users run once the allocators are up, so an ordinary mapping serves.
extern "C" int dmi_walk(void (*decode)(const struct dmi_header *))
{
	if (!dmi_available)
		return -1;
	const u8 *buf = (const u8 *)ioremap_cache(dmi_base, dmi_len);
	if (!buf)
		return -1;
	// The pointers handed to decode are valid only during the call, since the mapping is undone
	// next.
	dmi_table(buf, dmi_len, dmi_num, decode);
	iounmap((void *)buf);
	return 0;
}
EXPORT_SYMBOL_GPL(dmi_walk);

// Read in decimal: "08" and "09" are years, not bad octal.
extern "C" int dmi_get_year(int field)
{
	const char *s = dmi_get_system_info(field);
	// -1 means the field was not recorded; 0 means it holds no year that can be read.
	if (!s)
		return -1;
	if (!*s)
		return 0;
	const char *slash = strrchr(s, '/');
	if (!slash)
		return 0;
	int year = (int)simple_strtol(slash + 1, nullptr, 10);
	// Two-digit years fall in 1996 to 2095: 96 becomes 1996, while 05 becomes 1905 and then 2005.
	// A four-digit year passes unchanged.
	if (year && year < 100) {
		year += 1900;
		if (year < 1996)
			year += 100;
	}
	return year;
}
EXPORT_SYMBOL(dmi_get_year);

#ifdef QUARN_HOST
// Host tests start every case with no table read.
extern "C" void host_dmi_reset(void)
{
	dmi_available = 0;
	dmi_base = 0;
	dmi_len = 0;
	dmi_num = 0;
	for (auto &s : dmi_ident)
		s = nullptr;
	INIT_LIST_HEAD(&dmi_devices);
	// Rewinding the pool lets new records overwrite old ones, which is why the slots and the
	// device list are emptied as well.
	dmi_pool_used = 0;
}
#endif
