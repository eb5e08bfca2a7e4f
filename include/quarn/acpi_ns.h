#pragma once
// The ACPI namespace and its interpreter, as the rest of the kernel sees
// them: handles of namespace nodes, evaluation with objects passed in and
// returned, walks, and the handlers the kernel installs.
#include <quarn/acpi.h>
#include <quarn/acpi_status.h>
#include <quarn/compiler.h>
#include <quarn/types.h>

typedef void *acpi_handle;
typedef u32 acpi_object_type;

#define ACPI_TYPE_ANY 0x00
#define ACPI_TYPE_INTEGER 0x01
#define ACPI_TYPE_STRING 0x02
#define ACPI_TYPE_BUFFER 0x03
#define ACPI_TYPE_PACKAGE 0x04
#define ACPI_TYPE_FIELD_UNIT 0x05
#define ACPI_TYPE_DEVICE 0x06
#define ACPI_TYPE_EVENT 0x07
#define ACPI_TYPE_METHOD 0x08
#define ACPI_TYPE_MUTEX 0x09
#define ACPI_TYPE_REGION 0x0A
#define ACPI_TYPE_POWER 0x0B
#define ACPI_TYPE_PROCESSOR 0x0C
#define ACPI_TYPE_THERMAL 0x0D
#define ACPI_TYPE_BUFFER_FIELD 0x0E
#define ACPI_TYPE_DDB_HANDLE 0x0F
#define ACPI_TYPE_DEBUG_OBJECT 0x10
#define ACPI_TYPE_LOCAL_REFERENCE 0x14
#define ACPI_TYPE_LOCAL_ALIAS 0x15

#define ACPI_ROOT_OBJECT ((acpi_handle)-1)
#define ACPI_UINT32_MAX 0xFFFFFFFFu
#define ACPI_ALLOCATE_BUFFER ((unsigned long)-1)

#define ACPI_ADR_SPACE_PCI_CONFIG 2
#define ACPI_ADR_SPACE_EC 3
#define ACPI_ADR_SPACE_SMBUS 4
#define ACPI_ADR_SPACE_CMOS 5
#define ACPI_ADR_SPACE_PCI_BAR_TARGET 6

#define ACPI_READ 0
#define ACPI_WRITE 1

#define ACPI_SYSTEM_NOTIFY 0x1
#define ACPI_DEVICE_NOTIFY 0x2
#define ACPI_ALL_NOTIFY 0x3

union acpi_object {
	acpi_object_type type;
	struct {
		acpi_object_type type;
		u64 value;
	} integer;
	struct {
		acpi_object_type type;
		u32 length;
		char *pointer;
	} string;
	struct {
		acpi_object_type type;
		u32 length;
		u8 *pointer;
	} buffer;
	struct {
		acpi_object_type type;
		u32 count;
		union acpi_object *elements;
	} package;
	struct {
		acpi_object_type type;
		acpi_object_type actual_type;
		acpi_handle handle;
	} reference;
	struct {
		acpi_object_type type;
		u32 proc_id;
		u64 pblk_address;
		u32 pblk_length;
	} processor;
	struct {
		acpi_object_type type;
		u32 system_level;
		u32 resource_order;
	} power_resource;
};

struct acpi_object_list {
	u32 count;
	union acpi_object *pointer;
};

// A result buffer: a length of ACPI_ALLOCATE_BUFFER has the layer allocate
// it (freed with kfree); otherwise a too small one gets AE_BUFFER_OVERFLOW
// and the size needed.
struct acpi_buffer {
	unsigned long length;
	void *pointer;
};

#define ACPI_MAX_HANDLES 10
struct acpi_handle_list {
	u32 count;
	acpi_handle handles[ACPI_MAX_HANDLES];
};

struct acpi_pci_id {
	u16 segment;
	u16 bus;
	u16 device;
	u16 function;
};

typedef acpi_status (*acpi_walk_callback)(acpi_handle obj, u32 depth, void *context, void **ret);
typedef void (*acpi_notify_handler)(acpi_handle device, u32 value, void *context);
typedef void (*acpi_object_handler)(acpi_handle obj, u32 function, void *data);
// An address-space handler: function ACPI_READ or ACPI_WRITE, width in bits.
typedef acpi_status (*acpi_adr_space_handler)(u32 function, u64 address, u32 bit_width, u64 *value,
					      void *handler_context, void *region_context);

EXTERN_C_BEGIN
// The interpreter's integers: 32 bits for tables below revision 2.
extern u8 acpi_gbl_integer_bit_width;

// Loading: each block of AML adds to the one namespace.
acpi_status acpi_ns_initialize(void);
acpi_status acpi_load_table(struct acpi_table_header *table);
// Runs _INI of \_SB_ and of every present device (_STA), parents first.
acpi_status acpi_initialize_objects(u32 flags);
// Undoes what start-up installed: the SCI, the root's notify handler, the GPEs.
acpi_status acpi_terminate(void);
// Moves the table list from its boot-time slots to the heap.
acpi_status acpi_reallocate_root_table(void);

acpi_status acpi_get_handle(acpi_handle parent, const char *pathname, acpi_handle *ret);
acpi_status acpi_get_parent(acpi_handle obj, acpi_handle *parent);
acpi_status acpi_get_type(acpi_handle obj, acpi_object_type *type);
acpi_status acpi_get_next_object(acpi_object_type type, acpi_handle parent, acpi_handle child, acpi_handle *next);
// The full path ("\_SB_.PCI0") into a buffer.
acpi_status acpi_get_pathname(acpi_handle obj, struct acpi_buffer *buf);
// The 4-character name of a node.
void acpi_get_segment(acpi_handle obj, char name[5]);
acpi_status acpi_walk_namespace(acpi_object_type type, acpi_handle start, u32 max_depth, acpi_walk_callback cb,
				void *context, void **ret);

acpi_status acpi_evaluate_object(acpi_handle obj, const char *pathname, struct acpi_object_list *args,
				 struct acpi_buffer *ret);
acpi_status acpi_evaluate_integer(acpi_handle obj, const char *pathname, struct acpi_object_list *args, u64 *value);

// The result of a method that returns a package of references, as handles.
acpi_status acpi_evaluate_reference(acpi_handle obj, const char *pathname, struct acpi_object_list *args,
				    struct acpi_handle_list *list);
// A package flattened into a record by a format: 'N' a 64-bit integer, 'S'
// a string pointer, 'B' a buffer pointer; the text follows the fixed part.
acpi_status acpi_extract_package(union acpi_object *package, struct acpi_buffer *format,
				 struct acpi_buffer *buffer);

acpi_status acpi_attach_data(acpi_handle obj, acpi_object_handler handler, void *data);
acpi_status acpi_detach_data(acpi_handle obj, acpi_object_handler handler);
acpi_status acpi_get_data(acpi_handle obj, acpi_object_handler handler, void **data);

acpi_status acpi_install_notify_handler(acpi_handle obj, u32 type, acpi_notify_handler handler, void *context);
acpi_status acpi_remove_notify_handler(acpi_handle obj, u32 type, acpi_notify_handler handler);
acpi_status acpi_install_address_space_handler(acpi_handle obj, u8 space, acpi_adr_space_handler handler,
					       void *context);

// The operating-system services the interpreter reaches the machine by.
acpi_status acpi_os_read_port(unsigned long port, u32 *value, u32 width);
acpi_status acpi_os_write_port(unsigned long port, u32 value, u32 width);
acpi_status acpi_os_read_memory(unsigned long phys, u32 *value, u32 width);
acpi_status acpi_os_write_memory(unsigned long phys, u32 value, u32 width);
acpi_status acpi_os_read_pci_configuration(struct acpi_pci_id *id, u32 reg, u32 *value, u32 width);
acpi_status acpi_os_write_pci_configuration(struct acpi_pci_id *id, u32 reg, u64 value, u32 width);
acpi_status acpi_os_validate_address(u8 space, u64 address, u64 length, const char *name);
void acpi_os_sleep(u64 ms);
void acpi_os_stall(u32 us);
// Queues a notification (type 1) or other work to run later.
acpi_status acpi_os_execute(u32 type, void (*function)(void *), void *context);
// What the firmware's code signals: a fatal opcode (0) is reported, a
// breakpoint and anything else ignored.
#define ACPI_SIGNAL_FATAL 0
#define ACPI_SIGNAL_BREAKPOINT 1
struct acpi_signal_fatal_info {
	u32 type, code, argument;
};
acpi_status acpi_os_signal(u32 function, void *info);
u64 acpi_os_get_timer(void);
// General-purpose events: handlers of drivers (the EC), types and switches.
#define ACPI_GPE_TYPE_WAKE 1
#define ACPI_GPE_TYPE_RUNTIME 2
#define ACPI_GPE_TYPE_WAKE_RUN 3
#define ACPI_GPE_EDGE_TRIGGERED 0
#define ACPI_GPE_LEVEL_TRIGGERED 1
#define ACPI_ISR 0
#define ACPI_NOT_ISR 1
#define ACPI_INTERRUPT_HANDLED 1
typedef u32 (*acpi_gpe_handler)(void *context);
acpi_status acpi_install_gpe_handler(acpi_handle gpe_device, u32 gpe, u32 type, acpi_gpe_handler handler,
				     void *context);
acpi_status acpi_remove_gpe_handler(acpi_handle gpe_device, u32 gpe, acpi_gpe_handler handler);
acpi_status acpi_set_gpe_type(acpi_handle gpe_device, u32 gpe, u8 type);
acpi_status acpi_enable_gpe(acpi_handle gpe_device, u32 gpe, u32 flags);
acpi_status acpi_disable_gpe(acpi_handle gpe_device, u32 gpe, u32 flags);
acpi_status acpi_clear_gpe(acpi_handle gpe_device, u32 gpe, u32 flags);
acpi_status acpi_disable_all_gpes(void);
acpi_status acpi_remove_address_space_handler(acpi_handle obj, u8 space, acpi_adr_space_handler handler);
EXTERN_C_END
