#pragma once
// What the APIC tests take in place of their neighbours' folders: the
// firmware tables' records, the processor record, and the interrupt entry's
// bookkeeping, so that only the APIC code itself is linked.
#include <quarn/acpi.h>
#include <quarn/irq.h>
#include <asm/mpspec.h>
#include <asm/processor.h>
#include <asm/apic.h>
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>

extern "C" {
struct cpu_info boot_cpu_data;
int is_vsmp_box(void) { return 0; }
u32 pmtmr_ioport;
int acpi_ioapic;
struct acpi_table_fadt acpi_gbl_FADT;
struct mpc_config_ioapic mp_ioapics[MAX_IO_APICS];
int nr_ioapics;
struct mpc_config_intsrc mp_irqs[MAX_IRQ_SOURCES];
int mp_irq_entries;
unsigned long mp_bus_not_pci[MAX_MP_BUSSES / 64];
int mp_config_found;
unsigned int local_apic_phys_addr;
// One array each: the per-CPU copies of the host are all the same one.
static u16 test_cpu_apicids[NR_CPUS], test_bios_apicids[NR_CPUS];
u16 *x86_cpu_to_apicid_early_ptr = test_cpu_apicids;
u16 *x86_bios_cpu_apicid_early_ptr = test_bios_apicids;
void irq_enter(void) {}
void irq_exit(void) {}
void ack_bad_irq(unsigned int irq) {}
void dump_stack(void) {}
void do_softirq(void) {}
void exit_idle(void) {}
void panic(const char *fmt, ...)
{
	fprintf(stderr, "panic: %s\n", fmt);
	abort();
}
}
DEFINE_PER_CPU(u16, x86_cpu_to_apicid);
DEFINE_PER_CPU(u16, x86_bios_cpu_apicid);
