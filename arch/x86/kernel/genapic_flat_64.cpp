// The "flat" driver (logical destinations, one bit per processor, up to
// eight) and the "physical flat" driver (one APIC id per interrupt).
#include <quarn/cpumask.h>
#include <asm/apic.h>
#include <asm/genapic.h>
#include <asm/uv_hub.h>
#include <asm/hw_irq.h>
#include <asm/irqflags.h>
#include <asm/pda.h>


// Fills the tables of operations through which genapic addresses interrupts; setup_apic_routing
// picks the table. The flat driver packs its destinations into an eight-bit logical mask, so one
// ICR write can reach several processors, while the physical flat driver walks the mask and sends
// one interrupt per APIC id. Both hold interrupts off while sending, because the ICR takes two
// writes that a handler's own send could otherwise split. The UV table shares the physical helpers
// for vector domain and destination but sends through the hub's functions.
static bool flat_id_registered(void)
{
	unsigned int id = read_apic_id() >> 24;
	// The range test comes first, so an id of MAX_APICS or more never indexes the bitmap.
	return id < MAX_APICS && test_bit(id, present_apic_ids);
}

static cpumask_t online_cpus(void) { return cpu_online_map; }

static cpumask_t flat_vector_domain(int cpu)
{
	// Lowest-priority delivery may pick any processor in the logical mask, so a vector has to be
	// valid on all eight, whichever cpu was asked for.
	cpumask_t m = {{0xfful}};
	return m;
}

static void flat_init_logical_dest(void)
{
	int cpu = smp_processor_id();
	// Processor 3 gets bit 0x08, written as 0x08000000 in LDR. The physical flat driver runs this
	// too, so cpu may be 8 or more: it then gets no bit, and the shift stays in range.
	u32 bit = cpu < 8 ? 1u << cpu : 0;
	apic_write(APIC_DFR, APIC_DFR_FLAT);
	apic_write(APIC_LDR, (apic_read(APIC_LDR) & 0x00ffffffu) | bit << 24);
}

static void flat_send_ipi_mask(cpumask_t mask, int vector)
{
	u32 dest = (u32)(mask.bits[0] & 0xff);
	// With no processor below 8 in the mask, nothing is written to the ICR.
	if (!dest)
		return;
	unsigned long flags;
	local_irq_save(flags);
	send_ipi_to_destination(dest, vector, APIC_DEST_LOGICAL);
	local_irq_restore(flags);
}

static cpumask_t others_online(void)
{
	cpumask_t m = cpu_online_map;
	cpu_clear(smp_processor_id(), m);
	return m;
}

static void flat_send_ipi_allbutself(int vector) { genapic->send_ipi_mask(others_online(), vector); }

static void flat_send_ipi_all(int vector)
{
	// The shorthand below sends a plain vector after an unbounded wait; the mask path sets NMI
	// delivery mode and bounds the wait.
	if (vector == NMI_VECTOR) {
		flat_send_ipi_mask(cpu_online_map, vector);
		return;
	}
	unsigned long flags;
	local_irq_save(flags);
	wait_apic_icr_idle();
	apic_write(APIC_ICR, APIC_DEST_ALLINC | APIC_DEST_LOGICAL | (u32)vector);
	local_irq_restore(flags);
}

static u32 flat_mask_to_dest(cpumask_t mask) { return (u32)(mask.bits[0] & 0xff); }

static u32 shift_package_id(u32 apicid, int index_shift) { return apicid >> index_shift; }

struct genapic flat_apic_driver = {
	.name = "flat",
	.delivery_mode = APIC_DELIVERY_LOWEST,
	.dest_mode = APIC_DEST_MODE_LOGICAL,
	.id_registered = flat_id_registered,
	.target_cpus = online_cpus,
	.vector_domain = flat_vector_domain,
	.init_logical_dest = flat_init_logical_dest,
	.send_ipi_mask = flat_send_ipi_mask,
	.send_ipi_allbutself = flat_send_ipi_allbutself,
	.send_ipi_all = flat_send_ipi_all,
	.mask_to_dest = flat_mask_to_dest,
	.package_id = shift_package_id,
};

static cpumask_t single_cpu_domain(int cpu) { return cpumask_of_cpu(cpu); }

static void physflat_send_ipi_mask(cpumask_t mask, int vector)
{
	unsigned long flags;
	local_irq_save(flags);
	int cpu;
	for_each_cpu_mask(cpu, mask)
		send_ipi_to_destination(cpu_to_apicid(cpu), vector, 0);
	local_irq_restore(flags);
}

static void physflat_send_ipi_allbutself(int vector) { physflat_send_ipi_mask(others_online(), vector); }
static void physflat_send_ipi_all(int vector) { physflat_send_ipi_mask(cpu_online_map, vector); }

// An empty mask makes first_cpu return NR_CPUS, which must not reach cpu_to_apicid.
static u32 first_cpu_apicid(cpumask_t mask)
{
	int cpu = first_cpu(mask);
	return cpu < NR_CPUS ? cpu_to_apicid(cpu) : BAD_APICID;
}

struct genapic physflat_apic_driver = {
	.name = "physical flat",
	.delivery_mode = APIC_DELIVERY_FIXED,
	.dest_mode = APIC_DEST_MODE_PHYSICAL,
	.id_registered = flat_id_registered,
	.target_cpus = online_cpus,
	.vector_domain = single_cpu_domain,
	.init_logical_dest = flat_init_logical_dest,
	.send_ipi_mask = physflat_send_ipi_mask,
	.send_ipi_allbutself = physflat_send_ipi_allbutself,
	.send_ipi_all = physflat_send_ipi_all,
	.mask_to_dest = first_cpu_apicid,
	.package_id = shift_package_id,
};

// UV: the hub carries the interrupts, one processor at a time.
static bool uv_id_registered(void) { return true; }
static cpumask_t uv_target_cpus(void) { return cpumask_of_cpu(0); }

// init_logical_dest is null here, so a caller has to test it before the call.
struct genapic uv_apic_driver = {
	.name = "UV large system",
	.delivery_mode = APIC_DELIVERY_FIXED,
	.dest_mode = APIC_DEST_MODE_PHYSICAL,
	.id_registered = uv_id_registered,
	.target_cpus = uv_target_cpus,
	.vector_domain = single_cpu_domain,
	.init_logical_dest = nullptr,
	.send_ipi_mask = uv_ipi_mask,
	.send_ipi_allbutself = uv_ipi_allbutself,
	.send_ipi_all = uv_ipi_all,
	.mask_to_dest = first_cpu_apicid,
	.package_id = shift_package_id,
};
