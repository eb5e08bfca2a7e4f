// Family 10h processors decode the extended configuration space through a
// window that some firmware leaves off: find a base above RAM and clear of
// the northbridge's high MMIO ranges, and switch it on on every CPU.
#include <quarn/acpi.h>
#include <quarn/compiler.h>
#include <quarn/dmi.h>
#include <quarn/printk.h>
#include <quarn/sort.h>
#include <asm/msr-index.h>
#include <asm/pci_x86.h>
#include "cpu.h"

// Runs on each CPU in turn and makes them agree on one window. The first CPU either adopts the
// base that firmware enabled or has find_mmconf_base() search for one; the result stays in two
// statics, and later CPUs compare their register with it and are rewritten when they differ.
// Nothing happens unless the probe flags ask for it, which the DMI table does for listed machines.
#define MMCONF_ENABLE 1ull
// The field holds the power of two of the bus count, so 8 means 256 buses.
#define MMCONF_BUSRANGE(v) (((v) >> 2) & 0xf)
#define MMCONF_BUSRANGE_256 (8ull << 2)
// Bits 32 to 47, so bases are handled in steps of 4 GiB.
#define MMCONF_BASE_MASK 0xffff00000000ull
// Bits 0, 1 and 6 to 19 of the old value survive the rewrite; the bus range and the base are
// replaced.
#define MMCONF_KEEP (0x3ull | (0x3fffull << 6))
#define SYSCFG_TOM2_ON (1ull << 21)
#define FOUR_GIB (1ull << 32)
#define DEFAULT_BASE 0xfc00000000ull

static u64 fam10h_mmconf_base;
static int fam10h_mmconf_status; // 0 not looked for, 1 found, -1 failed

static int set_check_enable_amd_mmconf(const struct dmi_system_id *)
{
	pci_probe_flags |= PCI_CHECK_ENABLE_AMD_MMCONF;
	return 0;
}

static const struct dmi_system_id mmconf_dmi_table[] = {
	{set_check_enable_amd_mmconf, "Sun Microsystems Machine", {DMI_MATCH(DMI_SYS_VENDOR, "Sun Microsystems")},
	 nullptr},
	{},
};

// Both ends are rounded down to 4 GiB, so end names the last block in use and the first free one
// lies 4 GiB above it.
struct mmio_range {
	u64 start, end;
};

static int cmp_range(const void *a, const void *b)
{
	u64 x = ((const mmio_range *)a)->start, y = ((const mmio_range *)b)->start;
	// Compared rather than subtracted, because a 64-bit difference would not fit the int result.
	return x < y ? -1 : x > y;
}

static bool usable(u64 base, u64 tom2)
{
	return base > tom2 && base != 0xfd00000000ull && base != 0xfe00000000ull;
}

// Returns 0 with *base set, or -1 with *base untouched when there is no bridge or no room.
static int find_mmconf_base(u64 *base)
{
	static const struct {
		u8 bus, slot;
		u16 vendor, device;
	} bridges[] = {{0, 0x18, 0x1022, 0x1200}, {0xff, 0, 0x1022, 0x1200}};
	if (!early_pci_conf1_enabled())
		return -1;
	int found = -1;
	// Tries both places where the bridge may sit. The identifier has the device in its upper half,
	// so a match reads 0x12001022.
	for (unsigned int i = 0; i < sizeof(bridges) / sizeof(bridges[0]) && found < 0; i++)
		if (early_pci_conf1_read32(bridges[i].bus, bridges[i].slot, 0, 0) ==
		    ((u32)bridges[i].device << 16 | bridges[i].vendor))
			found = (int)i;
	if (found < 0)
		return -1;
	u8 bus = bridges[found].bus, slot = bridges[found].slot;

	u64 syscfg = 0, tom2 = 0;
	// The second top-of-memory register is used only when SYSCFG says it is on; otherwise tom2 is
	// 0 and rules out no base.
	if (!cpu_probe->rdmsr_safe(MSR_K8_SYSCFG, &syscfg) && (syscfg & SYSCFG_TOM2_ON) &&
	    !cpu_probe->rdmsr_safe(MSR_K8_TOP_MEM2, &tom2))
		tom2 &= MMCONF_BASE_MASK;
	else
		tom2 = 0;
	u64 candidate = tom2 >= DEFAULT_BASE ? tom2 + FOUR_GIB : DEFAULT_BASE;

	struct mmio_range ranges[8];
	int n = 0;
	for (int i = 0; i < 8; i++) {
		u32 start = early_pci_conf1_read32(bus, slot, 1, (u8)(0x80 + 8 * i));
		u32 end = early_pci_conf1_read32(bus, slot, 1, (u8)(0x84 + 8 * i));
		// A range with neither of its two low bits set is not in use.
		if (!(start & 3) || !end)
			continue;
		// The register holds the address shifted right by 8: 0xfc000003 becomes 0xfc00000300 and,
		// masked, 0xfc00000000.
		ranges[n].start = ((u64)start << 8) & 0xff00000000ull;
		ranges[n].end = ((u64)end << 8) & 0xff00000000ull;
		n++;
	}
	if (!n) {
		*base = candidate;
		return 0;
	}
	sort(ranges, (size_t)n, sizeof(ranges[0]), cmp_range, nullptr);
	if (ranges[n - 1].end < candidate || ranges[0].start > candidate) {
		*base = candidate;
		return 0;
	}
	// Below the first range (when that does not wrap), above the last, or
	// in a gap wide enough.
	if (ranges[0].start >= FOUR_GIB && usable(ranges[0].start - FOUR_GIB, tom2)) {
		*base = ranges[0].start - FOUR_GIB;
		return 0;
	}
	if (usable(ranges[n - 1].end + FOUR_GIB, tom2)) {
		*base = ranges[n - 1].end + FOUR_GIB;
		return 0;
	}
	for (int i = 1; i < n; i++) {
		// With one range ending at 0xf000000000 and the next starting at 0xf200000000, the base
		// becomes 0xf100000000. Were the next to start there, no gap would be left.
		u64 after = ranges[i - 1].end + FOUR_GIB;
		if (ranges[i].start > after && usable(after, tom2)) {
			*base = after;
			return 0;
		}
	}
	return -1;
}

extern "C" void fam10h_check_enable_mmcfg(void)
{
	// The boot CPU gets here first.
	static bool machines_checked;
	if (!machines_checked) {
		machines_checked = true;
		(void)dmi_check_system(mmconf_dmi_table);
	}
	if (!(pci_probe_flags & PCI_CHECK_ENABLE_AMD_MMCONF))
		return;
	u64 val;
	if (cpu_probe->rdmsr_safe(MSR_FAM10H_MMIO_CONF_BASE, &val))
		return;
	// A window left on by firmware is accepted when ACPI is in use or when it covers all 256
	// buses.
	if ((val & MMCONF_ENABLE) && (!acpi_pci_disabled || MMCONF_BUSRANGE(val) >= 8)) {
		u64 base = val & MMCONF_BASE_MASK;
		// Also true after a failed search, so a CPU with a working window can still supply the
		// base.
		if (fam10h_mmconf_status <= 0) {
			fam10h_mmconf_base = base;
			fam10h_mmconf_status = 1;
			return;
		}
		// This CPU already agrees; with another base it goes on and is rewritten to the shared
		// one.
		if (base == fam10h_mmconf_base)
			return;
	}
	// The search runs once: a failure is kept as -1, and later CPUs do not repeat it.
	if (!fam10h_mmconf_status) {
		u64 base;
		if (find_mmconf_base(&base) == 0) {
			fam10h_mmconf_base = base;
			fam10h_mmconf_status = 1;
		} else {
			fam10h_mmconf_status = -1;
		}
	}
	if (fam10h_mmconf_status != 1)
		return;
	printk(KERN_INFO "Enable MMCONFIG on AMD Family 10h\n");
	(void)cpu_probe->wrmsr_safe(MSR_FAM10H_MMIO_CONF_BASE,
				    (val & MMCONF_KEEP) | fam10h_mmconf_base | MMCONF_BUSRANGE_256 | MMCONF_ENABLE);
}
