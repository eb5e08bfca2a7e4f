// The quirk table: per pass of a function's life, rows of vendor and device
// ids with the workaround each runs. Hooks that need the machine's own
// services (mappings, DMI, the timers, root buses) live with the x86 layer.
#include <quarn/pci.h>
#include <quarn/delay.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/ioport.h>
#include <quarn/msi.h>
#include <quarn/pcieport_if.h>
#include <quarn/usb_pci_quirks.h>
#include <quarn/printk.h>
#include <asm/hpet.h>
#include <asm/pci_x86.h>

// Runs workarounds for particular PCI chips. pci_fixup_device takes the row table of the requested
// pass, walks it in order and calls the hook of each row whose ids match, so one function can get
// several hooks. Hooks either write configuration registers or correct the device record, and some
// do both. Others leave findings in the globals here, which later hooks read: a host bridge row
// decides whether the SMBus hooks act, and a south bridge row sets the slot range for the enable
// pass. The final pass is run over the known functions by an initcall, and the resume tables
// repeat register changes.
constinit int isa_dma_bridge_buggy;
EXPORT_SYMBOL(isa_dma_bridge_buggy);
// Chipset families whose peer-to-peer transfers are limited, one bit each.
constinit int pci_pci_problems;
EXPORT_SYMBOL(pci_pci_problems);
// Set by asus_hides_smbus_hostbridge and read by the SMBus hooks of the south bridges, so the host
// bridge must go through its header pass before them; otherwise they see 0 and return. It stays
// set, which lets quirk_i801_smbus_unhide work again in the early resume pass.
constinit int smbus_hidden_by_firmware;
// An E7520-class memory controller: its ports' services stay on INTx.
constinit int pcie_mch_quirk;
EXPORT_SYMBOL(pcie_mch_quirk);
// Device numbers on bus 0 behind a VIA V-Link south bridge; -1: none seen.
constinit int via_vlink_low = -1;
// Upper end of the slot range, inclusive. It keeps this default except for device 0x0686, where
// both ends become that chip's own slot.
constinit int via_vlink_high = 18;
// Whether a SiS function answers at 00:00.0.
constinit int pci_sis_at_root;
// Per E7520 root port (0x3595..0x359a) and function behind it: the link
// control offset whose low two bits must stay clear, 0 for none.
constinit int aspm_ctl_offsets[6 * 8];

#define HT_CAPTYPE_MSI_MAPPING 0xa8
// Offset from the start of the capability; bit 0 of that byte is the enable bit.
#define HT_MSI_FLAGS 0x02
#define HT_MSI_FLAGS_ENABLE 0x1

// A row with 0xffff in both fields runs its hook on every function, so such a hook has to check
// the class or other state itself, as quirk_video does.
struct pci_fixup_entry {
	u16 vendor, device; // 0xffff matches any
	void (*hook)(struct pci_dev *dev);
};

// Exposes an I/O range the chip decodes without a BAR.
extern "C" void quirk_claim_io_region(struct pci_dev *dev, unsigned int region, unsigned int size, int nr,
				const char *name)
{
	// Size must be a power of two. The mask also drops flag bits in the low part of a base
	// register: 0x0401 with size 128 becomes 0x0400, and the end below is then 0x047f.
	region &= ~(size - 1);
	// A base of zero after masking is taken as no range set, which also covers a caller whose
	// register read failed and left its zero in place.
	if (!region)
		return;
	// The previous content of this slot is overwritten, so a hook that claims several ranges for
	// one function must give each its own nr.
	struct resource *res = &dev->resource[nr];
	res->name = pci_name(dev);
	res->start = region;
	res->end = region + size - 1;
	res->flags = IORESOURCE_IO;
	// The message goes out whether or not the claim succeeds.
	(void)pci_claim_resource(dev, nr);
	dev_printk(KERN_INFO, &dev->dev, "quirk: region %04x-%04x claimed by %s\n", (unsigned int)res->start,
		   (unsigned int)res->end, name);
}

// A decode window the chip has enabled: shown, not claimed.
static void quirk_print_io_window(struct pci_dev *dev, const char *name, int reg, u32 enable)
{
	u32 val = 0;
	(void)pci_read_config_dword(dev, reg, &val);
	// All the bits in enable have to be set, so a caller passing 3u << 21 gets output just when
	// bits 21 and 22 are both on.
	if ((val & enable) != enable)
		return;
	u32 mask = (val >> 16) & 0xf;
	u32 size = 16;
	// Halves the size until the next lower bit is found in the mask, which leaves twice the
	// highest mask bit, or 1 for an empty mask. Mask 3 goes 16, 8, 4 and stops; a low half of
	// 0x0295 then prints 0294-0297.
	while (size > 1 && !(mask & (size >> 1)))
		size >>= 1;
	u32 base = (val & 0xffff) & ~(size - 1);
	dev_printk(KERN_INFO, &dev->dev, "%s PIO at %04x-%04x\n", name, base, base + size - 1);
}

static void quirk_print_mem_window(struct pci_dev *dev, const char *name, int reg, u32 enable)
{
	u32 val = 0;
	(void)pci_read_config_dword(dev, reg, &val);
	if ((val & enable) != enable)
		return;
	// The low six bits are the size mask in 64 KiB units. For 0xfed30083 the mask is 0x30000, the
	// loop below stops at size 0x40000, and the window printed is fed00000-fed3ffff.
	u32 mask = (val & 0x3f) << 16;
	u32 size = 8u << 20;
	while (size > 1 && !(mask & (size >> 1)))
		size >>= 1;
	u32 base = (val & 0xffff0000u) & ~(size - 1);
	dev_printk(KERN_INFO, &dev->dev, "%s MMIO at %04x-%04x\n", name, base, base + size - 1);
}

// Switches MSI and MSI-X off in the function itself, whatever the record says.
static void pci_msi_hw_off(struct pci_dev *dev)
{
	u16 ctl;
	// A missing capability gives position 0 and skips the step. The write also depends on a
	// successful read, since ctl has no value otherwise.
	if (int pos = pci_find_capability(dev, PCI_CAP_ID_MSI); pos && !pci_read_config_word(dev, pos + PCI_MSI_FLAGS, &ctl))
		(void)pci_write_config_word(dev, pos + PCI_MSI_FLAGS, (u16)(ctl & ~PCI_MSI_FLAGS_ENABLE));
	// The control word of MSI-X sits at the same offset within its capability as that of MSI, so
	// the same offset constant serves and just the enable bit differs.
	if (int pos = pci_find_capability(dev, PCI_CAP_ID_MSIX); pos && !pci_read_config_word(dev, pos + PCI_MSI_FLAGS, &ctl))
		(void)pci_write_config_word(dev, pos + PCI_MSI_FLAGS, (u16)(ctl & ~PCI_MSIX_FLAGS_ENABLE));
}

// ---- early ----

static void quirk_via_cx700_pci_parking_caching(struct pci_dev *dev)
{
	u8 b;
	// Parking and caching are tested separately; either can be switched off without the other. Bit
	// 6 here is the parking switch.
	if (!pci_read_config_byte(dev, 0x76, &b) && (b & 0x40)) {
		(void)pci_write_config_byte(dev, 0x76, (u8)(b & ~0x40));
		dev_printk(KERN_INFO, &dev->dev, "Disabling VIA CX700 PCI parking\n");
	}
	// Any non-zero value counts as caching in use, and all three registers are then rewritten
	// together.
	if (!pci_read_config_byte(dev, 0x72, &b) && b) {
		(void)pci_write_config_byte(dev, 0x72, 0);
		(void)pci_write_config_byte(dev, 0x75, 1);
		(void)pci_write_config_byte(dev, 0x77, 0);
		dev_printk(KERN_INFO, &dev->dev, "Disabling VIA CX700 PCI caching\n");
	}
}

static void quirk_pxh(struct pci_dev *dev)
{
	// Two halves are needed: this clears an enable bit that is already set in the hardware, while
	// msi_forbidden below marks the record for the time after.
	pci_msi_hw_off(dev);
	dev->msi_forbidden = 1;
	dev_printk(KERN_WARNING, &dev->dev, "PXH quirk detected; SHPC device MSI disabled\n");
}

// JMicron controllers present their functions by these two registers.
static void quirk_jmicron_ata(struct pci_dev *dev)
{
	// The two registers are changed through function 0 alone; the other functions of the chip
	// match the same rows and leave here.
	if (PCI_FUNC(dev->dev_fn) != 0)
		return;
	u32 conf1 = 0, conf5 = 0;
	(void)pci_read_config_dword(dev, 0x40, &conf1);
	(void)pci_read_config_dword(dev, 0x80, &conf5);
	// Clears the fields the switch below fills in, so that bits left from an earlier setting do
	// not mix with the new ones. Bits inside the mask are carried over from the register.
	conf1 &= 0xff300cfdu;
	// Bit 24 is cleared for all models and set again for 0x2365 and 0x2366.
	conf5 &= ~(1u << 24);
	switch (dev->device) {
	case 0x2360:
		conf1 |= 0x0002a100;
		break;
	case 0x2361:
	case 0x2363:
		conf1 |= 0x00c2a1b3;
		break;
	case 0x2365:
	case 0x2366:
		conf1 |= 0x00c2a1b3;
		conf5 |= 1u << 24;
		break;
	case 0x2368:
		conf1 |= 0x00c00000;
		break;
	}
	(void)pci_write_config_dword(dev, 0x40, conf1);
	(void)pci_write_config_dword(dev, 0x80, conf5);
	// The writes above can change how the chip presents itself, so the header type and class are
	// read again into the record. A byte of 0x80 gives header type 0 with multi_function set.
	u8 hdr = 0;
	(void)pci_read_config_byte(dev, PCI_HEADER_TYPE, &hdr);
	dev->header_type = hdr & 0x7f;
	dev->multi_function = !!(hdr & 0x80);
	u32 cls = 0;
	(void)pci_read_config_dword(dev, PCI_CLASS_REVISION, &cls);
	// The low byte of this dword is the revision: 0x01060100 gives class 0x010601.
	dev->class_code = cls >> 8;
}

static void quirk_no_ata_d3(struct pci_dev *dev)
{
	// The rows for this hook match every device of their vendors, so the class picks out the IDE
	// controllers. Shifting off the programming interface turns 0x01018a into 0x0101.
	if ((dev->class_code >> 8) == 0x0101)
		dev->quirk_flags |= PCI_DEV_FLAGS_NO_D3;
}

// One channel native and the other legacy is a mode the IDE code cannot drive.
static void quirk_ide_samemode(struct pci_dev *dev)
{
	u8 prog = 0;
	(void)pci_read_config_byte(dev, PCI_CLASS_PROG, &prog);
	// Bits 0 and 2 are the native-mode bits of the two channels, and a result of 1 or 4 means
	// exactly one is set. 0x8b is changed to 0x8a, while 0x8f, with both native, is left alone.
	if ((prog & 5) != 1 && (prog & 5) != 4)
		return;
	dev_printk(KERN_INFO, &dev->dev, "IDE mode mismatch; forcing legacy mode\n");
	prog &= (u8)~5;
	// The record is changed along with the register, because code that looks at class_code does
	// not read the device again.
	dev->class_code &= ~5u;
	(void)pci_write_config_byte(dev, PCI_CLASS_PROG, prog);
}

static void quirk_svwks_csb5ide(struct pci_dev *dev)
{
	u8 prog = 0;
	(void)pci_read_config_byte(dev, PCI_CLASS_PROG, &prog);
	// Unlike quirk_ide_samemode, this also acts when both channels are native: 0x8f becomes 0x8a.
	if (!(prog & 5))
		return;
	prog &= (u8)~5;
	dev->class_code &= ~5u;
	(void)pci_write_config_byte(dev, PCI_CLASS_PROG, prog);
}

static void quirk_cyrix_5530_video_trap(struct pci_dev *dev)
{
	// Bit 1 is cleared and the other bits are written back as read. The resume table runs this
	// again.
	u8 r = 0;
	(void)pci_read_config_byte(dev, 0x42, &r);
	(void)pci_write_config_byte(dev, 0x42, (u8)(r & ~2));
}

// ---- header ----

static void quirk_enable_ht_msi(struct pci_dev *dev)
{
	int pos = pci_find_ht_capability(dev, HT_CAPTYPE_MSI_MAPPING);
	// The counter bounds the walk, so a capability list that loops back on itself cannot hold the
	// kernel here.
	for (int ttl = PCI_FIND_CAP_TTL; pos && ttl > 0; ttl--) {
		u8 flags;
		// A mapping that cannot be read is passed over, and the walk goes on to the next one.
		if (!pci_read_config_byte(dev, pos + HT_MSI_FLAGS, &flags)) {
			dev_printk(KERN_INFO, &dev->dev, "Enabling HT MSI Mapping\n");
			(void)pci_write_config_byte(dev, pos + HT_MSI_FLAGS, (u8)(flags | HT_MSI_FLAGS_ENABLE));
		}
		pos = pci_find_next_ht_capability(dev, pos, HT_CAPTYPE_MSI_MAPPING);
	}
}

// 1 when the first readable MSI mapping of the function is on.
extern "C" int msi_ht_cap_enabled(struct pci_dev *dev)
{
	int pos = pci_find_ht_capability(dev, HT_CAPTYPE_MSI_MAPPING);
	for (int ttl = PCI_FIND_CAP_TTL; pos && ttl > 0; ttl--) {
		u8 flags;
		if (!pci_read_config_byte(dev, pos + HT_MSI_FLAGS, &flags)) {
			dev_printk(KERN_INFO, &dev->dev, "Found %s HT MSI Mapping\n",
				   flags & HT_MSI_FLAGS_ENABLE ? "enabled" : "disabled");
			// Returns at the first successful read, so later mappings of the same function are not
			// looked at.
			return flags & HT_MSI_FLAGS_ENABLE;
		}
		pos = pci_find_next_ht_capability(dev, pos, HT_CAPTYPE_MSI_MAPPING);
	}
	// A function with no mapping at all gives the same answer as one whose mapping is off;
	// quirk_msi_ht_cap relies on 0 in both cases.
	return 0;
}

// Reads past 128 bytes of VPD hang these NICs.
static void quirk_brcm_570x_limit_vpd(struct pci_dev *dev)
{
	// Device 0x1639 is limited just for revisions whose upper four bits are zero, so 0x0f is
	// limited and 0x10 is not.
	bool limit = dev->device == 0x164a || dev->device == 0x16aa || dev->device == 0x164c ||
		     dev->device == 0x16ac || (dev->device == 0x1639 && !(dev->revision & 0xf0));
	// The record has no VPD when the pointer is null, so there is nothing to shorten. The new
	// length is 0x80, the 128 bytes that may be read.
	if (limit && dev->vpd)
		dev->vpd->len = 0x80;
}

static void quirk_p64h2_1k_io(struct pci_dev *dev)
{
	u16 en1k = 0;
	(void)pci_read_config_word(dev, 0x40, &en1k);
	// Bit 9 says the bridge works in 1 KB steps; without it the window already read stands.
	if (!(en1k & 0x200))
		return;
	dev_printk(KERN_INFO, &dev->dev, "Enable I/O Space to 1KB granularity\n");
	u8 io_base_lo = 0, io_limit_lo = 0;
	(void)pci_read_config_byte(dev, PCI_IO_BASE, &io_base_lo);
	(void)pci_read_config_byte(dev, PCI_IO_LIMIT, &io_limit_lo);
	// Keeping bits 2 and 3 of each byte adds address bits 10 and 11. A base byte of 0x14 gives
	// 0x1400, and a limit byte of 0x18 gives 0x1800, so the window ends at 0x1bff.
	u32 base = (u32)(io_base_lo & 0xfc) << 8;
	u32 limit = (u32)(io_limit_lo & 0xfc) << 8;
	// A base above the limit is how a bridge expresses a closed window, and the record is then
	// left as it was.
	if (base <= limit) {
		struct resource *res = &dev->resource[PCI_BRIDGE_RESOURCES];
		res->start = base;
		res->end = limit + 0x3ff;
	}
}

static void quirk_ncr53c810_rev1(struct pci_dev *dev)
{
	// A non-zero class is believed; the SCSI class is filled in just where the chip reports none.
	if (dev->class_code)
		return;
	dev_printk(KERN_INFO, &dev->dev, "NCR 53c810 rev 1 detected; setting PCI class\n");
	dev->class_code = 0x010000;
}

static void quirk_netmos(struct pci_dev *dev)
{
	switch (dev->device) {
	case 0x9735:
	case 0x9745:
	case 0x9835:
	case 0x9845:
	case 0x9855:
		break;
	default:
		return;
	}
	// The subsystem id encodes the ports on the card: 0x0012 means one parallel and two serial.
	unsigned int num_parallel = (dev->subsystem_device & 0xf0) >> 4;
	unsigned int num_serial = dev->subsystem_device & 0xf;
	if ((dev->class_code >> 8) == 0x0700 && num_parallel) {
		dev_printk(KERN_INFO, &dev->dev,
			   "Netmos %04x (%u parallel, %u serial); changing class SERIAL to OTHER (use parport_serial)\n",
			   dev->device, num_parallel, num_serial);
		// The programming interface byte is kept, so 0x070002 becomes 0x078002. With the serial
		// class gone, a driver that matches on that class no longer takes the card and the
		// combined driver can have it.
		dev->class_code = 0x078000 | (dev->class_code & 0xff);
	}
}

// The BAR reads as a memory address though the chip decodes 16 ports.
static void quirk_ide_bar0(struct pci_dev *dev)
{
	struct resource *r = &dev->resource[0];
	// An inclusive end of 0xf with start 0 describes 16 ports that have no address yet.
	if (r->start & 8) {
		r->start = 0;
		r->end = 0xf;
	}
}

static void quirk_ssc_bars(struct pci_dev *dev)
{
	if ((dev->class_code >> 8) != 0xff00)
		return;
	struct resource *r = &dev->resource[0];
	// An empty or unset BAR 0 is not put into the memory tree.
	if (r->start && r->end > r->start)
		(void)insert_resource(&iomem_resource, r); // a collision leaves it outside the tree
	// BARs 1 to 5 are wiped completely, including the flags and name, so the record shows BAR 0 as
	// the one range among the six.
	for (int i = 1; i < 6; i++) {
		struct resource *b = &dev->resource[i];
		b->start = b->end = 0;
		b->flags = 0;
		b->name = nullptr;
	}
}

static void quirk_via_ac97_unhide(struct pci_dev *dev)
{
	// The id row matches the south bridge on any board; this check narrows the change to a single
	// one.
	if (dev->subsystem_vendor != 0x1043 || dev->subsystem_device != 0x3227)
		return;
	u8 val = 0;
	(void)pci_read_config_byte(dev, 0x50, &val);
	// Either of the two top bits is enough to count as hidden, and both are cleared together.
	if (!(val & 0xc0))
		return;
	(void)pci_write_config_byte(dev, 0x50, (u8)(val & ~0xc0));
	(void)pci_read_config_byte(dev, 0x50, &val);
	// The register was read back because the write may not take effect. The outcome changes the
	// message and nothing else.
	if (val & 0xc0)
		dev_printk(KERN_INFO, &dev->dev, "Onboard AC97/MC97 devices continue to play 'hide and seek'! 0x%x\n",
			   val);
	else
		dev_printk(KERN_INFO, &dev->dev, "Enabled onboard AC97/MC97 devices\n");
}

static void quirk_sis_96x_smbus(struct pci_dev *dev)
{
	u8 val = 0;
	(void)pci_read_config_byte(dev, 0x77, &val);
	// Bit 4 hides the SMBus function. Calling this twice does no harm, since the second call finds
	// the bit clear; that happens after quirk_sis_503.
	if (val & 0x10) {
		dev_printk(KERN_INFO, &dev->dev, "Enabling SiS 96x SMBus\n");
		(void)pci_write_config_byte(dev, 0x77, (u8)(val & ~0x10));
	}
}

// The SiS 503 hides the SMBus function of a 96x south bridge.
static void quirk_sis_503(struct pci_dev *dev)
{
	// The old value is kept so that the register can be put back if the id turns out to be another
	// chip's.
	u8 reg = 0;
	(void)pci_read_config_byte(dev, 0x40, &reg);
	(void)pci_write_config_byte(dev, 0x40, (u8)(reg | 0x40));
	u16 devid = 0;
	(void)pci_read_config_word(dev, PCI_DEVICE_ID, &devid);
	// Setting bit 6 lets the real id be read. 0x0961 passes because its upper twelve bits are
	// 0x096, and 0x0018 is accepted by name; for others bit 6 is undone.
	if ((devid & 0xfff0) != 0x0960 && devid != 0x0018) {
		(void)pci_write_config_byte(dev, 0x40, reg);
		return;
	}
	// pci_fixup_device compares the record on every row, so rows further down the table see the
	// new id. The direct call below also serves ids such as 0x0964 that have no row of their own.
	dev->device = devid;
	quirk_sis_96x_smbus(dev);
}

static void quirk_ich6_lpc_hidden_smbus(struct pci_dev *dev)
{
	if (!smbus_hidden_by_firmware)
		return;
	// Runs at boot, one after the other, the three steps that otherwise happen around a sleep.
	// They must keep this order, which is also the order of the suspend, early resume and resume
	// passes.
	quirk_ich6_smbus_suspend(dev);
	quirk_ich6_smbus_resume_early(dev);
	quirk_ich6_smbus_resume(dev);
}

static void quirk_i801_smbus_unhide(struct pci_dev *dev)
{
	if (!smbus_hidden_by_firmware)
		return;
	u16 val = 0;
	(void)pci_read_config_word(dev, 0xf2, &val);
	// Bit 3 set means the SMBus function is hidden; if it is clear, no write is made.
	if (!(val & 8))
		return;
	(void)pci_write_config_word(dev, 0xf2, (u16)(val & ~8));
	(void)pci_read_config_word(dev, 0xf2, &val);
	// The read back tells whether the bit really went away.
	if (val & 8)
		dev_printk(KERN_INFO, &dev->dev, "i801 SMBus device continues to play 'hide and seek'! 0x%x\n", val);
	else
		dev_printk(KERN_INFO, &dev->dev, "Enabled i801 SMBus device\n");
}

// Boards whose firmware hides the south bridge's SMBus function.
struct smbus_hiding_board {
	u16 subsystem_vendor, bridge;
	// Rows with fewer than four ids are filled up with zeros, which the search skips.
	u16 subsystem_devices[4];
};
static constexpr struct smbus_hiding_board smbus_hiding_boards[] = {
	{0x1043, 0x1a30, {0x8025, 0x8070, 0x8088, 0x1626}},
	{0x1043, 0x2560, {0x8093, 0x80b1, 0x80b2}},
	{0x1043, 0x2530, {0x8030}},
	{0x1043, 0x255d, {0x8070}},
	{0x1043, 0x254c, {0x80c9}},
	{0x1043, 0x3580, {0x1751, 0x1821}},
	{0x1043, 0x3340, {0x184b, 0x186a}},
	{0x1043, 0x2570, {0x80f2}},
	{0x1043, 0x2590, {0x1882, 0x1977}},
	{0x103c, 0x3340, {0x088c, 0x0890}},
	{0x103c, 0x2570, {0x12bc, 0x12bd}},
	{0x103c, 0x2578, {0x12bf}},
	{0x144d, 0x3340, {0xc00c}},
	{0x0e11, 0x3340, {0x0058}},
	{0x0e11, 0x7123, {0xb16c}},
	{0x0e11, 0x2562, {0x00b8, 0x00b9}},
	{0x0e11, 0x1132, {0x001a}},
};

static void asus_hides_smbus_hostbridge(struct pci_dev *dev)
{
	for (const auto &b : smbus_hiding_boards) {
		// Both the board vendor and the host bridge id have to fit before the subsystem ids are
		// compared; the same vendor appears in many rows.
		if (b.subsystem_vendor != dev->subsystem_vendor || b.bridge != dev->device)
			continue;
		// Zero entries are padding and must not match, or a board with subsystem id 0 would set
		// the flag. Nothing here clears the flag again.
		for (u16 sd : b.subsystem_devices)
			if (sd && sd == dev->subsystem_device)
				smbus_hidden_by_firmware = 1;
	}
}

// Corrects the record alone: 0x0602 is the class of an EISA bridge, and the device's own register
// is not written.
static void quirk_eisa_bridge(struct pci_dev *dev) { dev->class_code = 0x060200; }

static void quirk_amd_ide_mode(struct pci_dev *dev)
{
	u8 sub = 0;
	(void)pci_read_config_byte(dev, PCI_CLASS_DEVICE, &sub);
	// Subclass 1 is IDE. In any other mode the controller is left as the firmware set it, so a
	// second run after a successful switch does nothing.
	if (sub != 1)
		return;
	// Bit 0 of this register is set around the two class writes and the old value is put back
	// afterwards. The writes have to stay between those two steps.
	u8 tmp = 0;
	(void)pci_read_config_byte(dev, 0x40, &tmp);
	(void)pci_write_config_byte(dev, 0x40, (u8)(tmp | 1));
	(void)pci_write_config_byte(dev, PCI_CLASS_PROG, 1);
	(void)pci_write_config_byte(dev, PCI_CLASS_DEVICE, 6);
	(void)pci_write_config_byte(dev, 0x40, tmp);
	// Matches what was just written: subclass 6 and interface 1 under the storage class, which is
	// AHCI.
	dev->class_code = 0x010601;
	dev_printk(KERN_INFO, &dev->dev, "set SATA to AHCI mode\n");
}

static void quirk_transparent_bridge(struct pci_dev *dev) { dev->transparent = 1; }

static void quirk_mellanox_tavor_bar(struct pci_dev *dev)
{
	// Replaces whatever BAR 1 reported by a 16 MiB range with no address yet.
	dev->resource[1].start = 0;
	dev->resource[1].end = 0xffffff;
}

static void quirk_via_97_devid(struct pci_dev *dev)
{
	(void)pci_write_config_byte(dev, 0xfc, 0);
	(void)pci_read_config_word(dev, PCI_DEVICE_ID, &dev->device);
}

// Records which slots on bus 0 quirk_via_vlink may touch later in the enable pass. If no listed
// south bridge is present, via_vlink_low keeps -1 and that hook does nothing.
static void quirk_via_vlink_range(struct pci_dev *dev)
{
	switch (dev->device) {
	case 0x0686:
		// Both ends become this chip's own slot, so its functions are the ones affected.
		via_vlink_low = via_vlink_high = (int)PCI_SLOT(dev->dev_fn);
		break;
	case 0x3227:
	case 0x3337:
		// With the upper end at its default of 18 this covers slots 15 to 18; the cases below
		// start at 16 and 17.
		via_vlink_low = 15;
		break;
	case 0x3177:
		via_vlink_low = 16;
		break;
	default: // 0x8231, 0x3074, 0x3147, 0x3109
		via_vlink_low = 17;
		break;
	}
}

static void quirk_via_acpi_irq(struct pci_dev *dev)
{
	u8 irq = 0;
	(void)pci_read_config_byte(dev, 0x42, &irq);
	irq &= 0xf;
	if (irq && irq != 2)
		dev->irq = irq;
}

static void quirk_vt8235_acpi(struct pci_dev *dev)
{
	u16 r = 0;
	(void)pci_read_config_word(dev, 0x88, &r);
	quirk_claim_io_region(dev, r & ~3u, 128, PCI_BRIDGE_RESOURCES, "vt8235 PM");
	// Cleared so that a failed second read claims nothing instead of claiming the first block
	// again in the second slot.
	r = 0;
	(void)pci_read_config_word(dev, 0xd0, &r);
	quirk_claim_io_region(dev, r & ~3u, 16, PCI_BRIDGE_RESOURCES + 1, "vt8235 SMB");
}

static void quirk_vt82c586_acpi(struct pci_dev *dev)
{
	// Bit 4 of the revision tells whether the chip has this block; without it the register at 0x48
	// is not read.
	if (!(dev->revision & 0x10))
		return;
	u32 r = 0;
	(void)pci_read_config_dword(dev, 0x48, &r);
	quirk_claim_io_region(dev, r & ~3u, 256, PCI_BRIDGE_RESOURCES, "vt82c586 ACPI");
}

static void quirk_vt82c686_acpi(struct pci_dev *dev)
{
	// The ACPI block is handled as on the vt82c586, including its revision check, and takes the
	// first slot. The two blocks below use the next two slots and are claimed even when that check
	// fails.
	quirk_vt82c586_acpi(dev);
	u16 hm = 0;
	(void)pci_read_config_word(dev, 0x70, &hm);
	quirk_claim_io_region(dev, hm & ~3u, 128, PCI_BRIDGE_RESOURCES + 1, "vt82c686 HW-mon");
	u32 smb = 0;
	(void)pci_read_config_dword(dev, 0x90, &smb);
	quirk_claim_io_region(dev, smb & ~3u, 16, PCI_BRIDGE_RESOURCES + 2, "vt82c686 SMB");
}

static void quirk_claim_dword(struct pci_dev *dev, int reg, unsigned int size, int nr, const char *name)
{
	// Starting from zero makes a failed read end in no claim. Low flag bits need no masking here,
	// as quirk_claim_io_region drops everything below the size.
	u32 region = 0;
	(void)pci_read_config_dword(dev, reg, &region);
	quirk_claim_io_region(dev, region, size, nr, name);
}

// ICH6 and later LPC bridges: ACPI/GPIO/TCO at dword 0x40, GPIO at 0x48.
static void quirk_ich6_lpc_acpi(struct pci_dev *dev)
{
	quirk_claim_dword(dev, 0x40, 128, PCI_BRIDGE_RESOURCES, "ICH6 ACPI/GPIO/TCO");
	quirk_claim_dword(dev, 0x48, 64, PCI_BRIDGE_RESOURCES + 1, "ICH6 GPIO");
}

static void quirk_ich4_lpc_acpi(struct pci_dev *dev)
{
	quirk_claim_dword(dev, 0x40, 128, PCI_BRIDGE_RESOURCES, "ICH4 ACPI/GPIO/TCO");
	// The GPIO base is at 0x58 on these chips and at 0x48 on the ICH6 family, which is why the two
	// families have separate hooks.
	quirk_claim_dword(dev, 0x58, 64, PCI_BRIDGE_RESOURCES + 1, "ICH4 GPIO");
}

// PIIX4 power management: the ACPI and SMBus blocks sit behind dwords 0x40
// and 0x90; the device-resource registers show what else it decodes.
static void quirk_piix4_acpi(struct pci_dev *dev)
{
	quirk_claim_dword(dev, 0x40, 64, PCI_BRIDGE_RESOURCES, "PIIX4 ACPI");
	quirk_claim_dword(dev, 0x90, 16, PCI_BRIDGE_RESOURCES + 1, "PIIX4 SMB");
	u32 res_a = 0;
	(void)pci_read_config_dword(dev, 0x5c, &res_a);
	// Windows B and C have two enable bits each, and both must be on. The other I/O windows have
	// one.
	quirk_print_io_window(dev, "PIIX4 devres B", 0x60, 3u << 21);
	quirk_print_io_window(dev, "PIIX4 devres C", 0x64, 3u << 21);
	if (res_a & (1u << 29)) {
		quirk_print_io_window(dev, "PIIX4 devres E", 0x68, 1u << 20);
		quirk_print_mem_window(dev, "PIIX4 devres F", 0x6c, 1u << 7);
	}
	if (res_a & (1u << 30)) {
		quirk_print_io_window(dev, "PIIX4 devres G", 0x70, 1u << 20);
		quirk_print_mem_window(dev, "PIIX4 devres H", 0x74, 1u << 7);
	}
	quirk_print_io_window(dev, "PIIX4 devres I", 0x78, 1u << 20);
	quirk_print_io_window(dev, "PIIX4 devres J", 0x7c, 1u << 20);
}

static void quirk_ali7101_acpi(struct pci_dev *dev)
{
	u16 r = 0;
	(void)pci_read_config_word(dev, 0xe0, &r);
	quirk_claim_io_region(dev, r, 64, PCI_BRIDGE_RESOURCES, "ali7101 ACPI");
	// As in quirk_vt8235_acpi, a stale value must not reach the second claim.
	r = 0;
	(void)pci_read_config_word(dev, 0xe2, &r);
	quirk_claim_io_region(dev, r, 32, PCI_BRIDGE_RESOURCES + 1, "ali7101 SMB");
}

// These S3 chips decode 64 MiB whatever BAR 0 says.
static void quirk_s3_64M(struct pci_dev *dev)
{
	struct resource *r = &dev->resource[0];
	// The BAR passes if it starts on a 64 MiB boundary and is exactly that long, for example
	// 0xf8000000-0xfbffffff. Otherwise it becomes an unplaced range of the right size.
	if ((r->start & 0x3ffffff) || r->end != r->start + 0x3ffffff) {
		r->start = 0;
		r->end = 0x3ffffff;
	}
}

// Accesses bounded by config_size, such as writes through /proc, stop after 160 bytes on this
// device.
static void quirk_ibm_cfg_size(struct pci_dev *dev) { dev->config_size = 0xa0; }
static void quirk_amd_nb_cfg_size(struct pci_dev *dev) { dev->config_size = pci_cfg_space_size_ext(dev); }
static void quirk_dunord_fixed(struct pci_dev *dev) { dev->resource[0].flags |= IORESOURCE_PCI_FIXED; }

static void quirk_nforce2_c1_halt(struct pci_dev *dev)
{
	u32 v = 0;
	(void)pci_read_config_dword(dev, 0x6c, &v);
	// Bits 16 to 23 are the field in question. Once it holds 1 nothing is written, so the repeat
	// at resume is silent if the setting survived.
	if (((v >> 16) & 0xff) == 0x01)
		return;
	dev_printk(KERN_WARNING, &dev->dev, "nForce2 C1 Halt Disconnect fixup\n");
	(void)pci_write_config_dword(dev, 0x6c, (v & ~0x00ff0000u) | 0x00010000u);
}

static void quirk_intel_24xx_transparent(struct pci_dev *dev)
{
	// The row takes in all devices of the vendor, so class and id range are checked here: 0x244e
	// passes, 0x2500 does not.
	if ((dev->class_code >> 8) == PCI_CLASS_BRIDGE_PCI && (dev->device & 0xff00) == 0x2400)
		dev->transparent = 1;
}

static void quirk_via_write_queue(struct pci_dev *dev)
{
	int reg = 0x55;
	// The mask names the bits to keep. By default the top three are cleared; two revisions of
	// device 0x0305 keep bit 5 as well.
	u8 mask = 0x1f;
	if (dev->device == 0x3099) {
		(void)pci_write_config_byte(dev, PCI_LATENCY_TIMER, 0);
		// This chip has the register at another offset, and its latency timer is zeroed whether or
		// not the queue bits are set.
		reg = 0x95;
	} else if (dev->device == 0x0305 && (dev->revision == 0x81 || dev->revision == 0x84)) {
		mask = 0x3f;
	}
	u8 old = 0;
	(void)pci_read_config_byte(dev, reg, &old);
	// Nothing to do if the bits outside the mask are already clear. An old value of 0xe5 becomes
	// 0x05 with mask 0x1f and 0x25 with mask 0x3f.
	if (!(old & ~mask))
		return;
	dev_printk(KERN_WARNING, &dev->dev,
		   "Disabling VIA memory write queue (PCI ID %04x, rev %02x): [%02x] %02x & %02x -> %02x\n",
		   dev->device, dev->revision, reg, old, mask, old & mask);
	(void)pci_write_config_byte(dev, reg, (u8)(old & mask));
}

// The PIIX4 ACPI function's interrupt is wired to IRQ 9.
static void quirk_piix4_acpi_irq(struct pci_dev *dev) { dev->irq = 9; }

static void quirk_ncr53c810_class(struct pci_dev *dev)
{
	if (dev->class_code)
		return;
	dev_printk(KERN_WARNING, &dev->dev, "Fixing NCR 53C810 class code\n");
	dev->class_code = 0x010000;
}

static void quirk_ucr_bar_flags(struct pci_dev *dev)
{
	dev_printk(KERN_WARNING, &dev->dev, "Fixing base address flags\n");
	// Bit 0 is the I/O space bit of a BAR, so the first four ranges are marked as ports in the
	// record.
	for (int i = 0; i < 4; i++)
		dev->resource[i].flags |= 1;
}

// ---- final ----

static void quirk_msi_intx_disable_bug(struct pci_dev *dev) { dev->quirk_flags |= PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG; }

// Only SB700 revisions 0x30..0x3a, told by their SMBus function.
static void quirk_msi_intx_disable_ati_bug(struct pci_dev *dev)
{
	struct pci_dev *smbus = pci_get_device(0x1002, 0x4385, nullptr);
	if (!smbus)
		return;
	// Both ends are included. The reference on the SMBus function is held just for this
	// comparison.
	if (smbus->revision >= 0x30 && smbus->revision <= 0x3a)
		dev->quirk_flags |= PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG;
	pci_dev_put(smbus);
}

// MSI mappings are only honoured when the host bridge is a HyperTransport one.
static void nv_msi_ht_cap_quirk(struct pci_dev *dev)
{
	struct pci_dev *host = pci_get_bus_and_slot(0, PCI_DEVFN(0, 0));
	if (!host) {
		dev_printk(KERN_WARNING, &dev->dev, "nv_msi_ht_cap_quirk didn't locate host bridge\n");
		return;
	}
	// The answer is saved before the host bridge is released, because the record may not be used
	// after that.
	bool host_ht = pci_find_ht_capability(host, HT_CAPTYPE_SLAVE) != 0;
	pci_dev_put(host);
	// With a HyperTransport host every mapping of the function is switched on; otherwise the loop
	// below switches every readable one off, including those the firmware had enabled.
	if (host_ht) {
		quirk_enable_ht_msi(dev);
		return;
	}
	int pos = pci_find_ht_capability(dev, HT_CAPTYPE_MSI_MAPPING);
	for (int ttl = PCI_FIND_CAP_TTL; pos && ttl > 0; ttl--) {
		u8 flags;
		if (!pci_read_config_byte(dev, pos + HT_MSI_FLAGS, &flags)) {
			dev_printk(KERN_INFO, &dev->dev, "Disabling HT MSI mapping");
			(void)pci_write_config_byte(dev, pos + HT_MSI_FLAGS, (u8)(flags & ~HT_MSI_FLAGS_ENABLE));
		}
		pos = pci_find_next_ht_capability(dev, pos, HT_CAPTYPE_MSI_MAPPING);
	}
}

// Needs a function with a secondary bus; the callers check that first. The restriction is put on
// that bus, so it concerns the devices behind the bridge.
static void no_subordinate_msi(struct pci_dev *dev)
{
	dev_printk(KERN_WARNING, &dev->dev, "MSI quirk detected; subordinate MSI disabled\n");
	dev->subordinate->bus_restrictions |= PCI_BUS_FLAGS_NO_MSI;
}

static void quirk_nvenet_msi(struct pci_dev *dev)
{
	if (!dev->subordinate)
		return;
	// Takes the function at slot 0, function 0 of the bus the bridge itself sits on.
	struct pci_dev *host = pci_get_slot(dev->bus, 0);
	if (!host)
		return;
	// One enabled mapping, on the host or on this bridge, is enough to leave MSI alone. The
	// bridge's mapping is examined just when the host's is off.
	if (!msi_ht_cap_enabled(host) && !msi_ht_cap_enabled(dev))
		no_subordinate_msi(dev);
	pci_dev_put(host);
}

static void quirk_msi_ht_cap(struct pci_dev *dev)
{
	// A bridge that has no mapping capability also counts as not enabled, and MSI behind it is
	// refused.
	if (dev->subordinate && !msi_ht_cap_enabled(dev))
		no_subordinate_msi(dev);
}

static void quirk_disable_msi(struct pci_dev *dev)
{
	if (dev->subordinate)
		no_subordinate_msi(dev);
}

static void quirk_disable_all_msi(struct pci_dev *dev)
{
	// This applies to the whole system, whichever function triggered it, and not just to the bus
	// of this bridge.
	pci_msi_forbid_all();
	dev_printk(KERN_WARNING, &dev->dev, "MSI quirk detected; MSI disabled\n");
}

static void quirk_nvidia_ck804_pcie_aer_ext_cap(struct pci_dev *dev)
{
	u8 b;
	// A failed read leaves first, so b is never tested without a value. A set bit 5 means the
	// capability is already linked.
	if (pci_read_config_byte(dev, 0xf41, &b) || (b & 0x20))
		return;
	(void)pci_write_config_byte(dev, 0xf41, (u8)(b | 0x20));
	dev_printk(KERN_INFO, &dev->dev, "Linking AER extended capability\n");
}

// Only once the bridge window is known.
static void quirk_p64h2_1k_io_fix_iobl(struct pci_dev *dev)
{
	u16 en1k = 0;
	(void)pci_read_config_word(dev, 0x40, &en1k);
	if (!(en1k & 0x200))
		return;
	u16 iobl = 0;
	(void)pci_read_config_word(dev, PCI_IO_BASE, &iobl);
	struct resource *res = &dev->resource[PCI_BRIDGE_RESOURCES];
	// The low byte of the register is the base and the high byte the limit. For a window of
	// 0x1400-0x1bff and a register of 0x1010, OR-ing in 0x14 and 0x1800 gives 0x1814. Bits are
	// added, never removed.
	u16 fixed = (u16)(iobl | (res->start >> 8) | (res->end & 0xfc00));
	if (fixed == iobl)
		return;
	dev_printk(KERN_INFO, &dev->dev, "Fixing P64H2 IOBL_ADR from 0x%x to 0x%x for 1KB granularity\n", iobl,
		   fixed);
	(void)pci_write_config_word(dev, PCI_IO_BASE, fixed);
}

// This system does not drive link power management: nothing to switch off.
static void quirk_disable_aspm_l0s(struct pci_dev *dev) { dev_printk(KERN_INFO, &dev->dev, "Disabling L0s\n"); }

static void quirk_intel_pcie_pm(struct pci_dev *dev)
{
	// The first assignment is a global and lengthens the settling time for everyone; forbid_d1d2
	// below concerns this function alone.
	pci_d3_settle_ms = 120;
	dev->forbid_d1d2 = 1;
}

static void quirk_pcie_mch(struct pci_dev *dev) { pcie_mch_quirk = 1; }

static void quirk_disable_pxb(struct pci_dev *dev)
{
	// A single chip revision is affected, and even there bit 6 is cleared just when it is set.
	if (dev->revision != 0x04)
		return;
	u16 config = 0;
	(void)pci_read_config_word(dev, 0x40, &config);
	if (!(config & (1u << 6)))
		return;
	config &= (u16)~(1u << 6);
	(void)pci_write_config_word(dev, 0x40, config);
	dev_printk(KERN_INFO, &dev->dev, "C0 revision 450NX. Disabling PCI restreaming\n");
}

static void quirk_mediagx_master(struct pci_dev *dev)
{
	u8 reg = 0;
	(void)pci_read_config_byte(dev, 0x41, &reg);
	// Bit 1 is the one to clear; the message below prints the value about to be written, not the
	// one found.
	if (!(reg & 2))
		return;
	reg &= (u8)~2;
	dev_printk(KERN_INFO, &dev->dev, "Fixup for MediaGX/Geode Slave Disconnect Boundary (0x41=0x%02x)\n", reg);
	(void)pci_write_config_byte(dev, 0x41, reg);
}

static void quirk_amd_ordering(struct pci_dev *dev)
{
	u32 pcic = 0;
	(void)pci_read_config_dword(dev, 0x4c, &pcic);
	// Both bits 1 and 2 must be on, so a value with just one of them is corrected too. Bit 23 of
	// the register at 0x84 is set in the same step and is not looked at otherwise.
	if ((pcic & 6) != 6) {
		pcic |= 6;
		dev_printk(KERN_WARNING, &dev->dev, "BIOS failed to enable PCI standards compliance; fixing this error\n");
		(void)pci_write_config_dword(dev, 0x4c, pcic);
		(void)pci_read_config_dword(dev, 0x84, &pcic);
		pcic |= 1u << 23;
		(void)pci_write_config_dword(dev, 0x84, pcic);
	}
}

// A legacy-mode base left by the firmware would decode ports of its own.
static void quirk_cardbus_legacy(struct pci_dev *dev)
{
	// The row matches every function in the system, so this class check is what keeps the write at
	// 0x44 away from devices that are not CardBus bridges.
	if ((dev->class_code >> 8) == PCI_CLASS_BRIDGE_CARDBUS)
		(void)pci_write_config_dword(dev, 0x44, 0);
}

static void quirk_amd_8131_mmrbc(struct pci_dev *dev)
{
	// The limit is recorded on the bus behind the bridge, so a bridge without one needs nothing.
	// Revisions up to and including 0x12 are affected.
	if (dev->subordinate && dev->revision <= 0x12) {
		dev_printk(KERN_INFO, &dev->dev, "AMD8131 rev %x detected; disabling PCI-X MMRBC\n", dev->revision);
		dev->subordinate->bus_restrictions |= PCI_BUS_FLAGS_NO_MMRBC;
	}
}

static void quirk_sis_record_root(struct pci_dev *dev)
{
	if (dev->bus->number == 0 && dev->dev_fn == PCI_DEVFN(0, 0))
		pci_sis_at_root = 1;
}

static void quirk_amd_ioapic(struct pci_dev *dev)
{
	// Nothing is changed for the later revisions either; the administrator just gets a hint.
	if (dev->revision < 2)
		return;
	dev_printk(KERN_WARNING, &dev->dev,
		   "I/O APIC: AMD Erratum #22 may be present. In the event of instability try\n");
	dev_printk(KERN_WARNING, &dev->dev, "        : booting with the \"noapic\" option\n");
}

static void quirk_via_8237_deassert(struct pci_dev *dev)
{
	u8 misc = 0;
	(void)pci_read_config_byte(dev, 0x5b, &misc);
	// With bit 3 already set the bypass is on, so the write and the message are skipped.
	if (misc & 8)
		return;
	dev_printk(KERN_INFO, &dev->dev, "Bypassing VIA 8237 APIC De-Assert Message\n");
	(void)pci_write_config_byte(dev, 0x5b, (u8)(misc | 8));
}

static void quirk_ati_exploding_mce(struct pci_dev *dev)
{
	dev_printk(KERN_INFO, &dev->dev, "ATI Northbridge, reserving I/O ports 0x3b0 to 0x3bb\n");
	// Touching these ports raises machine checks: keep everyone off them.
	(void)request_region(0x3b0, 0x0c, "RadeonIGP");
	(void)request_region(0x3d3, 0x01, "RadeonIGP");
}

// Each chipset family is reported once.
static void limit_peer_transfers(struct pci_dev *dev, int test, int bits)
{
	// The caller passes separately the bit that says its family was seen and the bits to add,
	// because one family can imply the limits of another.
	if (pci_pci_problems & test)
		return;
	dev_printk(KERN_INFO, &dev->dev, "Limiting direct PCI/PCI transfers\n");
	pci_pci_problems |= bits;
}
static void quirk_natoma(struct pci_dev *dev) { limit_peer_transfers(dev, PCIPCI_NATOMA, PCIPCI_NATOMA); }
static void quirk_triton(struct pci_dev *dev) { limit_peer_transfers(dev, PCIPCI_TRITON, PCIPCI_TRITON); }
static void quirk_alimagik(struct pci_dev *dev)
{
	// Also adds the Triton bit, so a Triton bridge handled later finds its limit in place and
	// prints nothing.
	limit_peer_transfers(dev, PCIPCI_ALIMAGIK, PCIPCI_ALIMAGIK | PCIPCI_TRITON);
}
static void quirk_vialatency(struct pci_dev *dev) { limit_peer_transfers(dev, PCIPCI_VIAETBF, PCIPCI_VIAETBF); }
static void quirk_vsfx(struct pci_dev *dev) { limit_peer_transfers(dev, PCIPCI_VSFX, PCIPCI_VSFX); }

// Only with the south bridges whose arbitration loses data.
static void quirk_via_southbridge(struct pci_dev *dev)
{
	// The device being fixed is the north bridge, while the decision comes from another chip. That
	// chip must already be known, which is the case in the final and resume passes.
	struct pci_dev *sb = pci_get_device(0x1106, 0x0686, nullptr);
	bool hit;
	if (sb) {
		hit = sb->revision >= 0x40 && sb->revision <= 0x42;
	} else {
		// The second south bridge is looked for just when the first is absent. Finding neither
		// leaves hit false, and there is no reference to drop.
		sb = pci_get_device(0x1106, 0x8231, nullptr);
		hit = sb && sb->revision >= 0x10 && sb->revision <= 0x12;
	}
	if (sb)
		pci_dev_put(sb);
	if (!hit)
		return;
	u8 busarb = 0;
	(void)pci_read_config_byte(dev, 0x76, &busarb);
	// Clears bit 5 and sets bit 4, leaving the rest: 0xe0 becomes 0xd0.
	busarb = (u8)((busarb & ~(1u << 5)) | (1u << 4));
	(void)pci_write_config_byte(dev, 0x76, busarb);
	dev_printk(KERN_INFO, &dev->dev, "Applying VIA southbridge workaround\n");
}

static void quirk_sis_peer(struct pci_dev *dev)
{
	if (pci_pci_problems & PCIPCI_FAIL)
		return;
	dev_printk(KERN_INFO, &dev->dev, "Disabling direct PCI/PCI transfers\n");
	pci_pci_problems |= PCIPCI_FAIL;
}

static void quirk_amd_8151_agp(struct pci_dev *dev)
{
	// Other revisions keep direct transfers to AGP.
	if (dev->revision != 0x13)
		return;
	dev_printk(KERN_INFO, &dev->dev, "Chipset erratum: Disabling direct PCI/AGP transfers\n");
	pci_pci_problems |= PCIAGP_FAIL;
}

// Bridges that hang when ISA DMA runs alongside PCI traffic.
static void quirk_isa_dma_hangs(struct pci_dev *dev)
{
	// The flag is global, so several such bridges in one machine produce a single message.
	if (!isa_dma_bridge_buggy) {
		isa_dma_bridge_buggy = 1;
		dev_printk(KERN_INFO, &dev->dev, "Activating ISA DMA hang workarounds\n");
	}
}

// The PIIX3 must release the bus while ISA cycles wait, or PCI masters stall.
static void quirk_passive_release(struct pci_dev *dev)
{
	struct pci_dev *d = nullptr;
	// The row matches the host bridge, but the register belongs to the PIIX3, so every such
	// function is searched for and corrected. Each call takes over the reference from the previous
	// round, and the loop ends with none held.
	while ((d = pci_get_device(0x8086, 0x7000, d))) {
		u8 dlc = 0;
		(void)pci_read_config_byte(d, 0x82, &dlc);
		if (!(dlc & 2)) {
			dev_printk(KERN_ERR, &d->dev, "PIIX3: Enabling Passive Release\n");
			(void)pci_write_config_byte(d, 0x82, (u8)(dlc | 2));
		}
	}
}

static void quirk_broken_parity(struct pci_dev *dev) { dev->broken_parity_status = 1; }

// The VGA function the firmware brought up: its ROM is read from the shadow copy.
static void quirk_video(struct pci_dev *dev)
{
	if ((dev->class_code >> 8) != 0x0300)
		return;
	// Follows the path up to the root. If one bridge on the way does not forward VGA cycles, the
	// firmware cannot have used this card as its display.
	for (struct pci_bus *bus = dev->bus; bus; bus = bus->parent) {
		struct pci_dev *bridge = bus->self;
		// A root bus has no bridge of its own; the walk then moves on to the parent, if there is
		// one.
		if (!bridge)
			continue;
		if (bridge->header_type != PCI_HEADER_TYPE_BRIDGE && bridge->header_type != PCI_HEADER_TYPE_CARDBUS)
			continue;
		u16 ctl = 0;
		(void)pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &ctl);
		if (!(ctl & PCI_BRIDGE_CTL_VGA))
			return;
	}
	u16 cmd = 0;
	(void)pci_read_config_word(dev, PCI_COMMAND, &cmd);
	// A function that decodes neither ports nor memory was not brought up, so its ROM is not taken
	// from the shadow copy.
	if (cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)) {
		dev->resource[PCI_ROM_RESOURCE].flags |= IORESOURCE_ROM_SHADOW;
		dev_printk(KERN_DEBUG, &dev->dev, "Boot video device\n");
	}
}

// E7520 root ports: the functions behind them must never see their link
// control's power bits set, so writes to that register go through a filter.
static int aspm_filter_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	return pci_raw_cfg_read((unsigned int)pci_domain_nr(bus), bus->number, devfn, where, size, val);
}

static int aspm_filter_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	// The port above the bus selects a group of eight entries, 0 for 0x3595 up to 5 for 0x359a. A
	// bus without such a port gets an index outside the range and its writes pass unchanged.
	int slot = bus->self ? bus->self->device - 0x3595 : -1;
	if (slot >= 0 && slot < 6) {
		// Port 0x3597 is group 2, so its function 3 uses entry 19.
		int off = aspm_ctl_offsets[slot * 8 + (int)(devfn & 7)];
		// A zero entry means no filtering. The comparison is with the exact offset, and there a
		// value of 0x43 goes out as 0x40.
		if (off && off == where)
			val &= ~3u;
	}
	return pci_raw_cfg_write((unsigned int)pci_domain_nr(bus), bus->number, devfn, where, size, val);
}

static struct pci_ops aspm_filter_ops = {
	.read = aspm_filter_read,
	.write = aspm_filter_write,
};

static void quirk_pcie_pxh_aspm(struct pci_dev *dev)
{
	struct pci_bus *sub = dev->subordinate;
	if (!sub)
		return;
	int base = (dev->device - 0x3595) * 8;
	// With nothing behind the port its eight offsets are cleared and the bus goes back to the
	// access routines of the bus above, so the filter is not left in place for devices that are
	// gone.
	if (list_empty(&sub->devices)) {
		for (int i = 0; i < 8; i++)
			aspm_ctl_offsets[base + i] = 0;
		sub->ops = dev->bus->ops;
		return;
	}
	struct pci_dev *d;
	list_for_each_entry(d, &sub->devices, bus_link)
		aspm_ctl_offsets[base + (int)PCI_FUNC(d->dev_fn)] = pci_find_capability(d, PCI_CAP_ID_EXP) + 0x10;
	// Installed after the offsets are filled in, so the first write through the filter already
	// finds them.
	sub->ops = &aspm_filter_ops;
}

// ---- enable ----

static void quirk_via_vlink(struct pci_dev *dev)
{
	if (via_vlink_low == -1 || dev->irq < 1 || dev->irq > 15 || dev->bus->number != 0)
		return;
	int slot = (int)PCI_SLOT(dev->dev_fn);
	if (slot < via_vlink_low || slot > via_vlink_high)
		return;
	u8 irq = 0;
	(void)pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq);
	// The interrupt line register should agree with the IRQ in the record; when it does, both the
	// delay and the write are avoided.
	if (irq == dev->irq)
		return;
	dev_printk(KERN_INFO, &dev->dev, "VIA VLink IRQ fixup, from %d to %d\n", irq, dev->irq);
	udelay(15);
	(void)pci_write_config_byte(dev, PCI_INTERRUPT_LINE, (u8)dev->irq);
}

// ---- the table ----

#define ROW(v, d, h) {0x##v, 0x##d, h}

// ROW puts 0x in front of each id, so ROW(8086, 248a, h) means {0x8086, 0x248a, h} and ffff is the
// wildcard. The ids must be written as bare hex digits.
static constexpr struct pci_fixup_entry fixups_early[] = {
	ROW(1106, 324e, quirk_via_cx700_pci_parking_caching),
	ROW(8086, 032c, quirk_pxh), ROW(8086, 032a, quirk_pxh), ROW(8086, 0329, quirk_pxh),
	ROW(8086, 0321, quirk_pxh), ROW(8086, 0320, quirk_pxh),
	ROW(197b, 2368, quirk_jmicron_ata), ROW(197b, 2366, quirk_jmicron_ata), ROW(197b, 2365, quirk_jmicron_ata),
	ROW(197b, 2363, quirk_jmicron_ata), ROW(197b, 2361, quirk_jmicron_ata), ROW(197b, 2360, quirk_jmicron_ata),
	ROW(1002, ffff, quirk_no_ata_d3), ROW(1166, ffff, quirk_no_ata_d3),
	ROW(8086, 248a, quirk_ide_samemode),
	ROW(1166, 0212, quirk_svwks_csb5ide),
	ROW(1166, 0009, quirk_pm_timer_maybe_buggy), ROW(8086, 24c0, quirk_pm_timer_maybe_buggy),
	ROW(8086, 7113, quirk_pm_timer_piix4),
	ROW(1078, 0100, quirk_cyrix_5530_video_trap),
};

// Order matters where a hook rewrites the id in the record: the row for 1039:0008 comes before the
// 96x rows that can match afterwards. Several rows may also apply to one chip; 8086:2641 gets its
// timer, SMBus and ACPI hooks and the vendor-wide one.
static constexpr struct pci_fixup_entry fixups_header[] = {
	ROW(10de, 0367, quirk_hpet_nvidia_force), ROW(10de, 0366, quirk_hpet_nvidia_force),
	ROW(10de, 0365, quirk_hpet_nvidia_force), ROW(10de, 0364, quirk_hpet_nvidia_force),
	ROW(10de, 0363, quirk_hpet_nvidia_force), ROW(10de, 0362, quirk_hpet_nvidia_force),
	ROW(10de, 0361, quirk_hpet_nvidia_force), ROW(10de, 0360, quirk_hpet_nvidia_force),
	ROW(10de, 0260, quirk_hpet_nvidia_force), ROW(10de, 0051, quirk_hpet_nvidia_force),
	ROW(10de, 0050, quirk_hpet_nvidia_force),
	ROW(1002, 4372, quirk_hpet_ati_force),
	ROW(1106, 3227, quirk_hpet_via_force), ROW(1106, 3177, quirk_hpet_via_force),
	ROW(8086, 24dc, quirk_hpet_old_ich_force), ROW(8086, 24d0, quirk_hpet_old_ich_force),
	ROW(8086, 24cc, quirk_hpet_old_ich_force_on_request), ROW(8086, 24c0, quirk_hpet_old_ich_force_on_request),
	ROW(8086, 248c, quirk_hpet_old_ich_force_on_request), ROW(8086, 2480, quirk_hpet_old_ich_force_on_request),
	ROW(8086, 25a1, quirk_hpet_old_ich_force_on_request),
	ROW(8086, 2916, quirk_hpet_ich_force), ROW(8086, 2811, quirk_hpet_ich_force),
	ROW(8086, 27bd, quirk_hpet_ich_force), ROW(8086, 27b9, quirk_hpet_ich_force),
	ROW(8086, 27b8, quirk_hpet_ich_force), ROW(8086, 2641, quirk_hpet_ich_force),
	ROW(8086, 2640, quirk_hpet_ich_force), ROW(8086, 2670, quirk_hpet_ich_force),
	ROW(1022, 7458, quirk_enable_ht_msi), ROW(1166, 0036, quirk_enable_ht_msi),
	ROW(14e4, 163a, quirk_brcm_570x_limit_vpd), ROW(14e4, 1639, quirk_brcm_570x_limit_vpd),
	ROW(14e4, 16ac, quirk_brcm_570x_limit_vpd), ROW(14e4, 164c, quirk_brcm_570x_limit_vpd),
	ROW(14e4, 16aa, quirk_brcm_570x_limit_vpd), ROW(14e4, 164a, quirk_brcm_570x_limit_vpd),
	ROW(8086, 1460, quirk_p64h2_1k_io),
	ROW(1000, 0001, quirk_ncr53c810_rev1),
	ROW(9710, ffff, quirk_netmos),
	ROW(102f, 0105, quirk_ide_bar0),
	ROW(8086, 0008, quirk_ssc_bars),
	ROW(1106, 3227, quirk_via_ac97_unhide),
	ROW(1039, 0008, quirk_sis_503),
	ROW(1039, 0018, quirk_sis_96x_smbus), ROW(1039, 0963, quirk_sis_96x_smbus),
	ROW(1039, 0962, quirk_sis_96x_smbus), ROW(1039, 0961, quirk_sis_96x_smbus),
	ROW(8086, 2641, quirk_ich6_lpc_hidden_smbus),
	ROW(8086, 24d0, quirk_i801_smbus_unhide), ROW(8086, 24cc, quirk_i801_smbus_unhide),
	ROW(8086, 248c, quirk_i801_smbus_unhide), ROW(8086, 2480, quirk_i801_smbus_unhide),
	ROW(8086, 2440, quirk_i801_smbus_unhide), ROW(8086, 24c0, quirk_i801_smbus_unhide),
	ROW(8086, 2410, quirk_i801_smbus_unhide),
	ROW(8086, 1132, asus_hides_smbus_hostbridge), ROW(8086, 2562, asus_hides_smbus_hostbridge),
	ROW(8086, 7123, asus_hides_smbus_hostbridge), ROW(8086, 2590, asus_hides_smbus_hostbridge),
	ROW(8086, 3580, asus_hides_smbus_hostbridge), ROW(8086, 3340, asus_hides_smbus_hostbridge),
	ROW(8086, 254c, asus_hides_smbus_hostbridge), ROW(8086, 255d, asus_hides_smbus_hostbridge),
	ROW(8086, 2578, asus_hides_smbus_hostbridge), ROW(8086, 2570, asus_hides_smbus_hostbridge),
	ROW(8086, 2530, asus_hides_smbus_hostbridge), ROW(8086, 2560, asus_hides_smbus_hostbridge),
	ROW(8086, 1a30, asus_hides_smbus_hostbridge),
	ROW(8086, 0482, quirk_eisa_bridge),
	ROW(1002, 4390, quirk_amd_ide_mode), ROW(1002, 4380, quirk_amd_ide_mode),
	ROW(1179, 0605, quirk_transparent_bridge), ROW(8086, 124b, quirk_transparent_bridge),
	ROW(5544, 0001, quirk_mellanox_tavor_bar),
	ROW(1106, 0597, quirk_via_97_devid),
	ROW(1106, 3337, quirk_via_vlink_range), ROW(1106, 3227, quirk_via_vlink_range),
	ROW(1106, 3177, quirk_via_vlink_range), ROW(1106, 3109, quirk_via_vlink_range),
	ROW(1106, 3147, quirk_via_vlink_range), ROW(1106, 3074, quirk_via_vlink_range),
	ROW(1106, 8231, quirk_via_vlink_range), ROW(1106, 0686, quirk_via_vlink_range),
	ROW(1106, 3057, quirk_via_acpi_irq), ROW(1106, 3040, quirk_via_acpi_irq),
	ROW(1106, 3177, quirk_vt8235_acpi),
	ROW(1106, 3057, quirk_vt82c686_acpi),
	ROW(1106, 3040, quirk_vt82c586_acpi),
	ROW(8086, 2918, quirk_ich6_lpc_acpi), ROW(8086, 2916, quirk_ich6_lpc_acpi),
	ROW(8086, 2914, quirk_ich6_lpc_acpi), ROW(8086, 2912, quirk_ich6_lpc_acpi),
	ROW(8086, 2815, quirk_ich6_lpc_acpi), ROW(8086, 2811, quirk_ich6_lpc_acpi),
	ROW(8086, 2814, quirk_ich6_lpc_acpi), ROW(8086, 2812, quirk_ich6_lpc_acpi),
	ROW(8086, 2810, quirk_ich6_lpc_acpi), ROW(8086, 27bd, quirk_ich6_lpc_acpi),
	ROW(8086, 27b9, quirk_ich6_lpc_acpi), ROW(8086, 27b8, quirk_ich6_lpc_acpi),
	ROW(8086, 2641, quirk_ich6_lpc_acpi), ROW(8086, 2640, quirk_ich6_lpc_acpi),
	ROW(8086, 25a1, quirk_ich4_lpc_acpi), ROW(8086, 24d0, quirk_ich4_lpc_acpi),
	ROW(8086, 24cc, quirk_ich4_lpc_acpi), ROW(8086, 24c0, quirk_ich4_lpc_acpi),
	ROW(8086, 248c, quirk_ich4_lpc_acpi), ROW(8086, 2480, quirk_ich4_lpc_acpi),
	ROW(8086, 244c, quirk_ich4_lpc_acpi), ROW(8086, 2440, quirk_ich4_lpc_acpi),
	ROW(8086, 2420, quirk_ich4_lpc_acpi), ROW(8086, 2410, quirk_ich4_lpc_acpi),
	ROW(8086, 719b, quirk_piix4_acpi), ROW(8086, 7113, quirk_piix4_acpi),
	ROW(10b9, 7101, quirk_ali7101_acpi),
	ROW(5333, 88f0, quirk_s3_64M), ROW(5333, 8880, quirk_s3_64M),
	ROW(1014, 028c, quirk_ibm_cfg_size),
	ROW(1022, 1200, quirk_amd_nb_cfg_size), ROW(1022, 1201, quirk_amd_nb_cfg_size),
	ROW(1022, 1202, quirk_amd_nb_cfg_size), ROW(1022, 1203, quirk_amd_nb_cfg_size),
	ROW(1022, 1204, quirk_amd_nb_cfg_size), ROW(1022, 1300, quirk_amd_nb_cfg_size),
	ROW(1022, 1301, quirk_amd_nb_cfg_size), ROW(1022, 1302, quirk_amd_nb_cfg_size),
	ROW(1022, 1303, quirk_amd_nb_cfg_size), ROW(1022, 1304, quirk_amd_nb_cfg_size),
	ROW(110a, 0015, quirk_dunord_fixed),
	ROW(104c, 8032, quirk_toshiba_firewire_header),
	ROW(1106, 3227, quirk_msi_k8t_soundcard),
	ROW(10de, 01e0, quirk_nforce2_c1_halt),
	ROW(8086, ffff, quirk_intel_24xx_transparent),
	ROW(1106, 3099, quirk_via_write_queue), ROW(1106, 3112, quirk_via_write_queue),
	ROW(1106, 3102, quirk_via_write_queue), ROW(1106, 0305, quirk_via_write_queue),
	ROW(8086, 7113, quirk_piix4_acpi_irq),
	ROW(1039, 5598, quirk_sis_latency), ROW(1039, 5597, quirk_sis_latency),
	ROW(1000, 0001, quirk_ncr53c810_class),
	ROW(1060, 673a, quirk_ucr_bar_flags),
	ROW(8086, 84c4, quirk_i440kx_secondary_bus),
	ROW(8086, 84ca, quirk_i450nx_buses),
};

// These hooks may look at other functions, such as the host bridge or a south bridge, so
// pci_apply_final_quirks runs them once the functions have been found rather than one at a time
// during discovery.
static constexpr struct pci_fixup_entry fixups_final[] = {
	ROW(1106, ffff, via_bridge_no_dac),
	ROW(8086, 3590, intel_irqbalance_quirk), ROW(8086, 359e, intel_irqbalance_quirk),
	ROW(8086, 3592, intel_irqbalance_quirk),
	ROW(1002, 4375, quirk_msi_intx_disable_bug), ROW(1002, 4374, quirk_msi_intx_disable_bug),
	ROW(1002, 4373, quirk_msi_intx_disable_bug), ROW(14e4, 1679, quirk_msi_intx_disable_bug),
	ROW(14e4, 1678, quirk_msi_intx_disable_bug), ROW(14e4, 1669, quirk_msi_intx_disable_bug),
	ROW(14e4, 1668, quirk_msi_intx_disable_bug), ROW(14e4, 166b, quirk_msi_intx_disable_bug),
	ROW(14e4, 166a, quirk_msi_intx_disable_bug),
	ROW(1002, 4394, quirk_msi_intx_disable_ati_bug), ROW(1002, 4393, quirk_msi_intx_disable_ati_bug),
	ROW(1002, 4392, quirk_msi_intx_disable_ati_bug), ROW(1002, 4391, quirk_msi_intx_disable_ati_bug),
	ROW(1002, 4390, quirk_msi_intx_disable_ati_bug),
	ROW(10b9, ffff, nv_msi_ht_cap_quirk), ROW(10de, ffff, nv_msi_ht_cap_quirk),
	ROW(10de, 005d, quirk_nvenet_msi),
	ROW(1166, 0132, quirk_msi_ht_cap),
	ROW(1022, 7450, quirk_disable_msi),
	ROW(1106, 0364, quirk_disable_all_msi), ROW(1106, 0351, quirk_disable_all_msi),
	ROW(1106, 0336, quirk_disable_all_msi), ROW(1002, 5950, quirk_disable_all_msi),
	ROW(1002, 5a33, quirk_disable_all_msi), ROW(1166, 0017, quirk_disable_all_msi),
	ROW(10de, 005d, quirk_nvidia_ck804_pcie_aer_ext_cap),
	ROW(8086, 1460, quirk_p64h2_1k_io_fix_iobl),
	ROW(8086, 1508, quirk_disable_aspm_l0s), ROW(8086, 10f4, quirk_disable_aspm_l0s),
	ROW(8086, 10f1, quirk_disable_aspm_l0s), ROW(8086, 10ec, quirk_disable_aspm_l0s),
	ROW(8086, 10e1, quirk_disable_aspm_l0s), ROW(8086, 10dd, quirk_disable_aspm_l0s),
	ROW(8086, 10db, quirk_disable_aspm_l0s), ROW(8086, 10d6, quirk_disable_aspm_l0s),
	ROW(8086, 10c8, quirk_disable_aspm_l0s), ROW(8086, 10c7, quirk_disable_aspm_l0s),
	ROW(8086, 10c6, quirk_disable_aspm_l0s), ROW(8086, 10b6, quirk_disable_aspm_l0s),
	ROW(8086, 10a9, quirk_disable_aspm_l0s), ROW(8086, 10a7, quirk_disable_aspm_l0s),
	ROW(8086, ffff, quirk_e100_interrupt),
	ROW(8086, 25e2, quirk_intel_pcie_pm), ROW(8086, 25e3, quirk_intel_pcie_pm),
	ROW(8086, 25e4, quirk_intel_pcie_pm), ROW(8086, 25e5, quirk_intel_pcie_pm),
	ROW(8086, 25e6, quirk_intel_pcie_pm), ROW(8086, 25e7, quirk_intel_pcie_pm),
	ROW(8086, 25f7, quirk_intel_pcie_pm), ROW(8086, 25f8, quirk_intel_pcie_pm),
	ROW(8086, 25f9, quirk_intel_pcie_pm), ROW(8086, 25fa, quirk_intel_pcie_pm),
	ROW(8086, 2601, quirk_intel_pcie_pm), ROW(8086, 2602, quirk_intel_pcie_pm),
	ROW(8086, 2603, quirk_intel_pcie_pm), ROW(8086, 2604, quirk_intel_pcie_pm),
	ROW(8086, 2605, quirk_intel_pcie_pm), ROW(8086, 2606, quirk_intel_pcie_pm),
	ROW(8086, 2607, quirk_intel_pcie_pm), ROW(8086, 2608, quirk_intel_pcie_pm),
	ROW(8086, 2609, quirk_intel_pcie_pm), ROW(8086, 260a, quirk_intel_pcie_pm),
	ROW(8086, 260b, quirk_intel_pcie_pm),
	ROW(8086, 359e, quirk_pcie_mch), ROW(8086, 3592, quirk_pcie_mch), ROW(8086, 3590, quirk_pcie_mch),
	ROW(8086, 84cb, quirk_disable_pxb),
	ROW(1078, 0001, quirk_mediagx_master),
	ROW(1022, 700c, quirk_amd_ordering),
	ROW(ffff, ffff, quirk_cardbus_legacy),
	ROW(1022, 7450, quirk_amd_8131_mmrbc),
	ROW(1022, 7450, quirk_amd8131_ioapic),
	ROW(1039, ffff, quirk_sis_record_root),
	ROW(1022, 7410, quirk_amd_ioapic),
	ROW(1106, 3227, quirk_via_8237_deassert),
	ROW(1106, 0686, quirk_via_external_apic),
	ROW(1002, cab0, quirk_ati_exploding_mce),
	ROW(8086, 7192, quirk_natoma), ROW(8086, 7191, quirk_natoma), ROW(8086, 7190, quirk_natoma),
	ROW(8086, 7181, quirk_natoma), ROW(8086, 7180, quirk_natoma), ROW(8086, 1237, quirk_natoma),
	ROW(10b9, 1651, quirk_alimagik), ROW(10b9, 1647, quirk_alimagik),
	ROW(1106, 0576, quirk_vsfx),
	ROW(1106, 0597, quirk_vialatency),
	ROW(1106, 3112, quirk_via_southbridge), ROW(1106, 8391, quirk_via_southbridge),
	ROW(1106, 0305, quirk_via_southbridge),
	ROW(8086, 7100, quirk_triton), ROW(8086, 1250, quirk_triton), ROW(8086, 7030, quirk_triton),
	ROW(8086, 122d, quirk_triton),
	ROW(1022, 7454, quirk_amd_8151_agp),
	ROW(1039, 0496, quirk_sis_peer), ROW(1039, 5597, quirk_sis_peer),
	ROW(1033, 003b, quirk_isa_dma_hangs), ROW(1033, 002d, quirk_isa_dma_hangs),
	ROW(1033, 0001, quirk_isa_dma_hangs), ROW(10b9, 1533, quirk_isa_dma_hangs),
	ROW(8086, 7000, quirk_isa_dma_hangs), ROW(1106, 0596, quirk_isa_dma_hangs),
	ROW(1106, 0586, quirk_isa_dma_hangs),
	ROW(8086, 1237, quirk_passive_release),
	ROW(15b3, 5a46, quirk_broken_parity), ROW(15b3, 5a44, quirk_broken_parity),
	ROW(ffff, ffff, usb_early_handoff_fixup),
	ROW(ffff, ffff, quirk_video),
	ROW(8086, 359a, quirk_pcie_pxh_aspm), ROW(8086, 3599, quirk_pcie_pxh_aspm),
	ROW(8086, 3598, quirk_pcie_pxh_aspm), ROW(8086, 3597, quirk_pcie_pxh_aspm),
	ROW(8086, 3596, quirk_pcie_pxh_aspm), ROW(8086, 3595, quirk_pcie_pxh_aspm),
};

// The first row takes in a whole vendor; quirk_via_vlink sorts out by bus, slot and IRQ which
// functions it changes.
static constexpr struct pci_fixup_entry fixups_enable[] = {
	ROW(1106, ffff, quirk_via_vlink),
	ROW(104c, 8032, quirk_toshiba_firewire_enable),
};

// Chipset state a sleep loses.
static constexpr struct pci_fixup_entry fixups_resume[] = {
	ROW(8086, 2641, quirk_ich6_smbus_resume),
	ROW(1078, 0001, quirk_mediagx_master),
	ROW(1106, 3112, quirk_via_southbridge), ROW(1106, 8391, quirk_via_southbridge),
	ROW(1106, 0305, quirk_via_southbridge),
	ROW(8086, 1237, quirk_passive_release),
	ROW(1078, 0100, quirk_cyrix_5530_video_trap),
	ROW(1106, 3227, quirk_msi_k8t_soundcard),
	ROW(10de, 01e0, quirk_nforce2_c1_halt),
	ROW(1106, 3099, quirk_via_write_queue), ROW(1106, 3112, quirk_via_write_queue),
	ROW(1106, 3102, quirk_via_write_queue), ROW(1106, 0305, quirk_via_write_queue),
};

// Belongs with the rows for the same id in the early resume and resume tables: the three hooks
// form one sequence, so an id added here needs its counterparts there.
static constexpr struct pci_fixup_entry fixups_suspend[] = {
	ROW(8086, 2641, quirk_ich6_smbus_suspend),
};

// Repeats register changes made by the early, header and final passes. A hook listed here must
// therefore tolerate being run more than once on the same function.
static constexpr struct pci_fixup_entry fixups_resume_early[] = {
	ROW(10de, 005d, quirk_nvidia_ck804_pcie_aer_ext_cap),
	ROW(197b, 2368, quirk_jmicron_ata), ROW(197b, 2366, quirk_jmicron_ata), ROW(197b, 2365, quirk_jmicron_ata),
	ROW(197b, 2363, quirk_jmicron_ata), ROW(197b, 2361, quirk_jmicron_ata), ROW(197b, 2360, quirk_jmicron_ata),
	ROW(1106, 3227, quirk_via_ac97_unhide),
	ROW(1039, 0008, quirk_sis_503),
	ROW(1039, 0018, quirk_sis_96x_smbus), ROW(1039, 0963, quirk_sis_96x_smbus),
	ROW(1039, 0962, quirk_sis_96x_smbus), ROW(1039, 0961, quirk_sis_96x_smbus),
	ROW(8086, 2641, quirk_ich6_smbus_resume_early),
	ROW(8086, 24d0, quirk_i801_smbus_unhide), ROW(8086, 24cc, quirk_i801_smbus_unhide),
	ROW(8086, 248c, quirk_i801_smbus_unhide), ROW(8086, 2480, quirk_i801_smbus_unhide),
	ROW(8086, 2440, quirk_i801_smbus_unhide), ROW(8086, 24c0, quirk_i801_smbus_unhide),
	ROW(8086, 2410, quirk_i801_smbus_unhide),
	ROW(1002, 4390, quirk_amd_ide_mode), ROW(1002, 4380, quirk_amd_ide_mode),
	ROW(8086, 84cb, quirk_disable_pxb),
	ROW(1022, 700c, quirk_amd_ordering),
	ROW(ffff, ffff, quirk_cardbus_legacy),
	ROW(1022, 7450, quirk_amd8131_ioapic),
	ROW(1106, 3227, quirk_via_8237_deassert),
	ROW(1106, 0686, quirk_via_external_apic),
};

#undef ROW

struct fixup_section {
	const struct pci_fixup_entry *start;
	unsigned int count;
};

// The row count is deduced from the array type, so adding or deleting rows needs no other change.
// An array that is not a table of rows fails to compile.
template <unsigned int N> static constexpr struct fixup_section section(const struct pci_fixup_entry (&rows)[N])
{
	return {rows, N};
}

// pci_fixup_device uses the pass as an index, so this order has to follow the values of enum
// pci_fixup_pass. Swapping two entries would run the wrong hooks without any error.
static constexpr struct fixup_section sections[] = {
	section(fixups_early),	 section(fixups_header),  section(fixups_final),	section(fixups_enable),
	section(fixups_resume), section(fixups_suspend), section(fixups_resume_early),
};

extern "C" void pci_fixup_device(enum pci_fixup_pass pass, struct pci_dev *dev)
{
	// The unsigned conversion makes a negative value large, so one comparison rejects everything
	// outside the array.
	if ((unsigned int)pass >= sizeof(sections) / sizeof(sections[0]))
		return;
	const struct fixup_section &s = sections[pass];
	for (unsigned int i = 0; i < s.count; i++) {
		const struct pci_fixup_entry &f = s.start[i];
		// The ids are read from the record for each row and not saved beforehand, so a change made
		// by one hook counts for the rows after it. The walk does not stop at a match.
		if ((f.vendor == dev->vendor || f.vendor == 0xffff) && (f.device == dev->device || f.device == 0xffff))
			f.hook(dev);
	}
}
EXPORT_SYMBOL(pci_fixup_device);

static int __init pci_apply_final_quirks(void)
{
	struct pci_dev *dev = nullptr;
	// Each round hands the previous device back to pci_get_device, which moves the reference
	// along; no put is needed after the loop has run to its end.
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)))
		pci_fixup_device(pci_fixup_final, dev);
	return 0;
}
rootfs_initcall(pci_apply_final_quirks);
