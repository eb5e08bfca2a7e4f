#pragma once
// Advanced Error Reporting: a decoded error and its report.
#include <quarn/pci.h>

#define AER_NONFATAL 0
#define AER_FATAL 1
#define AER_CORRECTABLE 2

// A decoded error.
struct aer_err_info {
	int severity;
	unsigned int flags; // bit 0 TLP header valid, bit 1 more than one
	u32 status;
	u32 tlp[4];
};

static inline u16 aer_bdf(struct pci_dev *d) { return (u16)(d->bus->number << 8 | d->dev_fn); }

EXTERN_C_BEGIN
void aer_print_error(struct pci_dev *dev, struct aer_err_info *info);
struct aer_err_info *aer_get_cur_err_info(void);
int pci_find_aer_capability(struct pci_dev *dev);
int pci_enable_pcie_error_reporting(struct pci_dev *dev);
int pci_disable_pcie_error_reporting(struct pci_dev *dev);
int pci_cleanup_aer_uncorrect_error_status(struct pci_dev *dev);
EXTERN_C_END
