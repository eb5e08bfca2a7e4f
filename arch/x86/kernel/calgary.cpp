// Calgary and CalIOC2 host bridges: the firmware's table in the extended
// BIOS data area names the chips; every populated bus behind one gets a
// table of translation entries, its devices map through it, and a
// watchdog shuts a bus whose bridge reports a DMA error.
#include <quarn/bitops.h>
#include <quarn/bootmem.h>
#include <quarn/bug.h>
#include <quarn/device.h>
#include <quarn/dma-mapping.h>
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/init.h>
#include <quarn/iommu-helper.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/panic.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/scatterlist.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <asm/calgary.h>
#include <asm/cpufeature.h>
#include <asm/e820.h>
#include <asm/ioremap.h>
#include <asm/page.h>
#include <asm/pci_x86.h>
#include <asm/processor.h>

namespace {

// Register offsets within a chip's window.
constexpr unsigned long tar_offsets[CALGARY_PHBS] = {0x580, 0x588, 0x590, 0x598};
constexpr unsigned long split_queue_offsets[CALGARY_PHBS] = {0x4870, 0x5870, 0x6870, 0x7870};
// The bases are multiples of 0x1000 and the PHB register offsets used with them stay below 0x1000,
// so phb_read and phb_write can OR the two together instead of adding.
constexpr unsigned long phb_offsets[CALGARY_PHBS] = {0x8000, 0x9000, 0xa000, 0xb000};
constexpr unsigned long phb_debug_offsets[CALGARY_PHBS] = {0x4000, 0x5000, 0x6000, 0x7000};
constexpr unsigned long PHB_DEBUG_STUFF = 0x20;
constexpr unsigned long CHIP_CONFIG = 0x108;
constexpr unsigned long PHB_CSR = 0x110;
constexpr unsigned long PHB_PLSSR = 0x120;
constexpr unsigned long PHB_CONFIG = 0x160;
constexpr unsigned long PHB_MEM1_LOW = 0x190, PHB_MEM1_HIGH = 0x1a0, PHB_MEM1_SIZE = 0x1c0;
constexpr unsigned long PHB_AER = 0x200;
constexpr unsigned long PHB_CSMR = 0x290;
constexpr unsigned long PHB_MEM2_LOW = 0x2b0, PHB_MEM2_HIGH = 0x2c0, PHB_MEM2_SIZE_HIGH = 0x2d0,
			PHB_MEM2_SIZE_LOW = 0x2e0;
constexpr unsigned long PHB_MCK = 0x800;
constexpr unsigned long PHB_ROOT_COMPLEX_STATUS = 0xcb0;
constexpr unsigned long PHB_PAGE_MIG_DEBUG = 0xda0;
constexpr unsigned long PHB_PAGE_MIG_CTRL = 0xda8;
constexpr unsigned long PHB_SAVIOR = 0xdb0;

constexpr u32 PHB_TCE_ENABLE = 0x20000000, PHB_DAC_DISABLE = 0x01000000, PHB_MCSR_ENABLE = 0x00100000;
constexpr u32 PHB_SLOT_DISABLE = 0x1c000000, PHB_MEM2_ENABLE = 0x00004000;
// Bits 16 to 20 are left out of this mask, so the watchdog does not treat them as an error when
// they alone are set in PHB_CSR.
constexpr u32 CSR_AGENT_MASK = 0xffe0ffff;
constexpr u32 PMR_SOFTSTOP = 0x80000000, PMR_SOFTSTOPFAULT = 0x40000000;
// Keeps bits 4 to 14 and 48 to 63 of the table address register. The cleared bits take the table's
// physical address, whose low 16 bits are zero by alignment, and the size code 0 to 7 in the
// lowest bits.
constexpr u64 TAR_SW_KEEP = 0xffff000000007ff0ull;
constexpr u64 SPLIT_TIMEOUT_2SEC = 0xe;
// Bit position of each PHB's four-bit timeout field in the shared CHIP_CONFIG register, indexed by
// phbid. The spacing is uneven, so it cannot be computed from the index.
constexpr int split_timeout_shift[CALGARY_PHBS] = {44, 40, 36, 28};

constexpr u16 RIO_TABLE_ID = 0x4752;
constexpr unsigned long WATCHDOG_JIFFIES = 2000;
// Code 7 is an 8 MiB table of 1,048,576 entries, which with 4 KiB pages spans 4 GiB of bus
// addresses.
constexpr int SIZE_CODE_MAX = 7;

// The firmware's scalability node: the chip's register base and kind.
struct scal_node {
	u32 cbar;
	u8 attr;
};
// One slot is enough because build_detail_arrays rejects a table that lists more than one node;
// the two limits must change together, along with the windows array in calgary_locate_windows.
scal_node scal_nodes[1];
int num_scal_nodes;

bool is_calgary(u16 id) { return id == CALGARY_DEVICE_ID; }
bool is_calioc2(u16 id) { return id == CALIOC2_DEVICE_ID; }
bool is_cal_dev(u16 id) { return is_calgary(id) || is_calioc2(id); }

// The default accessors: real memory and registers.
bool phys_read(u64 phys, void *buf, size_t len)
{
	memcpy(buf, __va(phys), len);
	return true;
}
void *window_map(u64 phys, unsigned long size) { return ioremap_nocache((unsigned long)phys, size); }
void window_unmap(void *addr) { iounmap(addr); }
// The chip's registers are big-endian and the processor is little-endian, so each access swaps
// bytes. The volatile cast keeps the compiler from dropping or merging accesses, which matters for
// reads made just for their effect.
u32 be_read32(void *a) { return __builtin_bswap32(*(volatile u32 *)a); }
void be_write32(void *a, u32 v) { *(volatile u32 *)a = __builtin_bswap32(v); }
u64 be_read64(void *a) { return __builtin_bswap64(*(volatile u64 *)a); }
void be_write64(void *a, u64 v) { *(volatile u64 *)a = __builtin_bswap64(v); }
void entry_flush(void *a)
{
	// Pushes a changed entry out of the processor's cache to memory, where the chip fetches it.
	// Without CLFLUSH the fallback writes back and drops the whole cache, which is far slower.
	if (boot_cpu_has(X86_FEATURE_CLFLSH))
		__asm__ __volatile__("clflush (%0)" : : "r"(a) : "memory");
	else
		__asm__ __volatile__("wbinvd" ::: "memory");
}

// The initialisers are positional, so their order must follow the fields of calgary_hw. Register,
// window and firmware-table accesses go through the calgary_hw pointer, which starts out pointing
// here.
constexpr struct calgary_hw real_hw = {phys_read, window_map, window_unmap, be_read32,
					be_write32, be_read64,  be_write64,   entry_flush};

char *reg(char *bbar, unsigned long off) { return bbar + off; }
// The mask keeps the index within the four-element offset arrays whatever phbid holds.
unsigned long phb_off(u8 bus) { return phb_offsets[calgary_bus_info[bus].phbid & 3]; }
u32 phb_read(struct calgary_table *t, unsigned long off) { return calgary_hw->read32(reg(t->bbar, phb_off(t->it_busno) | off)); }
void phb_write(struct calgary_table *t, unsigned long off, u32 v)
{
	calgary_hw->write32(reg(t->bbar, phb_off(t->it_busno) | off), v);
}
char *tar_reg(struct calgary_table *t) { return reg(t->bbar, tar_offsets[calgary_bus_info[t->it_busno].phbid & 3]); }
char *split_queue_reg(struct calgary_table *t)
{
	return reg(t->bbar, split_queue_offsets[calgary_bus_info[t->it_busno].phbid & 3]);
}

// Entries are 8 bytes, so this and table_bytes must stay in step: code 0 gives 8192 entries in 64
// KiB, code 4 gives 131,072 entries in 1 MiB.
unsigned int entries_for(int code) { return 8192u << code; }
unsigned long table_bytes(int code) { return 0x10000ul << code; }

unsigned int pages_order(unsigned long bytes)
{
	// Finds the smallest order whose block holds the bytes: 128 KiB needs order 5 (4096 << 5), and
	// zero bytes gives order 0.
	unsigned int order = 0;
	while ((PAGE_SIZE << order) < bytes)
		order++;
	return order;
}

int size_code_for_ram(u64 ram)
{
	// Picks the smallest table that can map all of RAM at once, since code n spans 32 MiB << n.
	// For 1 GiB, ram >> 13 is 131,072, which is 4096 << 5, so the code is 5 and its 262,144
	// entries of 4 KiB cover exactly 1 GiB. RAM above 4 GiB stays at the largest code.
	int code = (int)pages_order((unsigned long)(ram >> 13));
	return code > SIZE_CODE_MAX ? SIZE_CODE_MAX : code;
}

u64 seg_boundary(struct device *) { return 0xffffffffull; }

// The Rio Grande table: a block of the EBDA's chain. A chain whose next
// offset does not grow would loop.
bool locate_rio_table(u64 *table)
{
	u16 seg;
	// The BIOS data area holds the real-mode segment of the EBDA at 0x40e; zero means there is
	// none.
	if (!calgary_hw->read_phys(0x40e, &seg, sizeof(seg)) || !seg)
		return false;
	// A segment counts 16-byte paragraphs, so 0x9fc0 becomes physical address 0x9fc00.
	u64 ebda = (u64)seg << 4;
	unsigned int offset = 0x180;
	for (;;) {
		// The first half-word is the offset of the next block from the start of the EBDA, the
		// second is this block's identifier.
		u16 hdr[2];
		if (!calgary_hw->read_phys(ebda + offset, hdr, sizeof(hdr)))
			return false;
		if (hdr[1] == RIO_TABLE_ID) {
			*table = ebda + offset + 4;
			return true;
		}
		// Offsets must strictly grow and fit in 16 bits, so the walk ends even on a corrupt chain.
		// A next offset of zero ends it too.
		if (hdr[0] <= offset)
			return false;
		offset = hdr[0];
	}
}

int build_detail_arrays(u64 table)
{
	u8 hdr[3];
	if (!calgary_hw->read_phys(table, hdr, sizeof(hdr)))
		return -ENODEV;
	u8 version = hdr[0], nscal = hdr[1];
	// Checked before the loop below, which indexes scal_nodes by this count.
	if (nscal > 1) {
		printk(KERN_WARNING "Calgary: MAX_NUMNODES too low! Defined as %d, but system has %d nodes.\n", 1, nscal);
		return -ENODEV;
	}
	if (version != 2 && version != 3) {
		printk(KERN_WARNING "Calgary: Invalid Rio Grande Table Version: %d\n", version);
		return -EPROTO;
	}
	u64 p = table + 3;
	// The entry length depends on the table version, but the fields used here sit in the first six
	// bytes of either layout, so just those are read.
	const unsigned int scal_size = version == 2 ? 11 : 12;
	for (int i = 0; i < nscal; i++, p += scal_size) {
		u8 d[6];
		if (!calgary_hw->read_phys(p, d, sizeof(d)))
			return -ENODEV;
		// The register base is stored unaligned and little-endian, starting at the entry's second
		// byte, so it is put together byte by byte.
		scal_nodes[i].cbar = (u32)d[1] | (u32)d[2] << 8 | (u32)d[3] << 16 | (u32)d[4] << 24;
		scal_nodes[i].attr = d[5];
	}
	// Set last, so a failed read leaves the count at zero and calgary_locate_windows has nothing
	// to map.
	num_scal_nodes = nscal;
	return 0;
}

bool scal_is_calgary(const scal_node &n) { return n.attr == 4 || n.attr == 5; }

bool bus_populated(u8 bus, u16 dev_id)
{
	// A CalIOC2 bus counts as populated without a probe. For Calgary, slots 1 to 7 are probed at
	// function 0, where a vendor ID of 0xffff means that nobody answered; slot 0 is where
	// calgary_detect found the bridge itself.
	if (is_calioc2(dev_id))
		return true;
	for (u8 slot = 1; slot < 8; slot++)
		if ((early_pci_conf1_read32(bus, slot, 0, 0x00) & 0xffff) != 0xffff)
			return true;
	return false;
}

void *tce_space_alloc(int code)
{
	unsigned long size = table_bytes(code);
	// Aligning the table to its own size leaves the low address bits zero, which calgary_setup_tar
	// needs when it ORs in the size code.
	void *p = bootmem_alloc_nopanic(size, size, 0);
	// A block that ends above 4 GiB is given back and reported as a failure, so callers have a
	// single null case to handle.
	if (p && __pa(p) + size > (1ull << 32)) {
		bootmem_free(__pa(p), size);
		p = nullptr;
	}
	return p;
}

void tce_write(struct calgary_table *tbl, unsigned long index, u64 val)
{
	// The chip reads entries in big-endian order. Each one is flushed as it is written, so it is
	// visible in memory before the caller hands out the bus address.
	u64 *tp = tbl->it_base + index;
	*tp = __builtin_bswap64(val);
	calgary_hw->flush_entry(tp);
}

void tce_fill(struct calgary_table *tbl, unsigned long index, unsigned int npages, u64 phys, int dir)
{
	// The device may read in every direction, and write unless the transfer goes purely to it. A
	// DMA_TO_DEVICE buffer is thus protected against stray device writes.
	u64 t = TCE_READ;
	if (dir != DMA_TO_DEVICE)
		t |= TCE_WRITE;
	for (unsigned int i = 0; i < npages; i++, phys += PAGE_SIZE)
		tce_write(tbl, index + i, t | (phys & TCE_RPN_MASK));
}

void tce_clear(struct calgary_table *tbl, unsigned long index, unsigned int npages)
{
	// A zero entry grants neither read nor write, so later DMA to that page is refused instead of
	// reaching memory that has been reused.
	for (unsigned int i = 0; i < npages; i++)
		tce_write(tbl, index + i, 0);
}

void range_reserve(struct calgary_table *tbl, u64 start, u64 npages)
{
	u64 index = start >> PAGE_SHIFT;
	// Ranges are given in bus addresses and may lie wholly beyond a small table; such a range
	// needs no reservation because the allocator cannot reach it.
	if (index > tbl->it_size)
		return;
	u64 end = index + npages;
	// The second test catches a sum that wrapped around; both cases are clipped to the end of the
	// table.
	if (end > tbl->it_size || end < index)
		end = tbl->it_size;
	for (; index < end; index++)
		__set_bit((unsigned long)index, tbl->it_map);
}

void reserve_mem_range(struct calgary_table *tbl, u64 start, u64 size)
{
	if (size)
		range_reserve(tbl, start, (size + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

void reserve_regions(struct calgary_table *tbl, u16 dev_id)
{
	// Takes these entries out of allocation so that they are not handed out as good mappings.
	// calgary_range_free refuses addresses in the range computed from the same two values.
	range_reserve(tbl, bad_dma_address, CALGARY_EMERGENCY_PAGES);
	// Calgary loses just the legacy hole from 640 KiB to 1 MiB, entries 160 to 255; CalIOC2 loses
	// the whole first megabyte, entries 0 to 255.
	if (is_calgary(dev_id))
		range_reserve(tbl, 640 * 1024, (1024 - 640) * 1024 / PAGE_SIZE);
	else
		range_reserve(tbl, 0, (1024 * 1024) / PAGE_SIZE);
	// Bus addresses inside the bridge's own memory windows must not be given out for DMA. The
	// start comes as two 32-bit halves, and the second window counts only while PHB_CONFIG enables
	// it.
	u64 low = phb_read(tbl, PHB_MEM1_LOW), high = phb_read(tbl, PHB_MEM1_HIGH);
	reserve_mem_range(tbl, high << 32 | low, phb_read(tbl, PHB_MEM1_SIZE));
	if (phb_read(tbl, PHB_CONFIG) & PHB_MEM2_ENABLE) {
		low = phb_read(tbl, PHB_MEM2_LOW);
		high = phb_read(tbl, PHB_MEM2_HIGH);
		u64 size = (u64)phb_read(tbl, PHB_MEM2_SIZE_HIGH) << 32 | phb_read(tbl, PHB_MEM2_SIZE_LOW);
		reserve_mem_range(tbl, high << 32 | low, size);
	}
}

// Quiesces the bus, then rewriting the table address drops the cache.
void calgary_tce_cache_flush(struct calgary_table *tbl)
{
	// Saved here and written back after the flush. The reads that follow the writes push them
	// through to the chip before the code goes on.
	u32 aer = phb_read(tbl, PHB_AER);
	phb_write(tbl, PHB_AER, 0);
	(void)phb_read(tbl, PHB_PLSSR);
	int i = 0;
	u64 v;
	// Waits for the low byte of the split queue register to read 0xff, meaning no transactions are
	// outstanding. The wait is bounded because calgary_range_alloc calls this with its lock held
	// and interrupts off.
	do {
		v = calgary_hw->read64(split_queue_reg(tbl));
		i++;
	} while ((v & 0xff) != 0xff && i < 100);
	if (i == 100)
		printk(KERN_WARNING "Calgary: PCI bus not quiesced, continuing anyway\n");
	calgary_hw->write64(tar_reg(tbl), tbl->tar_val);
	phb_write(tbl, PHB_AER, aer);
	(void)phb_read(tbl, PHB_AER);
}

// CalIOC2 drops its cache only from hard stop, reached through soft stop
// once no soft-stop fault is pending.
void calioc2_tce_cache_flush(struct calgary_table *tbl)
{
	char *pmcr = reg(tbl->bbar, phb_off(tbl->it_busno) | PHB_PAGE_MIG_CTRL);
	char *debug = reg(tbl->bbar, phb_off(tbl->it_busno) | PHB_PAGE_MIG_DEBUG);
	int polls = 0;
	for (int count = 1;; count++) {
		printk(KERN_DEBUG "Calgary: CalIOC2 bus 0x%x entering tce cache blast sequence - count %d\n",
		       tbl->it_busno, count);
		u32 val = calgary_hw->read32(pmcr);
		printk(KERN_DEBUG "1a. read 0x%x [LE] from %p\n", val, pmcr);
		val |= PMR_SOFTSTOP;
		printk(KERN_DEBUG "1b. writing 0x%x [LE] to %p\n", val, pmcr);
		calgary_hw->write32(pmcr, val);
		printk(KERN_DEBUG "2a. starting to poll split queues\n");
		u64 q;
		do {
			q = calgary_hw->read64(split_queue_reg(tbl));
			polls++;
		} while ((q & 0xff) != 0xff && polls < 100);
		if (polls == 100)
			printk(KERN_WARNING "CalIOC2: PCI bus not quiesced, continuing anyway\n");
		// A pending fault means the soft stop did not take, so the loop requests it again. The
		// round with count 99 is the last.
		val = calgary_hw->read32(debug);
		printk(KERN_DEBUG "3. read 0x%x [LE] from %p\n", val, debug);
		if (!(val & PMR_SOFTSTOPFAULT))
			break;
		if (count + 1 >= 100) {
			printk(KERN_WARNING "CalIOC2: too many SoftStopFaults, aborting TCE cache flush sequence!\n");
			return;
		}
	}
	printk(KERN_DEBUG "5a. slamming into HardStop by reading %p\n", pmcr);
	// This read matters for its effect, not its value: with soft stop set and no fault pending, it
	// moves the bridge into hard stop. It must come before the table address write.
	u32 val = calgary_hw->read32(pmcr);
	printk(KERN_DEBUG "5b. read 0x%x [LE] from %p\n", val, pmcr);
	val = calgary_hw->read32(debug);
	printk(KERN_DEBUG "5c. read 0x%x [LE] from %p (debug)\n", val, debug);
	printk(KERN_DEBUG "6. invalidating TCE cache\n");
	calgary_hw->write64(tar_reg(tbl), tbl->tar_val);
	printk(KERN_DEBUG "7a. Re-reading PMCR\n");
	val = calgary_hw->read32(pmcr);
	printk(KERN_DEBUG "7b. read 0x%x [LE] from %p\n", val, pmcr);
	printk(KERN_DEBUG "8a. removing HardStop from PMCR\n");
	// Writing zero clears the stop request, so the bus runs again; the read that follows forces
	// the write out.
	val = 0;
	printk(KERN_DEBUG "8b. writing 0x%x [LE] to %p\n", val, pmcr);
	calgary_hw->write32(pmcr, val);
	val = calgary_hw->read32(pmcr);
	printk(KERN_DEBUG "8c. read 0x%x [LE] from %p\n", val, pmcr);
}

void calgary_dump_errors(struct calgary_table *tbl)
{
	// The watchdog clears PHB_CSR after this call, so the error bits have to be read and logged
	// here.
	u32 csr = phb_read(tbl, PHB_CSR), plssr = phb_read(tbl, PHB_PLSSR);
	printk(KERN_EMERG "Calgary: DMA error on Calgary PHB 0x%x, 0x%08x@CSR 0x%08x@PLSSR\n", tbl->it_busno, csr,
	       plssr);
}

void calioc2_dump_errors(struct calgary_table *tbl)
{
	u32 csr = phb_read(tbl, PHB_CSR), plssr = phb_read(tbl, PHB_PLSSR);
	u32 csmr = phb_read(tbl, PHB_CSMR), mck = phb_read(tbl, PHB_MCK);
	printk(KERN_EMERG "Calgary: DMA error on CalIOC2 PHB 0x%x\n", tbl->it_busno);
	printk(KERN_EMERG "Calgary: 0x%08x@CSR 0x%08x@PLSSR 0x%08x@CSMR 0x%08x@MCK\n", csr, plssr, csmr, mck);
	printk(KERN_EMERG "Calgary: ");
	// Prints seven registers, 0x810 to 0x870 in steps of 0x10.
	for (unsigned long off = 0x810; off <= 0x870; off += 0x10)
		printk("0x%08x@0x%lx ", phb_read(tbl, off), off);
	printk("\n");
	printk(KERN_EMERG "Calgary: 0x%08x@0x%x\n", phb_read(tbl, PHB_ROOT_COMPLEX_STATUS),
	       (unsigned int)PHB_ROOT_COMPLEX_STATUS);
}

// A longer split-completion timeout for the disk controller on bus 1.
void calgary_quirks(struct calgary_table *tbl, struct pci_dev *)
{
	if (tbl->it_busno != 1)
		return;
	int shift = split_timeout_shift[calgary_bus_info[tbl->it_busno].phbid & 3];
	char *target = reg(tbl->bbar, CHIP_CONFIG);
	// CHIP_CONFIG is shared by the chip's PHBs, so just this PHB's four bits are replaced. With
	// phbid 0 the shift is 44 and bits 44 to 47 become 0xe.
	u64 v = calgary_hw->read64(target);
	v &= ~(0xfull << shift);
	v |= SPLIT_TIMEOUT_2SEC << shift;
	calgary_hw->write64(target, v);
	(void)calgary_hw->read64(target);
}

void calioc2_quirks(struct calgary_table *tbl, struct pci_dev *)
{
	phb_write(tbl, PHB_SAVIOR, phb_read(tbl, PHB_SAVIOR) | 0x00800000);
}

// Also positional: quirks, cache flush, error dump. calgary_setup_tar picks one of the two sets by
// device ID, and the shared code calls through it.
constexpr struct calgary_chip_ops calgary_chip_ops = {calgary_quirks, calgary_tce_cache_flush, calgary_dump_errors};
constexpr struct calgary_chip_ops calioc2_chip_ops = {calioc2_quirks, calioc2_tce_cache_flush,
						      calioc2_dump_errors};

int calgary_table_create(struct pci_dev *dev)
{
	u8 bus = dev->bus->number;
	// A bus can have just one table; a second would leak the first and its running timer.
	if (calgary_bus_info[bus].tbl) {
		printk(KERN_ERR "Calgary: dev %p has sysdata->iommu %p\n", dev, calgary_bus_info[bus].tbl);
		BUG();
	}
	auto *tbl = (struct calgary_table *)kzalloc(sizeof(struct calgary_table), GFP_KERNEL);
	if (!tbl) {
		printk(KERN_ERR "Calgary: error allocating iommu_table\n");
		return -ENOMEM;
	}
	tbl->it_size = entries_for(calgary_table_size_code);
	tbl->it_busno = bus;
	tbl->bbar = calgary_bus_info[bus].bbar;
	__irq_spin_lock_init(&tbl->it_lock, "&tbl->it_lock", nullptr);
	// The bitmap holds one bit per entry: 1,048,576 entries take 131,072 bytes, which is order 5.
	// calgary_free_table repeats the same calculation, so both must change together.
	unsigned int order = pages_order(tbl->it_size / 8);
	tbl->it_map = (unsigned long *)__get_free_pages(GFP_KERNEL, order);
	if (!tbl->it_map) {
		printk(KERN_ERR "Calgary: cannot allocate bitmap\n");
		kfree(tbl);
		return -ENOMEM;
	}
	memset(tbl->it_map, 0, tbl->it_size / 8);
	tbl->dev = dev;
	// From here on calgary_find_table returns this table for the bus and for buses below it.
	calgary_bus_info[bus].tbl = tbl;
	return 0;
}

void calgary_free_table(u8 bus)
{
	struct calgary_table *tbl = calgary_bus_info[bus].tbl;
	if (!tbl)
		return;
	// Frees the bitmap and the descriptor but not the entries themselves, which came from boot
	// memory. The caller must have stopped the watchdog first, since its timer lives inside tbl.
	free_pages((unsigned long)tbl->it_map, pages_order(tbl->it_size / 8));
	kfree(tbl);
	calgary_bus_info[bus].tbl = nullptr;
}

int calgary_setup_tar(struct pci_dev *dev)
{
	if (int err = calgary_table_create(dev); err)
		return err;
	u8 bus = dev->bus->number;
	struct calgary_table *tbl = calgary_bus_info[bus].tbl;
	tbl->it_base = (u64 *)calgary_bus_info[bus].tce_space;
	// The entries must be blank before the chip learns the table's address, or leftover memory
	// contents could act as translations.
	tce_clear(tbl, 0, tbl->it_size);
	if (is_calgary(dev->device))
		tbl->chip_ops = &calgary_chip_ops;
	else if (is_calioc2(dev->device))
		tbl->chip_ops = &calioc2_chip_ops;
	else
		BUG();
	reserve_regions(tbl, dev->device);
	char *target = tar_reg(tbl);
	u64 v = calgary_hw->read64(target);
	v &= TAR_SW_KEEP;
	v |= __pa(tbl->it_base);
	v |= (u64)calgary_table_size_code;
	// Kept because both cache flush routines write this value back to the register; it must match
	// what the hardware holds.
	tbl->tar_val = v;
	calgary_hw->write64(target, v);
	(void)calgary_hw->read64(target);
	return 0;
}

void claim_bus_self(struct pci_dev *dev)
{
	// Records the bridge as the device that leads to its bus, on the parent bus if there is one
	// and otherwise on the bus itself.
	if (dev->bus->parent) {
		if (dev->bus->parent->self)
			printk(KERN_WARNING "Calgary: IEEEE, dev %p has bus->parent->self!\n", dev);
		dev->bus->parent->self = dev;
	} else {
		dev->bus->self = dev;
	}
}

void enable_translation(struct calgary_table *tbl, struct pci_dev *dev)
{
	// Done after calgary_setup_tar has loaded the table address, because from this write on the
	// chip looks up DMA in the table.
	u32 v = phb_read(tbl, PHB_CONFIG) | PHB_TCE_ENABLE | PHB_DAC_DISABLE | PHB_MCSR_ENABLE;
	printk(KERN_INFO "Calgary: enabling translation on %s PHB %#x\n",
	       is_calgary(dev->device) ? "Calgary" : "CalIOC2", tbl->it_busno);
	printk(KERN_INFO "Calgary: errant DMAs will now be prevented on this bus.\n");
	phb_write(tbl, PHB_CONFIG, v);
	(void)phb_read(tbl, PHB_CONFIG);
	// The timer carries a raw pointer to the table, so the table must outlive it. The first check
	// is due at once; later ones follow every WATCHDOG_JIFFIES.
	init_timer(&tbl->watchdog_timer);
	tbl->watchdog_timer.function = calgary_watchdog_check;
	tbl->watchdog_timer.data = (unsigned long)tbl;
	(void)mod_timer(&tbl->watchdog_timer, jiffies);
}

void disable_translation(struct calgary_table *tbl)
{
	printk(KERN_INFO "Calgary: disabling translation on PHB %#x!\n", tbl->it_busno);
	// Translation goes off before the table address is wiped below. The timer is deleted with
	// del_timer_sync, which waits for a running check, so the caller may free the table
	// afterwards.
	phb_write(tbl, PHB_CONFIG, phb_read(tbl, PHB_CONFIG) & ~(PHB_TCE_ENABLE | PHB_DAC_DISABLE | PHB_MCSR_ENABLE));
	(void)phb_read(tbl, PHB_CONFIG);
	(void)del_timer_sync(&tbl->watchdog_timer);
	char *target = tar_reg(tbl);
	calgary_hw->write64(target, calgary_hw->read64(target) & TAR_SW_KEEP);
	(void)calgary_hw->read64(target);
}

int calgary_locate_windows(void)
{
	char *windows[1] = {};
	for (int i = 0; i < num_scal_nodes; i++) {
		if (!scal_is_calgary(scal_nodes[i]))
			continue;
		char *ea = (char *)calgary_hw->map_window(scal_nodes[i].cbar, CALGARY_WINDOW_SIZE);
		if (!ea) {
			for (int j = 0; j < i; j++)
				if (windows[j])
					calgary_hw->unmap_window(windows[j]);
			return -ENODATA;
		}
		windows[i] = ea;
		for (int phb = 0; phb < CALGARY_PHBS; phb++) {
			u32 v = calgary_hw->read32(ea + phb_debug_offsets[phb] + PHB_DEBUG_STUFF);
			// The register packs the PHB's bus range: 0x00040600 gives start 4 and end 6, so buses
			// 4, 5 and 6 get this window and PHB. An end of zero means the single bus at start.
			unsigned int start = (v >> 16) & 0xff, end = (v >> 8) & 0xff;
			if (!end)
				end = start;
			// The counter is wider than a byte, so a range ending at 255 still terminates.
			for (unsigned int bus = start; bus <= end; bus++) {
				calgary_bus_info[bus].bbar = ea;
				calgary_bus_info[bus].phbid = (s8)phb;
			}
		}
	}
	return 0;
}

struct calgary_table *table_of(struct device *dev)
{
	// A null device has no table. Otherwise the device must be embedded in a pci_dev, as
	// to_pci_dev assumes.
	return dev ? calgary_find_table(to_pci_dev(dev)) : nullptr;
}

dma_addr_t map_pages(struct device *dev, struct calgary_table *tbl, u64 phys, unsigned int npages, int dir)
{
	unsigned long entry = calgary_range_alloc(dev, tbl, npages);
	if (entry == bad_dma_address) {
		printk(KERN_WARNING "Calgary: failed to allocate %u pages in iommu %p\n", npages, tbl);
		return bad_dma_address;
	}
	tce_fill(tbl, entry, npages, phys & PAGE_MASK, dir);
	// The table translates whole pages, so the offset within the page carries over: physical
	// 0x12345678 mapped at entry 0x300 gives bus address 0x300678.
	return ((dma_addr_t)entry << PAGE_SHIFT) | (phys & ~PAGE_MASK);
}

dma_addr_t calgary_map_single(struct device *dev, u64 phys, size_t size, int dir)
{
	struct calgary_table *tbl = table_of(dev);
	// Counts pages touched, not size divided by page size: 0x20 bytes at 0x1ff0 cross a boundary
	// and need two entries.
	return map_pages(dev, tbl, phys, (unsigned int)iommu_num_pages((unsigned long)phys, size), dir);
}

void calgary_unmap_single(struct device *dev, dma_addr_t addr, size_t size, int)
{
	// The bus address has the same page offset as the original buffer, so address and size give
	// back the page count used when mapping.
	if (struct calgary_table *tbl = table_of(dev))
		calgary_range_free(tbl, addr, (unsigned int)iommu_num_pages((unsigned long)addr, size));
}

void *calgary_alloc_coherent(struct device *dev, size_t size, dma_addr_t *handle, gfp_t gfp)
{
	struct calgary_table *tbl = table_of(dev);
	size = (size + PAGE_SIZE - 1) & PAGE_MASK;
	unsigned int order = pages_order(size);
	// The zone limits are dropped because the device sees a bus address from the table, not the
	// physical one; leaving out high memory also means the pages have a kernel address.
	void *p = (void *)__get_free_pages(gfp & ~(GFP_ZONE_DMA | GFP_ZONE_HIGHMEM | GFP_ZONE_DMA32), order);
	if (!p)
		return nullptr;
	memset(p, 0, size);
	dma_addr_t m = map_pages(dev, tbl, __pa(p), (unsigned int)(size >> PAGE_SHIFT), DMA_BIDIRECTIONAL);
	if (m == bad_dma_address) {
		free_pages((unsigned long)p, order);
		return nullptr;
	}
	*handle = m;
	return p;
}

void calgary_unmap_sg(struct device *dev, struct scatterlist *sg, int nents, int)
{
	struct calgary_table *tbl = table_of(dev);
	if (!tbl)
		return;
	struct scatterlist *s;
	int i;
	for_each_sg(sg, s, nents, i) {
		// A zero length marks the end of the mapped part. calgary_map_sg relies on this to undo a
		// list that was mapped halfway.
		if (!s->dma_length)
			break;
		calgary_range_free(tbl, s->dma_address, (unsigned int)iommu_num_pages((unsigned long)s->dma_address, s->dma_length));
	}
}

int calgary_map_sg(struct device *dev, struct scatterlist *sg, int nents, int dir)
{
	struct calgary_table *tbl = table_of(dev);
	struct scatterlist *s;
	int i;
	for_each_sg(sg, s, nents, i) {
		BUG_ON(!sg_page(s));
		unsigned int npages = (unsigned int)iommu_num_pages(s->offset, s->length);
		// Each segment gets its own range and none are merged, so success returns nents unchanged.
		unsigned long entry = calgary_range_alloc(dev, tbl, npages);
		if (entry == bad_dma_address) {
			// Stops calgary_unmap_sg at the segment that failed, so just the ones before it are
			// freed. The loop after that marks the whole list as unmapped, and 0 tells the caller
			// that nothing is mapped.
			s->dma_length = 0;
			calgary_unmap_sg(dev, sg, nents, dir);
			for_each_sg(sg, s, nents, i) {
				s->dma_address = bad_dma_address;
				s->dma_length = 0;
			}
			return 0;
		}
		s->dma_address = ((dma_addr_t)entry << PAGE_SHIFT) | s->offset;
		tce_fill(tbl, entry, npages, (u64)page_to_pfn(sg_page(s)) << PAGE_SHIFT, dir);
		s->dma_length = s->length;
	}
	return nents;
}

int calgary_init_one(struct pci_dev *dev)
{
	// On failure no reference has been taken and no translation enabled, so there is nothing to
	// undo. The quirks need the chip_ops set here, and translation is switched on last.
	if (int err = calgary_setup_tar(dev); err)
		return err;
	(void)pci_dev_get(dev);
	claim_bus_self(dev);
	struct calgary_table *tbl = calgary_bus_info[dev->bus->number].tbl;
	tbl->chip_ops->handle_quirks(tbl, dev);
	enable_translation(tbl, dev);
	return 0;
}

} // namespace

EXTERN_C_BEGIN

const struct calgary_hw *calgary_hw = &real_hw;
struct calgary_bus_info calgary_bus_info[256];
// Negative means no size was asked for; calgary_detect then chooses one from the amount of RAM.
int calgary_table_size_code = -1;
int calgary_translate_empty_slots;
int calgary_detected;

struct dma_mapping_ops calgary_dma_ops = {
	.alloc_coherent = calgary_alloc_coherent,
	.map_single = calgary_map_single,
	.unmap_single = calgary_unmap_single,
	.map_sg = calgary_map_sg,
	.unmap_sg = calgary_unmap_sg,
};

// Walks a comma-separated list: "1M,disable=3" sets size code 4 and switches off translation for
// bus 3. Words are matched as prefixes, unknown ones are skipped, and when a size is repeated the
// last one wins.
int calgary_parse_options(char *p)
{
	struct size_word {
		const char *word;
		int code;
	};
	static constexpr size_word sizes[] = {{"64k", 0}, {"128k", 1}, {"256k", 2}, {"512k", 3}, {"1M", 4}, {"2M", 5}, {"4M", 6}, {"8M", 7}};
	while (p && *p) {
		for (const auto &s : sizes)
			if (!strncmp(p, s.word, strlen(s.word)))
				calgary_table_size_code = s.code;
		if (!strncmp(p, "translate_empty_slots", 21))
			calgary_translate_empty_slots = 1;
		if (!strncmp(p, "disable", 7)) {
			p += 7;
			if (*p == '=')
				++p;
			// A "disable" without a readable number ends the parsing, including any words after
			// it. Base 0 accepts decimal, octal and 0x-prefixed hex.
			if (!*p)
				break;
			char *endp;
			unsigned long bus = simple_strtoul(p, &endp, 0);
			if (p == endp)
				break;
			if (bus < CALGARY_MAX_BUS) {
				printk(KERN_INFO "Calgary: disabling translation for PHB %#x\n", (unsigned int)bus);
				calgary_bus_info[bus].translation_disabled = true;
			}
		}
		p = strchr(p, ',');
		if (p)
			p++;
	}
	return 1;
}

struct calgary_table *calgary_find_table(struct pci_dev *pdev)
{
	// Climbs from the device's bus towards the root, so devices behind further bridges share the
	// table of the nearest bus that has one.
	for (struct pci_bus *b = pdev->bus; b; b = b->parent)
		if (struct calgary_table *tbl = calgary_bus_info[b->number].tbl)
			return tbl;
	return nullptr;
}

unsigned long calgary_range_alloc(struct device *dev, struct calgary_table *tbl, unsigned int npages)
{
	BUG_ON(npages == 0);
	u64 boundary = seg_boundary(dev);
	// The 4 GiB boundary comes to 0x100000 pages, as many as the largest table has entries.
	unsigned long boundary_size = (unsigned long)((boundary + 1 + PAGE_SIZE - 1) >> PAGE_SHIFT);
	// Guards the bitmap and the hint, and stays held across the cache flush and the second search.
	irqsave_guard guard(tbl->it_lock);
	unsigned long off = iommu_area_alloc(tbl->it_map, tbl->it_size, tbl->it_hint, npages, 0, boundary_size, 0);
	if (off == ~0ul) {
		// calgary_range_free does not flush the chip's cache, so it may still hold translations
		// for freed entries. They are flushed before the search restarts at 0 and reuses entries
		// behind the hint.
		tbl->chip_ops->tce_cache_blast(tbl);
		off = iommu_area_alloc(tbl->it_map, tbl->it_size, 0, npages, 0, boundary_size, 0);
		if (off == ~0ul) {
			printk(KERN_WARNING "Calgary: IOMMU full.\n");
			if (dma_overflow_panic)
				panic("Calgary: fix the allocator.\n");
			return (unsigned long)bad_dma_address;
		}
	}
	// The next search starts after this range. The hint may equal it_size, in which case the next
	// request fails its first search and takes the flush path.
	tbl->it_hint = off + npages;
	BUG_ON(tbl->it_hint > tbl->it_size);
	return off;
}

void calgary_range_free(struct calgary_table *tbl, u64 dma_addr, unsigned int npages)
{
	u64 entry = dma_addr >> PAGE_SHIFT;
	// Catches a driver that unmaps the failure value instead of checking for it; those entries
	// stay reserved.
	if (dma_addr >= bad_dma_address && dma_addr < bad_dma_address + CALGARY_EMERGENCY_PAGES * PAGE_SIZE) {
		WARN(1, KERN_ERR "Calgary: driver tried unmapping bad DMA address 0x%Lx\n", (unsigned long long)dma_addr);
		return;
	}
	BUG_ON(entry + npages > tbl->it_size);
	// The entries are cleared before their bits are released. In the other order another CPU could
	// claim and fill them, only to have its new translations wiped.
	tce_clear(tbl, (unsigned long)entry, npages);
	irqsave_guard guard(tbl->it_lock);
	iommu_area_free(tbl->it_map, (unsigned long)entry, npages);
}

void calgary_watchdog_check(unsigned long data)
{
	auto *tbl = (struct calgary_table *)data;
	u32 csr = phb_read(tbl, PHB_CSR);
	// The timer is re-armed only on the healthy path, so after an error the bus is shut down once
	// and not checked again.
	if (!(csr & CSR_AGENT_MASK)) {
		(void)mod_timer(&tbl->watchdog_timer, jiffies + WATCHDOG_JIFFIES);
		return;
	}
	// Logs the registers before PHB_CSR is cleared, since the clearing destroys the evidence.
	tbl->chip_ops->dump_error_regs(tbl);
	phb_write(tbl, PHB_CSR, 0);
	phb_write(tbl, PHB_CONFIG, phb_read(tbl, PHB_CONFIG) | PHB_SLOT_DISABLE);
	(void)phb_read(tbl, PHB_CONFIG);
}

void __init calgary_detect(void)
{
	if (dma_bounce_on || dma_remap_off || dma_hw_remap_found || !dma_calgary_wanted || !early_pci_conf1_enabled())
		return;
	printk(KERN_DEBUG "Calgary: detecting Calgary via BIOS EBDA area\n");
	u64 table;
	if (!locate_rio_table(&table)) {
		printk(KERN_DEBUG "Calgary: Unable to locate Rio Grande table in EBDA - bailing!\n");
		return;
	}
	if (int ret = build_detail_arrays(table); ret) {
		printk(KERN_DEBUG "Calgary: build_detail_arrays ret %d\n", ret);
		return;
	}
	// A size from the command line takes precedence over the computed one.
	if (calgary_table_size_code < 0)
		calgary_table_size_code = size_code_for_ram((u64)highest_ram_pfn << PAGE_SHIFT);
	bool found = false;
	for (unsigned int bus = 0; bus < CALGARY_MAX_BUS; bus++) {
		// Reads the first configuration word of slot 0: the low half is the vendor, the high half
		// the device.
		u32 id = early_pci_conf1_read32((u8)bus, 0, 0, 0x00);
		u16 dev_id = (u16)(id >> 16);
		if ((id & 0xffff) != CALGARY_VENDOR_ID || !is_cal_dev(dev_id))
			continue;
		struct calgary_bus_info &info = calgary_bus_info[bus];
		if (info.translation_disabled)
			continue;
		if (!calgary_translate_empty_slots && !bus_populated((u8)bus, dev_id))
			continue;
		// Tables are taken from boot memory now because a block of up to 8 MiB, aligned to its
		// size, may be impossible to find later.
		info.tce_space = tce_space_alloc(calgary_table_size_code);
		if (!info.tce_space) {
			// It is all or nothing: the tables of earlier buses are returned and calgary_detected
			// stays 0, so calgary_iommu_setup will decline.
			for (unsigned int b = 0; b < bus; b++)
				if (calgary_bus_info[b].tce_space) {
					bootmem_free(__pa(calgary_bus_info[b].tce_space), table_bytes(calgary_table_size_code));
					calgary_bus_info[b].tce_space = nullptr;
				}
			return;
		}
		found = true;
	}
	printk(KERN_DEBUG "Calgary: finished detection, Calgary %s\n", found ? "found" : "not found");
	if (!found)
		return;
	dma_hw_remap_found = 1;
	calgary_detected = 1;
	printk(KERN_INFO "PCI-DMA: Calgary IOMMU detected.\n");
	printk(KERN_INFO "PCI-DMA: Calgary TCE table spec is %d, CONFIG_IOMMU_DEBUG is %s.\n", calgary_table_size_code,
	       "disabled");
	// 0x100000 pages are 4 GiB. Devices that are not behind a Calgary bus have no table, and with
	// more RAM than that they may need bounce buffers.
	if (highest_ram_pfn > 0x100000)
		dma_bounce_on = 1;
}

int calgary_iommu_setup(void)
{
	if (dma_remap_off || !calgary_detected)
		return -ENODEV;
	printk(KERN_INFO "PCI-DMA: Using Calgary IOMMU\n");
	// Fills in bbar and phbid, which the register accesses in calgary_init_one depend on.
	if (int ret = calgary_locate_windows(); ret)
		return ret;
	int ret = 0;
	struct pci_dev *dev = nullptr;
	// pci_get_device drops the reference on the device passed in and takes one on the device it
	// returns, so leaving the loop early requires the explicit pci_dev_put.
	while ((dev = pci_get_device(CALGARY_VENDOR_ID, PCI_ANY_ID, dev))) {
		if (!is_cal_dev(dev->device))
			continue;
		u8 bus = dev->bus->number;
		// The bridge of a disabled bus is still recorded on its bus, but it gets no table and its
		// DMA is not translated.
		if (calgary_bus_info[bus].translation_disabled) {
			(void)pci_dev_get(dev);
			claim_bus_self(dev);
			continue;
		}
		// No table taken at detection, or no window naming the bus.
		if (!calgary_bus_info[bus].tce_space || !calgary_bus_info[bus].bbar)
			continue;
		ret = calgary_init_one(dev);
		if (ret) {
			pci_dev_put(dev);
			break;
		}
	}
	if (ret) {
		// Buses already brought up are taken down again in reverse dependency: hardware and timer
		// first, then the reference from calgary_init_one, then the memory. No device has been
		// given calgary_dma_ops at this point.
		for (unsigned int bus = 0; bus < 256; bus++) {
			struct calgary_table *tbl = calgary_bus_info[bus].tbl;
			if (!tbl)
				continue;
			disable_translation(tbl);
			pci_dev_put(tbl->dev);
			calgary_free_table((u8)bus);
		}
		printk(KERN_ERR "PCI-DMA: Calgary init failed %d, falling back to no_iommu\n", ret);
		return ret;
	}
	dev = nullptr;
	// A second pass, because a device can be matched only once the tables of all buses exist.
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)))
		if (calgary_find_table(dev))
			dev->dev.archdata.dma_ops = &calgary_dma_ops;
	dma_force_remap = 1;
	bad_dma_address = 0;
	if (!dma_ops)
		dma_ops = &nommu_dma_ops;
	return 0;
}

int calgary_reserve_bridge_windows(void)
{
	if (dma_remap_off || !calgary_detected)
		return -ENODEV;
	printk(KERN_DEBUG "Calgary: fixing up tce spaces\n");
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(CALGARY_VENDOR_ID, PCI_ANY_ID, dev))) {
		if (!is_cal_dev(dev->device))
			continue;
		struct calgary_table *tbl = calgary_bus_info[dev->bus->number].tbl;
		if (!tbl)
			continue;
		for (int r = 0; r < 4; r++) {
			struct resource *res = &dev->resource[PCI_BRIDGE_RESOURCES + r];
			if (!(res->flags & IORESOURCE_MEM) || !res->start)
				continue;
			// A resource's end is inclusive, hence the extra page: 0xf0000000 to 0xf00fffff gives
			// 0xff + 1 = 256 pages. range_reserve drops whatever lies past the end of the table.
			range_reserve(tbl, res->start, ((res->end - res->start) >> PAGE_SHIFT) + 1);
		}
	}
	return 0;
}

EXTERN_C_END

__setup("calgary=", calgary_parse_options);
late_initcall(calgary_reserve_bridge_windows);
