#pragma once
// The ACPI bus's devices and drivers, the resource descriptors of _CRS,
// _PRS and _SRS, and the PCI side of the namespace: root bridges, the
// interrupt routing table and the interrupt links.
#include <quarn/acpi_ns.h>
#include <quarn/device.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>

#define ACPI_STA_PRESENT 0x01
#define ACPI_STA_ENABLED 0x02
#define ACPI_STA_FUNCTIONAL 0x08
#define ACPI_MAX_CIDS 8
// Boot-architecture flags of the FADT.
#define ACPI_FADT_NO_MSI (1u << 3)
#define ACPI_FADT_NO_ASPM (1u << 4)

struct acpi_device;

struct acpi_device_id {
	char id[16];
};

struct acpi_device_ops {
	int (*add)(struct acpi_device *device);
	int (*remove)(struct acpi_device *device, int type);
	int (*start)(struct acpi_device *device);
	int (*stop)(struct acpi_device *device, int type); // before remove
	int (*suspend)(struct acpi_device *device, pm_message_t state);
	int (*resume)(struct acpi_device *device);
};

struct acpi_driver {
	const char *name;
	const char *dev_class;
	const struct acpi_device_id *ids; // ends at an empty id
	struct acpi_device_ops ops;
	struct device_driver drv;
};

#define ACPI_STATE_D0 0
#define ACPI_STATE_D1 1
#define ACPI_STATE_D2 2
#define ACPI_STATE_D3 3
#define ACPI_STATE_UNKNOWN 0xff
#define ACPI_POWER_RESOURCE_STATE_OFF 0
#define ACPI_POWER_RESOURCE_STATE_ON 1

struct acpi_device_power_state {
	u8 valid : 1;
	u8 explicit_set : 1; // has _PSx
	int power;	     // mW, -1 unknown
	int latency;
	struct acpi_handle_list resources; // _PRx
};

struct acpi_device_power {
	int state; // ACPI_STATE_D0..D3 or ACPI_STATE_UNKNOWN
	u8 explicit_get : 1; // has _PSC
	u8 power_resources : 1;
	u8 inrush_current : 1;
	struct acpi_device_power_state states[4];
};

struct acpi_device_wakeup {
	acpi_handle gpe_device;
	u64 gpe_number;
	u64 sleep_state; // the deepest it wakes the system from
	struct acpi_handle_list resources;
	u8 valid : 1;
	u8 run_wake : 1;
	u8 enabled : 1; // armed for the next sleep
	u8 prepared : 1;
};

struct acpi_device_flags {
	u8 dynamic_status : 1;
	u8 ejectable : 1;
	u8 power_manageable : 1;
	u8 wake_capable : 1;
	u8 force_power_state : 1;
};

struct proc_dir_entry;

struct acpi_device {
	acpi_handle handle;
	struct acpi_device *parent;
	u32 status;
	bool bus_address; // has _ADR
	char hid[16];
	u32 cid_count;
	char cids[ACPI_MAX_CIDS][16];
	char bus_id[8];
	char device_name[40];
	char device_class[20];
	void *driver_data;
	struct acpi_driver *driver;
	// Set by the parent bridge's driver: binds a child to its PCI function.
	int (*bind)(struct acpi_device *device);
	int (*unbind)(struct acpi_device *device);
	int device_type; // what the scan mirrored: device, power resource, processor...
	struct acpi_device_flags flags;
	struct acpi_device_power power;
	struct acpi_device_wakeup wakeup;
	struct list_head wakeup_list; // on acpi_wakeup_device_list when wakeup.valid
	struct proc_dir_entry *dir;   // its directory under its driver's /proc one
	struct device dev;
	// How the record came to be: records a later acpi_bus_start starts
	// are added without the start flag.
	struct {
		u8 acpi_op_add : 1;
		u8 acpi_op_start : 1;
	} bus_ops;
};

// ACPI's resource records, decoded from a resource template.
enum {
	ACPI_RESOURCE_TYPE_IRQ = 0,
	ACPI_RESOURCE_TYPE_DMA = 1,
	ACPI_RESOURCE_TYPE_START_DEPENDENT = 2,
	ACPI_RESOURCE_TYPE_END_DEPENDENT = 3,
	ACPI_RESOURCE_TYPE_IO = 4,
	ACPI_RESOURCE_TYPE_FIXED_IO = 5,
	ACPI_RESOURCE_TYPE_VENDOR = 6,
	ACPI_RESOURCE_TYPE_END_TAG = 7,
	ACPI_RESOURCE_TYPE_MEMORY24 = 8,
	ACPI_RESOURCE_TYPE_MEMORY32 = 9,
	ACPI_RESOURCE_TYPE_FIXED_MEMORY32 = 10,
	ACPI_RESOURCE_TYPE_ADDRESS16 = 11,
	ACPI_RESOURCE_TYPE_ADDRESS32 = 12,
	ACPI_RESOURCE_TYPE_ADDRESS64 = 13,
	ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64 = 14,
	ACPI_RESOURCE_TYPE_EXTENDED_IRQ = 15,
	ACPI_RESOURCE_TYPE_GENERIC_REGISTER = 16,
};

#define ACPI_LEVEL_SENSITIVE 0
#define ACPI_EDGE_SENSITIVE 1
#define ACPI_ACTIVE_HIGH 0
#define ACPI_ACTIVE_LOW 1
#define ACPI_EXCLUSIVE 0
#define ACPI_SHARED 1
#define ACPI_PRODUCER 0
#define ACPI_CONSUMER 1

#define ACPI_MEMORY_RANGE 0
#define ACPI_IO_RANGE 1
#define ACPI_BUS_NUMBER_RANGE 2

// At most this many interrupts of one descriptor are kept.
#define ACPI_MAX_RES_IRQS 16

struct acpi_resource_irq {
	u8 descriptor_length; // 2 or 3
	u8 triggering, polarity, sharable;
	u8 interrupt_count;
	u8 interrupts[ACPI_MAX_RES_IRQS];
};

struct acpi_resource_extended_irq {
	u8 producer_consumer;
	u8 triggering, polarity, sharable;
	u8 interrupt_count;
	u32 interrupts[ACPI_MAX_RES_IRQS];
};

struct acpi_resource_io {
	u8 io_decode;
	u16 minimum, maximum;
	u8 alignment, address_length;
};

struct acpi_resource_memory {
	u8 write_protect;
	u32 minimum, maximum, alignment, address_length;
};

// The word, double-word and quad-word address descriptors, in one form.
struct acpi_resource_address64 {
	u8 resource_type;
	u8 producer_consumer, decode, min_address_fixed, max_address_fixed;
	u8 type_specific;
	u64 granularity, minimum, maximum, translation_offset, address_length;
};

struct acpi_resource {
	u32 type;
	union {
		struct acpi_resource_irq irq;
		struct acpi_resource_extended_irq extended_irq;
		struct acpi_resource_io io;
		struct acpi_resource_memory memory;
		struct acpi_resource_address64 address;
	} data;
};

typedef acpi_status (*acpi_walk_resource_callback)(struct acpi_resource *res, void *context);

// One entry of a routing table (_PRT), followed by its source's path.
struct acpi_pci_routing_table {
	u32 length; // of the whole entry, 8-aligned; 0 ends the list
	u32 pin;
	u64 address;
	u32 source_index;
	char source[4]; // NUL-terminated; empty for a fixed GSI
};

// What the PCI side attaches to a bridge's or function's namespace object.
struct pci_bus;
struct pci_dev;
struct acpi_pci_data {
	struct acpi_pci_id id;
	struct pci_bus *bus;
	struct pci_dev *dev;
};

struct acpi_pci_root {
	struct list_head node;
	struct acpi_device *device;
	struct acpi_pci_id id;
	struct pci_bus *bus;
};

struct acpi_pci_link_irq {
	u8 active; // 0: none
	u8 triggering, polarity;
	u8 resource_type;
	u8 possible_count;
	u8 possible[ACPI_MAX_RES_IRQS];
	u8 initialized : 1;
};

struct acpi_pci_link {
	struct list_head node;
	struct acpi_device *device;
	struct acpi_pci_link_irq irq;
	int refcnt;
};

#define ACPI_MAX_IRQS 256
#define PIRQ_PENALTY_PCI_AVAILABLE 0
#define PIRQ_PENALTY_PCI_POSSIBLE 16384
#define PIRQ_PENALTY_PCI_USING 4096
#define PIRQ_PENALTY_ISA_TYPICAL 65536
#define PIRQ_PENALTY_ISA_USED 1048576
#define PIRQ_PENALTY_ISA_ALWAYS 16777216

EXTERN_C_BEGIN
extern struct bus_type acpi_bus_type;
int acpi_bus_register_driver(struct acpi_driver *driver);
void acpi_bus_unregister_driver(struct acpi_driver *driver);
int acpi_bus_get_device(acpi_handle handle, struct acpi_device **device);
int acpi_bus_get_status(struct acpi_device *device);
// 0 when the device is present and one of its ids is in the table,
// -ENODEV when not present, -ENOENT otherwise.
int acpi_match_device_ids(struct acpi_device *device, const struct acpi_device_id *ids);
// The object the handle's _EJD names.
acpi_status acpi_bus_get_ejd(acpi_handle handle, acpi_handle *ejd);
// The device the glue bound to the object, with a reference, or null.
struct device *acpi_get_physical_device(acpi_handle handle);

// How a bus's devices, and the bridges it hangs off, find their objects:
// 0 and the handle, or an error.
struct acpi_bus_type {
	struct list_head list;
	struct bus_type *bus;
	int (*find_device)(struct device *dev, acpi_handle *handle);
	int (*find_bridge)(struct device *dev, acpi_handle *handle);
};
int register_acpi_bus_type(struct acpi_bus_type *type);
int unregister_acpi_bus_type(struct acpi_bus_type *type);
// The driver core's add and remove hooks: bind a device to its object and undo it.
int acpi_platform_notify(struct device *dev);
int acpi_platform_notify_remove(struct device *dev);
// Writes the firmware's sleep types for state (\_Sx_) into PM1 control.
acpi_status acpi_enter_sleep_state(u8 state);
// Device power states through _PSx and the power resources of _PRx.
int acpi_bus_get_power(acpi_handle handle, int *state);
int acpi_bus_set_power(acpi_handle handle, int state);
int acpi_bus_power_manageable(acpi_handle handle);
int acpi_bus_can_wakeup(acpi_handle handle);
// Reads a device's _PRx lists and _PRW: the power and wake-up records.
void acpi_bus_get_power_flags(struct acpi_device *device);
void acpi_bus_get_wakeup_flags(struct acpi_device *device);
// Adding namespace objects after the scan, and removing them with their children.
int acpi_bus_add(struct acpi_device **child, struct acpi_device *parent, acpi_handle handle, int type);
int acpi_bus_start(struct acpi_device *device);
int acpi_bus_trim(struct acpi_device *start, int rmdevice);
// Private data of namespace objects, attached with this (empty) handler.
void acpi_bus_private_data_handler(acpi_handle handle, u32 function, void *context);
int acpi_bus_get_private_data(acpi_handle handle, void **data);
// Queues an event for the /proc event file with the device's class and bus id.
int acpi_bus_generate_proc_event(struct acpi_device *device, u8 type, int data);
int acpi_bus_generate_proc_event4(const char *device_class, const char *bus_id, u8 type, int data);
// The power resources, reference-counted per device.
int acpi_power_transition(struct acpi_device *device, int state);
int acpi_power_get_inferred_state(struct acpi_device *device);
int acpi_enable_wakeup_device_power(struct acpi_device *device, int sleep_state);
int acpi_disable_wakeup_device_power(struct acpi_device *device);
int acpi_device_sleep_wake(struct acpi_device *device, int enable, int sleep_state, int dev_state);
int acpi_power_driver_init(void);
// Wake-up GPEs around system sleep and power-off.
extern struct list_head acpi_wakeup_device_list;
extern irq_spinlock_t acpi_device_lock;
void acpi_enable_wakeup_device_prep(u8 sleep_state);
void acpi_enable_wakeup_device(u8 sleep_state);
void acpi_disable_wakeup_device(u8 sleep_state);
int acpi_suspend(u32 acpi_state);

// The payload of an event's generic-netlink message (family "acpi_event").
#define ACPI_GENL_CMD_EVENT 1
#define ACPI_GENL_ATTR_EVENT 1
struct acpi_genl_event {
	char device_class[20];
	char bus_id[16];
	u32 type;
	u32 data;
};
static_assert(sizeof(struct acpi_genl_event) == 44, "what listeners read");
void acpi_genl_event_fill(struct acpi_genl_event *e, const char *device_class, const char *bus_id, u8 type, int data);
int acpi_bus_generate_netlink_event(const char *device_class, const char *bus_id, u8 type, int data);
extern struct generic_group acpi_event_mcgrp;

// Kernel listeners of ACPI events: the callback gets a struct acpi_bus_event.
struct notifier_block;
struct acpi_bus_event {
	struct list_head node;
	char device_class[20];
	char bus_id[8];
	u32 type;
	u32 data;
};
int register_acpi_notifier(struct notifier_block *nb);
int unregister_acpi_notifier(struct notifier_block *nb);
int acpi_notifier_call_chain(struct acpi_device *dev, u32 type, u32 data);
// The /proc/acpi directories "battery" and "ac_adapter", shared by their drivers.
struct proc_dir_entry *acpi_lock_battery_dir(void);
void acpi_unlock_battery_dir(struct proc_dir_entry *dir);
struct proc_dir_entry *acpi_lock_ac_dir(void);
void acpi_unlock_ac_dir(struct proc_dir_entry *dir);
// Reports an interpreter failure: "ACPI Exception (module-0000): AE_x, text".
void acpi_exception(const char *module, acpi_status status, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void acpi_error(const char *module, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Resources: decoding a template, walking a method's, and setting them.
acpi_status acpi_resource_decode(const u8 *buf, u32 len, acpi_walk_resource_callback cb, void *context);
acpi_status acpi_walk_resources(acpi_handle handle, const char *name, acpi_walk_resource_callback cb,
				void *context);
// Encodes records up to and including an end tag; the size needed when out is short.
acpi_status acpi_resource_encode(const struct acpi_resource *res, u32 count, u8 *out, u32 *len);
acpi_status acpi_set_current_resources(acpi_handle handle, const struct acpi_resource *res, u32 count);
acpi_status acpi_resource_to_address64(const struct acpi_resource *res, struct acpi_resource_address64 *out);
// Whether a device's _HID is the id given ("PNP0C02").
bool acpi_hid_is(acpi_handle handle, const char *id);
// A device's _PRT as a list of entries (see struct acpi_pci_routing_table).
acpi_status acpi_get_irq_routing_table(acpi_handle handle, struct acpi_buffer *ret);

// Interrupt links.
extern int acpi_irq_penalty[ACPI_MAX_IRQS];
extern int acpi_irq_balance;
extern struct mutex acpi_link_lock;
int acpi_pci_link_add(struct acpi_device *device);
int acpi_pci_link_remove(struct acpi_device *device, int type);
int acpi_pci_link_allocate_irq(acpi_handle handle, int index, int *triggering, int *polarity, char **name);
int acpi_pci_link_free_irq(acpi_handle handle);
int acpi_pci_link_set(struct acpi_pci_link *link, int irq);
void acpi_penalize_isa_irq(int irq, int active);
void acpi_link_penalties_init(void);
int acpi_irq_option_parse(const char *s, int isa);
int acpi_pci_link_init(void);
int acpi_pci_link_resume_all(void);

// The routing table: one entry per _PRT entry of every bridge.
struct acpi_prt_entry {
	struct list_head node;
	struct acpi_pci_id id; // function 0xffff: any
	u8 pin;		       // 0-3: INTA-INTD
	struct {
		acpi_handle handle; // the link; none for a fixed GSI
		u32 index;	    // the GSI without a link
	} link;
};
int acpi_pci_irq_add_prt(acpi_handle handle, int segment, int bus);
void acpi_pci_irq_del_prt(int segment, int bus);
typedef int (*acpi_prt_resolver)(void *entry, int *triggering, int *polarity, char **link);
int acpi_pci_irq_lookup(int segment, int bus, int device, int pin, int *triggering, int *polarity, char **link,
			acpi_prt_resolver resolver);
int acpi_pci_irq_enable(struct pci_dev *dev);
void acpi_pci_irq_disable(struct pci_dev *dev);

// Root bridges and binding; sub-drivers are told of every root.
struct acpi_pci_driver {
	struct acpi_pci_driver *next;
	int (*add)(acpi_handle root);
	void (*remove)(acpi_handle root);
};
int acpi_pci_register_driver(struct acpi_pci_driver *driver);
void acpi_pci_unregister_driver(struct acpi_pci_driver *driver);
int acpi_pci_root_init(void);
acpi_handle acpi_get_pci_rootbridge_handle(unsigned int segment, unsigned int bus);
// The FADT's boot flags that switch MSI off and report ASPM unsupported.
void acpi_pci_fadt_flags(u16 boot_flags);
acpi_status acpi_get_pci_id(acpi_handle handle, struct acpi_pci_id *id);
int acpi_pci_bind(struct acpi_device *device);
int acpi_pci_unbind(struct acpi_device *device);
int acpi_pci_bind_root(struct acpi_device *device, struct acpi_pci_id *id, struct pci_bus *bus);
void acpi_pci_data_handler(acpi_handle handle, u32 function, void *context);

// The host bridges' _OSC: queries of what is supported, requests for control.
struct acpi_osc_data {
	acpi_handle handle;
	u32 support_set;
	u32 control_set;
	u32 query_valid;
	u32 query_result; // the control the firmware would grant
	struct list_head sibling;
};
struct acpi_osc_data *acpi_osc_data_get(acpi_handle handle);
acpi_status acpi_eval_osc(acpi_handle handle, u32 *capbuf);
acpi_status acpi_query_osc(acpi_handle handle, u32 flags);
acpi_status pci_osc_support_set(u32 flags);
acpi_status pci_osc_control_set(acpi_handle handle, u32 flags);

// The x86 side: a GSI programmed with its trigger and polarity gives its IRQ.
int acpi_register_gsi(u32 gsi, int triggering, int polarity);
void acpi_unregister_gsi(u32 gsi);
int mp_register_gsi(u32 gsi, int triggering, int polarity);
// IO-APICs are the MADT's alone: both refuse (-22).
int acpi_register_ioapic(acpi_handle handle, u64 phys_addr, u32 gsi_base);
int acpi_unregister_ioapic(acpi_handle handle, u32 gsi_base);
// Records a PCI interrupt source (pin 1-4) for the MP-table rewrite.
void acpi_config_pci_gsi(int bus, int devfn, int pin, u32 gsi, int triggering, int polarity);
void acpi_pic_sci_set_trigger(unsigned int irq, u16 trigger);
EXTERN_C_END
