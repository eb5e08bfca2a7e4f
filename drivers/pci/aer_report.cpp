// The report of one decoded error, in the layout the error-reporting
// tools of this system read.
#include <quarn/aer.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/spinlock.h>

// The error named by a status bit, padded to 22 characters; none for a
// bit without a name.
static const char *aer_error_name(bool corrected, int bit)
{
	// The same bit number means different errors in the two sets, so the set is picked first: bit
	// 12 is a replay timer timeout when corrected and a poisoned TLP when not.
	if (corrected) {
		switch (bit) {
		case 0: return "Receiver Error        ";
		case 6: return "Bad TLP               ";
		case 7: return "Bad DLLP              ";
		case 8: return "RELAY_NUM Rollover    ";
		case 12: return "Replay Timer Timeout  ";
		case 13: return "Advisory Non-Fatal    ";
		}
		return nullptr;
	}
	switch (bit) {
	case 4: return "Data Link Protocol    ";
	case 12: return "Poisoned TLP          ";
	case 13: return "Flow Control Protocol ";
	case 14: return "Completion Timeout    ";
	case 15: return "Completer Abort       ";
	case 16: return "Unexpected Completion ";
	case 17: return "Receiver Overflow     ";
	case 18: return "Malformed TLP         ";
	case 19: return "ECRC                  ";
	case 20: return "Unsupported Request   ";
	}
	return nullptr;
}
// Guards the shared buffer for unnamed bits from the moment it is filled until printk has read it.
static DEFINE_SPINLOCK(aer_print_lock);

extern "C" void aer_print_error(struct pci_dev *dev, struct aer_err_info *info)
{
	const char *lvl = KERN_INFO;
	// Indexed directly by severity, which must therefore be 0, 1 or 2.
	static const char *const sev[] = {"Uncorrected (Non-Fatal)", "Uncorrected (Fatal)", "Corrected"};
	const char *first = (info->flags & 2) ? "Multiple" : "First";
	printk("%s+------ PCI-Express Device Error ------+\n", lvl);
	printk("%sError Severity\t\t: %s\n", lvl, sev[info->severity]);
	// Without a status bit there is nothing to name, and __builtin_ctz(0) below is undefined, so a
	// short form is printed instead.
	if (!info->status) {
		printk("%sPCIE Bus Error type\t: (Unaccessible)\n", lvl);
		printk("%sUnaccessible Received\t: %s\n", lvl, first);
		printk("%sUnregistered Agent ID\t: %04x\n", lvl, aer_bdf(dev));
		return;
	}
	bool corr = info->severity == AER_CORRECTABLE;
	// The first match wins. Bit 12 counts as a link error only when corrected: status 0x1000 gives
	// Data Link Layer for a corrected error and Transaction Layer otherwise.
	const char *layer = (info->status & 1)			       ? "Physical Layer"
			    : (info->status & (corr ? 0x11d0u : 0x1d0u)) ? "Data Link Layer"
									  : "Transaction Layer";
	printk("%sPCIE Bus Error type\t: %s\n", lvl, layer);
	{
		spin_lock_guard<irq_mode::save> g(aer_print_lock);
		static char unknown[32];
		// Names the lowest set bit alone: 0x5000 gives bit 12.
		int bit = __builtin_ctz(info->status);
		const char *name = aer_error_name(corr, bit);
		if (!name) {
			// Eighteen characters, a two-column bit number and two spaces keep the 22 columns of
			// the named errors.
			snprintf(unknown, sizeof(unknown), "Unknown Error Bit %2d  ", bit);
			name = unknown;
		}
		printk("%s%s\t: %s\n", lvl, name, first);
	}
	const char *agent = (info->status & 0x8000)		       ? "Completer ID"
			    : (info->status & 0x104000)		       ? "Requester ID"
			    : (info->status & (corr ? 0x1100u : 0x100u)) ? "Transmitter ID"
									: "Receiver ID";
	printk("%s%s\t\t: %04x\n", lvl, agent, aer_bdf(dev));
	printk("%sVendorID=%04xh, DeviceID=%04xh, Bus=%02xh, Device=%02xh, Function=%02xh\n", lvl, dev->vendor,
	       dev->device, dev->bus->number, PCI_SLOT(dev->dev_fn), PCI_FUNC(dev->dev_fn));
	if (info->flags & 1) {
		printk("%sTLP Header:\n", lvl);
		// Bytes are reversed within each 32-bit word, so on a little-endian machine the word
		// 0x4a000001 prints as 4a000001.
		u8 *t = (u8 *)info->tlp;
		printk("%s%02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x\n", lvl, t[3], t[2], t[1],
		       t[0], t[7], t[6], t[5], t[4], t[11], t[10], t[9], t[8], t[15], t[14], t[13], t[12]);
	}
}
