// "pci=": comma-separated words, the machine's first, then the generic ones.
#include <quarn/pci.h>
#include <quarn/cmdline.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <asm/pci_x86.h>

// Splits the "pci=" value at commas and offers each word to pci_arch_option first; a word it hands
// back goes to pci_generic_option, which sets the flags and CardBus sizes here. A word that
// neither takes is logged, and the rest still apply.
constinit int pci_msi_enable = 1;
constinit int pcie_aer_disabled;
constinit int pci_domains_supported = 1;
constinit unsigned long pci_cardbus_io_size = 256;
constinit unsigned long pci_cardbus_mem_size = 64ul << 20;

static bool pci_generic_option(char *str)
{
	if (!strcmp(str, "nomsi")) {
		pci_no_msi();
		return true;
	}
	if (!strcmp(str, "noaer")) {
		pcie_aer_disabled = 1;
		return true;
	}
	if (!strcmp(str, "nodomains")) {
		pci_domains_supported = 0;
		return true;
	}
	// The prefix is 9 characters long, so the number starts at str + 9; memparse accepts size
	// suffixes, so "cbiosize=4K" gives 4096.
	if (!strncmp(str, "cbiosize=", 9)) {
		pci_cardbus_io_size = (unsigned long)memparse(str + 9, nullptr);
		return true;
	}
	if (!strncmp(str, "cbmemsize=", 10)) {
		pci_cardbus_mem_size = (unsigned long)memparse(str + 10, nullptr);
		return true;
	}
	return false;
}

extern "C" void pci_no_msi(void) { pci_msi_enable = 0; }

// Works on a copy: the boot code's own "pci" handler reads the same value.
extern "C" int pci_option(char *str)
{
	static char words[COMMAND_LINE_SIZE] __initdata;
	if (!str)
		return 0;
	strlcpy(words, str, sizeof(words));
	char *p = words;
	while (p) {
		// "nomsi,,noaer" yields "nomsi", an empty word that is skipped, and "noaer"; k is null
		// after the last word and ends the loop.
		char *k = strchr(p, ',');
		if (k)
			*k++ = 0;
		if (*p) {
			char *rest = pci_arch_option(p);
			if (rest && !pci_generic_option(rest))
				printk(KERN_ERR "PCI: Unknown option `%s'\n", rest);
		}
		p = k;
	}
	return 0;
}
early_param("pci", pci_option);
