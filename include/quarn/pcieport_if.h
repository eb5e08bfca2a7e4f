#pragma once
// PCI Express port services: one child device per service of a port, on
// the "pci_express" bus, where service drivers bind.
#include <quarn/pci.h>

// Extended capability ids of the port services.
#define PCI_EXT_CAP_ID_ERR 1
#define PCI_EXT_CAP_ID_VC 2

#define PCIE_PORT_SERVICE_PME 0x1
#define PCIE_PORT_SERVICE_AER 0x2
#define PCIE_PORT_SERVICE_HP 0x4
#define PCIE_PORT_SERVICE_VC 0x8
#define PCIE_PORT_DEVICE_MAXSERVICES 4

#define PCIE_RC_PORT 4
#define PCIE_SW_UPSTREAM_PORT 5
#define PCIE_SW_DOWNSTREAM_PORT 6
#define PCIE_ANY_PORT 7

#define PCIE_PORT_INTx_MODE 0
#define PCIE_PORT_MSI_MODE 1
#define PCIE_PORT_MSIX_MODE 2

struct pcie_port_data {
	int port_irq_mode;
};

struct pcie_port_service_id {
	u32 vendor, device;
	u32 subvendor, subdevice;
	u32 class_code, class_mask;
	u32 port_type, service_type;
	unsigned long driver_data;
};

struct pcie_device {
	int irq;
	int interrupt_mode;
	struct pcie_port_service_id id;
	struct pci_dev *port;
	struct device device;
};

static inline struct pcie_device *to_pcie_device(struct device *d) { return container_of(d, struct pcie_device, device); }

// Recovery results of the error handlers.
#define PCI_ERS_RESULT_NONE 1
#define PCI_ERS_RESULT_CAN_RECOVER 2
#define PCI_ERS_RESULT_NEED_RESET 3
#define PCI_ERS_RESULT_DISCONNECT 4
#define PCI_ERS_RESULT_RECOVERED 5

struct pci_error_handlers {
	int (*error_detected)(struct pci_dev *dev, int state);
	int (*mmio_enabled)(struct pci_dev *dev);
	int (*link_reset)(struct pci_dev *dev);
	int (*slot_reset)(struct pci_dev *dev);
	void (*resume)(struct pci_dev *dev);
};

struct pcie_port_service_driver {
	const char *name;
	int (*probe)(struct pcie_device *dev, const struct pcie_port_service_id *id);
	void (*remove)(struct pcie_device *dev);
	int (*suspend)(struct pcie_device *dev, pm_message_t state);
	int (*resume)(struct pcie_device *dev);
	const struct pci_error_handlers *err_handler;
	int (*reset_link)(struct pci_dev *port);
	const struct pcie_port_service_id *id_table;
	struct device_driver driver;
};

static inline struct pcie_port_service_driver *to_service_driver(struct device_driver *d)
{
	return container_of(d, struct pcie_port_service_driver, driver);
}

EXTERN_C_BEGIN
extern struct bus_type pcie_port_bus_type;
[[nodiscard]] int pcie_port_service_register(struct pcie_port_service_driver *new_drv);
void pcie_port_service_unregister(struct pcie_port_service_driver *drv);
int pcie_port_device_probe(struct pci_dev *dev);
[[nodiscard]] int pcie_port_device_register(struct pci_dev *dev);
void pcie_port_device_remove(struct pci_dev *dev);
// The port's power and recovery calls, passed on to each service driver.
int pcie_port_device_suspend(struct pci_dev *dev, pm_message_t state);
int pcie_port_device_resume(struct pci_dev *dev);
// Enabled again with bus mastering: 0 or the enable's error.
int pcie_port_restore_config(struct pci_dev *dev);
int pcie_port_error_detected(struct pci_dev *dev, int channel);
void pcie_port_error_resume(struct pci_dev *dev);
int pcie_port_error_merge(int orig, int nw);
extern int pcie_mch_quirk;
EXTERN_C_END
