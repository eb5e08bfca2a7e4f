// Root-bus windows of multi-node AMD systems: each northbridge link
// forwards only some bus numbers, port ranges and memory ranges, read here
// from the northbridge's routing registers before any bus is scanned.
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/init.h>
#include <quarn/ioport.h>
#include <quarn/notifier.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/smp.h>
#include <asm/amd_bus.h>
#include <asm/msr.h>
#include <asm/pci_x86.h>
#include <asm/processor.h>

// Builds a table of root buses from the northbridge's routing registers, then gives each root the
// port and memory windows routed to its node and link. The bus routes must be read first, since
// the port and memory routes find their root by searching that table. Address space that no known
// root claims is tracked in a window_range array, cut down route by route, and what remains goes
// to the default root. Register access goes through an amd_bus_source, so the decoding does not
// depend on real hardware. Later root_bus_apply_windows links the finished windows into a root
// bus, which then points straight into this table.
constinit struct pci_root_info root_bus_info[PCI_ROOT_NR];
constinit int root_bus_info_count;
constinit u64 fam10h_mmconf_start, fam10h_mmconf_end;

// Bus 0x40 becomes "PCI Bus #40", 12 bytes with the terminator. The windows' resource names point
// at this buffer.
static void range_print_name(struct pci_root_info *info)
{
	int n = 0;
	for (const char *p = "PCI Bus #"; *p; p++)
		info->name[n++] = *p;
	static constexpr char hex[] = "0123456789abcdef";
	info->name[n++] = hex[(info->bus_min >> 4) & 0xf];
	info->name[n++] = hex[info->bus_min & 0xf];
	info->name[n] = 0;
}

// Ends are inclusive, and an inverted range is ignored, so callers may pass one that clipping has
// emptied. With merge set, the range widens the first window of equal flags that it overlaps or
// touches; otherwise it takes a new slot, and is dropped once PCI_ROOT_WINDOWS are in use.
extern "C" void root_info_add_window(struct pci_root_info *info, u64 start, u64 end, unsigned long flags, int merge)
{
	if (start > end)
		return;
	if (merge) {
		for (int i = 0; i < info->res_num; i++) {
			struct resource *r = &info->res[i];
			if (r->flags != flags)
				continue;
			u64 lo = start > r->start ? start : r->start;
			u64 hi = end < r->end ? end : r->end;
			// Adjoining counts as touching: for [0x1000, 0x1fff] and [0x2000, 0x2fff], lo is
			// 0x2000 and hi + 1 is 0x2000, so they join into [0x1000, 0x2fff].
			if (lo > hi + 1)
				continue;
			if (start < r->start)
				r->start = start;
			if (end > r->end)
				r->end = end;
			return;
		}
	}
	if (info->res_num >= PCI_ROOT_WINDOWS)
		return;
	struct resource *r = &info->res[info->res_num++];
	r->name = info->name;
	r->flags = flags;
	r->start = start;
	r->end = end;
	r->parent = r->sibling = r->child = nullptr;
}

// Removes [start, end] from every range in the array; an entry whose end is 0 is free. A range may
// vanish, lose its head or tail, or split: cutting [0x1000, 0x1fff] from [0, 0xffff] leaves [0,
// 0xfff] and puts [0x2000, 0xffff] in a free entry.
extern "C" void window_range_cut(struct window_range *ranges, u64 start, u64 end)
{
	for (int j = 0; j < WINDOW_RANGES; j++) {
		struct window_range &r = ranges[j];
		if (!r.end)
			continue;
		if (start <= r.start && r.end <= end) {
			r.start = r.end = 0;
		} else if (start <= r.start && r.start <= end) {
			r.start = end + 1;
		} else if (r.start < start && r.end >= start && r.end <= end) {
			r.end = start - 1;
		} else if (r.start < start && r.end > end) {
			int k = 0;
			while (k < WINDOW_RANGES && ranges[k].end)
				k++;
			if (k < WINDOW_RANGES) {
				ranges[k].start = end + 1;
				ranges[k].end = r.end;
			} else {
				printk(KERN_ERR "run of slot in ranges\n");
			}
			// Shortened last, because the upper piece above copies the old end.
			r.end = start - 1;
		}
	}
}

static struct pci_root_info *find_root_info(int node, int link)
{
	for (int i = 0; i < root_bus_info_count; i++)
		if (root_bus_info[i].node == node && root_bus_info[i].link == link)
			return &root_bus_info[i];
	return nullptr;
}

// Merging lets a leftover that adjoins one of the default root's own windows extend it. With no
// default root the leftovers go to nobody.
static void ranges_to_default(struct window_range *ranges, struct pci_root_info *info, unsigned long flags)
{
	if (!info)
		return;
	for (int j = 0; j < WINDOW_RANGES; j++)
		if (ranges[j].end)
			root_info_add_window(info, ranges[j].start, ranges[j].end, flags, 1);
}

struct nb_id {
	u8 bus, slot;
	u16 vendor, device;
};
static constexpr struct nb_id nb_ids[] = {
	{0, 0x18, 0x1022, 0x1100},
	{0, 0x18, 0x1022, 0x1200},
	{0xff, 0, 0x1022, 0x1200},
	{0, 0x18, 0x1022, 0x1300},
};

// The northbridge's function 0 at bus and slot of its row in nb_ids: the
// row, or -1 for none.
static int find_northbridge(const struct amd_bus_source *src)
{
	for (unsigned int i = 0; i < sizeof(nb_ids) / sizeof(nb_ids[0]); i++) {
		u32 id = src->read_cfg(nb_ids[i].bus, nb_ids[i].slot, 0, 0);
		// The first configuration dword holds the device in its high half and the vendor in its
		// low half, so the first row matches 0x11001022.
		if (id == ((u32)nb_ids[i].device << 16 | nb_ids[i].vendor))
			return (int)i;
	}
	return -1;
}

// The bus-number routes that are enabled, one root each.
static void read_bus_routes(const struct amd_bus_source *src, u8 bus, u8 slot)
{
	root_bus_info_count = 0;
	for (int i = 0; i < 4; i++) {
		u32 reg = src->read_cfg(bus, slot, 1, 0xe0 + 4 * i);
		// The low three bits must be exactly 3. A value of 0x7f400113 passes and gives buses 0x40
		// to 0x7f on node 1, link 1.
		if ((reg & 7) != 3)
			continue;
		struct pci_root_info *info = &root_bus_info[root_bus_info_count++];
		*info = {};
		info->bus_min = (reg >> 16) & 0xff;
		info->bus_max = (int)(reg >> 24);
		info->node = (reg >> 4) & 7;
		info->link = (reg >> 8) & 3;
		range_print_name(info);
	}
}

// The I/O port routes to their roots; what none takes goes to def.
static void read_io_routes(const struct amd_bus_source *src, u8 bus, u8 slot, struct pci_root_info *def)
{
	struct window_range range[WINDOW_RANGES] = {};
	range[0].end = 0xffff;
	for (int i = 0; i < 4; i++) {
		u32 base = src->read_cfg(bus, slot, 1, 0xc0 + 8 * i);
		u32 limit = src->read_cfg(bus, slot, 1, 0xc4 + 8 * i);
		if (!(base & 3))
			continue;
		int node = limit & 7, link = (limit >> 4) & 3;
		struct pci_root_info *info = find_root_info(node, link);
		// A route without a known root is not cut from range, so its ports end up with the default
		// root.
		if (!info)
			continue;
		// Routes have 4 KiB granularity: base 0x1003 and limit 0x3011 give [0x1000, 0x3fff] on
		// node 1, link 1.
		u64 start = base & 0xfff000;
		u64 end = (limit & 0xfff000) | 0xfff;
		printk(KERN_DEBUG "node %d link %d: io port [%lx, %lx]\n", node, link, start, end);
		if (end > 0xffff)
			end = 0xffff;
		root_info_add_window(info, start, end, IORESOURCE_IO, 1);
		window_range_cut(range, start, end);
	}
	ranges_to_default(range, def, IORESOURCE_IO);
}

// Family 10h's MMCONFIG region from its register, or none (0, 0).
static void read_fam10h_mmconf(const struct amd_bus_source *src)
{
	// Cleared first, because an end of 0 is what the other functions take as no region.
	fam10h_mmconf_start = fam10h_mmconf_end = 0;
	if (src->family < 0x10)
		return;
	u64 msr = src->read_msr(0xc0010058);
	if (msr & 1) {
		// For 0xe0000021 the size field is 8, so the region is 1 << 28 bytes, or 256 MiB:
		// [0xe0000000, 0xefffffff].
		fam10h_mmconf_start = msr & ~0xfffffull;
		fam10h_mmconf_end = fam10h_mmconf_start + (1ull << (((msr >> 2) & 0xf) + 20)) - 1;
	}
}

// One memory route [start, end] to info, with the configuration region
// taken out of it (which may split it or leave nothing).
static void add_mmio_route(struct pci_root_info *info, struct window_range *range, u64 start, u64 end)
{
	const u64 mstart = fam10h_mmconf_start, mend = fam10h_mmconf_end;
	bool moved = false, split = false;
	// The configuration region is never a window.
	if (mend) {
		// With the region at [0xe0000000, 0xefffffff], a route wholly inside gets start 0xf0000000
		// and then end 0xdfffffff, which the start > end test below reports as none.
		if (start >= mstart && start <= mend) {
			start = mend + 1;
			moved = true;
		}
		if (end >= mstart && end <= mend) {
			end = mstart - 1;
			moved = true;
		}
		// A route that encloses the region, such as [0xd0000000, 0xffffffff], is stored in two
		// parts: [0xd0000000, 0xdfffffff] here, and [0xf0000000, 0xffffffff] by the common code at
		// the end.
		if (start < mstart && end > mend) {
			root_info_add_window(info, start, mstart - 1, IORESOURCE_MEM, 0);
			window_range_cut(range, start, mstart - 1);
			printk(" ==> [%lx, %lx]", start, mstart - 1);
			start = mend + 1;
			split = true;
		}
		if (start > end) {
			printk("%s", split ? "\n" : " ==> none\n");
			return;
		}
		if (moved || split)
			printk(" %s [%lx, %lx]", split ? "and" : "==>", start, end);
	}
	root_info_add_window(info, start, end, IORESOURCE_MEM, 1);
	window_range_cut(range, start, end);
	// Ends the log line that read_mmio_routes began without a newline.
	printk("\n");
}

// The memory routes to their roots, below 1012 GiB and outside memory
// (TOM, TOM2) and MMCONFIG; what none takes goes to def.
static void read_mmio_routes(const struct amd_bus_source *src, u8 bus, u8 slot, struct pci_root_info *def)
{
	struct window_range range[WINDOW_RANGES] = {};
	range[0].end = 0xfcffffffffull;
	// The mask keeps bits 23 to 47, so the top of memory moves in steps of 8 MiB.
	u64 tom = src->read_msr(0xc001001a) & 0xffffff800000ull;
	printk(KERN_INFO "TOM: %016lx aka %ldM\n", (unsigned long)tom, (long)(tom >> 20));
	if (tom <= 0xffffffffull)
		window_range_cut(range, 0, tom - 1);
	// Must run before the route loop, since add_mmio_route clips against the region this stores.
	read_fam10h_mmconf(src);
	if (fam10h_mmconf_end) {
		printk(KERN_DEBUG "Fam 10h mmconf [%lx, %lx]\n", fam10h_mmconf_start, fam10h_mmconf_end);
		window_range_cut(range, fam10h_mmconf_start, fam10h_mmconf_end);
	}
	for (int j = 0; j < 8; j++) {
		u32 base = src->read_cfg(bus, slot, 1, 0x80 + 8 * j);
		u32 limit = src->read_cfg(bus, slot, 1, 0x84 + 8 * j);
		if (!(base & 3))
			continue;
		int node = limit & 7, link = (limit >> 4) & 3;
		struct pci_root_info *info = find_root_info(node, link);
		if (!info)
			continue;
		// Register bits 8 to 31 are address bits 16 to 39, hence the widening before the shift.
		// Base 0xd00003 and limit 0xdfff10 give [0xd0000000, 0xdfffffff] on node 0, link 1.
		u64 start = (u64)(base & 0xffffff00) << 8;
		u64 end = ((u64)(limit & 0xffffff00) << 8) | 0xffff;
		printk(KERN_DEBUG "node %d link %d: mmio [%lx, %lx]", node, link, start, end);
		add_mmio_route(info, range, start, end);
	}
	if (src->read_msr(0xc0010010) & (1u << 21)) {
		u64 tom2 = src->read_msr(0xc001001d) & 0xffffff800000ull;
		printk(KERN_INFO "TOM2: %016lx aka %ldM\n", (unsigned long)tom2, (long)(tom2 >> 20));
		// Memory above 4 GiB has to go before the leftovers are handed out, or the default root
		// would get it as a window. A TOM2 of 0x240000000 cuts [0x100000000, 0x23fffffff].
		window_range_cut(range, 0x100000000ull, tom2 - 1);
	}
	ranges_to_default(range, def, IORESOURCE_MEM);
}

// Returns -1 with the table untouched when no known northbridge answers, otherwise 0. The default
// root may be null if its node and link have no enabled bus route.
extern "C" int amd_bus_read_windows(const struct amd_bus_source *src)
{
	const int found = find_northbridge(src);
	if (found < 0)
		return -1;
	u8 bus = nb_ids[found].bus, slot = nb_ids[found].slot;
	read_bus_routes(src, bus, slot);
	int def_node = (src->read_cfg(bus, slot, 0, 0x60) >> 8) & 7;
	int def_link = (src->read_cfg(bus, slot, 0, 0x64) >> 8) & 3;
	struct pci_root_info *def = find_root_info(def_node, def_link);
	read_io_routes(src, bus, slot, def);
	read_mmio_routes(src, bus, slot, def);

	for (int i = 0; i < root_bus_info_count; i++) {
		struct pci_root_info *info = &root_bus_info[i];
		printk(KERN_DEBUG "bus: [%02x,%02x] on node %x link %x\n", info->bus_min, info->bus_max, info->node,
		       info->link);
		for (int k = 0; k < info->res_num; k++)
			printk(KERN_DEBUG "bus: %02x index %x %s: [%lx, %lx]\n", info->bus_min, k,
			       info->res[k].flags & IORESOURCE_IO ? "io port" : "mmio", info->res[k].start,
			       info->res[k].end);
	}
	return 0;
}

// The root is matched by its first bus number, and a bus that matches none keeps its resources.
// Slots beyond res_num are not changed either.
extern "C" void root_bus_apply_windows(struct pci_bus *bus)
{
	// One route means one root: the whole spaces are its already.
	if (root_bus_info_count <= 1)
		return;
	for (int i = 0; i < root_bus_info_count; i++) {
		struct pci_root_info *info = &root_bus_info[i];
		if (info->bus_min != bus->number)
			continue;
		for (int k = 0; k < info->res_num; k++) {
			struct resource *r = &info->res[k];
			bus->resource[k] = r;
			(void)insert_resource(r->flags & IORESOURCE_IO ? &ioport_resource : &iomem_resource, r);
		}
		return;
	}
}

#ifndef QUARN_HOST
static u32 early_cfg_read(u8 bus, u8 slot, u8 func, u8 off) { return early_pci_conf1_read32(bus, slot, func, off); }

// A failed read yields 0, so a caller testing an enable bit sees the feature as off.
static u64 msr_read(u32 msr)
{
	u32 lo, hi;
	if (rdmsr_safe(msr, &lo, &hi))
		return 0;
	return (u64)hi << 32 | lo;
}

static void enable_ext_config(void *) { amd_nb_enable_ext_config(); }

// Family 10h reaches extended configuration registers through port 0xcf8
// once each processor allows it.
static int amd_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
	// Masking the frozen flag treats a processor brought up during resume like any other. The
	// setting is made on that processor itself, and the call waits for it.
	if ((action & ~CPU_TASKS_FROZEN) == CPU_ONLINE)
		(void)smp_call_function_single((int)(long)hcpu, enable_ext_config, nullptr, 1);
	return NOTIFY_OK;
}

static struct notifier_block amd_cpu_nb = {.notifier_call = amd_cpu_notify};

static int __init amd_nb_bus_ranges_init(void)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD || !early_pci_conf1_enabled())
		return 0;
	const struct amd_bus_source src = {early_cfg_read, msr_read, boot_cpu_data.x86};
	(void)amd_bus_read_windows(&src);
	if (boot_cpu_data.x86 < 0x10)
		return 0;
	// Registering before the loop means a processor that comes online in between is still reached;
	// the loop serves those already up.
	if (register_cpu_notifier(&amd_cpu_nb) == 0) {
		int cpu;
		for_each_online_cpu(cpu)
			(void)amd_cpu_notify(&amd_cpu_nb, CPU_ONLINE, (void *)(long)cpu);
	}
	pci_probe_flags |= PCI_HAS_IO_ECS;
	return 0;
}
postcore_initcall(amd_nb_bus_ranges_init);
#endif
