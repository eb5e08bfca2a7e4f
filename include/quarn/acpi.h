#pragma once
// The firmware's description tables: their layouts, the table layer that
// finds and walks them, and the start-up switches read by their users.
#include <quarn/compiler.h>
#include <quarn/types.h>

#define ACPI_MAX_TABLES 128
#define ACPI_MADT_HEADER_SIZE 44

struct acpi_table_rsdp {
	char signature[8];
	u8 checksum;
	char oem_id[6];
	u8 revision;
	u32 rsdt_address;
	// from revision 2 on:
	u32 length;
	u64 xsdt_address;
	u8 extended_checksum;
	u8 reserved[3];
} __attribute__((packed));
static_assert(sizeof(struct acpi_table_rsdp) == 36);

struct acpi_table_header {
	char signature[4];
	u32 length;
	u8 revision;
	u8 checksum;
	char oem_id[6];
	char oem_table_id[8];
	u32 oem_revision;
	char asl_compiler_id[4];
	u32 asl_compiler_revision;
} __attribute__((packed));
static_assert(sizeof(struct acpi_table_header) == 36);

struct acpi_generic_address {
	u8 space_id;
	u8 bit_width;
	u8 bit_offset;
	u8 access_width;
	u64 address;
} __attribute__((packed));
static_assert(sizeof(struct acpi_generic_address) == 12);

#define ACPI_ADR_SPACE_SYSTEM_MEMORY 0
#define ACPI_ADR_SPACE_SYSTEM_IO 1

// The fields of the fixed description table this kernel reads.
struct acpi_table_fadt {
	struct acpi_table_header header;
	u32 facs;
	u32 dsdt;
	u8 model;
	u8 preferred_profile;
	u16 sci_interrupt;
	u32 smi_command;
	u8 acpi_enable;
	u8 acpi_disable;
	u8 s4_bios_request;
	u8 pstate_control;
	u32 pm1a_event_block;
	u32 pm1b_event_block;
	u32 pm1a_control_block;
	u32 pm1b_control_block;
	u32 pm2_control_block;
	u32 pm_timer_block;
	u32 gpe0_block;
	u32 gpe1_block;
	u8 pm1_event_length;
	u8 pm1_control_length;
	u8 pm2_control_length;
	u8 pm_timer_length;
	u8 gpe0_block_length;
	u8 gpe1_block_length;
	u8 gpe1_base;
	u8 cst_control;
	u16 c2_latency;
	u16 c3_latency;
	u16 flush_size;
	u16 flush_stride;
	u8 duty_offset;
	u8 duty_width;
	u8 day_alarm;
	u8 month_alarm;
	u8 century;
	u16 boot_flags;
	u8 reserved;
	u32 flags;
	struct acpi_generic_address reset_register;
	u8 reset_value;
	u8 reserved4[3];
	u64 Xfacs;
	u64 Xdsdt;
	struct acpi_generic_address xpm1a_event_block;
	struct acpi_generic_address xpm1b_event_block;
	struct acpi_generic_address xpm1a_control_block;
	struct acpi_generic_address xpm1b_control_block;
	struct acpi_generic_address xpm2_control_block;
	struct acpi_generic_address xpm_timer_block;
	struct acpi_generic_address xgpe0_block;
	struct acpi_generic_address xgpe1_block;
} __attribute__((packed));
static_assert(sizeof(struct acpi_table_fadt) == 244);
static_assert(__builtin_offsetof(struct acpi_table_fadt, pm_timer_block) == 76);
static_assert(__builtin_offsetof(struct acpi_table_fadt, xpm_timer_block) == 208);

struct acpi_table_madt {
	struct acpi_table_header header;
	u32 address;
	u32 flags;
} __attribute__((packed));
static_assert(sizeof(struct acpi_table_madt) == ACPI_MADT_HEADER_SIZE);

struct acpi_subtable_header {
	u8 type;
	u8 length;
} __attribute__((packed));

enum acpi_madt_type {
	ACPI_MADT_TYPE_LOCAL_APIC = 0,
	ACPI_MADT_TYPE_IO_APIC = 1,
	ACPI_MADT_TYPE_INTERRUPT_OVERRIDE = 2,
	ACPI_MADT_TYPE_NMI_SOURCE = 3,
	ACPI_MADT_TYPE_LOCAL_APIC_NMI = 4,
	ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE = 5,
	ACPI_MADT_TYPE_IO_SAPIC = 6,
	ACPI_MADT_TYPE_LOCAL_SAPIC = 7,
	ACPI_MADT_TYPE_INTERRUPT_SOURCE = 8,
};

struct acpi_madt_local_apic {
	struct acpi_subtable_header header;
	u8 processor_id;
	u8 id;
	u32 lapic_flags;
} __attribute__((packed));
static_assert(sizeof(struct acpi_madt_local_apic) == 8);

struct acpi_madt_io_apic {
	struct acpi_subtable_header header;
	u8 id;
	u8 reserved;
	u32 address;
	u32 global_irq_base;
} __attribute__((packed));
static_assert(sizeof(struct acpi_madt_io_apic) == 12);

struct acpi_madt_interrupt_override {
	struct acpi_subtable_header header;
	u8 bus;
	u8 source_irq;
	u32 global_irq;
	u16 inti_flags;
} __attribute__((packed));
static_assert(sizeof(struct acpi_madt_interrupt_override) == 10);

struct acpi_madt_nmi_source {
	struct acpi_subtable_header header;
	u16 inti_flags;
	u32 global_irq;
} __attribute__((packed));
static_assert(sizeof(struct acpi_madt_nmi_source) == 8);

struct acpi_madt_local_apic_nmi {
	struct acpi_subtable_header header;
	u8 processor_id;
	u16 inti_flags;
	u8 lint;
} __attribute__((packed));
static_assert(sizeof(struct acpi_madt_local_apic_nmi) == 6);

struct acpi_madt_local_apic_override {
	struct acpi_subtable_header header;
	u16 reserved;
	u64 address;
} __attribute__((packed));
static_assert(sizeof(struct acpi_madt_local_apic_override) == 12);

struct acpi_madt_local_sapic {
	struct acpi_subtable_header header;
	u8 processor_id;
	u8 id;
	u8 eid;
	u8 reserved[3];
	u32 lapic_flags;
	u32 uid;
} __attribute__((packed));
static_assert(sizeof(struct acpi_madt_local_sapic) == 16);
#define ACPI_MADT_LOCAL_SAPIC_MIN 17

struct acpi_madt_io_sapic {
	struct acpi_subtable_header header;
	u8 id;
	u8 reserved;
	u32 global_irq_base;
	u64 address;
} __attribute__((packed));
static_assert(sizeof(struct acpi_madt_io_sapic) == 16);

struct acpi_madt_interrupt_source {
	struct acpi_subtable_header header;
	u16 inti_flags;
	u8 type;
	u8 id;
	u8 eid;
	u8 io_sapic_vector;
	u32 global_irq;
	u32 flags;
} __attribute__((packed));
static_assert(sizeof(struct acpi_madt_interrupt_source) == 16);

struct acpi_table_hpet {
	struct acpi_table_header header;
	u32 id;
	struct acpi_generic_address address;
	u8 sequence;
	u16 minimum_tick;
	u8 flags;
} __attribute__((packed));
static_assert(sizeof(struct acpi_table_hpet) == 56);

struct acpi_mcfg_allocation {
	u64 address;
	u16 pci_segment;
	u8 start_bus_number;
	u8 end_bus_number;
	u32 reserved;
} __attribute__((packed));
static_assert(sizeof(struct acpi_mcfg_allocation) == 16);
#define ACPI_MCFG_HEADER_SIZE 44

typedef int (*acpi_table_handler)(struct acpi_table_header *table);
typedef int (*acpi_table_entry_handler)(struct acpi_subtable_header *entry, const unsigned long end);

EXTERN_C_BEGIN
// Start-up switches.
extern int acpi_disabled;
extern int acpi_pci_disabled;
extern int acpi_irq_routing_off;
extern int acpi_ht;
extern int acpi_force;
extern int acpi_strict;
extern int acpi_lapic;
extern int acpi_ioapic;
extern int acpi_interrupt_model;
extern int acpi_apic_instance;
// "acpi_serialize": every control method runs alone.
extern int acpi_gbl_all_methods_serialized;
// Cleared by "acpi_wake_gpes_always_on": wake GPEs stay enabled at start-up.
extern int acpi_gbl_leave_wake_gpes_disabled;
extern int acpi_skip_timer_override;
extern int acpi_use_timer_override;
extern u16 acpi_sci_flags;
extern u32 acpi_sci_override_gsi;
extern u64 acpi_lapic_addr;
extern int sbf_port;
extern unsigned long hpet_address;
extern u32 pmtmr_ioport;
// The PM timer: a 24-bit counter at a fixed rate, read three times until
// the reads are in order (a chipset fault returns a stray value now and then).
#define PMTMR_HZ 3579545ull
#define PMTMR_MASK 0xffffffu
u32 acpi_pm_timer_read_checked(void);
extern struct acpi_table_fadt acpi_gbl_FADT;
extern int acpi_mcfg_entries_count;
extern struct acpi_mcfg_allocation *acpi_mcfg_config;
extern int mcfg_64bit_ok;

// The HPET code's "hpet=force": a base shifted into the high half is fixed.
extern int hpet_force_requested;

// The table layer.
[[nodiscard]] int acpi_table_init(void);
u8 acpi_byte_sum(const void *buf, unsigned long len);
int acpi_table_checksum_ok(const void *buf, unsigned long len);
const struct acpi_table_rsdp *acpi_scan_rsdp(const void *area, unsigned long len);
unsigned long acpi_find_rsdp(void);
[[nodiscard]] int acpi_table_install(unsigned long rsdp_phys);
struct acpi_table_header *acpi_get_table(const char *signature, int instance);
void acpi_put_table(struct acpi_table_header *table);
// The index-th installed table (the FACS among them), mapped; none past the last.
struct acpi_table_header *acpi_get_table_by_index(unsigned int index);
[[nodiscard]] int acpi_table_parse_by_id(const char *signature, acpi_table_handler handler);
[[nodiscard]] int acpi_table_walk_entries(const char *signature, unsigned long header_size, int entry_id,
					  acpi_table_entry_handler handler, unsigned int max_entries);
// The boot-time line for one interrupt-controller entry, whose length the
// caller has checked for its type.
void acpi_madt_entry_print(const struct acpi_subtable_header *header);
[[nodiscard]] int acpi_table_parse_madt_entries(enum acpi_madt_type type, acpi_table_entry_handler handler,
						unsigned int max_entries);
void acpi_check_madt_instances(void);
int acpi_check_blacklist(void);
void acpi_table_reset(void);

// Mapping of firmware memory, the platform's.
void *acpi_os_map_memory(unsigned long phys, unsigned long size);
void acpi_os_unmap_memory(void *virt, unsigned long size);

// The machine's side.
[[nodiscard]] int acpi_tables_early_init(void);
int acpi_platform_init(void);
[[nodiscard]] int acpi_parse_mcfg(struct acpi_table_header *header);
// PCI interrupt routing through the namespace: whether it is in use (root
// bridges were found through it and routing is not switched off).
int acpi_pci_irq_routing_available(void);
extern int acpi_pci_root_count;
// Whether the motherboard resources ("PNP0C01", "PNP0C02") cover [start, end).
int mmconfig_acpi_reserved(u64 start, u64 end, u32 type);
int acpi_gsi_to_irq(u32 gsi, unsigned int *irq);
// A table's address before ioremap: the direct mapping, else four
// fixed-address pages (null for a longer table, or phys or size 0).
void *acpi_map_table_early(unsigned long phys, unsigned long size);
// -1 when the lock was taken, 0 when the caller must wait for it.
int acpi_global_lock_acquire(unsigned int *lock);
// 1 when the firmware waits and must be signalled.
int acpi_global_lock_release(unsigned int *lock);
void acpi_early_init(void);
// Whether a driver's range overlaps a region the firmware's AML uses:
// 0, or -16 (EBUSY) when acpi_enforce_resources is strict (2; 1 lax, 0 no).
struct resource;
extern int acpi_enforce_resources;
int acpi_check_resource_conflict(struct resource *res);
int acpi_check_region(u64 start, u64 n, const char *name);
int acpi_check_mem_region(u64 start, u64 n, const char *name);
// Resets the machine through the FADT's reset register when the firmware
// offers one; returning means it did not.
void acpi_reboot(void);
EXTERN_C_END
