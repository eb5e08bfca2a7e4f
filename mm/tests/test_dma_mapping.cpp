// The DMA mapping core's option words, mask checks and direct mapping
// checks.
#include <gtest/gtest.h>
#include <quarn/device.h>
#include <quarn/dma-mapping.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <cstdlib>
#include <string>

// Calls the option parser, the mask checks and the direct mapping check, and compares their
// results, the global switches they set or read, and the lines they print. The printk at the end
// of the file appends to this string, so a test clears it before a call whose report it compares.
// The switches are shared by the whole program: tests that change them hold a flags_saved and
// start from clear_flags.
std::string logged;

namespace {

// Copies the switches when made and puts them back when it leaves scope. The destructor restores
// by index, so the order of the initialiser and of the assignments must stay the same.
// iommu_aperture_allowed is not among them, and a test that changes it resets it itself.
struct flags_saved {
	int values[11] = {dma_force_remap, dma_merge_sg, dma_overflow_panic, dma_dac_policy, dma_force_sac,
			  dma_remap_off, dma_bounce_on, dma_calgary_wanted, 0, 0, 0};
	unsigned long bio = iommu_bio_merge;
	~flags_saved()
	{
		dma_force_remap = values[0];
		dma_merge_sg = values[1];
		dma_overflow_panic = values[2];
		dma_dac_policy = values[3];
		dma_force_sac = values[4];
		dma_remap_off = values[5];
		dma_bounce_on = values[6];
		dma_calgary_wanted = values[7];
		iommu_bio_merge = bio;
	}
};

void clear_flags()
{
	dma_force_remap = dma_merge_sg = dma_overflow_panic = dma_dac_policy = dma_force_sac = 0;
	dma_remap_off = dma_bounce_on = 0;
	iommu_bio_merge = 0;
}

TEST(iommu_option, words_set_their_flags_by_prefix)
{
	flags_saved saved;
	struct row {
		const char *words;
		int result;
		// The parser turns merging on by itself: clear_flags leaves 0, yet "off" ends with 1. Of
		// these rows only those with "noforce" or "nomerge" end with 0. dac is 1 for "nodac" and
		// -1 for "usedac".
		int force_remap, merge, force_sac, dac, remap_off, bounce;
		unsigned long bio;
	} rows[] = {
		{"off", 0, 0, 1, 0, 0, 1, 0, 0},
		{"forcesac", 0, 1, 1, 1, 0, 0, 0, 0}, // also "force"
		{"force,noforce", 0, 0, 0, 0, 0, 0, 0, 0},
		{"biomerge", 0, 1, 1, 0, 0, 0, 0, 4096},
		{"nomerge", 0, 0, 0, 0, 0, 0, 0, 0},
		{"nodac,soft", 0, 0, 1, 0, 1, 0, 1, 0},
		{"usedac,off", 1, 0, 1, 0, -1, 0, 0, 0}, // parsing stops
		{"allowdac", 0, 0, 1, 0, 0, 0, 0, 0},
	};
	for (const row &r : rows) {
		// Each row starts from zero, so a switch set by the row before cannot pass for this row's
		// result.
		clear_flags();
		char buf[64];
		strcpy(buf, r.words);
		EXPECT_EQ(iommu_setup(buf), r.result) << r.words;
		EXPECT_EQ(dma_force_remap, r.force_remap) << r.words;
		EXPECT_EQ(dma_merge_sg, r.merge) << r.words;
		EXPECT_EQ(dma_force_sac, r.force_sac) << r.words;
		EXPECT_EQ(dma_dac_policy, r.dac) << r.words;
		EXPECT_EQ(dma_remap_off, r.remap_off) << r.words;
		EXPECT_EQ(dma_bounce_on, r.bounce) << r.words;
		EXPECT_EQ(iommu_bio_merge, r.bio) << r.words;
	}
	EXPECT_EQ(iommu_setup(nullptr), -EINVAL);
}

TEST(iommu_option, allowed_keeps_the_aperture_that_a_chipset_quirk_would_switch_off)
{
	flags_saved saved;
	for (const char *words : {"allowdac", "allowed", "nodac,allowed"}) {
		clear_flags();
		iommu_aperture_allowed = 0;
		char buf[64];
		strcpy(buf, words);
		EXPECT_EQ(iommu_setup(buf), 0) << words;
		// "allowdac" shares its first five letters with "allowed" but must leave the aperture flag
		// alone.
		EXPECT_EQ(iommu_aperture_allowed, strstr(words, "allowed") != nullptr) << words;
	}
	iommu_aperture_allowed = 0;
}

TEST(dma_masks, support_and_setting)
{
	flags_saved saved;
	clear_flags();
	u64 mask = 0;
	struct device dev = {};
	dev.dma_mask = &mask;
	struct row {
		int dac, force_sac;
		// With dac 1 a mask wider than 32 bits is refused and 0xffffffff still passes. With
		// force_sac 1 the 40-bit mask is refused, but the 36-bit one passes.
		u64 mask;
		int supported;
		const char *report;
	} rows[] = {
		{0, 0, 0xffffffull, 1, ""},
		{0, 0, 0xfffffeull, 0, ""}, // below 24 bits
		{0, 0, ~0ull, 1, ""},
		{1, 0, ~0ull, 0, "<6>drv dev0: PCI: Disallowing DAC for device\n"},
		{1, 0, 0xffffffffull, 1, ""},
		{0, 1, 0xffffffffffull, 0, "<6>drv dev0: Force SAC with mask ffffffffff\n"},
		{0, 1, 0xfffffffffull, 1, ""},
	};
	for (const row &r : rows) {
		dma_dac_policy = r.dac;
		dma_force_sac = r.force_sac;
		logged.clear();
		// A marker value: a refused dma_set_mask must leave it in place.
		mask = 0x1234;
		EXPECT_EQ(dma_supported(&dev, r.mask), r.supported) << std::hex << r.mask;
		// Compared before dma_set_mask runs, as that call may add to the log.
		EXPECT_EQ(logged, r.report) << std::hex << r.mask;
		EXPECT_EQ(dma_set_mask(&dev, r.mask), r.supported ? 0 : -EIO) << std::hex << r.mask;
		EXPECT_EQ(mask, r.supported ? r.mask : 0x1234ull) << std::hex << r.mask;
	}
	struct device maskless = {};
	dma_dac_policy = 0;
	// The mask itself would do, but this device has no dma_mask pointer and so no place to store
	// it.
	EXPECT_EQ(dma_set_mask(&maskless, 0xffffffffull), -EIO);
}

TEST(dma_masks, direct_mapping_checks_the_device_mask)
{
	u64 mask = 0xffffffffull;
	struct device dev = {};
	dev.dma_mask = &mask;
	logged.clear();
	// The end (bus + size) must not pass the mask.
	EXPECT_TRUE(nommu_check_addr("map_single", &dev, 0xffffe000ull, 4096));
	// 0xfffff000 + 4096 is 0x100000000, one past the mask, so this is refused even though the last
	// byte, 0xffffffff, is within it.
	EXPECT_FALSE(nommu_check_addr("map_single", &dev, 0xfffff000ull, 4096));
	EXPECT_EQ(logged, "<3>nommu_map_single: overflow fffff000+4096 of device mask ffffffff\n");
	// A narrower mask fails quietly.
	mask = 0xffffff;
	logged.clear();
	EXPECT_FALSE(nommu_check_addr("map_sg", &dev, 0x1000000ull, 1));
	EXPECT_EQ(logged, "");
	// Without a device there is no mask to compare with, so even an address at the top of the
	// range passes.
	EXPECT_TRUE(nommu_check_addr("map_sg", nullptr, ~0ull - 1, 1));
	// Three bytes from 0x1ffe reach 0x2000, so they touch two pages although they are far less
	// than one long.
	EXPECT_EQ(iommu_num_pages(0x1ffe, 3), 2ul);
	EXPECT_EQ(iommu_num_pages(0x1000, 4096), 1ul);
}

} // namespace

EXTERN_C_BEGIN
int printk(const char *fmt, ...)
{
	char buf[256];
	va_list args;
	va_start(args, fmt);
	// Text beyond 255 characters is cut off in the log, while n is still the full length.
	int n = vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	logged += buf;
	return n;
}
const char *dev_driver_string(struct device *dev) { return "drv"; }
const char *dev_name(struct device *dev) { return "dev0"; }
// No allocation or scatter list reaches these cases.
struct page *alloc_pages_node_zonelist(gfp_t gfp, unsigned int order) { return nullptr; }
unsigned long page_to_pfn(const struct page *page) { return 0; }
void *page_address(const struct page *page) { return nullptr; }
void __free_pages(struct page *page, unsigned int order) {}
void free_pages(unsigned long addr, unsigned int order) {}
unsigned long __get_free_pages(gfp_t gfp, unsigned int order) { return 0; }
struct page *virt_to_page(const void *addr) { return nullptr; }
void panic(const char *fmt, ...) { abort(); }
int sprint_symbol(char *buffer, unsigned long address) { return 0; }
void *kern_memset(void *p, int c, size_t n) { return __builtin_memset(p, c, n); }
void *kern_memcpy(void *d, const void *s, size_t n) { return __builtin_memcpy(d, s, n); }
EXTERN_C_END
