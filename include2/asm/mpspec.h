#pragma once
// The multiprocessor configuration as the firmware's tables describe it:
// the IO-APICs and the interrupt sources, whichever table they came from.
#include <quarn/compiler.h>
#include <quarn/types.h>

#define MAX_IO_APICS 128
#define MAX_IRQ_SOURCES 1024
#define MAX_MP_BUSSES 256

#define MP_IOAPIC 2
#define MP_INTSRC 3
#define MPC_APIC_USABLE 0x01
#define mp_INT 0

struct mpc_config_ioapic {
	unsigned char mpc_type;
	unsigned char mpc_apicid;
	unsigned char mpc_apicver;
	unsigned char mpc_flags;
	unsigned int mpc_apicaddr;
};

struct mpc_config_intsrc {
	unsigned char mpc_type;
	unsigned char mpc_irqtype;
	unsigned short mpc_irqflag;
	unsigned char mpc_srcbus;
	unsigned char mpc_srcbusirq;
	unsigned char mpc_dstapic;
	unsigned char mpc_dstirq;
};

// The firmware's formats.
struct intel_mp_floating {
	char mpf_signature[4];
	unsigned int mpf_physptr;
	unsigned char mpf_length;
	unsigned char mpf_revision;
	unsigned char mpf_checksum;
	unsigned char mpf_feature1;
	unsigned char mpf_feature2;
	unsigned char mpf_feature3[3];
} __attribute__((packed));
static_assert(sizeof(struct intel_mp_floating) == 16);

struct mp_config_table {
	char mpc_signature[4];
	unsigned short mpc_length;
	char mpc_spec;
	char mpc_checksum;
	char mpc_oem[8];
	char mpc_productid[12];
	unsigned int mpc_oemptr;
	unsigned short mpc_oemsize;
	unsigned short mpc_oemcount;
	unsigned int mpc_lapic;
	unsigned int reserved;
} __attribute__((packed));
static_assert(sizeof(struct mp_config_table) == 44);

#define MP_PROCESSOR 0
#define MP_BUS 1
#define MP_LINTSRC 4
#define CPU_ENABLED 1
#define CPU_BOOTPROCESSOR 2

struct mpc_config_processor {
	unsigned char mpc_type;
	unsigned char mpc_apicid;
	unsigned char mpc_apicver;
	unsigned char mpc_cpuflag;
	unsigned int mpc_cpufeature;
	unsigned int mpc_featureflag;
	unsigned int mpc_reserved[2];
} __attribute__((packed));
static_assert(sizeof(struct mpc_config_processor) == 20);

struct mpc_config_bus {
	unsigned char mpc_type;
	unsigned char mpc_busid;
	unsigned char mpc_bustype[6];
} __attribute__((packed));

EXTERN_C_BEGIN
extern struct mpc_config_ioapic mp_ioapics[MAX_IO_APICS];
extern int nr_ioapics;
extern struct mpc_config_intsrc mp_irqs[MAX_IRQ_SOURCES];
extern int mp_irq_entries;
// One bit per bus: set when the bus is not PCI.
extern unsigned long mp_bus_not_pci[MAX_MP_BUSSES / 64];
extern int mp_config_found;
// Appends a source unless an equal one is recorded; panics when full.
void mp_add_irq_source(const struct mpc_config_intsrc *m);
extern const struct intel_mp_floating *mp_floating_pointer;
extern unsigned int local_apic_phys_addr;
extern int mp_processors_registered;
int mp_find_tables(int reserve);
const struct intel_mp_floating *mp_scan(const void *area, unsigned long len);
int mp_check_config_table(const struct mp_config_table *mpc);
// Reads the entries; 0 when the table was unusable.
int mp_read_table(const struct mp_config_table *mpc);
void mp_read_config(void);
// The byte sum of a firmware structure (0 when valid), and the report of a
// table with an entry of unknown type, dumped.
int mp_checksum(const void *p, unsigned long len);
void mp_wrong_table(const struct mp_config_table *mpc, u8 type);
// 1 when the ISA IRQ is level-triggered, as the edge/level registers say.
int elcr_trigger(unsigned int irq);
// The table rewrite of "update_mptable" and "alloc_mptable": the area
// reserved at start-up, and the rewrite itself, into area when given.
extern int mp_update_enabled, mp_alloc_new;
extern unsigned long mp_new_length;
extern u64 mp_new_phys;
int update_mptable_setup(char *arg);
int alloc_mptable_setup(char *arg);
void mp_reserve_new_table(void);
void mp_rewrite_table(struct intel_mp_floating *mpf, struct mp_config_table *mpc, void *area, u32 area_phys);
EXTERN_C_END

EXTERN_C_BEGIN
// The local APICs the tables list, handed to the local-APIC code.
void mp_register_lapic_address(u64 address);
void mp_register_lapic(int id, u8 enabled);
// Processors listed but disabled: possible later, not now.
extern int disabled_cpu_count;
// The platform check on the APIC table's maker, and the choice of routing.
void acpi_madt_oem_check(const char *oem_id, const char *oem_table_id);
void setup_apic_routing(void);
// The IO-APICs and the interrupt sources the ACPI tables give.
void mp_register_ioapic(int id, u32 address, u32 gsi_base);
void mp_override_legacy_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi);
void mp_config_acpi_legacy_irqs(void);
int mp_find_ioapic(u32 gsi);
EXTERN_C_END
