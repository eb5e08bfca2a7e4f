// The machine's last operations: the orderly shutdown before a restart,
// the crash shutdown, and the reset that ends the machine when nothing
// else can be trusted.
#include <quarn/acpi.h>
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/cpumask.h>
#include <quarn/delay.h>
#include <quarn/init.h>
#include <quarn/kexec.h>
#include <quarn/notifier.h>
#include <quarn/printk.h>
#include <quarn/reboot.h>
#include <quarn/sched.h>
#include <quarn/smp.h>
#include <quarn/string.h>
#include <quarn/export.h>
#include <asm/gart.h>
#include <asm/apic.h>
#include <asm/desc.h>
#include <asm/genapic.h>
#include <asm/hpet.h>
#include <asm/hw_irq.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/irqflags.h>
#include <asm/msr-index.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <asm/traps.h>

// The firmware's reset-flag word: 0x1234 there skips the memory test.
#define BIOS_RESET_FLAG_PHYS 0x472
#define REBOOT_WARM 0x1234

// CPUID 1 ECX: VMX; CR4.VMXE lets VMXON run.
static constexpr u32 cpuid1_ecx_vmx = 1u << 5;
static constexpr unsigned long cr4_vmxe = 1ul << 13;
// CPUID 0x80000001 ECX: SVM; its host-save area and EFER.SVME.
static constexpr u32 cpuid_ext_ecx_svm = 1u << 2;
static constexpr u32 msr_vm_hsave_pa = 0xc0010117;
static constexpr u64 efer_svme = 1ull << 12;

EXTERN_C_BEGIN
void (*pm_power_off)(void);
EXPORT_SYMBOL(pm_power_off);
unsigned long pm_flags;
EXPORT_SYMBOL(pm_flags);
int reboot_method = 'k';
u16 reboot_warm_flag;
int reboot_no_shutdown;
int reboot_emergency_flag;

int reboot_setup(char *str)
{
	for (;;) {
		switch (*str) {
		case 'w':
			reboot_warm_flag = REBOOT_WARM;
			break;
		case 'c':
			reboot_warm_flag = 0;
			break;
		case 'a':
		case 'e':
		case 'k':
		case 't':
			reboot_method = *str;
			break;
		case 'f':
			reboot_no_shutdown = 1;
			break;
		}
		str = strchr(str, ',');
		if (!str)
			return 1;
		str++;
	}
}
EXTERN_C_END
__setup("reboot=", reboot_setup);

// Virtualisation left on keeps INIT blocked: the reset would not take.
static void emergency_vmx_disable(void)
{
	if (!(native_cpuid(1, 0).ecx & cpuid1_ecx_vmx) || !(read_cr4() & cr4_vmxe))
		return;
	__asm__ __volatile__("vmxoff" : : : "cc", "memory");
	write_cr4(read_cr4() & ~cr4_vmxe);
}

static void emergency_svm_disable(void)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD || boot_cpu_data.extended_cpuid_level <= 0x80000009 ||
	    !(native_cpuid(0x80000001, 0).ecx & cpuid_ext_ecx_svm))
		return;
	wrmsr(msr_vm_hsave_pa, 0);
	wrmsr(MSR_EFER, rdmsr(MSR_EFER) & ~efer_svme);
}

// The crash NMI: the processor that sends it, what the others run, and
// how many of them have not run it yet.
static int crashing_cpu = -1;
static nmi_shootdown_cb shootdown_callback;
static atomic_t waiting_for_crash_ipi;

static int crash_nmi_callback(struct notifier_block *self, unsigned long val, void *data)
{
	if (val != DIE_EVENT_NMI_IPI)
		return NOTIFY_OK;
	int cpu = smp_processor_id();
	if (cpu == READ_ONCE(crashing_cpu))
		return NOTIFY_STOP;
	local_irq_disable();
	shootdown_callback(cpu, static_cast<struct die_args *>(data)->regs);
	atomic_dec(&waiting_for_crash_ipi);
	for (;;)
		native_halt();
}

static struct notifier_block crash_nmi_nb = {.notifier_call = crash_nmi_callback};
// A second shootdown (a crash shutdown, then the emergency restart) must
// not link the block into the chain twice.
static bool crash_nmi_registered;

EXTERN_C_BEGIN
void nmi_shootdown_cpus(nmi_shootdown_cb callback)
{
	local_irq_disable();
	crashing_cpu = smp_processor_id();
	shootdown_callback = callback;
	atomic_set(&waiting_for_crash_ipi, (int)num_online_cpus() - 1);
	if (!crash_nmi_registered) {
		if (register_die_notifier(&crash_nmi_nb))
			return;
		crash_nmi_registered = true;
	}
	cpumask_t others = cpu_online_map;
	cpu_clear(crashing_cpu, others);
	if (cpus_empty(others))
		return;
	__asm__ __volatile__("sfence" : : : "memory");
	genapic->send_ipi_mask(others, NMI_VECTOR);
	for (int ms = 0; ms < 1000 && atomic_read(&waiting_for_crash_ipi) > 0; ms++)
		mdelay(1);
}
EXTERN_C_END

static void vmxoff_nmi(int cpu, struct entry_regs *regs) { emergency_vmx_disable(); }

static void kbd_wait(void)
{
	for (int i = 0; i < 0x10000 && (inb(0x64) & 0x02); i++)
		udelay(2);
}

static void native_machine_emergency_restart(void)
{
	if (reboot_emergency_flag) {
		local_irq_disable();
		emergency_vmx_disable();
		nmi_shootdown_cpus(vmxoff_nmi);
	}
	*(volatile u16 *)phys_to_virt(BIOS_RESET_FLAG_PHYS) = reboot_warm_flag;

	// Each method that returns hands over to the next, for ever.
	int method = reboot_method;
	for (;;) {
		switch (method) {
		case 'k':
			for (int i = 0; i < 10; i++) {
				kbd_wait();
				udelay(50);
				outb(0xfe, 0x64);
				udelay(50);
			}
			method = 't';
			break;
		case 't': {
			static const struct desc_ptr no_idt = {0, 0};
			load_idt(&no_idt);
			__asm__ __volatile__("int3");
			method = 'k';
			break;
		}
		case 'a':
			acpi_reboot();
			method = 'k';
			break;
		default:
			// 'e': no firmware reset service on this machine.
			method = 'k';
			break;
		}
	}
}

// The restart runs on the boot processor when it is still there, with
// every other one stopped and the interrupt hardware back in the state
// the firmware (or the next kernel) expects.
static void native_machine_shutdown(void)
{
	int cpu = cpu_online(0) ? 0 : smp_processor_id();
	cpumask_t one = cpumask_of_cpu(cpu);
	if (int err = set_cpus_allowed_ptr(current, &one); err < 0)
		printk(KERN_ERR "reboot: cannot move to CPU %d (%d), shutting down on CPU %d\n", cpu, err,
		       smp_processor_id());
	printk(KERN_DEBUG "machine shutdown on CPU %d\n", smp_processor_id());
	smp_send_stop();
	lapic_shutdown();
	disable_io_apic();
	hpet_disable();
	gart_disable_all();
}

static void crash_stop_other(int cpu, struct entry_regs *regs)
{
	crash_save_cpu(regs, cpu);
	emergency_vmx_disable();
	emergency_svm_disable();
	disable_local_apic();
	// A halted processor still matching a logical destination can be
	// chosen for the dump kernel's interrupts, which then never arrive.
	apic_write(APIC_LDR, 0);
}

static void native_machine_crash_shutdown(struct entry_regs *regs)
{
	local_irq_disable();
	nmi_shootdown_cpus(crash_stop_other);
	disable_local_apic();
	emergency_vmx_disable();
	emergency_svm_disable();
	lapic_shutdown();
	disable_io_apic();
	hpet_disable();
	crash_save_cpu(regs, smp_processor_id());
}

static void native_machine_restart(char *cmd)
{
	printk("machine restart\n");
	if (!reboot_no_shutdown)
		machine_shutdown();
	reboot_emergency_flag = 0;
	machine_ops.emergency_restart();
}

// Halting leaves the processors running: the caller decides what follows.
static void native_machine_halt(void) {}

static void native_machine_power_off(void)
{
	if (!pm_power_off)
		return;
	if (!reboot_no_shutdown)
		machine_shutdown();
	pm_power_off();
}

EXTERN_C_BEGIN
struct machine_ops machine_ops = {
	.restart = native_machine_restart,
	.halt = native_machine_halt,
	.power_off = native_machine_power_off,
	.shutdown = native_machine_shutdown,
	.crash_shutdown = native_machine_crash_shutdown,
	.emergency_restart = native_machine_emergency_restart,
};

void machine_restart(char *cmd) { machine_ops.restart(cmd); }
void machine_halt(void) { machine_ops.halt(); }
void machine_power_off(void) { machine_ops.power_off(); }
void machine_shutdown(void) { machine_ops.shutdown(); }
void machine_crash_shutdown(struct entry_regs *regs) { machine_ops.crash_shutdown(regs); }

void machine_emergency_restart(void)
{
	reboot_emergency_flag = 1;
	machine_ops.emergency_restart();
}
EXTERN_C_END
