// The AGP backend over a fake chipset with the generic GATT: the memory
// limit, set-up and its failures, keys, and binding into the table.
#include <quarn/agp_backend.h>
#include <quarn/errno.h>
#include <quarn/pci.h>
#include <quarn/string.h>
#include "host_shims.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {
// The default is larger than any order, so nothing fails until a test lowers it. Like the other
// globals here it outlives a test, which is why SetUp puts it back.
unsigned int fail_order = ~0u; // __get_free_pages of this order fails
int frontend_starts;
std::vector<void *> uc_pages;
} // namespace

extern "C" {
// The amount of memory decides the backend's page limit; with 1 GiB it comes to 241152 pages, as
// the set-up test expects.
unsigned long totalram_pages = 262144; // 1 GiB
const char *dev_driver_string(struct device *) { return "agpgart-test"; }
const char *dev_name(struct device *) { return "0000:00:04.0"; }
// Memory is zeroed whatever the flags say, and a request for 0 bytes still gets a pointer of its
// own that can be freed.
void *__kmalloc(size_t size, gfp_t) { return calloc(1, size ? size : 1); }
void kfree(const void *p) { free((void *)p); }
void *vmalloc(unsigned long size) { return calloc(1, size); }
void vfree(const void *p) { free((void *)p); }
unsigned long __get_free_pages(gfp_t, unsigned int order)
{
	// Larger orders fail as well, so a limit of 10 lets an order 0 table through and stops an
	// order 10 one.
	if (order >= fail_order)
		return 0;
	// Aligned to a page like the kernel's pages, but not cleared.
	return (unsigned long)aligned_alloc(4096, 4096ul << order);
}
unsigned long get_zeroed_page(gfp_t) { return (unsigned long)calloc(1, 4096); }
void free_pages(unsigned long addr, unsigned int) { free((void *)addr); }
int set_memory_uc(unsigned long addr, int) { return 0; }
int set_memory_wb(unsigned long addr, int) { return 0; }
// Calls the function once, on the calling thread, before returning.
int on_each_cpu(void (*func)(void *), void *info, int) { func(info); return 0; }
bool try_module_get(struct module *) { return true; }
void module_put(struct module *) {}
void __spin_lock_init(spinlock_t *, const char *, void *) {}
void panic(const char *fmt, ...) { abort(); }
int agp_frontend_initialize(void)
{
	frontend_starts++;
	return 0;
}
void agp_frontend_cleanup(void) {}
// The bus as mode negotiation walks it: no functions.
struct pci_dev *pci_get_class(unsigned int, struct pci_dev *) { return nullptr; }
// With an empty bus, agp_device_command has no one to write to, and the graphics card search above
// ends with no card.
struct pci_dev *pci_get_device(unsigned int, unsigned int, struct pci_dev *) { return nullptr; }
int pci_find_capability(struct pci_dev *, int) { return 0; }
void pci_dev_put(struct pci_dev *) {}
// The bridge's configuration space, with every dword write it saw.
u8 cfg[256];
// Kept in the order written, so a test can check a sequence and not only the final register value.
// Word writes change cfg but are not listed here.
std::vector<std::pair<int, u32>> cfg_writes;
// Bus and function number are ignored: every device in these tests shares the one array. memcpy
// lets registers sit at any offset.
int pci_bus_read_config_dword(struct pci_bus *, unsigned int, int where, u32 *val)
{
	memcpy(val, cfg + where, 4);
	return 0;
}
int pci_bus_write_config_dword(struct pci_bus *, unsigned int, int where, u32 val)
{
	memcpy(cfg + where, &val, 4);
	cfg_writes.push_back({where, val});
	return 0;
}
int pci_bus_read_config_word(struct pci_bus *, unsigned int, int where, u16 *val)
{
	memcpy(val, cfg + where, 2);
	return 0;
}
int pci_bus_write_config_word(struct pci_bus *, unsigned int, int where, u16 val)
{
	memcpy(cfg + where, &val, 2);
	return 0;
}
int pci_bus_read_config_byte(struct pci_bus *, unsigned int, int where, u8 *val)
{
	*val = cfg[where];
	return 0;
}
}

namespace {
// Columns are size in MiB, entries, page order and register value. 2048 four-byte entries would
// fit in order 1; the inflated order 10 lets fail_order stop this row and leave the next alone.
constexpr struct aper_size_info_32 sizes[] = {
	{8, 2048, 10, 0x1}, // order 10: fails in one case below
	{4, 1024, 0, 0x2},
};
constexpr struct gatt_mask masks[] = {{0x1, 0}};
// The chip callbacks below take no bridge argument, so they reach the bridge under test through
// this pointer.
struct agp_bridge_data *cur;
// What the chip claims before it is configured: 0 for no size at all, 8 for the first row,
// anything else for the 4 MiB row.
int fetch_result = 4;
int configured, flushes;
int size_register = -1; // the row configure wrote, as the chip reports it

int fetch_size(void)
{
	if (!fetch_result)
		return 0;
	// Once configure has run, the row it stored wins over fetch_result. After a fallback from 8 to
	// 4 MiB a new query therefore answers 4, although fetch_result is still 8.
	cur->aperture_size_idx = size_register >= 0 ? size_register : fetch_result == 8 ? 0 : 1;
	cur->current_size = cur->previous_size = &sizes[cur->aperture_size_idx];
	return sizes[cur->aperture_size_idx].size;
}
int configure(void)
{
	configured++;
	// Plays the part of the size register, which fetch_size reads back.
	size_register = cur->aperture_size_idx;
	return 0;
}
void tlb_flush(struct agp_memory *) { flushes++; }
void nothing(void) {}
void enable(struct agp_bridge_data *, u32) {}

const struct agp_bridge_driver driver = {
	.owner = nullptr,
	.aperture_sizes = sizes,
	.num_aperture_sizes = 2,
	.size_type = U32_APER_SIZE,
	.cant_use_aperture = false,
	.needs_scratch_page = true,
	.masks = masks,
	.fetch_size = fetch_size,
	.configure = configure,
	.agp_enable = enable,
	.cleanup = nothing,
	.tlb_flush = tlb_flush,
	.mask_memory = agp_generic_mask_memory,
	.cache_flush = nothing,
	.create_gatt_table = agp_generic_create_gatt_table,
	.free_gatt_table = agp_generic_free_gatt_table,
	.insert_memory = agp_generic_insert_memory,
	.remove_memory = agp_generic_remove_memory,
	.alloc_by_type = agp_generic_alloc_by_type,
	.free_by_type = agp_generic_free_by_type,
	.agp_alloc_page = agp_generic_alloc_page,
	.agp_destroy_page = agp_generic_destroy_page,
	.agp_type_to_mask_type = agp_generic_type_to_mask_type,
	.chipset_flush = nullptr,
};
} // namespace

class Agp : public ::testing::Test {
protected:
	struct pci_dev dev = {};
	// frontend_starts is not reset here, so a test has to compare it with its value at the start.
	void SetUp() override
	{
		host_log.clear();
		fail_order = ~0u;
		fetch_result = 4;
		configured = flushes = 0;
		size_register = -1;
		memset(cfg, 0, sizeof(cfg));
		cfg_writes.clear();
	}
	void TearDown() override
	{
		// Only a registered bridge is taken down. Tests that release theirs, or whose set-up
		// failed, leave cur null.
		if (cur && !list_empty(&agp_bridges)) {
			agp_remove_bridge(cur);
			agp_put_bridge(cur);
		}
		cur = nullptr;
	}
	// cur must be set before agp_add_bridge, which calls back into fetch_size and configure. On
	// failure it returns null and forgets the bridge.
	struct agp_bridge_data *add()
	{
		cur = agp_alloc_bridge();
		cur->driver = &driver;
		cur->dev = &dev;
		int err = agp_add_bridge(cur);
		if (err)
			cur = nullptr;
		return cur;
	}
	u32 entry(int i) { return cur->gatt_table[i]; }
};

TEST_F(Agp, MemoryLimitFollowsTheTableBetweenRows)
{
	// The limit is interpolated: 3072 MiB lies midway between 2048 and 4096, whose limits are 1920
	// and 3932 MiB, hence 2926. Beyond the end the last slope goes on, 2012 MiB for every 2048, so
	// 8192 gives 3932 + 4024 = 7956 MiB.
	struct row {
		unsigned long mib;
		int pages;
	} rows[] = {
		{0, 0},
		{16, 2 * 256},
		{1024, 241152},
		{3072, 2926 * 256},
		{8192, (3932 + 4096 * 2012 / 2048) * 256}, // past the table: the last two rows extend
	};
	// The function takes and returns 4 KiB pages, 256 to the MiB.
	for (const row &r : rows)
		EXPECT_EQ(agp_max_memory_pages(r.mib * 256), r.pages) << r.mib;
}

TEST_F(Agp, SetUpFillsTheTableWithTheScratchPageAndStartsTheFrontEndOnce)
{
	int starts = frontend_starts;
	ASSERT_NE(add(), nullptr);
	EXPECT_EQ(agp_bridge, cur);
	EXPECT_EQ(frontend_starts, starts + 1);
	EXPECT_EQ(configured, 1);
	EXPECT_EQ(cur->max_memory_agp, 241152);
	// scratch_page is the ready-made table entry, the page's address with the valid bit from
	// masks; scratch_page_real is the bare address.
	EXPECT_EQ(cur->scratch_page, cur->scratch_page_real | 1);
	for (int i = 0; i < 1024; i++)
		ASSERT_EQ(entry(i), (u32)cur->scratch_page) << i;
	EXPECT_NE(host_log.find("<6>agpgart-test 0000:00:04.0: AGP aperture is 4M @ 0x0\n"), std::string::npos);
	struct agp_kern_info info;
	// Bits 6 and 7 are dropped from the reported mode. In the second case bit 3 marks 3.0
	// signalling, so bit 2 goes as well and the low byte 0xff comes back as 0x3b.
	cur->mode = 0xff0003f7u;
	EXPECT_EQ(agp_copy_info(cur, &info), 0);
	EXPECT_EQ(info.mode, 0xff000337u);
	cur->mode = 0xff0003ffu; // AGP 3.0 signalling keeps other bits
	EXPECT_EQ(agp_copy_info(cur, &info), 0);
	EXPECT_EQ(info.mode, 0xff00033bu);
	EXPECT_EQ(info.aper_size, 4u);
	EXPECT_EQ(info.version.minor, 103);
	// Even without a bridge the structure is written: chipset reads 0 afterwards.
	EXPECT_EQ(agp_copy_info(nullptr, &info), -EIO);
	EXPECT_EQ(info.chipset, 0);
}

TEST_F(Agp, SetUpFailuresUndoAndReport)
{
	fetch_result = 0;
	EXPECT_EQ(add(), nullptr);
	EXPECT_NE(host_log.find("can't determine aperture size\n"), std::string::npos);
	EXPECT_NE(host_log.find("agp_backend_initialize() failed\n"), std::string::npos);
	EXPECT_EQ(agp_bridge, nullptr);
	agp_off = 1;
	cur = agp_alloc_bridge();
	cur->driver = &driver;
	cur->dev = &dev;
	EXPECT_EQ(agp_add_bridge(cur), -ENODEV);
	// A global that SetUp does not touch. It is put back here so that the next call is refused for
	// its missing device, and so that later tests can register.
	agp_off = 0;
	cur->dev = nullptr;
	EXPECT_EQ(agp_add_bridge(cur), -EINVAL);
	EXPECT_NE(host_log.find("<7>agpgart: Erk, registering with no pci_dev!\n"), std::string::npos);
	agp_put_bridge(cur);
	cur = nullptr;
}

TEST_F(Agp, TableTooLargeToAllocateFallsBackToTheNextSize)
{
	// The chip asks for the 8 MiB row, whose order 10 allocation fails; the table must then be
	// built from row 1, and index, current size and message must all agree with it.
	fetch_result = 8;
	fail_order = 10;
	ASSERT_NE(add(), nullptr);
	EXPECT_EQ(cur->aperture_size_idx, 1);
	EXPECT_EQ(cur->current_size, &sizes[1]);
	EXPECT_NE(host_log.find("AGP aperture is 4M"), std::string::npos);
}

TEST_F(Agp, BindingStaysInsideTheTableAndOffOtherBlocks)
{
	ASSERT_NE(add(), nullptr);
	struct agp_memory *a = agp_allocate_memory(cur, 4, 0);
	struct agp_memory *b = agp_allocate_memory(cur, 2, 0);
	ASSERT_TRUE(a && b);
	EXPECT_NE(a->key, b->key);
	// The scratch page counts as one page in use, next to the 4 and 2 allocated here.
	EXPECT_EQ(atomic_read(&cur->current_memory_agp), 1 + 6);
	std::vector<u32> before(cur->gatt_table, cur->gatt_table + 1024);
	// Block a has 4 pages, so 1021 would end one entry past the table and 1024 starts beyond it.
	// The huge values check that the range test does not wrap around.
	for (long at : {-1L, 1021L, 1024L, 1L << 62, -(1L << 62)}) {
		EXPECT_EQ(agp_bind_memory(a, at), -EINVAL) << at;
		EXPECT_FALSE(a->is_bound);
	}
	EXPECT_EQ(std::vector<u32>(cur->gatt_table, cur->gatt_table + 1024), before);
	// The last offset that fits: entries 1020 to 1023.
	ASSERT_EQ(agp_bind_memory(a, 1020), 0);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(entry(1020 + i), (u32)(a->memory[i] | 1));
	// Block b would cover 1019, which is free, and 1020, which belongs to a. Entry 1019 must still
	// hold the scratch page, so the whole range is checked before any of it is written.
	EXPECT_EQ(agp_bind_memory(b, 1019), -EBUSY);
	EXPECT_EQ(entry(1019), (u32)cur->scratch_page);
	EXPECT_EQ(agp_bind_memory(a, 0), -EINVAL); // bound already
	EXPECT_NE(host_log.find("is already bound!"), std::string::npos);
	ASSERT_EQ(agp_unbind_memory(a), 0);
	// Unbinding puts the scratch page back, which makes the table equal to the copy taken before.
	EXPECT_EQ(std::vector<u32>(cur->gatt_table, cur->gatt_table + 1024), before);
	EXPECT_EQ(agp_unbind_memory(a), -EINVAL);
	// A type the table does not hold is refused.
	EXPECT_EQ(agp_generic_insert_memory(a, 0, 1), -EINVAL);
	agp_free_memory(a);
	agp_free_memory(b);
	EXPECT_EQ(atomic_read(&cur->current_memory_agp), 1);
}

TEST_F(Agp, AllocationLimitsCannotWrapAndKeysStayInRange)
{
	ASSERT_NE(add(), nullptr);
	// The pages still allowed, with the scratch page already taken off; one more than this must
	// fail.
	int room = cur->max_memory_agp - atomic_read(&cur->current_memory_agp);
	EXPECT_EQ(agp_allocate_memory(cur, (size_t)room + 1, 0), nullptr);
	// Added to the one page in use, this count wraps to 0 and would pass a plain sum test.
	EXPECT_EQ(agp_allocate_memory(cur, ~(size_t)0, 0), nullptr);
	EXPECT_EQ(agp_allocate_memory(cur, ~(size_t)0 - 5, AGP_USER_MEMORY), nullptr);
	EXPECT_EQ(agp_allocate_memory(nullptr, 1, 0), nullptr);

	int k0 = agp_get_key(), k1 = agp_get_key();
	EXPECT_EQ(k1, k0 + 1);
	// Keys just outside the range must be ignored. The lowest free key is handed out first, so k0
	// comes back once it has been freed.
	agp_free_key(-1);
	agp_free_key(AGP_MAX_KEYS);
	agp_free_key(k0);
	EXPECT_EQ(agp_get_key(), k0);
	agp_free_key(k0);
	agp_free_key(k1);
}

TEST_F(Agp, ModeNegotiationKeepsWhatAllThreeShare)
{
	// Each row gives the three input words, the mode and errata, the command expected and, where
	// says is not null, a message that must be logged. In the fast write row all three words have
	// 0x200 but the card lacks 0x10, so 0x214 ends as 0x204.
	struct row {
		const char *what;
		u32 requested, bridge, card;
		bool v3;
		int errata;
		u32 want;
		const char *says;
	} rows[] = {
		{"2.x: every rate asked, the highest shared", 0x1f000007, 0x1f000007, 0x1f000007, false, 0, 0x1f000004, nullptr},
		{"2.x: queue depth is the smallest", 0x20000004, 0x10000007, 0x08000007, false, 0, 0x08000004, nullptr},
		{"2.x: rate 0 is 1x", 0x1f000000, 0x1f000007, 0x1f000007, false, 0, 0x1f000001,
		 "<6>agpgart: test tried to set rate=x0. Setting to x1 mode.\n"},
		{"2.x: rate 3 is 2x", 0x1f000003, 0x1f000007, 0x1f000003, false, 0, 0x1f000002, nullptr},
		{"2.x: a bridge claiming only 4x can do 2x", 0x1f000002, 0x1f000004, 0x1f000003, false, 0, 0x1f000002,
		 "BIOS bug. AGP bridge claims to only support x4 rateFixing up support for x2 & x1\n"},
		{"2.x: reserved bits dropped", 0x1f000008 | 4, 0x1f000007, 0x1f000007, false, 0, 0x1f000004,
		 "<6>agpgart: reserved bits set (8) in mode 0x1f00000c. Fixed.\n"},
		{"2.x: fast writes and side-band only when all three have them", 0x1f000214, 0x1f000214, 0x1f000204, false,
		 0, 0x1f000204, nullptr},
		{"2.x: 1x drops fast writes", 0x1f000011, 0x1f000017, 0x1f000011, false, 0, 0x1f000001, nullptr},
		{"2.x: forced 1x", 0x1f000004, 0x1f000007, 0x1f000007, false, AGP_ERRATA_1X, 0x1f000001, nullptr},
		{"3.0: a 2.x request is 4x", 0x1f000001, 0x1f00020b, 0x1f00020b, true, 0, 0x1f000209,
		 "<6>agpgart: test passes broken AGP2 flags (1f000001) in AGP3 mode. Fixed.\n"},
		{"3.0: 8x asked, the card has 4x", 0x1f00000a, 0x1f00020b, 0x1f000209, true, 0, 0x1f000209,
		 "<6>agpgart: test requested AGPx8 but graphic card not capable.\n"},
		{"3.0: 8x when both can", 0x1f00000a, 0x1f00020b, 0x1f00020a, true, 0, 0x1f00020a, nullptr},
		{"3.0: longest request size, shortest calibration, side-band always", 0x1f000009, 0x1f002809,
		 0x1f00c409, true, 0, 0x1f00c609, nullptr},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		// Cleared for each row, so a message found below comes from this negotiation and not an
		// earlier one.
		host_log.clear();
		// The second call is evaluated only when the comparison fails; it shows the result in
		// hexadecimal.
		EXPECT_EQ(agp_mode_negotiate(r.requested, r.bridge, r.card, r.v3, r.errata, "test"), r.want)
			<< std::hex << agp_mode_negotiate(r.requested, r.bridge, r.card, r.v3, r.errata, "test");
		if (r.says) {
			EXPECT_NE(host_log.find(r.says), std::string::npos) << host_log;
		}
	}
	// Without an AGP graphics card there is nothing to command.
	struct agp_bridge_data bridge = {};
	// The empty fake bus yields no card, and the result 0 is what makes agp_generic_enable stop.
	EXPECT_EQ(agp_collect_device_status(&bridge, 0x4, 0x7), 0u);
	EXPECT_NE(host_log.find("<6>agpgart: Couldn't find an AGP VGA controller.\n"), std::string::npos);
}

TEST_F(Agp, Agp3RegistersSizeEnableFlushAndDisableTheAperture)
{
	// The shared driver is const, so a copy takes the generic AGP 3.0 size table.
	static struct agp_bridge_driver d3 = driver;
	d3.aperture_sizes = agp3_generic_sizes;
	d3.num_aperture_sizes = 10;
	d3.size_type = U16_APER_SIZE;
	struct agp_bridge_data b = {};
	b.driver = &d3;
	b.dev = &dev;
	b.capndx = 0xa0;
	// This bridge is never registered; the agp3 functions find it through the global, which is
	// cleared at the end because b lives on the stack.
	agp_bridge = &b;
	u16 size = 0xf30; // 64 MiB
	memcpy(cfg + 0xa0 + 0x14, &size, 2);
	EXPECT_EQ(agp3_generic_fetch_size(), 64);
	EXPECT_EQ(b.aperture_size_idx, 6);
	EXPECT_EQ(b.current_size, &agp3_generic_sizes[6]);
	EXPECT_EQ(b.previous_size, b.current_size);

	// The low bits of the base address register are flags and must not show up in gart_bus_addr.
	// Bit 0 of the control word is there to prove that unrelated bits are kept.
	u32 bar = 0xe0000008, ctrl = 0x1;
	memcpy(cfg + 0x10, &bar, 4);
	memcpy(cfg + 0xa0 + 0x10, &ctrl, 4);
	b.gatt_bus_addr = 0x3f000000;
	// With the register wiped, the 0xf30 read back below can only come from the size row that the
	// fetch stored in the bridge.
	size = 0;
	memcpy(cfg + 0xa0 + 0x14, &size, 2);
	EXPECT_EQ(agp3_generic_configure(), 0);
	EXPECT_EQ(b.gart_bus_addr, 0xe0000000ul);
	memcpy(&size, cfg + 0xa0 + 0x14, 2);
	EXPECT_EQ(size, 0xf30);
	u32 v;
	memcpy(&v, cfg + 0xa0 + 0x18, 4);
	EXPECT_EQ(v, 0x3f000000u);
	memcpy(&v, cfg + 0xa0 + 0x10, 4);
	// 0x181 is the original 0x1 plus 0x100 and 0x80.
	EXPECT_EQ(v, 0x181u) << "aperture and translation cache on, the rest kept";

	cfg_writes.clear();
	agp3_generic_tlbflush(nullptr);
	// The flush is two writes to the control register at 0xa0 + 0x10: bit 7 off, then on again.
	// The final value alone would not show it, hence the recorded list.
	EXPECT_EQ(cfg_writes, (std::vector<std::pair<int, u32>>{{0xb0, 0x101}, {0xb0, 0x181}}));
	agp3_generic_cleanup();
	memcpy(&v, cfg + 0xa0 + 0x10, 4);
	// Cleanup takes away only the aperture enable bit, 0x100.
	EXPECT_EQ(v, 0x81u);

	size = 0x123; // no row
	memcpy(cfg + 0xa0 + 0x14, &size, 2);
	// A register value that matches none of the ten rows gives 0, the same answer that makes
	// set-up fail in the fake chip.
	EXPECT_EQ(agp3_generic_fetch_size(), 0);
	agp_bridge = nullptr;
}
