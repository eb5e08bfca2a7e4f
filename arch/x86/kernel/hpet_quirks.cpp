// Chipsets whose firmware leaves the HPET off: header-pass quirks switch it
// on through the bridge's own registers, record where it answers, and
// resume repeats the switch (the chipset forgets it across a sleep).
#include <quarn/bug.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <asm/hpet.h>
#include <asm/io.h>
#include <asm/ioremap.h>

// Each quirk gives up if an HPET address is already known; otherwise it works on its own chipset
// register and publishes the resulting base in hpet_forced_address. Where the quirk itself did the
// switching, it also records the kind and the device, and hpet_force_resume replays the switch
// from that record. Where the firmware had already enabled the block, only the address is
// recorded, and resume leaves the chipset alone. hpet_platform_register later takes up the address
// and starts the timer, so the quirks have to run before it.
#define HPET_DEFAULT_BASE 0xfed00000ul

// Tells hpet_force_resume which register to rewrite. It stays at NONE_FORCE_HPET_RESUME until a
// quirk has switched an HPET on itself.
enum hpet_force_kind {
	NONE_FORCE_HPET_RESUME,
	OLD_ICH_FORCE_HPET_RESUME,
	ICH_FORCE_HPET_RESUME,
	VT8237_FORCE_HPET_RESUME,
	NVIDIA_FORCE_HPET_RESUME,
	ATI_FORCE_HPET_RESUME,
};

constinit unsigned long hpet_forced_address;
static enum hpet_force_kind hpet_force_resume_kind = NONE_FORCE_HPET_RESUME;
static struct pci_dev *hpet_force_device;
// Only the ICH quirk sets this: its enable bit is in memory-mapped registers, not in PCI
// configuration space, so resume needs the mapping rather than the device.
static void *hpet_rcba_map;

#define ICH_RCBA_SIZE 0x4000
#define ICH_HPTC 0x3404
#define ICH_HPTC_ENABLE 0x80

static bool hpet_already_known(void) { return hpet_address || hpet_forced_address; }

static void hpet_print_force_info(struct pci_dev *dev)
{
	dev_printk(KERN_DEBUG, &dev->dev, "Force enabled HPET at 0x%lx\n", hpet_forced_address);
}

extern "C" void quirk_hpet_ich_force(struct pci_dev *dev)
{
	if (hpet_already_known())
		return;
	u32 rcba = 0;
	(void)pci_read_config_dword(dev, 0xf0, &rcba);
	// Dropping the low fourteen bits leaves a base aligned to 16 KiB, the size of the window
	// mapped below.
	rcba &= 0xffffc000u;
	if (!rcba) {
		dev_printk(KERN_DEBUG, &dev->dev, "RCBA disabled; cannot force enable HPET\n");
		return;
	}
	void *map = ioremap_nocache(rcba, ICH_RCBA_SIZE);
	if (!map) {
		dev_printk(KERN_DEBUG, &dev->dev, "ioremap failed; cannot force enable HPET\n");
		return;
	}
	volatile u32 *hptc = (volatile u32 *)((char *)map + ICH_HPTC);
	u32 val = readl(hptc);
	if (val & ICH_HPTC_ENABLE) {
		// The firmware enabled it but did not say where.
		hpet_forced_address = HPET_DEFAULT_BASE + (val & 3) * 0x1000;
		hpet_print_force_info(dev);
		iounmap(map);
		return;
	}
	writel(val | ICH_HPTC_ENABLE, hptc);
	// Read back for two reasons: to see whether the enable bit stuck, and to get the address bits
	// that are in force now.
	val = readl(hptc);
	if (!(val & ICH_HPTC_ENABLE)) {
		// The address stays 0 on failure, so hpet_already_known does not stop a later quirk from
		// trying.
		hpet_forced_address = 0;
		iounmap(map);
		dev_printk(KERN_DEBUG, &dev->dev, "Failed to force enable HPET\n");
		return;
	}
	// The low two bits choose one of four bases 4 KiB apart: a value of 2 gives 0xfed02000.
	hpet_forced_address = HPET_DEFAULT_BASE + (val & 3) * 0x1000;
	hpet_rcba_map = map; // kept for resume
	hpet_force_resume_kind = ICH_FORCE_HPET_RESUME;
	hpet_force_device = dev;
	hpet_print_force_info(dev);
}

static void old_ich_force_enable(struct pci_dev *dev)
{
	u32 val = 0;
	(void)pci_read_config_dword(dev, 0xd0, &val);
	// Bit 17 is the enable and bits 15 and 16 select the base. With 0x28000 in the register the
	// block is on and the select is 1, so the address is 0xfed01000.
	if (val & (1u << 17)) {
		hpet_forced_address = HPET_DEFAULT_BASE + ((val >> 15) & 3) * 0x1000;
		dev_printk(KERN_DEBUG, &dev->dev, "HPET at 0x%lx\n", hpet_forced_address);
		return;
	}
	// All three bits are cleared before the enable is set, which asks for select 0, the base at
	// 0xfed00000.
	val = (val & ~(7u << 15)) | (1u << 17);
	(void)pci_write_config_dword(dev, 0xd0, val);
	(void)pci_read_config_dword(dev, 0xd0, &val);
	if (!(val & (1u << 17))) {
		dev_printk(KERN_DEBUG, &dev->dev, "Failed to force enable HPET\n");
		return;
	}
	hpet_forced_address = HPET_DEFAULT_BASE + ((val >> 15) & 3) * 0x1000;
	hpet_force_resume_kind = OLD_ICH_FORCE_HPET_RESUME;
	hpet_force_device = dev;
	hpet_print_force_info(dev);
}

extern "C" void quirk_hpet_old_ich_force(struct pci_dev *dev)
{
	if (!hpet_already_known())
		old_ich_force_enable(dev);
}

static bool hpet_force_asked(void)
{
	if (hpet_force_requested)
		return true;
	printk(KERN_INFO "HPET not enabled in BIOS. You might try hpet=force boot option\n");
	return false;
}

extern "C" void quirk_hpet_old_ich_force_on_request(struct pci_dev *dev)
{
	// The order matters: hpet_force_asked prints its hint when the option is absent, and the hint
	// is of no use once an HPET is known.
	if (!hpet_already_known() && hpet_force_asked())
		old_ich_force_enable(dev);
}

extern "C" void quirk_hpet_via_force(struct pci_dev *dev)
{
	if (hpet_already_known() || !hpet_force_asked())
		return;
	u32 val = 0;
	(void)pci_read_config_dword(dev, 0x68, &val);
	if (val & 0x80) {
		// Bit 7 is the enable and the address starts at bit 10, so 0xfed00080 yields 0xfed00000.
		hpet_forced_address = val & ~0x3ffu;
		dev_printk(KERN_DEBUG, &dev->dev, "HPET at 0x%lx\n", hpet_forced_address);
		return;
	}
	(void)pci_write_config_dword(dev, 0x68, 0xfed00080u);
	(void)pci_read_config_dword(dev, 0x68, &val);
	if (!(val & 0x80)) {
		dev_printk(KERN_DEBUG, &dev->dev, "Failed to force enable HPET\n");
		return;
	}
	hpet_forced_address = val & ~0x3ffu;
	hpet_force_resume_kind = VT8237_FORCE_HPET_RESUME;
	hpet_force_device = dev;
	hpet_print_force_info(dev);
}

extern "C" void quirk_hpet_nvidia_force(struct pci_dev *dev)
{
	if (hpet_already_known() || !hpet_force_asked())
		return;
	u32 val = 0;
	(void)pci_write_config_dword(dev, 0x44, 0xfed00001u);
	(void)pci_read_config_dword(dev, 0x44, &val);
	// Bit 0 is not part of the address: 0xfed00001 read back gives 0xfed00000.
	hpet_forced_address = val & ~1u;
	hpet_force_resume_kind = NVIDIA_FORCE_HPET_RESUME;
	hpet_force_device = dev;
	hpet_print_force_info(dev);
}

extern "C" void quirk_hpet_ati_force(struct pci_dev *dev)
{
	if (hpet_already_known() || !hpet_force_asked())
		return;
	u32 val = 0;
	(void)pci_write_config_dword(dev, 0x14, 0xfed00000u);
	(void)pci_read_config_dword(dev, 0x14, &val);
	hpet_forced_address = val;
	hpet_force_resume_kind = ATI_FORCE_HPET_RESUME;
	hpet_force_device = dev;
	hpet_print_force_info(dev);
}

// A switch that no longer takes after a sleep leaves time without its
// source: that is fatal.
extern "C" void hpet_force_resume(void)
{
	// hpet_resume_counter calls this before it touches the counter, because the HPET registers
	// answer only once the chipset has the block switched on.
	struct pci_dev *dev = hpet_force_device;
	u32 val = 0;
	switch (hpet_force_resume_kind) {
	case OLD_ICH_FORCE_HPET_RESUME:
		if (!hpet_forced_address || !dev)
			return;
		(void)pci_read_config_dword(dev, 0xd0, &val);
		val = (val & ~(7u << 15)) | (1u << 17);
		(void)pci_write_config_dword(dev, 0xd0, val);
		(void)pci_read_config_dword(dev, 0xd0, &val);
		// A field of 4 is the enable bit with select 0, exactly what was just written. Any other
		// select would put the block at another address than the one requested.
		if (((val >> 15) & 7) != 4)
			BUG();
		break;
	case ICH_FORCE_HPET_RESUME: {
		if (!hpet_forced_address || !hpet_rcba_map)
			return;
		volatile u32 *hptc = (volatile u32 *)((char *)hpet_rcba_map + ICH_HPTC);
		val = readl(hptc);
		// The bit is written only if the sleep cleared it, but the check below runs either way.
		if (!(val & ICH_HPTC_ENABLE))
			writel(val | ICH_HPTC_ENABLE, hptc);
		if (!(readl(hptc) & ICH_HPTC_ENABLE))
			BUG();
		break;
	}
	case VT8237_FORCE_HPET_RESUME:
		if (!hpet_forced_address || !dev)
			return;
		(void)pci_write_config_dword(dev, 0x68, 0xfed00080u);
		(void)pci_read_config_dword(dev, 0x68, &val);
		if (!(val & 0x80))
			BUG();
		break;
	case NVIDIA_FORCE_HPET_RESUME:
		if (!dev)
			return;
		(void)pci_write_config_dword(dev, 0x44, 0xfed00001u);
		break;
	case ATI_FORCE_HPET_RESUME:
		if (!dev)
			return;
		(void)pci_write_config_dword(dev, 0x14, 0xfed00000u);
		break;
	// No quirk switched anything on, so there is nothing to repeat.
	default:
		return;
	}
	printk(KERN_DEBUG "Force enabled HPET at resume\n");
}
