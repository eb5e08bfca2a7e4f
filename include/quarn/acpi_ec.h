#pragma once
// The embedded controller: its record, the byte accessors other drivers
// call, and the query handlers the firmware's _Qxx methods become.
#include <quarn/acpi_ns.h>
#include <quarn/device.h>
#include <quarn/list.h>
#include <quarn/mutex.h>
#include <quarn/spinlock.h>
#include <quarn/wait.h>

// Status register bits and commands.
#define ACPI_EC_FLAG_OBF 0x01
#define ACPI_EC_FLAG_IBF 0x02
#define ACPI_EC_FLAG_BURST 0x10
#define ACPI_EC_FLAG_SCI 0x20
#define ACPI_EC_COMMAND_READ 0x80
#define ACPI_EC_COMMAND_WRITE 0x81
#define ACPI_EC_BURST_ENABLE 0x82
#define ACPI_EC_BURST_DISABLE 0x83
#define ACPI_EC_COMMAND_QUERY 0x84

// Bits of acpi_ec.flags.
enum {
	EC_FLAGS_QUERY_PENDING,
	EC_FLAGS_GPE_MODE,
	EC_FLAGS_NO_GPE,
	EC_FLAGS_GPE_STORM,
	EC_FLAGS_HANDLERS_INSTALLED,
};

// More unproductive interrupts than this in one transaction mean a storm.
#define ACPI_EC_STORM_THRESHOLD 8

typedef int (*acpi_ec_query_func)(void *data);

struct acpi_ec_query_handler {
	struct list_head node;
	acpi_ec_query_func func;
	acpi_handle handle;
	void *data;
	u8 query_bit;
};

struct transaction {
	const u8 *wdata;
	u8 *rdata;
	u16 irq_count;
	u8 command;
	u8 wi, ri;
	u8 wlen, rlen;
	bool done;
};

struct acpi_ec {
	acpi_handle handle;
	unsigned long gpe;
	unsigned long command_addr;
	unsigned long data_addr;
	unsigned long global_lock;
	unsigned long flags;
	struct mutex lock;
	struct wait_queue_head wait;
	struct list_head list;
	struct transaction *curr;
	irq_spinlock_t curr_lock;
};

EXTERN_C_BEGIN
extern struct acpi_ec *first_ec, *boot_ec;
int ec_read(u8 addr, u8 *val);
int ec_write(u8 addr, u8 val);
int ec_transaction(u8 command, const u8 *wdata, unsigned wdata_len, u8 *rdata, unsigned rdata_len, int force_poll);
int ec_burst_enable(void);
int ec_burst_disable(void);
int acpi_ec_add_query_handler(struct acpi_ec *ec, u8 query_bit, acpi_handle handle, acpi_ec_query_func func,
			      void *data);
void acpi_ec_remove_query_handler(struct acpi_ec *ec, u8 query_bit);

// The engine and the driver's pieces, for the driver and its tests.
struct acpi_ec *make_acpi_ec(void);
acpi_status ec_parse_device(acpi_handle handle, struct acpi_ec *ec);
int acpi_ec_transaction(struct acpi_ec *ec, struct transaction *t, int force_poll);
u32 acpi_ec_gpe_handler(void *data);
acpi_status acpi_ec_space_handler(u32 function, u64 address, u32 bits, u64 *value, void *handler_context,
				  void *region_context);
int ec_install_handlers(struct acpi_ec *ec);
void ec_remove_handlers(struct acpi_ec *ec);
// The driver's stop (handlers removed), suspend (polled, GPE off) and
// resume (GPE back on) of a bound PNP0C09 device.
struct acpi_device;
int acpi_ec_stop(struct acpi_device *device, int type);
int acpi_ec_suspend(struct acpi_device *device, pm_message_t state);
int acpi_ec_resume(struct acpi_device *device);
int acpi_ec_register_query_methods(struct acpi_ec *ec);
int acpi_ec_info(struct acpi_ec *ec, char *buf, int size);
int acpi_boot_ec_probe(void);
int acpi_boot_ec_start(void);
EXTERN_C_END
