/*
 * Gives the midlayer's sources one set of prototypes with C linkage, grouped by the stage of a
 * host's or command's life they serve. Setup functions that report failure return a nodiscard int,
 * so a caller that drops the result gets a compiler warning. The /proc functions depend on order:
 * scsi_init_procfs creates the root, scsi_proc_hostdir_add a driver's directory under it, and
 * scsi_proc_host_add a file in that directory. Teardown runs the other way round.
 */
#pragma once
// What the midlayer's files share among themselves.
#include <quarn/scsi.h>

struct scsi_host_cmd_pool {
	struct kmem_cache *cmd_slab;
	struct kmem_cache *sense_slab;
	unsigned int users;
	const char *cmd_name;
	const char *sense_name;
	unsigned long slab_flags;
	gfp_t gfp_mask;
};

// Definitions must agree with this linkage, which is why scsi_proc.cpp and scsi_netlink.cpp mark
// theirs extern "C".
EXTERN_C_BEGIN
// Hosts, targets and devices
extern struct dev_class shost_class;
// A const object at namespace scope has internal linkage in C++ by default, so the defining file
// needs these extern declarations in view or the other files fail to link.
extern const struct device_type scsi_host_type;
extern const struct device_type scsi_target_type;
extern const struct device_type scsi_dev_type;
struct scsi_target *scsi_alloc_target(struct device *parent, unsigned channel, unsigned id);
void scsi_target_put_ref(struct scsi_target *starget);
struct scsi_device *scsi_alloc_sdev(struct scsi_target *starget, unsigned lun, void *hostdata);
void scsi_sysfs_device_initialize(struct scsi_device *sdev);
void scsi_remove_device_locked(struct scsi_device *sdev);
void scsi_destroy_sdev(struct scsi_device *sdev);
struct scsi_host *scsi_host_of(struct device *dev);

// Commands
[[nodiscard]] int scsi_setup_command_freelist(struct scsi_host *host);
void scsi_destroy_command_freelist(struct scsi_host *host);
// The callback has the same signature as scsi_times_out, which can therefore be passed as fn.
void scsi_add_timer(struct scsi_command *cmd, int timeout, void (*fn)(unsigned long));
int scsi_delete_timer(struct scsi_command *cmd);
void scsi_times_out(unsigned long data);
void scsi_softirq_done(struct request *rq);
void scsi_cmd_done_finish(struct scsi_command *cmd);
int scsi_sense_disposition(struct scsi_command *cmd);
void scsi_log_send(struct scsi_command *cmd);
void scsi_log_completion(struct scsi_command *cmd, int disposition);

// Queues
[[nodiscard]] int scsi_init_queue(void);
void scsi_exit_queue(void);
void scsi_release_busy(struct scsi_device *sdev);
void scsi_run_device_queue(struct request_queue *q);
void scsi_requeue_request(struct request_queue *q, struct scsi_command *cmd);
// The pool a table of n entries comes from (-1 above 128).
int scsi_sgpool_index(unsigned nents);
const char *scsi_sgpool_name(int index);

// Error handling
void scsi_eh_wakeup_if_idle(struct scsi_host *host);
int scsi_eh_disposition_of_recovery(struct scsi_command *cmd);

// Scanning
int scsi_scan_mode_none(void);

// Sysfs and /proc
[[nodiscard]] int scsi_sysfs_register(void);
void scsi_sysfs_unregister(void);
[[nodiscard]] int scsi_sysfs_add_host(struct scsi_host *host);
extern const struct attribute_group *scsi_shost_groups[];
[[nodiscard]] int scsi_init_procfs(void);
void scsi_exit_procfs(void);
void scsi_proc_hostdir_add(struct scsi_host_template *t);
void scsi_proc_hostdir_rm(struct scsi_host_template *t);
void scsi_proc_host_add(struct scsi_host *host);
void scsi_proc_host_rm(struct scsi_host *host);
[[nodiscard]] int scsi_init_devinfo(void);
// The transport netlink socket; a failure leaves it out, reported.
void scsi_netlink_init(void);
void scsi_exit_devinfo(void);
// Null until scsi_init_procfs has run; the per-driver directories are created beneath it.
extern struct proc_dir_entry *proc_scsi;
EXTERN_C_END
