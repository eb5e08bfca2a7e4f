// Trimming RAM that the firmware's registers leave uncached: the pages
// that no write-back range covers are taken out of the memory map, for a
// kernel running from uncached RAM would crawl.
#include <quarn/bug.h>
#include <quarn/cmdline.h>
#include <quarn/compiler.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/sort.h>
#include <quarn/string.h>
#include <asm/e820.h>
#include "mtrr.h"

#define RANGE_NUM 256

// Inclusive page ranges; an empty slot has end 0 and start 0.
struct res_range {
	unsigned long start, end;
};

static int trim_disabled;

static int __init disable_mtrr_trim_setup(char *)
{
	trim_disabled = 1;
	return 0;
}
early_param("disable_mtrr_trim", disable_mtrr_trim_setup);

static int add_range_merged(struct res_range *range, int nr, unsigned long start, unsigned long end)
{
	for (int j = 0; j < nr; j++) {
		if (!range[j].end)
			continue;
		// Overlapping or touching: one range.
		if (start > range[j].end + 1 || end + 1 < range[j].start)
			continue;
		if (start < range[j].start)
			range[j].start = start;
		if (end > range[j].end)
			range[j].end = end;
		return nr;
	}
	if (nr >= RANGE_NUM)
		return nr;
	range[nr].start = start;
	range[nr].end = end;
	return nr + 1;
}

static void range_subtract(struct res_range *range, unsigned long start, unsigned long end)
{
	for (int j = 0; j < RANGE_NUM; j++) {
		if (!range[j].end)
			continue;
		if (start <= range[j].start && end >= range[j].end) {
			range[j].start = range[j].end = 0;
			continue;
		}
		if (start <= range[j].start && end < range[j].end && range[j].start < end + 1) {
			range[j].start = end + 1;
			continue;
		}
		if (start > range[j].start && end >= range[j].end && range[j].end > start - 1) {
			range[j].end = start - 1;
			continue;
		}
		if (start > range[j].start && end < range[j].end) {
			// The middle goes: the upper part needs a free slot.
			int i;
			for (i = 0; i < RANGE_NUM; i++)
				if (!range[i].end)
					break;
			if (i < RANGE_NUM) {
				range[i].end = range[j].end;
				range[i].start = end + 1;
			} else {
				printk(KERN_ERR "run of slot in ranges\n");
			}
			range[j].end = start - 1;
		}
	}
}

static int cmp_range(const void *x1, const void *x2)
{
	const struct res_range *r1 = (const struct res_range *)x1, *r2 = (const struct res_range *)x2;
	return (int)(u32)(r1->start - r2->start);
}

static unsigned long trim(unsigned long start, unsigned long end)
{
	return (unsigned long)(e820_retype((u64)start << 12, (u64)(end - start) << 12, E820_RAM, E820_RESERVED) >> 12);
}

extern "C" int __init mtrr_trim_memory(unsigned long end_pfn)
{
	if (active_mtrr_driver != &generic_mtrr_driver || trim_disabled || mtrr_saved_state.def_type != MTRR_TYPE_UNCACHABLE)
		return 0;

	static unsigned long base[MTRR_MAX_VAR_RANGES], size[MTRR_MAX_VAR_RANGES];
	static u8 type[MTRR_MAX_VAR_RANGES];
	unsigned long highest_wb = 0;
	int num[MTRR_NUM_TYPES + 1] = {};
	for (unsigned int i = 0; i < variable_range_count; i++) {
		read_variable_range(i, &base[i], &size[i], &type[i]);
		if (type[i] == MTRR_TYPE_WRBACK && base[i] + size[i] > highest_wb)
			highest_wb = base[i] + size[i];
	}
	if (!highest_wb) {
		printk(KERN_INFO "CPU MTRRs all blank - virtualized system.\n");
		return 0;
	}
	int empty = 0;
	for (unsigned int i = 0; i < variable_range_count; i++) {
		if (!size[i])
			empty++;
		else
			num[type[i] < MTRR_NUM_TYPES ? type[i] : MTRR_NUM_TYPES]++;
	}
	if (!num[MTRR_TYPE_WRBACK] ||
	    num[MTRR_TYPE_WRBACK] + num[MTRR_TYPE_UNCACHABLE] + empty != (int)variable_range_count)
		return 0;

	static struct res_range range[RANGE_NUM];
	memset(range, 0, sizeof(range));
	int nr = 0;
	if (top_of_memory_2) {
		range[0].start = 0x100000;
		range[0].end = (unsigned long)(top_of_memory_2 >> 12) - 1;
		nr = 1;
	}
	for (unsigned int i = 0; i < variable_range_count; i++)
		if (size[i] && type[i] == MTRR_TYPE_WRBACK)
			nr = add_range_merged(range, nr, base[i], base[i] + size[i] - 1);
	for (unsigned int i = 0; i < variable_range_count; i++)
		if (size[i] && type[i] == MTRR_TYPE_UNCACHABLE)
			range_subtract(range, base[i], base[i] + size[i] - 1);

	// The non-empty ones first, then in address order.
	int n = 0;
	for (int i = 0; i < RANGE_NUM; i++)
		if (range[i].end)
			range[n++] = range[i];
	for (int i = n; i < RANGE_NUM; i++)
		range[i].start = range[i].end = 0;
	sort(range, n, sizeof(struct res_range), cmp_range, nullptr);

	unsigned long total = 0;
	if (n && range[0].start)
		total += trim(0, range[0].start);
	for (int i = 0; i + 1 < n; i++)
		if (range[i].end + 1 < range[i + 1].start)
			total += trim(range[i].end + 1, range[i + 1].start);
	if (n && range[n - 1].end + 1 < end_pfn)
		total += trim(range[n - 1].end + 1, end_pfn);

	if (!total)
		return 0;
	printk(KERN_WARNING "WARNING: BIOS bug: CPU MTRRs don't cover all of memory, losing %lluMB of RAM.\n",
	       (unsigned long long)total >> 8);
	WARN_ON(1);
	printk(KERN_INFO "update e820 for mtrr\n");
	e820_resanitize();
	return 1;
}
