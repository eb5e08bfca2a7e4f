// Start-up steps of subsystems that are not built yet. Each stays here,
// empty, until its owner defines it; start_kernel already calls it in its
// place.
#include "start_steps.h"

EXTERN_C_BEGIN
void smp_setup_processor_id(void) {}
void smp_prepare_boot_cpu(void) {}
void pidhash_init(void) {}
void profile_init(void) {}
void tty_ldisc_begin(void) {}
void check_initrd(void) {}
void vfs_caches_init_early(void) {}
void anon_vma_init(void) {}
void proc_caches_init(void) {}
void buffer_init(void) {}
void unnamed_dev_init(void) {}
void key_init(void) {}
int security_init(void) { return 0; }
void vfs_caches_init(unsigned long mempages) {}
void signals_init(void) {}
void page_writeback_init(void) {}
void proc_root_init(void) {}
void acpi_early_init(void) {}
void syspage_setup(void) {}
void tovra_region_init(void) {}
EXTERN_C_END

// Steps of the machine set-up owned by subsystems not built yet.
EXTERN_C_BEGIN
void check_efer(void) {}
void early_pci_dump_all(void) {}
void dmi_scan_bios_area(void) {}
void gart_e820_fixup(void) {}
void mp_reserve_new_table(void) {}
void mtrr_boot_init(void) {}
int mtrr_trim_memory(unsigned long end_pfn) { return 0; }
void vsmp_detect(void) {}
void io_delay_quirks(void) {}
int acpi_tables_early_init(void) { return 0; }
int mp_find_tables(int reserve) { return 0; }
void map_vsyscall(void) {}
void early_chipset_quirks(void) {}
int acpi_platform_init(void) { return 1; }
void mp_read_config(void) {}
void fill_possible_cpus(void) {}
void apic_init_mappings(void) {}
void ioapic_init_mappings(void) {}
int firmware_map_add_entry_early(u64 start, u64 end, const char *type) { return 0; }
EXTERN_C_END
