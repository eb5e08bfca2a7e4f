#pragma once
// Steps of the start-up sequence. Those whose subsystems are not built yet
// are empty in start_steps.cpp; each moves to its owner when that lands.
#include <quarn/compiler.h>

struct kernel_param;

EXTERN_C_BEGIN
void smp_setup_processor_id(void);
void tick_init(void);
void setup_arch(char **cmdline_p);
void smp_prepare_boot_cpu(void);
void sched_init(void);
void build_all_zonelists(void);
void page_alloc_init(void);
void sort_main_extable(void);
void trap_init(void);
void rcu_start_up(void);
void init_IRQ(void);
void pidhash_init(void);
void init_timers(void);
void hrtimers_init(void);
void softirq_init(void);
void timekeeping_init(void);
void time_init(void);
void sched_clock_init(void);
void profile_init(void);
void tty_ldisc_begin(void);
void check_initrd(void);
void vfs_caches_init_early(void);
void mem_init(void);
void cpu_hotplug_init(void);
void kmem_cache_init(void);
void idr_init_cache(void);
void late_time_init_hook(void);
void calibrate_delay(void);
void pidmap_init(void);
void prio_tree_init(void);
void anon_vma_init(void);
void fork_init(unsigned long mempages);
void proc_caches_init(void);
void buffer_init(void);
void unnamed_dev_init(void);
void key_init(void);
int security_init(void);
void vfs_caches_init(unsigned long mempages);
void radix_tree_init(void);
void signals_init(void);
void page_writeback_init(void);
void proc_root_init(void);
void check_bugs(void);
void acpi_early_init(void);
void syspage_setup(void);
void tovra_region_init(void);
EXTERN_C_END
