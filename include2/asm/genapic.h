#pragma once
// The APIC driver: how destinations and inter-processor interrupts are
// encoded, chosen once at boot.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/cpumask.h>

struct genapic {
	const char *name;
	u32 delivery_mode; // 1 lowest priority, 0 fixed
	u32 dest_mode;	   // 1 logical, 0 physical
	bool (*id_registered)(void);
	cpumask_t (*target_cpus)(void);
	cpumask_t (*vector_domain)(int cpu);
	void (*init_logical_dest)(void);
	void (*send_ipi_mask)(cpumask_t mask, int vector);
	void (*send_ipi_allbutself)(int vector);
	void (*send_ipi_all)(int vector);
	u32 (*mask_to_dest)(cpumask_t mask);
	u32 (*package_id)(u32 apicid, int index_shift);
};

#define APIC_DELIVERY_FIXED 0
#define APIC_DELIVERY_LOWEST 1
#define APIC_DEST_MODE_PHYSICAL 0
#define APIC_DEST_MODE_LOGICAL 1

EXTERN_C_BEGIN
extern struct genapic *genapic;
extern struct genapic flat_apic_driver;
extern struct genapic physflat_apic_driver;
extern struct genapic uv_apic_driver;

void setup_apic_routing(void);
int uv_acpi_madt_oem_check(const char *oem_id, const char *oem_table_id);
bool is_uv_system(void);
int apic_uv_system_type(void);
// 0 none, 1 legacy APIC ids, 2 x2APIC, 3 non-unique APIC ids.
extern int uv_system_type;

// The command-register encoding of one IPI, shared by the drivers.
void send_ipi_to_destination(u32 dest, int vector, u32 dest_logical);
void send_ipi_self(int vector);
// One interrupt through the UV hub (its IPI register).
void uv_ipi_one(int cpu, int vector);
EXTERN_C_END
