#pragma once
// Steps of the start-up sequence that no header of their owner declares
// (and the one with nothing to do here, defined in start_steps.cpp).
#include <quarn/compiler.h>

struct kernel_param;

EXTERN_C_BEGIN
void smp_setup_processor_id(void);
void setup_arch(char **cmdline_p);
void sched_init(void);
void profile_init(void);
void tty_ldisc_begin(void);
void check_initrd(void);
void late_time_init_hook(void);
void anon_vma_init(void);
void fork_init(unsigned long mempages);
void proc_caches_init(void);
void anon_dev_ids_init(void);
void key_init(void);
void proc_root_init(void);
void check_bugs(void);
void acpi_early_init(void);
void syspage_setup(void);
void tovra_region_init(void);
EXTERN_C_END
