// Stand-ins for the routines of this folder that are not built yet. Each
// goes when its owner lands.
#include <quarn/sched.h>
#include <quarn/cpu.h>
#include <quarn/smp.h>
#include <quarn/time.h>
#include <quarn/clocksource.h>
#include <quarn/errno.h>
#include <asm/io_apic.h>
#include <asm/fixmap.h>
#include <asm/i387.h>
#include <asm/processor.h>
#include <asm/mpspec.h>
#include <asm/pgtable.h>
#include <asm/smp.h>
#include <asm/timer.h>
#include <asm/traps.h>
#include <asm/vsyscall.h>
#include <quarn/syscalls.h>

EXTERN_C_BEGIN
// The TSC clock source: not measured; the tick counts time without it.
void tsc_setup(void) {}
// The TSC clock source: nothing uses the TSC for time, so nothing to retire.
void mark_tsc_unstable(const char *reason) {}
// Processor take-down: no processor waits for a dying one yet, so nothing to tell.
void cpu_set_state_dead(int cpu) {}
// The reschedule interrupt: one processor runs, so there is none to interrupt.
void smp_send_reschedule(int cpu) {}
// The TLB shoot-down of every processor: flushes this one's, the only one running.
void flush_tlb_all(void) { __flush_tlb_all(); }
// The IO-APIC set-up: the command line's "leave it alone", read by nobody yet.
int skip_ioapic_setup;
// Starting another processor (SMP bring-up): none can be started.
int __cpu_up(unsigned int cpu) { return -ENOSYS; }
// Taking a processor down (SMP bring-up): refused, none but the boot one is up.
int __cpu_disable(void) { return -ENOSYS; }
// Finishing a processor that went down (SMP bring-up): none ever does.
void __cpu_die(unsigned int cpu) {}
// The call-function interrupt (SMP bring-up): no other processor, nothing sent.
void arch_send_call_function_single_ipi(int cpu) {}
// The call-function interrupt (SMP bring-up): no other processor, nothing sent.
void arch_send_call_function_ipi(cpumask_t mask) {}

// The battery-backed clock: not read yet, the time starts at 0.
unsigned long persistent_clock_read(void) { return 0; }

// The local APIC's address: recorded only; nothing maps or reads it yet.
u64 mp_lapic_addr;
void mp_register_lapic_address(u64 address) { mp_lapic_addr = address; }
// Processor registration: records the enabled APIC ids; nothing brings them up.
u8 lapic_ids_listed[256];
int lapic_ids_count;
void mp_register_lapic(u8 id, u8 enabled)
{
	if (enabled && lapic_ids_count < 256)
		lapic_ids_listed[lapic_ids_count++] = id;
}
// Processors listed but disabled: counted only.
int disabled_cpu_count;
// The platform check on the APIC table's maker: no platform needs one yet.
void acpi_madt_oem_check(const char *oem_id, const char *oem_table_id) {}
// The choice of APIC routing: left as it is; no local APIC code runs yet.
void setup_apic_routing(void) {}
// The IO-APIC chip's registers, read at its fixed-address slot: index at 0,
// data at 0x10; register 1 holds the version and the highest entry.
static u32 io_apic_read_reg(int ioapic, u32 reg)
{
	volatile u32 *base = (volatile u32 *)(fix_to_virt(FIX_IO_APIC_BASE_0 + ioapic) +
					      (mp_ioapics[ioapic].mpc_apicaddr & ~PAGE_MASK));
	base[0] = reg;
	return base[4];
}
int io_apic_get_version(int ioapic) { return io_apic_read_reg(ioapic, 1) & 0xff; }
int io_apic_get_redir_entries(int ioapic) { return (io_apic_read_reg(ioapic, 1) >> 16) & 0xff; }
// The HPET's "hpet=force": not parsed yet, so never forced.
int hpet_force_user;
// The processor clock (calibration): not measured yet, so 0.
unsigned int cpu_khz;

// The thread reset at exec (debug registers, TLS slots, FPU): meanwhile
// only the old program's live FPU state goes, so that start_thread may
// free its area.
void reset_thread_for_exec(void) { drop_fpu_state(current); }

EXTERN_C_END
