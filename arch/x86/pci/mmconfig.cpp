// Memory-mapped configuration: the regions of the firmware's MCFG table or
// of a known host bridge, checked against the memory map, mapped and
// reserved.
#include <quarn/pci.h>
#include <asm/msr-index.h>
#include <quarn/acpi.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/ioport.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <asm/e820.h>
#include <asm/ioremap.h>
#include <asm/pci_x86.h>
#include <asm/processor.h>

// Finds the windows through which PCI configuration space is accessed as memory, and installs the
// accessors for them. mmconfig_setup drives this in an early and a late pass: a known host bridge
// or else the MCFG table fills acpi_mcfg_config, the regions are checked against reserved ranges,
// then mapped and published through pci_ext_cfg_ops. One rejected region or failed mapping gives
// up the whole set. The mappings point into acpi_mcfg_config, so they have to go before that array
// is freed. The ranges enter the iomem tree at once for a known bridge, otherwise from the late
// initcall.
#define MMCONFIG_APER_MIN (2 * 1024 * 1024)
#define MMCONFIG_BUS_SIZE (1ull << 20)
#define FAM10H_MMIO_CONF_ENABLE 0x1
#define FAM10H_MMIO_CONF_BUSRANGE_MASK 0xf
#define FAM10H_MMIO_CONF_BUSRANGE_SHIFT 2
#define FAM10H_MMIO_CONF_BASE_MASK (~0xfffffull)

// cfg is borrowed from acpi_mcfg_config, while virt is owned by the mapping and is null when
// nothing is mapped.
struct mmconfig_mapping {
	struct acpi_mcfg_allocation *cfg;
	u8 *virt;
};
static_assert(sizeof(struct mmconfig_mapping) == 16);

static constinit struct mmconfig_mapping *mmconfig_mappings;
static constinit int mmconfig_mapping_count;
static constinit bool mmconfig_known_bridge;
// Also set when mapping fails, so true means that the late initcall has nothing left to insert.
static constinit bool mmconfig_resources_inserted;
static constinit struct resource *mmconfig_resources;

static u8 *mmconfig_address(unsigned int seg, unsigned int bus, unsigned int devfn)
{
	for (int i = 0; i < mmconfig_mapping_count; i++) {
		struct mmconfig_mapping &m = mmconfig_mappings[i];
		// virt stands for bus 0 even if start_bus_number is higher, so the absolute bus number is
		// the index: bus 1 with devfn 8 gives offset 0x108000.
		if (m.cfg->pci_segment == seg && m.cfg->start_bus_number <= bus && bus <= m.cfg->end_bus_number)
			return m.virt ? m.virt + ((u64)bus << 20 | (u64)devfn << 12) : nullptr;
	}
	return nullptr;
}

static int mmconfig_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value)
{
	u8 *addr = nullptr;
	if (bus <= 255 && devfn <= 255 && reg >= 0 && reg <= 4095)
		addr = mmconfig_address(seg, bus, devfn);
	// All ones is also what a read of an absent device gives, so a caller that ignores the error
	// sees no device.
	if (!addr) {
		*value = ~0u;
		return -EINVAL;
	}
	addr += reg;
	// Each case makes a single volatile access of the asked width, since device registers can
	// react to the size and number of accesses.
	switch (len) {
	case 1:
		*value = *(volatile u8 *)addr;
		break;
	case 2:
		*value = *(volatile u16 *)addr;
		break;
	case 4:
		*value = *(volatile u32 *)addr;
		break;
	}
	return 0;
}

static int mmconfig_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 value)
{
	u8 *addr = nullptr;
	if (bus <= 255 && devfn <= 255 && reg >= 0 && reg <= 4095)
		addr = mmconfig_address(seg, bus, devfn);
	if (!addr)
		return -EINVAL;
	addr += reg;
	switch (len) {
	case 1:
		*(volatile u8 *)addr = (u8)value;
		break;
	case 2:
		*(volatile u16 *)addr = (u16)value;
		break;
	case 4:
		*(volatile u32 *)addr = value;
		break;
	}
	return 0;
}

const struct pci_raw_cfg_ops mmconfig_ops = {
	.read = mmconfig_read,
	.write = mmconfig_write,
};

static void mmconfig_free_regions(void)
{
	kfree(acpi_mcfg_config);
	acpi_mcfg_config = nullptr;
	acpi_mcfg_entries_count = 0;
}

// Drops the regions of any earlier source first. If the allocation fails, the table is left empty
// with a count of 0.
static struct acpi_mcfg_allocation *mmconfig_alloc_regions(int n)
{
	mmconfig_free_regions();
	auto *r = (struct acpi_mcfg_allocation *)kcalloc((size_t)n, sizeof(struct acpi_mcfg_allocation), GFP_KERNEL);
	if (r) {
		acpi_mcfg_config = r;
		acpi_mcfg_entries_count = n;
	}
	return r;
}

static u32 probe_read32(unsigned int devfn, int reg)
{
	u32 v = 0;
	(void)pci_base_cfg_ops->read(0, 0, devfn, reg, 4, &v);
	return v;
}

// The name is returned even when the window is unusable. The bridge then counts as known without
// regions, and the MCFG table is not consulted either. Null comes back only when the allocation
// fails.
static const char *mmconfig_probe_e7520(void)
{
	u32 win = 0;
	(void)pci_base_cfg_ops->read(0, 0, PCI_DEVFN(0, 0), 0xce, 2, &win);
	win &= 0xf000;
	if (win == 0 || win == 0xf000)
		return "Intel Corporation E7520 Memory Controller Hub";
	struct acpi_mcfg_allocation *r = mmconfig_alloc_regions(1);
	if (!r)
		return nullptr;
	// The four bits kept are address bits 28 to 31: 0xe000 becomes 0xe0000000.
	r->address = (u64)win << 16;
	r->pci_segment = 0;
	r->start_bus_number = 0;
	r->end_bus_number = 255;
	return "Intel Corporation E7520 Memory Controller Hub";
}

static const char *mmconfig_probe_intel_945(void)
{
	u32 pciexbar = probe_read32(PCI_DEVFN(0, 0), 0x48);
	const char *name = "Intel Corporation 945G/GZ/P/PL Express Memory Controller Hub";
	if (!(pciexbar & 1))
		return name;
	u32 mask, len;
	// The size code picks 256, 128 or 64 MiB. At 1 MiB per bus, the last bus number below becomes
	// 255, 127 or 63.
	switch ((pciexbar >> 1) & 3) {
	case 0:
		mask = 0xf0000000u;
		len = 0x10000000u;
		break;
	case 1:
		mask = 0xf8000000u;
		len = 0x08000000u;
		break;
	case 2:
		mask = 0xfc000000u;
		len = 0x04000000u;
		break;
	default:
		return name;
	}
	u32 base = pciexbar & mask;
	// The window must sit on 256 MiB and below the top of the 32-bit space.
	if ((base & 0x0fffffffu) || base >= 0xf0000000u)
		return name;
	struct acpi_mcfg_allocation *r = mmconfig_alloc_regions(1);
	if (!r)
		return nullptr;
	r->address = base;
	r->pci_segment = 0;
	r->start_bus_number = 0;
	r->end_bus_number = (u8)((len >> 20) - 1);
	return name;
}

#ifdef QUARN_HOST
EXTERN_C u64 host_rdmsr(u32 msr);
#define mmconfig_rdmsr host_rdmsr
#else
#define mmconfig_rdmsr rdmsr
#endif

// In contrast to the Intel probes, a window that is switched off gives null, so the caller falls
// back to the MCFG table.
static const char *mmconfig_probe_amd_fam10h(void)
{
	if (!(pci_probe_flags & PCI_CHECK_ENABLE_AMD_MMCONF))
		return nullptr;
	u64 msr = mmconfig_rdmsr(MSR_FAM10H_MMIO_CONF_BASE);
	if (!(msr & FAM10H_MMIO_CONF_ENABLE))
		return nullptr;
	u64 base = msr & FAM10H_MMIO_CONF_BASE_MASK;
	unsigned int busbits = (msr >> FAM10H_MMIO_CONF_BUSRANGE_SHIFT) & FAM10H_MMIO_CONF_BUSRANGE_MASK;
	if (!busbits)
		return nullptr;
	unsigned int segnbits = 0;
	// A segment has at most 256 buses, so range bits beyond 8 become segments: a value of 10 gives
	// 4 segments of 256 buses, placed 256 MiB apart.
	if (busbits > 8) {
		segnbits = busbits - 8;
		busbits = 8;
	}
	int n = 1 << segnbits;
	struct acpi_mcfg_allocation *r = mmconfig_alloc_regions(n);
	if (!r)
		return nullptr;
	for (int i = 0; i < n; i++) {
		r[i].address = base + ((u64)i << 28);
		r[i].pci_segment = (u16)i;
		r[i].start_bus_number = 0;
		r[i].end_bus_number = (u8)((1u << busbits) - 1);
	}
	return "AMD Family 10h NB";
}

struct mmconfig_host_bridge_probe {
	u32 bus;
	u32 devfn;
	u16 vendor;
	u16 device;
	const char *(*probe)(void);
};

static constexpr struct mmconfig_host_bridge_probe mmconfig_host_bridge_probes[] = {
	{0, PCI_DEVFN(0, 0), PCI_VENDOR_ID_INTEL, 0x3590, mmconfig_probe_e7520},
	{0, PCI_DEVFN(0, 0), PCI_VENDOR_ID_INTEL, 0x2770, mmconfig_probe_intel_945},
	{0, PCI_DEVFN(0x18, 0), PCI_VENDOR_ID_AMD, 0x1200, mmconfig_probe_amd_fam10h},
	{0xff, PCI_DEVFN(0, 0), PCI_VENDOR_ID_AMD, 0x1200, mmconfig_probe_amd_fam10h},
};

static bool mmconfig_check_host_bridges(void)
{
	mmconfig_free_regions();
	for (const auto &p : mmconfig_host_bridge_probes) {
		u32 l = 0;
		(void)pci_base_cfg_ops->read(0, p.bus, p.devfn, 0, 4, &l);
		// The first dword holds the vendor ID in its low half and the device ID in its high half,
		// so 0x35908086 matches the first entry.
		if ((l & 0xffff) != p.vendor || (l >> 16) != p.device)
			continue;
		const char *name = p.probe();
		if (name) {
			printk(KERN_INFO "PCI: Found %s %s MMCONFIG support.\n", name,
			       acpi_mcfg_entries_count ? "with" : "without");
			return true;
		}
		// The first entry whose IDs match decides; if its probe returns null, later entries are
		// not tried.
		break;
	}
	return false;
}

// Also cleans up after a partly finished mmconfig_map_all, where the slots not yet reached are
// null and skipped. With the count at 0 the accessors find no window and return -EINVAL.
extern "C" void mmconfig_unmap_all(void)
{
	for (int i = 0; i < mmconfig_mapping_count; i++) {
		struct mmconfig_mapping &m = mmconfig_mappings[i];
		if (m.virt) {
			iounmap(m.virt);
			m.virt = nullptr;
		}
	}
	kfree(mmconfig_mappings);
	mmconfig_mappings = nullptr;
	mmconfig_mapping_count = 0;
}

static bool mmconfig_map_all(void)
{
	int n = acpi_mcfg_entries_count;
	mmconfig_mappings = (struct mmconfig_mapping *)kcalloc((size_t)n, sizeof(struct mmconfig_mapping), GFP_KERNEL);
	if (!mmconfig_mappings) {
		printk(KERN_ERR "PCI: Can not allocate memory for mmconfig structures\n");
		return false;
	}
	// Set before the loop so that mmconfig_unmap_all covers the regions mapped so far when a later
	// one fails.
	mmconfig_mapping_count = n;
	for (int i = 0; i < n; i++) {
		struct acpi_mcfg_allocation *cfg = &acpi_mcfg_config[i];
		// Maps from bus 0 whatever the start bus is, because mmconfig_address indexes by absolute
		// bus number. An end bus of 63 takes 64 MiB.
		u64 size = ((u64)cfg->end_bus_number + 1) << 20;
		mmconfig_mappings[i].cfg = cfg;
		mmconfig_mappings[i].virt = (u8 *)ioremap_nocache(cfg->address, size);
		if (!mmconfig_mappings[i].virt) {
			printk(KERN_ERR "PCI: Cannot map mmconfig aperture for segment %d\n", cfg->pci_segment);
			mmconfig_unmap_all();
			return false;
		}
		printk(KERN_INFO "PCI: Using MMCONFIG at %llx - %llx\n", (unsigned long long)cfg->address,
		       (unsigned long long)(cfg->address + size - 1));
	}
	pci_ext_cfg_ops = &mmconfig_ops;
	return true;
}

// The resources and their names share one block, which stays allocated because the iomem tree goes
// on pointing into it.
static void mmconfig_insert_resources(unsigned long extra)
{
	// Room for "PCI MMCONFIG 65535", which is 18 characters, and the terminator.
	static constexpr size_t name_len = 19;
	int n = acpi_mcfg_entries_count;
	size_t each = sizeof(struct resource) + name_len;
	struct resource *res = nullptr;
	// Keeps n * each from wrapping, which would yield a block too small for the loop below.
	if (n > 0 && (size_t)n <= ~(size_t)0 / each)
		res = (struct resource *)kzalloc((size_t)n * each, GFP_KERNEL);
	if (!res) {
		printk(KERN_ERR "PCI: Unable to allocate MMCONFIG resources\n");
		return;
	}
	char *names = (char *)(res + n);
	for (int i = 0; i < n; i++) {
		struct acpi_mcfg_allocation *cfg = &acpi_mcfg_config[i];
		char *name = names + (size_t)i * name_len;
		snprintf(name, name_len, "PCI MMCONFIG %u", cfg->pci_segment);
		res[i].name = name;
		res[i].start = cfg->address + ((u64)cfg->start_bus_number << 20);
		// The end is inclusive: buses 0 to 63 at 0xe0000000 end at 0xe3ffffff.
		res[i].end = res[i].start + (((u64)cfg->end_bus_number - cfg->start_bus_number + 1) << 20) - 1;
		res[i].flags = IORESOURCE_MEM | extra;
		(void)insert_resource(&iomem_resource, &res[i]);
	}
	mmconfig_resources = res;
	mmconfig_resources_inserted = true;
}

// Halves the tested size until the test passes or the size falls below
// 16 MiB; a shorter reserved part shrinks the region's bus range.
extern "C" int mmconfig_area_reserved(int (*test)(u64 start, u64 end, u32 type), u64 addr, u64 size, int i,
				      struct acpi_mcfg_allocation *cfg, int with_e820)
{
	u64 old_size = size;
	bool valid = false;
	while (!test(addr, addr + size, E820_RESERVED)) {
		size >>= 1;
		if (size < (16ull << 20))
			break;
	}
	// A region that passes at its full size is accepted however small it is; the 16 MiB floor
	// counts only after halving.
	if (size >= (16ull << 20) || size == old_size) {
		printk(KERN_NOTICE "PCI: MCFG area at %llx reserved in %s\n", (unsigned long long)addr,
		       with_e820 ? "E820" : "ACPI motherboard resources");
		valid = true;
		if (old_size != size) {
			// A 256 MiB region starting at bus 0 that passes after two halvings, at 64 MiB, ends
			// at bus 63. The change is made in the caller's table, so mapping and resources follow
			// it.
			cfg->end_bus_number = (u8)(cfg->start_bus_number + (size >> 20) - 1);
			printk(KERN_NOTICE "PCI: updated MCFG configuration %d: base %llx segment %hu buses %u - %u\n", i,
			       (unsigned long long)cfg->address, cfg->pci_segment, cfg->start_bus_number,
			       cfg->end_bus_number);
		}
	}
	return valid;
}

static int mmconfig_e820_reserved(u64 start, u64 end, u32 type) { return e820_covers_range(start, end, type); }

static void mmconfig_reject_broken(int early)
{
	for (int i = 0; i < acpi_mcfg_entries_count; i++) {
		struct acpi_mcfg_allocation *cfg = &acpi_mcfg_config[i];
		printk(KERN_NOTICE "PCI: MCFG configuration %d: base %llx segment %hu buses %u - %u\n", i,
		       (unsigned long long)cfg->address, cfg->pci_segment, cfg->start_bus_number, cfg->end_bus_number);
		u64 addr = cfg->address + ((u64)cfg->start_bus_number << 20);
		u64 size = ((u64)cfg->end_bus_number - cfg->start_bus_number + 1) << 20;
		bool valid = false;
		// The early pass relies on E820 alone. In the late pass E820 is the fallback and starts
		// again from the full size, since the halving worked on a copy.
		if (!early) {
			valid = mmconfig_area_reserved(mmconfig_acpi_reserved, addr, size, i, cfg, 0);
			if (!valid)
				printk(KERN_ERR "PCI: BIOS Bug: MCFG area at %llx is not reserved in ACPI "
				       "motherboard resources\n",
				       (unsigned long long)cfg->address);
		}
		if (!valid && pci_base_cfg_ops)
			valid = mmconfig_area_reserved(mmconfig_e820_reserved, addr, size, i, cfg, 1);
		if (!valid) {
			printk(KERN_INFO "PCI: Not using MMCONFIG.\n");
			mmconfig_unmap_all();
			mmconfig_free_regions();
			return;
		}
	}
}

static void mmconfig_setup(int early)
{
	if (!(pci_probe_flags & PCI_PROBE_MMCONF))
		return;
	// The late pass goes on only while another access method is still selected. A successful early
	// pass has narrowed the probe bits to MMCONFIG, so nothing is mapped twice.
	if (!early && !(pci_probe_flags & (PCI_PROBE_BIOS | PCI_PROBE_CONF1 | PCI_PROBE_CONF2)))
		return;
	if (mmconfig_known_bridge)
		return;
	if (early && pci_base_cfg_ops && mmconfig_check_host_bridges())
		mmconfig_known_bridge = true;
	// The registers of a known bridge outrank the table, even when they gave no usable region.
	if (!mmconfig_known_bridge)
		(void)acpi_table_parse_by_id("MCFG", acpi_parse_mcfg);
	if (acpi_mcfg_entries_count == 0 || !acpi_mcfg_config || acpi_mcfg_config[0].address == 0)
		return;
	mmconfig_reject_broken(early);
	if (acpi_mcfg_entries_count == 0)
		return;
	if (mmconfig_map_all()) {
		// Ranges from the MCFG table are not inserted here; the late initcall adds them without
		// the busy flag.
		if (mmconfig_known_bridge)
			mmconfig_insert_resources(IORESOURCE_BUSY);
		pci_probe_flags = (pci_probe_flags & ~PCI_PROBE_MASK) | PCI_PROBE_MMCONF;
	} else {
		// Without a mapping the ranges are never reserved.
		mmconfig_resources_inserted = true;
	}
}

extern "C" void mmconfig_early_setup(void) { mmconfig_setup(1); }
extern "C" void mmconfig_late_setup(void) { mmconfig_setup(0); }

// Returns 1 when there is nothing to insert: the ranges are in already, mapping failed, or
// MMCONFIG is not in use.
extern "C" int mmconfig_late_insert_resources(void)
{
	if (mmconfig_resources_inserted || !(pci_probe_flags & PCI_PROBE_MMCONF) || acpi_mcfg_entries_count == 0)
		return 1;
	mmconfig_insert_resources(0);
	return 0;
}
late_initcall(mmconfig_late_insert_resources);

extern "C" void amd_nb_enable_ext_config(void)
{
#ifndef QUARN_HOST
	static constexpr u32 msr_nb_cfg = 0xc001001f;
	static constexpr u64 enable_cf8_ext_cfg = 1ull << 46;
	// Reading first keeps the other bits of the register, and the write is skipped when the bit is
	// already set. Both accesses act on the CPU that runs this call.
	u64 v = rdmsr(msr_nb_cfg);
	if (!(v & enable_cf8_ext_cfg))
		wrmsr(msr_nb_cfg, v | enable_cf8_ext_cfg);
#endif
}
