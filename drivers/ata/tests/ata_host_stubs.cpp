// What the AHCI register tests link against instead of the kernel: the
// services the paths under test never reach answer nothing; the few
// they reach (names, time, timers, configuration space) are plain. A
// sleep moves time on and lets a test change its registers meanwhile.
#include <string.h>

extern "C" {
// One tick stands for one millisecond here. In this file msleep alone moves it, so a deadline such
// as jiffies + 500 is reached through the sleeps of the code under test and takes no real time.
volatile unsigned long jiffies;
struct device;
const char *dev_name(struct device *) { return "0000:00:1f.2"; }
const char *dev_driver_string(struct device *) { return "ahci"; }
unsigned long msecs_to_jiffies(unsigned int m) { return m; }
unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)j; }
struct wheel_timer;
void init_timer(struct wheel_timer *) {}
int mod_timer(struct wheel_timer *, unsigned long) { return 0; }
// The stubs written as long f() leave out the real parameters: with C linkage the symbol carries
// the bare name, so the linker matches it whatever the caller's prototype says. Their 0 reads as
// success where a status is expected and as null where a pointer is.
long __create_workqueue_key() { return 0; }
long __devres_alloc() { return 0; }
long __get_free_pages() { return 0; }
long __pci_register_driver() { return 0; }
long __scsi_add_device() { return 0; }
long blk_queue_dma_alignment() { return 0; }
long blk_queue_max_sectors() { return 0; }
long cancel_delayed_work_sync() { return 0; }
long capable() { return 0; }
long del_timer_sync() { return 0; }
long destroy_workqueue() { return 0; }
long devm_free_irq() { return 0; }
long devm_kzalloc() { return 0; }
long devm_request_irq() { return 0; }
long devres_add() { return 0; }
long devres_free() { return 0; }
long devres_open_group() { return 0; }
long devres_release_group() { return 0; }
long devres_remove_group() { return 0; }
long dma_map_sg() { return 0; }
long dma_unmap_sg() { return 0; }
long dmam_alloc_coherent() { return 0; }
long dmi_check_system() { return 0; }
long free_pages() { return 0; }
long init_waitqueue_head() { return 0; }
long page_address() { return 0; }
long param_get_int() { return 0; }
long param_get_string() { return 0; }
long param_set_copystring() { return 0; }
long param_set_int() { return 0; }
struct pci_bus;
// One configuration space for whichever bus and device is asked about, both arguments being
// ignored. Tests fill it byte by byte; the wider reads take the lowest address as the lowest byte.
unsigned char host_pci_config[256];
int pci_bus_read_config_byte(struct pci_bus *, unsigned int, int where, unsigned char *val)
{
	*val = host_pci_config[where & 0xff];
	return 0;
}
// Dropping bit 0 of the offset keeps the second index at 255 or below. With 0x12 at 0x40 and 0x80
// at 0x41 the word is 0x8012.
int pci_bus_read_config_word(struct pci_bus *, unsigned int, int where, unsigned short *val)
{
	*val = (unsigned short)(host_pci_config[where & 0xfe] | host_pci_config[(where & 0xfe) + 1] << 8);
	return 0;
}
// Rounds the offset down to a multiple of four, so the last index is at most 0xfc + 3 = 255. The
// top byte is made unsigned before its shift because a byte of 0x80 or more, promoted to int,
// would run into the sign bit.
int pci_bus_read_config_dword(struct pci_bus *, unsigned int, int where, unsigned int *val)
{
	where &= 0xfc;
	*val = host_pci_config[where] | host_pci_config[where + 1] << 8 | host_pci_config[where + 2] << 16 |
	       (unsigned int)host_pci_config[where + 3] << 24;
	return 0;
}
long pci_bus_write_config_word() { return 0; }
long pci_disable_device() { return 0; }
long pci_enable_msi() { return 0; }
long pci_intx() { return 0; }
long pci_restore_state() { return 0; }
long pci_save_state() { return 0; }
long pci_set_consistent_dma_mask() { return 0; }
long pci_set_dma_mask() { return 0; }
long pci_set_master() { return 0; }
long pci_set_power_state() { return 0; }
long pcim_enable_device() { return 0; }
long pcim_iomap_regions_request_all() { return 0; }
long pcim_iomap_table() { return 0; }
long pcim_pin_device() { return 0; }
long queue_delayed_work() { return 0; }
long queue_work() { return 0; }
long round_jiffies_relative() { return 0; }
long scsi_add_host() { return 0; }
long scsi_adjust_queue_depth() { return 0; }
long scsi_build_sense_buffer() { return 0; }
long scsi_device_get() { return 0; }
long scsi_device_put() { return 0; }
long scsi_device_set_state() { return 0; }
long scsi_eh_finish_cmd() { return 0; }
long scsi_eh_flush_done_q() { return 0; }
long scsi_execute() { return 0; }
long scsi_host_alloc() { return 0; }
long scsi_host_put() { return 0; }
long scsi_normalize_sense() { return 0; }
long scsi_remove_device() { return 0; }
long scsi_remove_host() { return 0; }
long scsi_req_abort_cmd() { return 0; }
long scsi_rescan_device() { return 0; }
long scsi_schedule_eh() { return 0; }
long sdev_evt_send_simple() { return 0; }
long sprint_symbol() { return 0; }
long virt_to_page() { return 0; }
long wait_for_completion_timeout() { return 0; }
void (*host_msleep_hook)(unsigned int ms);
void msleep(unsigned int ms)
{
	// Time moves before the hook runs, so the hook sees the moment the sleep ends: a change due at
	// 20 ms is in place after the sleep that reaches 20.
	jiffies = jiffies + ms;
	if (host_msleep_hook)
		host_msleep_hook(ms);
}
// Firmware evaluations go to the test's evaluator; without one nothing is
// found (AE_NOT_FOUND).
unsigned int (*host_acpi_eval)(void *handle, const char *path, void *args, void *ret);
unsigned int acpi_evaluate_object(void *handle, const char *path, void *args, void *ret)
{
	return host_acpi_eval ? host_acpi_eval(handle, path, args, ret) : 5;
}
// Whether a node has _EJ0, and what _STA reads (status 5: no _STA).
int host_acpi_has_ej0;
// These values outlive a test, so one that changes them has to put them back: the _EJ0 flag to 0
// and this status to 5.
unsigned int host_acpi_sta_status = 5;
unsigned long long host_acpi_sta;
// Gives the same answer for whatever name is looked up, and the handle is null even on success: a
// caller can go by the status alone.
unsigned int acpi_get_handle(void *, const char *, void **ret)
{
	*ret = nullptr;
	return host_acpi_has_ej0 ? 0 : 5;
}
unsigned int acpi_evaluate_integer(void *, const char *, void *, unsigned long long *value)
{
	*value = host_acpi_sta;
	return host_acpi_sta_status;
}
long acpi_install_notify_handler() { return 0; }
long acpi_remove_notify_handler() { return 0; }
long acpi_bus_set_power() { return 0; }
long register_hotplug_dock_device() { return 0; }
long unregister_hotplug_dock_device() { return 0; }
long kobject_uevent_env() { return 0; }
long blk_queue_dma_pad() { return 0; }
long blk_queue_dma_drain() { return 0; }
long acpi_get_child() { return 0; }
}
