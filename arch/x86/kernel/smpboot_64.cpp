// Starting the secondary processors: which ones may exist, the real-mode
// trampoline and the INIT/STARTUP wake-up, and the callout/callin handshake
// that lets a woken processor set itself up and go online.
#include <quarn/bitops.h>
#include <quarn/bug.h>
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/delay.h>
#include <quarn/err.h>
#include <quarn/export.h>
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/smp.h>
#include <quarn/string.h>
#include <quarn/acpi.h>
#include <asm/mtrr.h>
#include <asm/alternative.h>
#include <asm/apic.h>
#include <asm/cmos.h>
#include <asm/desc.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/io_apic.h>
#include <asm/mpspec.h>
#include <asm/nmi.h>
#include <asm/page.h>
#include <asm/pda.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/genapic.h>
#include <asm/uv_hub.h>
#include <asm/smp.h>
#include <asm/tss.h>
#include <asm/topology.h>
#include <asm/tsc.h>

#define TRAMPOLINE_BASE 0x6000ul
// The firmware's warm-reset vector and the CMOS shutdown code that makes
// an INIT jump through it.
#define WARM_RESET_VECTOR 0x467ul
#define CMOS_SHUTDOWN 0xf
#define SHUTDOWN_JUMP_WARM 0x0a
#define APIC_RRR 0xc0

EXTERN_C_BEGIN
extern const char trampoline_data[], trampoline_end[];
extern struct desc_ptr early_gdt_descr;
extern void *entry_target;
extern unsigned long entry_stack;
extern int disabled_cpu_count;

cpumask_t cpu_callout_mask;
cpumask_t cpu_callin_mask;
s32 init_deasserted_flag;
s32 b_stepping_seen;
struct task_struct *idle_task_of_cpu[NR_CPUS];
int cpu_state_of[NR_CPUS];
EXTERN_C_END

static void store_cpu_info(int cpu)
{
	struct cpu_info *c = &cpu_data(cpu);
	*c = boot_cpu_data;
	c->cpu_index = (u16)cpu;
	if (cpu != 0)
		identify_secondary_cpu(c);
	if (c->x86_vendor == X86_VENDOR_INTEL && c->x86 == 5 && c->x86_mask >= 1 && c->x86_mask <= 4 &&
	    c->x86_model <= 3)
		b_stepping_seen = 1;
	if (c->x86_vendor == X86_VENDOR_AMD && c->x86 == 6 && num_possible_cpus() != 1 && c->x86_model < 6)
		add_taint(TAINT_UNSAFE_SMP);
}

// Topology maps. Each processor adds itself as it comes up, so a map only
// ever holds processors whose identification has been read.
DEFINE_PER_CPU(cpumask_t, cpu_sibling_map);
EXPORT_SYMBOL(per_cpu__cpu_sibling_map);
DEFINE_PER_CPU(cpumask_t, cpu_core_map);
EXPORT_SYMBOL(per_cpu__cpu_core_map);
DEFINE_PER_CPU(u16, cpu_llc_id) = BAD_LLC_ID;
cpumask_t sibling_setup_mask;

static bool same_core(const struct cpu_info *a, const struct cpu_info *b)
{
	return a->phys_proc_id == b->phys_proc_id && a->cpu_core_id == b->cpu_core_id;
}

extern "C" void build_sibling_maps(int cpu)
{
	struct cpu_info *c = &cpu_data(cpu);
	int i;
	cpu_set(cpu, sibling_setup_mask);
	if (smp_num_siblings > 1) {
		for_each_cpu_mask(i, sibling_setup_mask) {
			if (!same_core(c, &cpu_data(i)))
				continue;
			cpu_set(i, per_cpu(cpu_sibling_map, cpu));
			cpu_set(cpu, per_cpu(cpu_sibling_map, i));
			cpu_set(i, per_cpu(cpu_core_map, cpu));
			cpu_set(cpu, per_cpu(cpu_core_map, i));
			cpu_set(i, c->llc_shared_map);
			cpu_set(cpu, cpu_data(i).llc_shared_map);
		}
	} else {
		cpu_set(cpu, per_cpu(cpu_sibling_map, cpu));
	}
	cpu_set(cpu, c->llc_shared_map);

	if (c->x86_max_cores == 1) {
		per_cpu(cpu_core_map, cpu) = per_cpu(cpu_sibling_map, cpu);
		c->booted_cores = 1;
		return;
	}
	u16 llc = per_cpu(cpu_llc_id, cpu);
	for_each_cpu_mask(i, sibling_setup_mask) {
		if (llc != BAD_LLC_ID && llc == per_cpu(cpu_llc_id, i)) {
			cpu_set(i, c->llc_shared_map);
			cpu_set(cpu, cpu_data(i).llc_shared_map);
		}
		if (c->phys_proc_id != cpu_data(i).phys_proc_id)
			continue;
		cpu_set(i, per_cpu(cpu_core_map, cpu));
		cpu_set(cpu, per_cpu(cpu_core_map, i));
		// A processor alone in its sibling map brings a new core.
		if (cpus_weight(per_cpu(cpu_sibling_map, cpu)) == 1) {
			if (first_cpu(per_cpu(cpu_sibling_map, i)) == i)
				c->booted_cores++;
			if (i != cpu)
				cpu_data(i).booted_cores++;
		} else if (i != cpu && !c->booted_cores) {
			c->booted_cores = cpu_data(i).booted_cores;
		}
	}
}

extern "C" void remove_sibling_maps(int cpu)
{
	struct cpu_info *c = &cpu_data(cpu);
	int s;
	for_each_cpu_mask(s, per_cpu(cpu_core_map, cpu)) {
		cpu_clear(cpu, per_cpu(cpu_core_map, s));
		if (cpus_weight(per_cpu(cpu_sibling_map, cpu)) == 1)
			cpu_data(s).booted_cores--;
	}
	for_each_cpu_mask(s, per_cpu(cpu_sibling_map, cpu))
		cpu_clear(cpu, per_cpu(cpu_sibling_map, s));
	cpus_clear(per_cpu(cpu_sibling_map, cpu));
	cpus_clear(per_cpu(cpu_core_map, cpu));
	c->phys_proc_id = 0;
	c->cpu_core_id = 0;
	cpu_clear(cpu, sibling_setup_mask);
}

extern "C" cpumask_t thread_sibling_map(int cpu) { return per_cpu(cpu_sibling_map, cpu); }

// With power saving on, a package's cores form one group so that work is
// packed; otherwise the processors sharing a cache do.
extern "C" cpumask_t core_group_map(int cpu)
{
	if (sched_mc_power_savings || sched_smt_power_savings)
		return per_cpu(cpu_core_map, cpu);
	return cpu_data(cpu).llc_shared_map;
}

// Only processor 0 and an empty IO-APIC list remain.
static void disable_smp(void)
{
	cpu_present_map = cpumask_of_cpu(0);
	cpu_possible_map = cpumask_of_cpu(0);
	bitmap_zero(present_apic_ids, MAX_APICS);
	set_bit(mp_config_found ? boot_cpu_physical_apicid : 0, present_apic_ids);
	per_cpu(cpu_sibling_map, 0) = cpumask_of_cpu(0);
	per_cpu(cpu_core_map, 0) = cpumask_of_cpu(0);
}

static void forget_ioapics(void)
{
	nr_ioapics = 0;
	if (nmi_watchdog == NMI_IO_APIC)
		nmi_watchdog = NMI_LOCAL_APIC;
}

// 0 to go on with SMP, -1 for one processor (already set up).
static int smp_sanity_check(unsigned int max_cpus)
{
	unsigned int own = read_apic_id() >> 24;
	if (own < MAX_APICS && !test_bit(own, present_apic_ids)) {
		printk(KERN_WARNING "weird, boot CPU (#%d) not listedby the BIOS.\n", own);
		set_bit(own, present_apic_ids);
	}
	// "nolapic" and its kin: the one-processor set-up says so and stops.
	if (disable_apic) {
		(void)apic_init_uniprocessor();
		return -1;
	}
	if (!mp_config_found && !acpi_lapic) {
		printk(KERN_NOTICE "SMP motherboard not detected.\n");
		disable_smp();
		if (apic_init_uniprocessor())
			printk(KERN_NOTICE "Local APIC not detected. Using dummy APIC emulation.\n");
		return -1;
	}
	if (boot_cpu_physical_apicid < MAX_APICS && !test_bit(boot_cpu_physical_apicid, present_apic_ids)) {
		printk(KERN_NOTICE "weird, boot CPU (#%d) not listed by the BIOS.\n", boot_cpu_physical_apicid);
		set_bit(own, present_apic_ids);
	}
	if (!boot_cpu_has(X86_FEATURE_APIC)) {
		printk(KERN_ERR "BIOS bug, local APIC #%d not detected!...\n", boot_cpu_physical_apicid);
		printk(KERN_ERR "... forcing use of dummy APIC emulation.(tell your hw vendor)\n");
		nr_ioapics = 0;
		return -1;
	}
	(void)verify_local_apic(); // a failed check is reported by what follows
	if (!max_cpus) {
		printk(KERN_INFO "SMP mode deactivated.\n");
		forget_ioapics();
		(void)apic_init_uniprocessor(); // it reports its own failure
		return -1;
	}
	return 0;
}

static void native_smp_prepare_boot_cpu(void)
{
	switch_to_new_gdt();
	cpu_set(0, cpu_callout_mask);
	cpu_state_of[0] = CPU_ONLINE;
}

static void native_smp_prepare_cpus(unsigned int max_cpus)
{
	int cpu;
	for_each_possible_cpu(cpu)
		cpu_data(cpu).cpu_index = NR_CPUS;
	cpus_clear(cpu_callin_mask);
	cpu_set(0, cpu_callin_mask);
	store_cpu_info(0);
	__set_task_cpu(current, 0);
	build_sibling_maps(0);

	if (smp_sanity_check(max_cpus) < 0) {
		printk(KERN_INFO "SMP disabled\n");
		disable_smp();
		return;
	}
	unsigned int own = read_apic_id() >> 24;
	if (own != boot_cpu_physical_apicid)
		panic("Boot APIC ID in local APIC unexpected (%d vs %d)", own, boot_cpu_physical_apicid);

	unsigned long flags;
	local_irq_save(flags);
	setup_local_apic();
	bool ioapics = !skip_ioapic_setup && nr_ioapics;
	if (ioapics)
		enable_io_apic();
	finish_local_apic_setup();
	if (ioapics)
		setup_io_apic();
	else
		forget_ioapics();
	local_irq_restore(flags);
	printk(KERN_INFO "CPU%d: ", 0);
	print_cpu_info(&cpu_data(0));
	setup_boot_apic_timer();
	if (is_uv_system()) {
		uv_hub_setup();
		uv_hub_cpu_start();
	}
}

static unsigned long wakeup_secondary_via_init(int apicid, unsigned long start)
{
	int maxlvt = apic_max_lvt();
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	(void)apic_read(APIC_ESR);

	apic_write(APIC_ICR2, (u32)apicid << 24);
	apic_write(APIC_ICR, 0xc500); // INIT, level, assert
	unsigned long send_status = wait_apic_icr_idle_bounded();
	mdelay(10);
	apic_write(APIC_ICR2, (u32)apicid << 24);
	apic_write(APIC_ICR, 0x8500); // INIT, level, de-assert
	send_status = wait_apic_icr_idle_bounded();
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	__atomic_store_n(&init_deasserted_flag, 1, __ATOMIC_RELEASE);

	unsigned long accept_status = 0;
	for (int j = 1; j <= 2; j++) {
		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		(void)apic_read(APIC_ESR);
		apic_write(APIC_ICR2, (u32)apicid << 24);
		apic_write(APIC_ICR, 0x600 | (u32)(start >> 12));
		udelay(300);
		send_status = wait_apic_icr_idle_bounded();
		udelay(200);
		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		accept_status = apic_read(APIC_ESR) & 0xef;
		if (send_status || accept_status)
			break;
	}
	if (send_status)
		printk(KERN_ERR "APIC never delivered???\n");
	if (accept_status)
		printk(KERN_ERR "APIC delivery error (%lx).\n", accept_status);
	return send_status | accept_status;
}

static void inquire_remote_apic(int apicid)
{
	static const struct {
		const char *name;
		u32 reg;
	} regs[] = {{"ID", 2}, {"VERSION", 3}, {"SPIV", 15}};
	printk(KERN_INFO "Inquiring remote APIC #%d...\n", apicid);
	for (const auto &r : regs) {
		printk(KERN_INFO "... APIC #%d %s: ", apicid, r.name);
		if (wait_apic_icr_idle_bounded())
			printk("a previous APIC delivery may have failed\n");
		apic_write(APIC_ICR2, (u32)apicid << 24);
		apic_write(APIC_ICR, 0x300 + r.reg);
		u32 status = 0;
		for (int timeout = 0; timeout <= 1000; timeout++) {
			udelay(100);
			status = (apic_read(APIC_ICR) >> 16) & 3;
			if (status != 1)
				break;
		}
		if (status == 2)
			printk("%08x\n", apic_read(APIC_RRR));
		else
			printk("failed\n");
	}
}

// The processor's own descriptor table: a copy of the boot one; its TSS,
// LDT and TLS entries are filled in as it starts and switches tasks.
static int give_gdt_page(int cpu)
{
	if (cpu_gdt_pages[cpu])
		return 0;
	auto *page = (struct gdt_page_t *)get_zeroed_page(GFP_KERNEL);
	if (!page) {
		printk(KERN_ERR "No GDT page for CPU %d\n", cpu);
		return -ENOMEM;
	}
	*page = gdt_page;
	cpu_gdt_pages[cpu] = page;
	return 0;
}

static struct task_struct *idle_for(int cpu)
{
	struct task_struct *idle = idle_task_of_cpu[cpu];
	if (idle) {
		idle->thread.kernel_sp = idle->thread.kernel_stack_top - sizeof(struct entry_regs);
		init_idle(idle, cpu);
		return idle;
	}
	idle = fork_idle(cpu);
	if (IS_ERR(idle)) {
		printk("failed fork for CPU %d\n", cpu);
		return idle;
	}
	idle_task_of_cpu[cpu] = idle;
	return idle;
}

// The wait for a woken processor to call in: 60 s in polls 100 us apart.
#define CALLIN_POLLS 600000

// While a start is in progress the state word is CPU_UP_PREPARE; the
// processor claims it when it calls in, the boot processor when it gives
// up waiting. Whoever loses yields to the other.
#define CPU_START_CLAIMED 0x100
#define CPU_START_ABANDONED 0x101

static bool claim_start(int cpu, int how)
{
	int want = CPU_UP_PREPARE;
	return __atomic_compare_exchange_n(&cpu_state_of[cpu], &want, how, false, __ATOMIC_ACQ_REL,
					   __ATOMIC_ACQUIRE);
}

static int do_boot_cpu(int apicid, int cpu)
{
	if (cpu > 0 && pda_make_local(cpu) < 0)
		return -EIO;
	if (int err = give_gdt_page(cpu); err)
		return err;
	alternatives_smp_switch(1);
	struct task_struct *idle = idle_for(cpu);
	if (IS_ERR(idle))
		return (int)PTR_ERR(idle);

	struct x8664_pda *pda = cpu_pda(cpu);
	pda->pcurrent = idle;
	pda->cpunumber = cpu;
	// start_secondary finds its pda from the stack it starts on.
	pda->kernelstack = (unsigned long)idle->stack + THREAD_SIZE - THREAD_STACK_OFFSET;
	clear_ti_thread_flag(task_thread_info(idle), TI_FORK);

	early_gdt_descr.address = (u64)cpu_gdt_pages[cpu];
	entry_target = (void *)start_secondary;
	entry_stack = idle->thread.kernel_sp;

	// The new processor copies the boot processor's registers as they are now.
	mtrr_save_fixed_ranges_on_cpu0();
	memcpy(__va(TRAMPOLINE_BASE), trampoline_data, trampoline_end - trampoline_data);
	unsigned long start = TRAMPOLINE_BASE;
	printk(KERN_INFO "Booting processor %d/%d ip %lx\n", cpu, apicid, start);
	init_deasserted_flag = 0;

	// A hub without unique APIC ids wakes the processor itself.
	const bool hub_wakes = is_uv_system() && apic_uv_system_type() == 3;
	if (!hub_wakes) {
		rtc_cmos_write(SHUTDOWN_JUMP_WARM, CMOS_SHUTDOWN);
		__flush_tlb_all();
		*(volatile u16 *)__va(WARM_RESET_VECTOR + 2) = (u16)(start >> 4);
		*(volatile u16 *)__va(WARM_RESET_VECTOR) = (u16)(start & 0xf);
		apic_write(APIC_ESR, 0);
		(void)apic_read(APIC_ESR);
	}

	int boot_error;
	if (hub_wakes) {
		boot_error = uv_wake_processor(apicid, start);
		init_deasserted_flag = 1;
	} else {
		boot_error = wakeup_secondary_via_init(apicid, start) ? 1 : 0;
	}
	if (!boot_error) {
		cpu_set(cpu, cpu_callout_mask);
		// A processor emulated on a loaded host may get no time to run
		// for seconds while this one counts: only a processor that hangs
		// stays out a minute.
		int timeout;
		for (timeout = 0; timeout < CALLIN_POLLS; timeout++) {
			if (cpu_isset(cpu, cpu_callin_mask))
				break;
			udelay(100);
		}
		// A processor that calls in after this point must not go on: the
		// one of the two that moves the state first decides.
		if (!cpu_isset(cpu, cpu_callin_mask) && !claim_start(cpu, CPU_START_ABANDONED))
			while (!cpu_isset(cpu, cpu_callin_mask))
				cpu_relax();
		if (cpu_isset(cpu, cpu_callin_mask)) {
			printk(KERN_INFO "CPU%d: ", cpu);
			print_cpu_info(&cpu_data(cpu));
		} else {
			boot_error = 1;
			if (*(volatile u8 *)__va(TRAMPOLINE_BASE) == 0xa5)
				printk(KERN_ERR "Stuck ??\n");
			else
				printk(KERN_ERR "Not responding.\n");
			inquire_remote_apic(apicid);
		}
	}
	if (boot_error) {
		cpu_clear(cpu, cpu_callout_mask);
		cpu_clear(cpu, cpu_initialized);
		cpu_clear(cpu, cpu_present_map);
		cpu_apicid_ref(cpu) = BAD_APICID;
	}
	memset(__va(TRAMPOLINE_BASE), 0, 8);
	__flush_tlb_all();
	rtc_cmos_write(0, CMOS_SHUTDOWN);
	*(volatile u32 *)__va(WARM_RESET_VECTOR) = 0;
	*(volatile u32 *)__va(WARM_RESET_VECTOR + 4) = 0;
	return boot_error ? -EIO : 0;
}

static int native_cpu_up(unsigned int cpu)
{
	int apicid = cpu < NR_CPUS && cpu_present(cpu) ? cpu_bios_apicid_ref(cpu) : BAD_APICID;
	WARN_ON(irqs_disabled());
	if (apicid == BAD_APICID || (unsigned int)apicid == boot_cpu_physical_apicid || apicid >= MAX_APICS ||
	    !test_bit(apicid, present_apic_ids)) {
		printk(KERN_ERR "%s: bad cpu %d\n", "native_cpu_up", cpu);
		return -EINVAL;
	}
	if (cpu_isset(cpu, cpu_callin_mask))
		return -ENOSYS;
	cpu_state_of[cpu] = CPU_UP_PREPARE;
	if (do_boot_cpu(apicid, cpu))
		return -EIO;
	{
		unsigned long flags;
		local_irq_save(flags);
		check_tsc_sync_source((int)cpu);
		local_irq_restore(flags);
	}
	while (!cpu_online(cpu)) {
		cpu_relax();
		touch_nmi_watchdog();
	}
	return 0;
}

static void smp_callin(int cpu)
{
	while (!__atomic_load_n(&init_deasserted_flag, __ATOMIC_ACQUIRE))
		cpu_relax();
	unsigned int phys_id = read_apic_id() >> 24;
	if (cpu_isset(cpu, cpu_callin_mask))
		panic("%s: phys CPU#%d, CPU#%d already present??\n", "smp_callin", phys_id, cpu);
	unsigned long timeout = jiffies + 2 * HZ;
	while (time_before(jiffies, timeout) && !cpu_isset(cpu, cpu_callout_mask))
		cpu_relax();
	if (!cpu_isset(cpu, cpu_callout_mask))
		panic("%s: CPU%d started up but did not get a callout!\n", "smp_callin", cpu);

	setup_local_apic();
	finish_local_apic_setup();
	// A processor brought back keeps what its first start measured: the
	// boot processor gives up on it after 5 seconds, which a second
	// calibration on a loaded host can take.
	if (cpu_data(cpu).cpu_index == cpu) {
		loops_per_jiffy = cpu_data(cpu).loops_per_jiffy;
	} else {
		local_irq_enable();
		calibrate_delay();
		local_irq_disable();
	}
	store_cpu_info(cpu);
	if (!claim_start(cpu, CPU_START_CLAIMED)) {
		// Too late: the boot processor reported this one dead and took
		// it out of the present map.
		for (;;)
			native_halt();
	}
	cpu_set(cpu, cpu_callin_mask);
}

extern "C" __noreturn void start_secondary(void)
{
	// Until its pda is in place only the stack tells this processor's number.
	unsigned long sp;
	__asm__ __volatile__("mov %%rsp, %0" : "=r"(sp));
	int cpu = (int)((struct thread_info *)(sp & ~(unsigned long)(THREAD_SIZE - 1)))->cpu;
	wrmsr(MSR_GS_BASE, (unsigned long)cpu_pda(cpu));
	cpu_init();
	smp_callin(cpu);
	check_tsc_sync_target();

	if (nmi_watchdog == NMI_IO_APIC) {
		disable_8259A_irq(0);
		enable_nmi_through_lvt0();
		enable_8259A_irq(0);
	}
	build_sibling_maps(cpu);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);

	ipi_call_lock();
	lock_vector_lock();
	setup_vector_irq(cpu);
	cpu_set(cpu, cpu_online_map);
	unlock_vector_lock();
	ipi_call_unlock();
	cpu_state_of[cpu] = CPU_ONLINE;

	setup_secondary_apic_timer();
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	idle_loop();
}

extern "C" void cpu_set_state_dead(int cpu) { __atomic_store_n(&cpu_state_of[cpu], CPU_DEAD, __ATOMIC_RELEASE); }

// Taking a processor down. __cpu_disable runs on the processor itself with
// every other one stopped; its idle loop then parks it (play_dead), and
// __cpu_up can start it again through the trampoline with its kept pda
// and idle task.

extern "C" int __cpu_disable(void)
{
	int cpu = smp_processor_id();
	// The boot processor owns the legacy wiring and the tick's fallbacks.
	if (cpu == 0)
		return -EBUSY;
	if (nmi_watchdog == NMI_LOCAL_APIC)
		stop_apic_nmi_watchdog(nullptr);
	clear_local_apic();
	// Timer interrupts already queued are taken before the processor leaves.
	local_irq_enable();
	mdelay(1);
	local_irq_disable();
	remove_sibling_maps(cpu);

	lock_vector_lock();
	cpu_clear(cpu, cpu_online_map);
	cpu_clear(cpu, cpu_callout_mask);
	cpu_clear(cpu, cpu_callin_mask);
	cpu_clear(cpu, cpu_initialized);
	unlock_vector_lock();
	fixup_irqs(cpu_online_map);
	return 0;
}

extern "C" void __cpu_die(unsigned int cpu)
{
	for (int i = 0; i < 10; i++) {
		if (__atomic_load_n(&cpu_state_of[cpu], __ATOMIC_ACQUIRE) == CPU_DEAD) {
			printk(KERN_INFO "CPU %d is now offline\n", cpu);
			if (num_online_cpus() == 1)
				alternatives_smp_switch(0);
			return;
		}
		msleep(100);
	}
	printk(KERN_ERR "CPU %u didn't die...\n", cpu);
}

static void native_smp_cpus_done(unsigned int max_cpus)
{
	unsigned long bogosum = 0;
	int cpu;
	for_each_cpu_mask(cpu, cpu_callout_mask)
		bogosum += cpu_data(cpu).loops_per_jiffy;
	printk(KERN_INFO "Total of %d processors activated (%lu.%02lu BogoMIPS).\n", num_online_cpus(),
	       bogosum / 500, (bogosum / 5) % 100);
	if (b_stepping_seen)
		printk(KERN_WARNING "WARNING: SMP operation may be unreliablewith B stepping processors.\n");
	if (taint_flags & TAINT_UNSAFE_SMP) {
		if (num_online_cpus() > 1)
			printk(KERN_INFO "WARNING: This combination of AMDprocessors is not suitable for SMP.\n");
		else
			taint_flags &= ~TAINT_UNSAFE_SMP;
	}
	setup_ioapic_dest();
	(void)check_nmi_watchdog(); // it reports its own verdict
}

// The generic start-up and hot-plug code reach the bring-up only through
// this record.
struct smp_ops smp_ops = {
	.prepare_boot_cpu = native_smp_prepare_boot_cpu,
	.prepare_cpus = native_smp_prepare_cpus,
	.cpu_up = native_cpu_up,
	.cpus_done = native_smp_cpus_done,
	.send_stop = smp_send_stop,
	.send_reschedule = smp_send_reschedule,
	.send_call_func_ipi = arch_send_call_function_ipi,
	.send_call_func_single_ipi = arch_send_call_function_single_ipi,
};
EXPORT_SYMBOL(smp_ops);

extern "C" void smp_prepare_boot_cpu(void) { smp_ops.prepare_boot_cpu(); }
extern "C" void smp_prepare_cpus(unsigned int max_cpus) { smp_ops.prepare_cpus(max_cpus); }
extern "C" int __cpu_up(unsigned int cpu) { return smp_ops.cpu_up(cpu); }
extern "C" void smp_cpus_done(unsigned int max_cpus) { smp_ops.cpus_done(max_cpus); }
