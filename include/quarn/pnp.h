/*
 * Defines the records and calls that protocols, the bus and drivers use to share configurable
 * devices. A protocol gathers cards and devices on its lists, a card gathers its own devices, and
 * each device keeps one list of the resources it has now and another of the options it could take.
 * Small helpers pack an option's dependent set and priority into one flag word and take them apart
 * again. The driver core sees only the embedded struct device or device_driver, so the to_ helpers
 * lead from there back to the enclosing record. For card drivers, a pnp_card_link ties one card to
 * one driver, and devices point to that link.
 */
#pragma once
// Plug and Play: devices that a firmware or ISA configuration protocol
// describes, with identifiers, current resources and the option sets
// they could decode, on the bus "pnp". Protocols add devices and cards;
// drivers bind by identifier.
#include <quarn/bitmap.h>
#include <quarn/device.h>
#include <quarn/ioport.h>
#include <quarn/list.h>
#include <quarn/mutex.h>

#define PNP_ID_LEN 8 // three letters, four hex digits, NUL
#define PNP_NAME_LEN 50
#define PNP_MAX_DEVICES 8 // device ids of one card-table entry

#define PNP_READY 0
#define PNP_ATTACHED 1

#define PNP_READ 0x0001
#define PNP_WRITE 0x0002
#define PNP_DISABLE 0x0004
#define PNP_CONFIGURABLE 0x0008
#define PNP_REMOVABLE 0x0010

// Driver flags.
#define PNP_DRIVER_RES_DO_NOT_CHANGE 0x0001
// Contains the DO_NOT_CHANGE bit as well, so a test for this flag must compare both bits: flags of
// 0x0001 masked with 0x0003 is non-zero but does not mean disable.
#define PNP_DRIVER_RES_DISABLE 0x0003

// Option flags: dependent bit, set number, priority.
#define PNP_OPTION_DEPENDENT 0x80000000u
// The set number fills bits 12 to 27 and the priority bits 0 to 11, with the dependent bit at 31.
// Set 2 with priority 1 is therefore 0x80002001.
#define PNP_OPTION_SET_MASK 0xffffu
#define PNP_OPTION_SET_SHIFT 12
#define PNP_OPTION_PRIORITY_MASK 0xfffu
// The lower number is the better choice, so priorities can be compared directly.
#define PNP_RES_PRIORITY_PREFERRED 0
#define PNP_RES_PRIORITY_ACCEPTABLE 1
#define PNP_RES_PRIORITY_FUNCTIONAL 2

#define PNP_PORT_FLAG_16BITADDR 0x01

#define IORESOURCE_MEM_WRITEABLE 0x01
#define IORESOURCE_MEM_CACHEABLE 0x02
#define IORESOURCE_MEM_RANGELENGTH 0x04
// The width is a two-bit field, not separate flags: mask first, then compare. 8BIT is zero and
// cannot be found with a bit test, and 32BIT contains the bits of both 16BIT and 8AND16BIT.
#define IORESOURCE_MEM_TYPE_MASK 0x18
#define IORESOURCE_MEM_8BIT 0x00
#define IORESOURCE_MEM_16BIT 0x08
#define IORESOURCE_MEM_8AND16BIT 0x10
#define IORESOURCE_MEM_32BIT 0x18
#define IORESOURCE_MEM_SHADOWABLE 0x20
#define IORESOURCE_MEM_EXPANSIONROM 0x40

// One bit for each trigger kind, so a flag byte can hold several of them at once.
#define IORESOURCE_IRQ_HIGHEDGE 0x01
#define IORESOURCE_IRQ_LOWEDGE 0x02
#define IORESOURCE_IRQ_HIGHLEVEL 0x04
#define IORESOURCE_IRQ_LOWLEVEL 0x08
#define IORESOURCE_IRQ_SHAREABLE 0x10
#define IORESOURCE_IRQ_OPTIONAL 0x20

// Transfer type (bits 0-1) and speed (bits 6-7) are fields to mask and compare; DMA_8BIT and
// DMA_COMPATIBLE are their zero values. The bits between them are independent flags.
#define IORESOURCE_DMA_TYPE_MASK 0x03
#define IORESOURCE_DMA_8BIT 0x00
#define IORESOURCE_DMA_8AND16BIT 0x01
#define IORESOURCE_DMA_16BIT 0x02
#define IORESOURCE_DMA_MASTER 0x04
#define IORESOURCE_DMA_BYTE 0x08
#define IORESOURCE_DMA_WORD 0x10
#define IORESOURCE_DMA_SPEED_MASK 0xc0
#define IORESOURCE_DMA_COMPATIBLE 0x00
#define IORESOURCE_DMA_TYPEA 0x40
#define IORESOURCE_DMA_TYPEB 0x80
#define IORESOURCE_DMA_TYPEF 0xc0

// Sizes the bitmap in struct pnp_irq, so interrupt numbers from 0 to 255 can be expressed.
#define PNP_IRQ_NR 256

struct pnp_protocol;
struct pnp_card;
struct pnp_card_link;
struct pnp_driver;

struct pnp_id {
	char id[PNP_ID_LEN];
	struct pnp_id *next;
};

// Wraps a struct resource with a list link, so a device can hold any number of them instead of a
// fixed table.
struct pnp_resource {
	struct list_head list;
	struct resource res;
};

struct pnp_port {
	u64 min, max, align, size;
	u8 flags;
};

struct pnp_irq {
	DECLARE_BITMAP(map, PNP_IRQ_NR);
	u8 flags;
};

struct pnp_dma {
	// Eight bits cover channels 0 to 7: 0x0a stands for channels 1 and 3.
	u8 map; // channel mask
	u8 flags;
};

// One possible setting for one resource. The union members share storage, so type must be checked
// before any of them is read.
struct pnp_option {
	struct list_head list;
	u32 flags;
	unsigned long type;
	union {
		struct pnp_port port; // also memory
		struct pnp_port mem;
		struct pnp_irq irq;
		struct pnp_dma dma;
	} u;
};

// The double negation turns bit 31 into a plain 1; converted to int as it is, the bit would not
// come out as a positive value.
static inline int pnp_option_is_dependent(const struct pnp_option *o) { return !!(o->flags & PNP_OPTION_DEPENDENT); }
static inline unsigned int pnp_option_set(const struct pnp_option *o)
{
	// The shift leaves the dependent bit at position 19, and the mask then drops it: 0x80002001
	// becomes 0x80002, then 2. An independent option with these bits clear also yields 0, so test
	// for dependence before trusting the number.
	return (o->flags >> PNP_OPTION_SET_SHIFT) & PNP_OPTION_SET_MASK;
}
static inline unsigned int pnp_option_priority(const struct pnp_option *o) { return o->flags & PNP_OPTION_PRIORITY_MASK; }
static inline u32 pnp_new_dependent_set(unsigned int set, unsigned int priority)
{
	// Both values are masked so that an oversized one cannot spill into a neighbouring field; it
	// is cut instead, and set 0x10000 becomes set 0.
	return PNP_OPTION_DEPENDENT | ((set & PNP_OPTION_SET_MASK) << PNP_OPTION_SET_SHIFT) |
	       (priority & PNP_OPTION_PRIORITY_MASK);
}

// Separate list links let one device sit on the global, protocol and card lists at the same time.
// All of them must be unlinked before the record is freed.
struct pnp_dev {
	struct device dev;
	u64 dma_mask;
	unsigned int number;
	int status;
	struct list_head global_list;
	struct list_head protocol_list;
	struct list_head card_list;
	struct list_head rdev_list;
	struct pnp_protocol *protocol;
	struct pnp_card *card;
	struct pnp_driver *driver;
	struct pnp_card_link *card_link;
	struct pnp_id *id;
	int active;
	// The PNP_READ to PNP_REMOVABLE bits, tested by the pnp_can_ helpers.
	int capabilities;
	unsigned int num_dependent_sets;
	struct list_head resources;
	struct list_head options;
	char name[PNP_NAME_LEN];
	int flags;
	void *procent;
	void *data;
};
// Valid only for a struct device that lies inside a pnp_dev. Cards and protocols embed one too,
// and passing theirs would give a pointer to the wrong kind of record without any warning.
static inline struct pnp_dev *to_pnp_dev(struct device *dev) { return container_of(dev, struct pnp_dev, dev); }

// The callbacks receive only the device, and can reach their protocol again through its protocol
// pointer.
struct pnp_protocol {
	struct list_head protocol_list;
	const char *name;
	int (*get)(struct pnp_dev *dev);
	int (*set)(struct pnp_dev *dev);
	int (*disable)(struct pnp_dev *dev);
	int (*suspend)(struct pnp_dev *dev, pm_message_t state);
	int (*resume)(struct pnp_dev *dev);
	u8 number;
	struct device dev;
	struct list_head cards;
	struct list_head devices;
};

struct pnp_card {
	struct device dev;
	unsigned char number;
	struct list_head global_list;
	struct list_head protocol_list;
	// Head of the card's devices, which hang on it by their card_list link; the two list links
	// above belong to the card itself.
	struct list_head devices;
	struct pnp_protocol *protocol;
	struct pnp_id *id;
	char name[PNP_NAME_LEN];
};
static inline struct pnp_card *to_pnp_card(struct device *dev) { return container_of(dev, struct pnp_card, dev); }

struct pnp_device_id {
	char id[PNP_ID_LEN];
	unsigned long driver_data;
};

struct pnp_card_device_id {
	char id[PNP_ID_LEN];
	unsigned long driver_data;
	struct {
		char id[PNP_ID_LEN];
	} devs[PNP_MAX_DEVICES];
};
// 8 bytes of id, 8 of driver_data and 8 times 8 of device ids. A change to PNP_ID_LEN or
// PNP_MAX_DEVICES alters this layout and stops the build here.
static_assert(sizeof(struct pnp_card_device_id) == 80);

struct pnp_driver {
	const char *name;
	const struct pnp_device_id *id_table;
	unsigned int flags;
	int (*probe)(struct pnp_dev *dev, const struct pnp_device_id *dev_id);
	void (*remove)(struct pnp_dev *dev);
	int (*suspend)(struct pnp_dev *dev, pm_message_t state);
	int (*resume)(struct pnp_dev *dev);
	struct device_driver driver;
};
static inline struct pnp_driver *to_pnp_driver(struct device_driver *drv)
{
	// The embedded driver is not the first member, so the pointer moves back by its offset. A null
	// drv would come out non-null; check for null before converting, not after.
	return container_of(drv, struct pnp_driver, driver);
}

// Works on a whole card through its own callbacks, while the embedded link is an ordinary
// pnp_driver for the card's single devices. Code that holds a pointer to link can get back here
// with container_of.
struct pnp_card_driver {
	struct list_head global_list;
	const char *name;
	const struct pnp_card_device_id *id_table;
	unsigned int flags;
	int (*probe)(struct pnp_card_link *card, const struct pnp_card_device_id *card_id);
	void (*remove)(struct pnp_card_link *card);
	int (*suspend)(struct pnp_card_link *card, pm_message_t state);
	int (*resume)(struct pnp_card_link *card);
	struct pnp_driver link;
};

// State of one card and driver pair, so driver_data here is separate for each card a driver
// handles. Devices refer to it by card_link, so it must outlive those pointers.
struct pnp_card_link {
	struct pnp_card *card;
	struct pnp_card_driver *driver;
	void *driver_data;
	pm_message_t pm_state;
};

// Needs no double negation because PNP_READ is bit 0 and the masked value is already 0 or 1; the
// helpers below test higher bits.
static inline int pnp_can_read(const struct pnp_dev *d) { return d->capabilities & PNP_READ; }
static inline int pnp_can_write(const struct pnp_dev *d) { return !!(d->capabilities & PNP_WRITE); }
static inline int pnp_can_disable(const struct pnp_dev *d) { return !!(d->capabilities & PNP_DISABLE); }
static inline int pnp_can_configure(const struct pnp_dev *d) { return !!(d->capabilities & PNP_CONFIGURABLE); }

EXTERN_C_BEGIN
extern struct bus_type pnp_bus_type;
extern struct list_head pnp_global; // every device, under pnp_lock
extern spinlock_t pnp_lock;
// A sleeping lock, unlike the spinlock pnp_lock, so it must not be taken while pnp_lock is held.
extern struct mutex pnp_res_mutex;
extern int pnp_reserve_irq[16];
extern int pnp_reserve_dma[8];
extern int pnp_reserve_io[16];
extern int pnp_reserve_mem[16];

// Drivers.
[[nodiscard]] int pnp_register_driver(struct pnp_driver *drv);
void pnp_unregister_driver(struct pnp_driver *drv);
[[nodiscard]] int pnp_register_card_driver(struct pnp_card_driver *drv);
void pnp_unregister_card_driver(struct pnp_card_driver *drv);
struct pnp_dev *pnp_request_card_device(struct pnp_card_link *clink, const char *id, struct pnp_dev *from);
void pnp_release_card_device(struct pnp_dev *dev);
// -EBUSY when the device is not ready.
int pnp_device_attach(struct pnp_dev *dev);
void pnp_device_detach(struct pnp_dev *dev);
// Whether one of the device's ids matches the driver id.
int pnp_id_compare(struct pnp_dev *dev, const char *id);
const struct pnp_device_id *pnp_match_device(struct pnp_driver *drv, struct pnp_dev *dev);

// Protocols.
[[nodiscard]] int pnp_register_protocol(struct pnp_protocol *protocol);
void pnp_unregister_protocol(struct pnp_protocol *protocol);
struct pnp_dev *pnp_alloc_dev(struct pnp_protocol *protocol, int id, const char *pnpid);
[[nodiscard]] int pnp_add_device(struct pnp_dev *dev);
void pnp_remove_device(struct pnp_dev *dev);
struct pnp_card *pnp_alloc_card(struct pnp_protocol *protocol, int id, const char *pnpid);
[[nodiscard]] int pnp_add_card(struct pnp_card *card);
void pnp_remove_card(struct pnp_card *card);
[[nodiscard]] int pnp_add_card_device(struct pnp_card *card, struct pnp_dev *dev);
void pnp_remove_card_device(struct pnp_dev *dev);
struct pnp_id *pnp_add_id(struct pnp_dev *dev, const char *id);
struct pnp_id *pnp_add_card_id(struct pnp_card *card, const char *id);
// The seven characters and a NUL into str (8 bytes).
void pnp_eisa_id_to_string(u32 id, char *str);

// Options and current resources.
struct pnp_option *pnp_build_option(struct pnp_dev *dev, unsigned long type, u32 option_flags);
// In these calls option_flags is a word in the layout above: pnp_new_dependent_set builds it for a
// dependent set, and without the dependent bit the option is independent. The map here is a bitmap
// of PNP_IRQ_NR bits, not a single word.
[[nodiscard]] int pnp_register_irq_resource(struct pnp_dev *dev, u32 option_flags, const unsigned long *map, u8 flags);
[[nodiscard]] int pnp_register_dma_resource(struct pnp_dev *dev, u32 option_flags, u8 map, u8 flags);
[[nodiscard]] int pnp_register_port_resource(struct pnp_dev *dev, u32 option_flags, u64 min, u64 max, u64 align,
					     u64 size, u8 flags);
[[nodiscard]] int pnp_register_mem_resource(struct pnp_dev *dev, u32 option_flags, u64 min, u64 max, u64 align,
					    u64 size, u8 flags);
void pnp_free_options(struct pnp_dev *dev);
void pnp_free_resources(struct pnp_dev *dev);
struct pnp_resource *pnp_add_irq_resource(struct pnp_dev *dev, int irq, unsigned long flags);
struct pnp_resource *pnp_add_dma_resource(struct pnp_dev *dev, int dma, unsigned long flags);
struct pnp_resource *pnp_add_io_resource(struct pnp_dev *dev, u64 start, u64 end, unsigned long flags);
struct pnp_resource *pnp_add_mem_resource(struct pnp_dev *dev, u64 start, u64 end, unsigned long flags);
struct resource *pnp_get_resource(struct pnp_dev *dev, unsigned long type, unsigned int num);
int pnp_possible_config(struct pnp_dev *dev, u64 start, u64 size, int type);
// Drops the automatically assigned resources.
void pnp_clean_resource_table(struct pnp_dev *dev);
int pnp_check_port(struct pnp_dev *dev, struct resource *res);
int pnp_check_mem(struct pnp_dev *dev, struct resource *res);
int pnp_check_irq(struct pnp_dev *dev, struct resource *res);
int pnp_check_dma(struct pnp_dev *dev, struct resource *res);

// Activation.
int pnp_auto_config_dev(struct pnp_dev *dev);
int pnp_start_dev(struct pnp_dev *dev);
int pnp_stop_dev(struct pnp_dev *dev);
int pnp_activate_dev(struct pnp_dev *dev);
int pnp_disable_dev(struct pnp_dev *dev);
int pnp_is_active(struct pnp_dev *dev);
void pnp_fixup_device(struct pnp_dev *dev);
// The device's "options", "resources" and "id" files.
[[nodiscard]] int pnp_interface_attach_device(struct pnp_dev *dev);
void pnp_interface_detach_device(struct pnp_dev *dev);

// What the conflict checks and the board quirk ask of PCI. The name of the
// PCI device using irq, else null.
const char *pnp_pci_irq_user(unsigned int irq);
// The name of a legacy-mode IDE controller that owns irq (14 or 15), else null.
const char *pnp_pci_legacy_ide_user(unsigned int irq);
// Calls fn for each I/O or memory range of non-zero length of every PCI
// device: its type bits, start, end, BAR index and the device's name.
void pnp_pci_for_each_range(void *data, void (*fn)(void *data, unsigned long type, u64 start, u64 end, int bar,
						   const char *name));
// Makes irq (below 16) less attractive to PCI interrupt routing.
void pci_note_isa_irq_use(int irq, int active);
EXTERN_C_END
