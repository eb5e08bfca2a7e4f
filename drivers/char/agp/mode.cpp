// AGP mode negotiation: what the caller asks for, what the bridge and the
// graphics card can do, and the command both are then given.
#include <quarn/agp_backend.h>
#include <quarn/export.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/sched.h>

// Turns a requested mode into one command word and writes it to the devices with an AGP
// capability. agp_generic_enable reads the bridge's status and passes it to
// agp_collect_device_status, which adds the graphics card's status and calls agp_mode_negotiate.
// There the bridge's status word is the accumulator: it is narrowed field by field, first queue
// depth and fast writes, then by the 2.x or 3.0 parser, and what remains is the command. A result
// of 0 stops the sequence before anything is written.
#define PCI_AGP_COMMAND 8
#define PCI_AGP_CTRL 0x10
#define AGPCTRL_APERENB (1u << 8)
#define AGPSTAT_RQ_DEPTH 0xff000000u
#define AGPSTAT_CAL_MASK 0x1c00u
#define AGPSTAT_ARQSZ 0xe000u
#define AGPSTAT_SBA 0x200u
#define AGPSTAT_AGP_ENABLE 0x100u
#define AGPSTAT_FW 0x10u
#define AGPSTAT2_1X 0x1u
#define AGPSTAT2_2X 0x2u
#define AGPSTAT2_4X 0x4u
// The same low bits mean different rates in the two signalling modes: 0x1 is 1x in 2.x but 4x in
// 3.0, and 0x2 is 2x or 8x. A rate field can be read only once the mode is known.
#define AGPSTAT3_4X 0x1u
#define AGPSTAT3_8X 0x2u
#define AGPSTAT3_RSVD 0x4u
// These masks are applied to the caller's request, not to the status words read from hardware.
#define AGP2_RESERVED_MASK 0x00fffcc8u
#define AGP3_RESERVED_MASK 0x00ff00c4u

static u32 min_u32(u32 a, u32 b) { return a < b ? a : b; }
static u32 max_u32(u32 a, u32 b) { return a > b ? a : b; }

// Runs on the negotiated word in either mode. The bit names are the 2.x ones; under 3.0 numbering
// the 1X flag clears 8x and sets 4x.
static void apply_errata(u32 *bridge, int flags)
{
	if (flags & AGP_ERRATA_FASTWRITES)
		*bridge &= ~AGPSTAT_FW;
	if (flags & AGP_ERRATA_SBA)
		*bridge &= ~AGPSTAT_SBA;
	if (flags & AGP_ERRATA_1X) {
		*bridge &= ~(AGPSTAT2_2X | AGPSTAT2_4X);
		*bridge |= AGPSTAT2_1X;
	}
}

// Edits the caller's request down to one rate, then strips from the bridge word what the card and
// the request do not share. The card's word comes by value and stays as it was.
static void agp_v2_parse_one(u32 *requested, u32 *bridge, u32 vga, int flags, const char *who)
{
	if (*requested & AGP2_RESERVED_MASK) {
		printk(KERN_INFO "agpgart: reserved bits set (%x) in mode 0x%x. Fixed.\n", *requested & AGP2_RESERVED_MASK,
		       *requested);
		*requested &= ~AGP2_RESERVED_MASK;
	}
	// Bridges that claim only their top rate can do the lower ones.
	switch (*bridge & 7) {
	case 4:
		*bridge |= AGPSTAT2_1X | AGPSTAT2_2X;
		printk(KERN_INFO "agpgart: BIOS bug. AGP bridge claims to only support x4 rate"
				 "Fixing up support for x2 & x1\n");
		break;
	case 2:
		*bridge |= AGPSTAT2_1X;
		printk(KERN_INFO "agpgart: BIOS bug. AGP bridge claims to only support x2 rate"
				 "Fixing up support for x1\n");
		break;
	}
	// Leaves exactly one rate bit in the request: 0 becomes 1x, 3 becomes 2x, and 5, 6 and 7
	// become 4x; 1, 2 and 4 already hold one.
	switch (*requested & 7) {
	case 0:
		printk(KERN_INFO "agpgart: %s tried to set rate=x0. Setting to x1 mode.\n", who);
		*requested |= AGPSTAT2_1X;
		break;
	case 3:
		*requested &= ~AGPSTAT2_1X;
		break;
	case 5:
	case 6:
	case 7:
		*requested &= ~(AGPSTAT2_1X | AGPSTAT2_2X);
		break;
	}
	// Each of these bits survives only if bridge, card and request all have it.
	static constexpr u32 shared_bits[] = {AGPSTAT_SBA, AGPSTAT2_4X, AGPSTAT2_2X, AGPSTAT2_1X};
	for (u32 bit : shared_bits)
		if (!((*bridge & bit) && (vga & bit) && (*requested & bit)))
			*bridge &= ~bit;
	// The highest rate left is the one.
	if (*bridge & AGPSTAT2_4X)
		*bridge &= ~(AGPSTAT2_1X | AGPSTAT2_2X);
	if (*bridge & AGPSTAT2_2X)
		*bridge &= ~(AGPSTAT2_1X | AGPSTAT2_4X);
	if (*bridge & AGPSTAT2_1X)
		*bridge &= ~(AGPSTAT2_2X | AGPSTAT2_4X);
	apply_errata(bridge, flags);
	// Must follow the errata, which may have just forced 1x: fast writes are not kept at that
	// rate.
	if (*bridge & AGPSTAT2_1X)
		*bridge &= ~AGPSTAT_FW;
}

// The result is left in the bridge word, as in the 2.x parser. The request is first repaired until
// it names a 3.0 rate, and that rate is then held against what both ends can do.
static void agp_v3_parse_one(u32 *requested, u32 *bridge, u32 *vga, int flags, const char *who)
{
	u32 origbridge = *bridge, origvga = *vga;
	if (*requested & AGP3_RESERVED_MASK) {
		printk(KERN_INFO "agpgart: reserved bits set (%x) in mode 0x%x. Fixed.\n", *requested & AGP3_RESERVED_MASK,
		       *requested);
		*requested &= ~AGP3_RESERVED_MASK;
	}
	// Taken after the reserved bits, bit 2 among them, are gone, so it lies between 0 and 3.
	u32 rate = *requested & 7;
	if (rate == 0) {
		printk(KERN_INFO "agpgart: %s tried to set rate=x0. Setting to AGP3 x4 mode.\n", who);
		*requested |= AGPSTAT3_4X;
	}
	// Both rate bits set means the faster one: 3 becomes 2, which is 8x.
	if (rate >= 3) {
		printk(KERN_INFO "agpgart: %s tried to set rate=x%d. Setting to AGP3 x8 mode.\n", who, rate * 4);
		*requested = (*requested & ~7u) | AGPSTAT3_8X;
	}
	// Fields are compared in place, since both words hold them at the same position. With 0x2809
	// and 0xc409 the request size is the larger, 0xc000, and the calibration value below is the
	// smaller, 0x0400.
	u32 arqsz = max_u32(*bridge & AGPSTAT_ARQSZ, *vga & AGPSTAT_ARQSZ);
	*bridge = (*bridge & ~AGPSTAT_ARQSZ) | arqsz;
	u32 cal = min_u32(*bridge & AGPSTAT_CAL_MASK, *vga & AGPSTAT_CAL_MASK);
	*bridge = (*bridge & ~AGPSTAT_CAL_MASK) | cal;
	*bridge |= AGPSTAT_SBA; // always there in 3.0 mode

	if (*requested & AGPSTAT_MODE_3_0) {
		if (*requested & AGPSTAT2_4X) {
			printk(KERN_INFO "agpgart: %s passes broken AGP3 flags (%x). Fixed.\n", who, *requested);
			*requested = (*requested & ~AGPSTAT2_4X) | AGPSTAT3_4X;
		}
	} else {
		// Without the 3.0 flag the rate bits follow the 2.x numbering and cannot be carried over,
		// so any such request becomes 4x.
		printk(KERN_INFO "agpgart: %s passes broken AGP2 flags (%x) in AGP3 mode. Fixed.\n", who, *requested);
		*requested = (*requested & ~(AGPSTAT2_4X | AGPSTAT2_2X | AGPSTAT2_1X)) | AGPSTAT3_4X;
	}

	if (*requested & AGPSTAT3_8X) {
		// 8x needs both ends. If either lacks it, the bridge word is set to 4x and the request is
		// not refused.
		if (!(*bridge & AGPSTAT3_8X)) {
			*bridge = (*bridge & ~(AGPSTAT3_8X | AGPSTAT3_RSVD)) | AGPSTAT3_4X;
			printk(KERN_INFO "agpgart: %s requested AGPx8 but bridge not capable.\n", who);
			return;
		}
		if (!(*vga & AGPSTAT3_8X)) {
			*bridge = (*bridge & ~(AGPSTAT3_8X | AGPSTAT3_RSVD)) | AGPSTAT3_4X;
			printk(KERN_INFO "agpgart: %s requested AGPx8 but graphic card not capable.\n", who);
			return;
		}
		*bridge &= ~(AGPSTAT3_4X | AGPSTAT3_RSVD);
	} else if (*requested & AGPSTAT3_4X) {
		*bridge = (*bridge & ~(AGPSTAT3_8X | AGPSTAT3_RSVD)) | AGPSTAT3_4X;
	} else if ((*bridge & AGPSTAT3_8X) && (*vga & AGPSTAT3_8X)) {
		printk(KERN_INFO "agpgart: No AGP mode specified. Setting to highest mode supported by bridge & card (x8).\n");
		*bridge &= ~(AGPSTAT3_4X | AGPSTAT3_RSVD);
		*vga &= ~(AGPSTAT3_4X | AGPSTAT3_RSVD);
	} else {
		printk(KERN_INFO "agpgart: Fell back to AGPx4 mode because");
		if (!(*bridge & AGPSTAT3_8X)) {
			printk(KERN_INFO "agpgart: bridge couldn't do x8. bridge_agpstat:%x (orig=%x)\n", *bridge, origbridge);
			*bridge = (*bridge & ~(AGPSTAT3_8X | AGPSTAT3_RSVD)) | AGPSTAT3_4X;
		}
		if (!(*vga & AGPSTAT3_8X)) {
			printk(KERN_INFO "agpgart: graphics card couldn't do x8. vga_agpstat:%x (orig=%x)\n", *vga, origvga);
			*vga = (*vga & ~(AGPSTAT3_8X | AGPSTAT3_RSVD)) | AGPSTAT3_4X;
		}
	}
	apply_errata(bridge, flags);
}

// Works on its own copies of the three words, so the parsers' repairs never reach the caller. Bits
// that no step narrows pass through from the bridge's status.
extern "C" u32 agp_mode_negotiate(u32 requested, u32 bridge_status, u32 card_status, bool bridge_in_3_0, int flags,
				  const char *who)
{
	// The depth is the top byte, so the masked words compare correctly without a shift: 0x20, 0x10
	// and 0x08 give 0x08.
	u32 depth = min_u32(requested & AGPSTAT_RQ_DEPTH,
			    min_u32(bridge_status & AGPSTAT_RQ_DEPTH, card_status & AGPSTAT_RQ_DEPTH));
	bridge_status = (bridge_status & ~AGPSTAT_RQ_DEPTH) | depth;
	if (!((bridge_status & AGPSTAT_FW) && (card_status & AGPSTAT_FW) && (requested & AGPSTAT_FW)))
		bridge_status &= ~AGPSTAT_FW;
	if (bridge_in_3_0)
		agp_v3_parse_one(&requested, &bridge_status, &card_status, flags, who);
	else
		agp_v2_parse_one(&requested, &bridge_status, card_status, flags, who);
	return bridge_status;
}

// Uses the first display controller with an AGP capability. Returns 0 if there is none; the name
// of the calling process goes into the negotiation messages.
extern "C" u32 agp_collect_device_status(struct agp_bridge_data *bridge, u32 requested, u32 bridge_status)
{
	struct pci_dev *card = nullptr;
	int cap = 0;
	while ((card = pci_get_class(0x030000, card)))
		if ((cap = pci_find_capability(card, PCI_CAP_ID_AGP)))
			break;
	if (!card) {
		printk(KERN_INFO "agpgart: Couldn't find an AGP VGA controller.\n");
		return 0;
	}
	u32 card_status = 0;
	(void)pci_read_config_dword(card, cap + PCI_AGP_STATUS, &card_status);
	// Leaving the loop early kept a reference to the card; it is released once the status has been
	// read.
	pci_dev_put(card);
	return agp_mode_negotiate(requested, bridge_status, card_status, bridge->mode & AGPSTAT_MODE_3_0, bridge->flags,
				  current->comm);
}
EXPORT_SYMBOL(agp_collect_device_status);

// Fills the version once; a nonzero major number marks it as known. 0x0035 in the upper half of
// the capability's first dword gives major 3, minor 5.
static void get_agp_version(struct agp_bridge_data *bridge)
{
	if (bridge->major_version)
		return;
	u32 ncapid = 0;
	(void)pci_read_config_dword(bridge->dev, bridge->capndx, &ncapid);
	bridge->major_version = (char)((ncapid >> 20) & 0xf);
	bridge->minor_version = (char)((ncapid >> 16) & 0xf);
}

extern "C" void agp_device_command(u32 command, bool agp_v3)
{
	// Used only for the message: 3.0 codes 1 and 2 print as 4x and 8x. The command itself is
	// written unchanged.
	int mode = (int)(command & 0x7);
	if (agp_v3)
		mode *= 4;
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
		int cap = pci_find_capability(dev, PCI_CAP_ID_AGP);
		if (!cap)
			continue;
		dev_printk(KERN_INFO, &dev->dev, "putting AGP V%d device into %dx mode\n", agp_v3 ? 3 : 2, mode);
		(void)pci_write_config_dword(dev, cap + PCI_AGP_COMMAND, command);
	}
}
EXPORT_SYMBOL(agp_device_command);

// A bridge of version 3 or later is driven by 3.0 rules only if its mode word has the 3.0 flag;
// otherwise it gets a 2.x command.
extern "C" void agp_generic_enable(struct agp_bridge_data *bridge, u32 requested_mode)
{
	get_agp_version(bridge);
	dev_printk(KERN_INFO, &bridge->dev->dev, "AGP %d.%d bridge\n", bridge->major_version, bridge->minor_version);
	u32 bridge_agpstat = 0;
	(void)pci_read_config_dword(bridge->dev, bridge->capndx + PCI_AGP_STATUS, &bridge_agpstat);
	bridge_agpstat = agp_collect_device_status(bridge, requested_mode, bridge_agpstat);
	// Has to be tested before the enable bit is set, since the word is nonzero afterwards.
	if (!bridge_agpstat)
		return;
	bridge_agpstat |= AGPSTAT_AGP_ENABLE;
	if (bridge->major_version >= 3) {
		if (bridge->mode & AGPSTAT_MODE_3_0) {
			// The result is ignored on purpose: the command below is sent whether or not
			// isochronous transfers could be set up.
			if (bridge->minor_version >= 5)
				(void)agp_3_5_enable(bridge);
			agp_device_command(bridge_agpstat, true);
			return;
		}
		// Clears the calibration field, the same bits as AGPSTAT_CAL_MASK, from a command that
		// goes out under 2.x rules.
		bridge_agpstat &= ~(7u << 10);
		u32 ctrl = 0;
		(void)pci_read_config_dword(bridge->dev, bridge->capndx + PCI_AGP_CTRL, &ctrl);
		ctrl |= 1u << 9;
		(void)pci_write_config_dword(bridge->dev, bridge->capndx + PCI_AGP_CTRL, ctrl);
		dev_printk(KERN_INFO, &bridge->dev->dev, "bridge is in legacy mode, falling back to 2.x\n");
	}
	agp_device_command(bridge_agpstat, false);
}
EXPORT_SYMBOL(agp_generic_enable);
