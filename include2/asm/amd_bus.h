#pragma once
// Root-bus windows read from an AMD northbridge's routing registers.
#include <quarn/compiler.h>
#include <quarn/ioport.h>
#include <quarn/types.h>

#define PCI_ROOT_NR 4	    // bus-number routes of a northbridge
#define PCI_ROOT_WINDOWS 16 // windows per root bus; more are dropped
#define WINDOW_RANGES 16

struct pci_root_info {
	char name[16]; // "PCI Bus #%02x" of the first bus
	int res_num;
	struct resource res[PCI_ROOT_WINDOWS];
	int bus_min, bus_max;
	int node, link;
};

// A pair whose end is 0 is free.
struct window_range {
	u64 start, end;
};

// Where the routing registers and machine registers are read.
struct amd_bus_source {
	u32 (*read_cfg)(u8 bus, u8 slot, u8 func, u8 offset);
	u64 (*read_msr)(u32 msr);
	unsigned int family;
};

struct pci_bus;

EXTERN_C_BEGIN
extern struct pci_root_info root_bus_info[PCI_ROOT_NR];
extern int root_bus_info_count;
extern u64 fam10h_mmconf_start, fam10h_mmconf_end;
void root_info_add_window(struct pci_root_info *info, u64 start, u64 end, unsigned long flags, int merge);
void window_range_cut(struct window_range *ranges, u64 start, u64 end);
// Builds the records; -1 when no listed northbridge answers.
int amd_bus_read_windows(const struct amd_bus_source *src);
// Called by the bus core for every new root bus.
void root_bus_apply_windows(struct pci_bus *bus);
EXTERN_C_END
