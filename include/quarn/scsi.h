/*
 * Fixes the vocabulary that the midlayer, the host drivers and the upper drivers must agree on:
 * command blocks, the packed result word, sense data and the objects that carry them. A host
 * driver fills a scsi_host_template and gets a scsi_host; units hang off both the host and a
 * target; each scsi_command points to its unit, and through it to the host. The outcome comes back
 * as one int holding four separate bytes, with details in the sense buffer, so callers take it
 * apart with the small inline helpers. State is shared through the host's lists and lock, the
 * unit's queue and the state enums, which the inline predicates test.
 */
#pragma once
// The SCSI midlayer: hosts (adapters or ports), targets under them and
// logical units under those; commands that carry a request from a unit's
// queue to its host's driver and back; the upper drivers (disk, generic)
// that bind to units on the bus "scsi".
#include <quarn/atomic.h>
#include <quarn/blkdev.h>
#include <quarn/compiler.h>
#include <quarn/completion.h>
#include <quarn/device.h>
#include <quarn/dma-mapping.h>
#include <quarn/list.h>
#include <quarn/mutex.h>
#include <quarn/scatterlist.h>
#include <quarn/spinlock.h>
#include <quarn/timer.h>
#include <quarn/types.h>
#include <quarn/wait.h>
#include <quarn/workqueue.h>

struct scsi_host;
struct scsi_target;
struct scsi_device;
struct scsi_command;
struct block_device;
struct module;
struct proc_dir_entry;
struct task_struct;
struct workqueue_struct;
struct gendisk;

// Operation codes the midlayer and its drivers build.
#define TEST_UNIT_READY 0x00
#define REQUEST_SENSE 0x03
#define READ_6 0x08
#define WRITE_6 0x0a
#define INQUIRY 0x12
#define MODE_SELECT 0x15
#define MODE_SENSE 0x1a
#define START_STOP 0x1b
#define ALLOW_MEDIUM_REMOVAL 0x1e
#define READ_CAPACITY 0x25
#define READ_10 0x28
#define WRITE_10 0x2a
#define SYNCHRONIZE_CACHE 0x35
#define MODE_SELECT_10 0x55
#define MODE_SENSE_10 0x5a
// The top three bits of this code form group 3, for which the length table says 12, yet the real
// length stands in byte 7 of the block. That is why scsi_command_size tests for it before it looks
// at the table.
#define VARIABLE_LENGTH_CMD 0x7f
#define READ_16 0x88
#define WRITE_16 0x8a
#define SERVICE_ACTION_IN 0x9e
// Not an operation code: it is the service action that goes into byte 1 of a SERVICE_ACTION_IN
// block and selects READ CAPACITY (16) there.
#define SAI_READ_CAPACITY_16 0x10
#define REPORT_LUNS 0xa0

// Status bytes (the whole byte, bit 0 reserved).
#define SAM_STAT_GOOD 0x00
// These names match the low byte of a result as it stands, while status_byte shifts that byte
// right by one. A check condition is 0x02 here but 1 from status_byte, so compare the helper's
// value with CHECK_CONDITION and not with this name.
#define SAM_STAT_CHECK_CONDITION 0x02
#define SAM_STAT_CONDITION_MET 0x04
#define SAM_STAT_BUSY 0x08
#define SAM_STAT_INTERMEDIATE 0x10
#define SAM_STAT_INTERMEDIATE_CONDITION_MET 0x14
#define SAM_STAT_RESERVATION_CONFLICT 0x18
#define SAM_STAT_COMMAND_TERMINATED 0x22
#define SAM_STAT_TASK_SET_FULL 0x28
#define SAM_STAT_ACA_ACTIVE 0x30
#define SAM_STAT_TASK_ABORTED 0x40

// Host bytes.
#define DID_OK 0x00
#define DID_NO_CONNECT 0x01
#define DID_BUS_BUSY 0x02
#define DID_TIME_OUT 0x03
#define DID_BAD_TARGET 0x04
#define DID_ABORT 0x05
#define DID_PARITY 0x06
#define DID_ERROR 0x07
#define DID_RESET 0x08
#define DID_BAD_INTR 0x09
#define DID_PASSTHROUGH 0x0a
#define DID_SOFT_ERROR 0x0b
#define DID_IMM_RETRY 0x0c
#define DID_REQUEUE 0x0d

// Driver bytes (low nibble) and suggestions (high nibble).
#define DRIVER_OK 0x00
#define DRIVER_BUSY 0x01
#define DRIVER_SOFT 0x02
#define DRIVER_MEDIA 0x03
#define DRIVER_ERROR 0x04
#define DRIVER_INVALID 0x05
#define DRIVER_TIMEOUT 0x06
#define DRIVER_HARD 0x07
#define DRIVER_SENSE 0x08

// The result word holds, from the low end, the status, message, host and driver bytes. For
// 0x08070002 the four helpers give status 1 (CHECK_CONDITION), message 0, host 7 (DID_ERROR) and
// driver 8 (DRIVER_SENSE). A driver byte of 0x80 or more makes the int negative; the mask after
// the shift removes the copied sign bits.
static inline int status_byte(int result) { return (result >> 1) & 0x7f; }
static inline int msg_byte(int result) { return (result >> 8) & 0xff; }
static inline int host_byte(int result) { return (result >> 16) & 0xff; }
static inline int driver_byte(int result) { return (result >> 24) & 0xff; }
// Status codes as status_byte gives them.
#define CHECK_CONDITION 0x01
#define CONDITION_GOOD 0x00

// Sense keys.
#define NO_SENSE 0x00
#define RECOVERED_ERROR 0x01
#define NOT_READY 0x02
#define MEDIUM_ERROR 0x03
#define HARDWARE_ERROR 0x04
#define ILLEGAL_REQUEST 0x05
#define UNIT_ATTENTION 0x06
#define DATA_PROTECT 0x07
#define BLANK_CHECK 0x08
#define COPY_ABORTED 0x0a
#define ABORTED_COMMAND 0x0b
#define VOLUME_OVERFLOW 0x0d
#define MISCOMPARE 0x0e

// Dispositions of a finished command.
#define RETRY 0x2001
// No disposition is zero, FAILED included, so a result of this kind has to be compared by name and
// never tested as true or false.
#define SUCCESS 0x2002
#define FAILED 0x2003
#define MLQUEUE 0x2006
#define TIMEOUT 0x2007
#define SCSI_RETURN_NOT_HANDLED 0x2008
// Why a command goes back to its queue.
#define SCSI_MLQUEUE_HOST_BUSY 0x1055
#define SCSI_MLQUEUE_DEVICE_BUSY 0x1056
#define SCSI_MLQUEUE_EH_RETRY 0x1057

#define SCSI_SENSE_BUFFERSIZE 96
// This covers the longest length in the table below, but not a VARIABLE_LENGTH_CMD block, which
// can reach 255 + 8 = 263 bytes. A buffer of this size needs a length check before such a block is
// copied in.
#define MAX_COMMAND_SIZE 16
#define SCSI_MAX_SG_SEGMENTS 128

// Peripheral device types.
#define TYPE_DISK 0x00
#define TYPE_TAPE 0x01
#define TYPE_WORM 0x04
#define TYPE_ROM 0x05
#define TYPE_MOD 0x07
#define TYPE_RBC 0x0e
// The device type is the low five bits of the first INQUIRY byte and this value is all five set;
// the top three bits are the peripheral qualifier. A first byte of 0x7f therefore splits into
// qualifier 3 and type 0x1f, and the qualifier must be masked off before comparing types.
#define TYPE_NO_LUN 0x1f

// SCSI levels.
#define SCSI_UNKNOWN 0
// The numbers rise with the standard, so levels can be compared with < and >. They do not equal
// the number in the name from SCSI_2 on: SCSI_2 is 3, because the CCS step takes 2.
#define SCSI_1 1
#define SCSI_1_CCS 2
#define SCSI_2 3
#define SCSI_3 4

#define MSG_SIMPLE_TAG 0x20
#define MSG_ORDERED_TAG 0x22

// Result word helpers.
#define SCSI_HOST_RESULT(b) ((b) << 16)

// One form for both sense layouts. Fixed data (0x70, 0x71) keeps the key in byte 2 and the
// additional codes in bytes 12 and 13, descriptor data (0x72, 0x73) in bytes 1 to 3; once
// normalized, callers need not know which one the device sent.
struct scsi_sense_hdr {
	u8 response_code; // bit 7 removed
	u8 sense_key;
	u8 asc;
	u8 ascq;
	u8 byte4, byte5, byte6;
	u8 additional_length; // descriptor formats only
};
static_assert(sizeof(struct scsi_sense_hdr) == 8);

// Accepts null and answers 0 for it. The mask checks bits 4 to 6 only: 0x70 and 0x72 both pass,
// while a header that was zeroed and never filled gives 0 and fails. Look at the other fields only
// after this has succeeded.
static inline int scsi_sense_valid(const struct scsi_sense_hdr *s)
{
	return s && (s->response_code & 0x70) == 0x70;
}
// Odd response codes (0x71 and 0x73) report an error of an earlier command, so the sense data then
// says nothing about the command that returned it.
static inline int scsi_sense_is_deferred(const struct scsi_sense_hdr *s)
{
	return scsi_sense_valid(s) && (s->response_code & 1);
}
// A status byte that counts as good (bit 0 ignored).
static inline bool scsi_status_is_good(int result)
{
	// Only the low byte is looked at. A result of 0x00010000, DID_NO_CONNECT with a zero status
	// byte, still counts as good here, so the host and driver bytes need a test of their own.
	int s = result & 0xfe;
	return s == SAM_STAT_GOOD || s == SAM_STAT_INTERMEDIATE || s == SAM_STAT_INTERMEDIATE_CONDITION_MET ||
	       s == SAM_STAT_COMMAND_TERMINATED;
}

// Command length by the top three bits of the operation code.
inline constexpr unsigned char scsi_command_size_tbl[8] = {6, 10, 10, 12, 16, 12, 10, 10};

// READ_10 is 0x28, and 0x28 >> 5 = 1 gives 10 bytes; READ_16 is 0x88, and 0x88 >> 5 = 4 gives 16.
// For VARIABLE_LENGTH_CMD byte 7 counts what follows the first eight bytes, so 24 there means 32
// in all. In that case cmd must have at least eight readable bytes; otherwise one is enough.
static inline unsigned scsi_command_size(const unsigned char *cmd)
{
	return cmd[0] == VARIABLE_LENGTH_CMD ? cmd[7] + 8u : scsi_command_size_tbl[(cmd[0] >> 5) & 7];
}

struct scsi_host_template {
	struct module *module;
	const char *name;
	int (*detect)(struct scsi_host_template *t);
	int (*release)(struct scsi_host *host);
	const char *(*info)(struct scsi_host *host);
	int (*ioctl)(struct scsi_device *sdev, int cmd, void *arg);
	int (*compat_ioctl)(struct scsi_device *sdev, int cmd, void *arg);
	// Completion is reported through done and may come after this call has returned, so the return
	// value says only whether the driver took the command, not how it ended.
	int (*queuecommand)(struct scsi_command *cmd, void (*done)(struct scsi_command *));
	int (*transfer_response)(struct scsi_command *cmd, void (*done)(struct scsi_command *));
	// The five error handlers go from the narrowest reach to the widest: one command, its unit,
	// its target, the bus, the whole host. Each gets a command rather than the object to reset,
	// and finds the unit, target and host through cmd->device.
	int (*eh_abort_handler)(struct scsi_command *cmd);
	int (*eh_device_reset_handler)(struct scsi_command *cmd);
	int (*eh_target_reset_handler)(struct scsi_command *cmd);
	int (*eh_bus_reset_handler)(struct scsi_command *cmd);
	int (*eh_host_reset_handler)(struct scsi_command *cmd);
	int (*slave_alloc)(struct scsi_device *sdev);
	int (*slave_configure)(struct scsi_device *sdev);
	void (*slave_destroy)(struct scsi_device *sdev);
	int (*target_alloc)(struct scsi_target *starget);
	void (*target_destroy)(struct scsi_target *starget);
	int (*scan_finished)(struct scsi_host *host, unsigned long elapsed);
	void (*scan_start)(struct scsi_host *host);
	int (*change_queue_depth)(struct scsi_device *sdev, int depth);
	int (*change_queue_type)(struct scsi_device *sdev, int tag_type);
	int (*bios_param)(struct scsi_device *sdev, struct block_device *bdev, u64 capacity, int geometry[3]);
	int (*proc_info)(struct scsi_host *host, char *buffer, char **start, long offset, int length, int write);
	int (*eh_timed_out)(struct scsi_command *cmd);
	const char *proc_name;
	struct proc_dir_entry *proc_dir;

	// struct scsi_host has fields of the same names for several of these limits. They are separate
	// storage: changing a value in the template later does not change it in a host that already
	// exists.
	int can_queue;
	int own_id;
	unsigned short sg_tablesize;
	unsigned short max_sectors;
	unsigned long dma_boundary;
	short cmd_per_lun;
	unsigned char proc_users;
	unsigned supported_mode : 2;
	unsigned unchecked_isa_dma : 1;
	unsigned clustering : 1;
	unsigned emulated : 1;
	unsigned skip_settle_delay : 1;
	unsigned ordered_tag : 1;
	unsigned int max_host_blocked;
	struct device_attribute **host_attrs;
	struct device_attribute **device_attrs;
	struct list_head legacy_hosts;
};

// What eh_timed_out answers.
#define EH_NOT_HANDLED 0
// Both the host template and the transport template have an eh_timed_out hook, and these answers
// serve the two alike.
#define EH_HANDLED 1
#define EH_RESET_TIMER 2

struct scsi_transport_template {
	int (*user_scan)(struct scsi_host *host, unsigned channel, unsigned id, unsigned lun);
	unsigned int device_size;
	unsigned int target_size;
	unsigned int host_size;
	unsigned int create_work_queue : 1;
	void (*eh_strategy_handler)(struct scsi_host *host);
	int (*eh_timed_out)(struct scsi_command *cmd);
};

// Values start at 1, so a zeroed host is in no state. RUNNING, CANCEL and DEL each have a recovery
// counterpart, which keeps a removal that overlaps with error handling from being forgotten when
// recovery ends. A new recovery state must also be added to scsi_host_in_recovery.
enum scsi_host_state {
	SHOST_CREATED = 1,
	SHOST_RUNNING,
	SHOST_CANCEL,
	SHOST_DEL,
	SHOST_RECOVERY,
	SHOST_CANCEL_RECOVERY,
	SHOST_DEL_RECOVERY,
};

enum scsi_device_state {
	SDEV_CREATED = 1,
	SDEV_RUNNING,
	SDEV_CANCEL,
	SDEV_DEL,
	SDEV_QUIESCE,
	SDEV_OFFLINE,
	SDEV_BLOCK,
};

struct scsi_host_cmd_pool;

struct scsi_host {
	// under host_lock:
	struct list_head __devices;
	struct list_head __targets;
	struct scsi_host_cmd_pool *cmd_pool;
	spinlock_t free_list_lock;
	struct list_head free_list; // the one reserve command
	struct list_head starved_list;
	irq_spinlock_t default_lock;
	// Take the lock through this pointer and not by naming default_lock: the pointer may lead to
	// another lock, and code that locked default_lock directly would then exclude nobody who goes
	// through host_lock.
	irq_spinlock_t *host_lock;
	struct mutex scan_mutex;
	struct list_head eh_cmd_q;
	struct task_struct *ehandler;
	struct completion *eh_action;
	wait_queue_head_t host_wait;
	struct scsi_host_template *hostt;
	struct scsi_transport_template *transport;
	struct queue_tag_map *tag_map;
	unsigned int host_busy;
	unsigned int host_failed;
	unsigned int eh_requests;
	unsigned int host_no;
	int resetting;
	unsigned long last_reset;
	unsigned int max_id;
	unsigned int max_lun;
	unsigned int max_channel;
	unsigned int unique_id;
	unsigned short max_cmd_len;
	int own_id;
	int can_queue;
	short cmd_per_lun;
	unsigned short sg_tablesize;
	unsigned short max_sectors;
	unsigned long dma_boundary;
	unsigned long cmd_serial_number;
	unsigned active_mode : 2;
	unsigned unchecked_isa_dma : 1;
	unsigned clustering : 1;
	unsigned use_blk_tcq : 1;
	unsigned self_blocked : 1;
	unsigned reverse_ordering : 1;
	unsigned ordered_tag : 1;
	unsigned tmf_in_progress : 1;
	unsigned async_scan : 1;
	char work_q_name[20];
	struct workqueue_struct *work_q;
	unsigned int host_blocked;
	unsigned int max_host_blocked;
	unsigned int prot_capabilities;
	unsigned char prot_guard_type;
	struct request_queue *uspace_req_q;
	unsigned char dma_channel;
	enum scsi_host_state state;
	struct device shost_gendev;
	struct device shost_dev;
	struct list_head legacy_link;
	void *transport_data;
	// The driver's private area, for which scsi_host_alloc takes privsize. A flexible array adds
	// no room of its own to sizeof, so the space must be part of the allocation and this must stay
	// the last member. Its alignment is that of an unsigned long, no more.
	unsigned long hostdata[] __aligned(sizeof(unsigned long));
};

enum scsi_target_state {
	STARGET_CREATED = 1,
	STARGET_RUNNING,
	STARGET_DEL,
};

struct scsi_target {
	struct scsi_device *single_lun_owner;
	struct list_head siblings;
	struct list_head devices;
	struct device dev;
	unsigned int user_count;
	unsigned int channel;
	unsigned int id;
	unsigned int create : 1;
	unsigned int single_lun : 1;
	unsigned int type_1f_means_no_lun;
	signed char scsi_level;
	struct execute_work ew;
	enum scsi_target_state state;
	void *hostdata;
	unsigned long starget_data[] __aligned(sizeof(unsigned long));
};

struct scsi_lun_handler {
	int (*sense_check)(struct scsi_device *sdev, struct scsi_sense_hdr *sshdr);
	int (*prepare)(struct scsi_device *sdev, struct request *rq);
};

#define SDEV_EVT_MEDIA_CHANGE 1
struct scsi_event {
	int evt_type;
	struct list_head node;
};

struct scsi_device {
	struct scsi_host *host;
	struct request_queue *request_queue;
	// A unit can be on several lists at once, its host's, its target's and the starved list, and a
	// list node can be linked into only one; hence the separate nodes here and below. Walking a
	// list with the wrong node name yields a wrong unit pointer.
	struct list_head siblings;
	struct list_head same_target_siblings;
	unsigned int device_busy; // under the queue lock
	spinlock_t list_lock;
	struct list_head cmd_list;
	struct list_head starved_entry;
	unsigned short queue_depth;
	// These three let repeated TASK SET FULL answers be told from a single one: the depth at which
	// the last came, how many there were and when. scsi_track_queue_full takes the depth for this
	// purpose.
	unsigned short last_queue_full_depth;
	unsigned short last_queue_full_count;
	unsigned long last_queue_full_time;
	unsigned int id, lun, channel;
	// upper drivers':
	unsigned int sector_size;
	void *hostdata;
	signed char type;
	signed char scsi_level;
	signed char peripheral_qualifier;
	unsigned char inquiry_len;
	unsigned char *inquiry;
	const char *vendor;
	const char *model;
	const char *rev;
	struct scsi_target *target;
	unsigned int forced_devinfo_flags;
	// Neighbouring bit-fields share a memory location, so writing one reads and rewrites the
	// others. Two contexts that set different flags at the same time can lose one of the updates
	// unless the same lock covers both.
	unsigned writeable : 1;
	unsigned removable : 1;
	unsigned changed : 1;
	unsigned busy : 1;
	unsigned lockable : 1;
	unsigned locked : 1;
	unsigned slow_handshake : 1;
	unsigned disconnect : 1;
	unsigned soft_reset : 1;
	unsigned sdtr : 1;
	unsigned wdtr : 1;
	unsigned ppr : 1;
	unsigned tagged_supported : 1;
	unsigned simple_tags : 1;
	unsigned ordered_tags : 1;
	unsigned was_reset : 1;
	unsigned expect_reset_ua : 1;
	unsigned use_10_for_rw : 1;
	unsigned use_10_for_ms : 1;
	unsigned skip_ms_page_8 : 1;
	unsigned skip_ms_page_3f : 1;
	unsigned use_192_bytes_for_3f : 1;
	unsigned no_start_on_add : 1;
	unsigned allow_restart : 1;
	unsigned manage_start_stop : 1;
	unsigned start_stop_pwr_cond : 1;
	unsigned no_uld_attach : 1;
	unsigned select_no_atn : 1;
	unsigned fix_capacity : 1;
	unsigned guess_capacity : 1;
	unsigned retry_hwerror : 1;
	unsigned last_sector_bug : 1;
	unsigned long supported_events;
	struct list_head event_list;
	struct work_struct event_work;
	unsigned int device_blocked;
	unsigned int max_device_blocked;
	atomic_t iorequest_cnt;
	atomic_t iodone_cnt;
	atomic_t ioerr_cnt;
	int timeout; // jiffies
	struct device sdev_gendev;
	struct device sdev_dev;
	struct execute_work ew; // the final release, in process context
	struct scsi_lun_handler *handler;
	enum scsi_device_state state;
	unsigned long sdev_data[] __aligned(sizeof(unsigned long));
};

// Offline is the only state that answers no. A unit in SDEV_DEL, SDEV_CANCEL, SDEV_QUIESCE or
// SDEV_BLOCK still counts as online, so a true answer does not mean that it takes commands. The
// state is read without a lock here and may change right after.
static inline int scsi_device_online(const struct scsi_device *sdev) { return sdev->state != SDEV_OFFLINE; }
static inline struct scsi_target *scsi_target(struct scsi_device *sdev) { return sdev->target; }
// container_of only subtracts an offset and checks nothing about the object. When walking mixed
// children of a device, ask scsi_is_sdev_device, scsi_is_target_device or scsi_is_host_device
// first.
#define to_scsi_device(d) container_of(d, struct scsi_device, sdev_gendev)
#define to_scsi_target(d) container_of(d, struct scsi_target, dev)
#define dev_to_shost(d) container_of(d, struct scsi_host, shost_gendev)
// A host embeds two devices, and each has its own macro. Passing shost_dev to dev_to_shost, or
// shost_gendev to this one, gives a pointer that is off by the distance between the two members.
#define class_to_shost(d) container_of(d, struct scsi_host, shost_dev)
// tmf_in_progress counts as recovery although the state field may still say SHOST_RUNNING; testing
// the state alone would miss that case.
static inline int scsi_host_in_recovery(const struct scsi_host *h)
{
	return h->state == SHOST_RECOVERY || h->state == SHOST_CANCEL_RECOVERY ||
	       h->state == SHOST_DEL_RECOVERY || h->tmf_in_progress;
}

// length is what was asked for and resid what was left over: with length 4096 and resid 512, 3584
// bytes were moved.
struct scsi_data_buffer {
	struct sg_table table;
	unsigned int length;
	int resid;
};

struct scsi_command {
	struct scsi_device *device;
	struct list_head list;
	// A node apart from list, so that a command can wait on an error-handling list without leaving
	// the list it is already on.
	struct list_head eh_entry;
	int eh_eflags;
	unsigned long serial_number;
	unsigned long jiffies_at_alloc;
	int retries;
	int allowed;
	int timeout_per_command;
	unsigned char prot_op;
	unsigned short cmd_len;
	int sc_data_direction;
	// A pointer and not an array, so error handling can aim it at another block and later put the
	// saved pointer back without copying the original block.
	unsigned char *cmnd;
	struct wheel_timer eh_timeout;
	struct scsi_data_buffer sdb;
	struct scsi_data_buffer *prot_sdb;
	unsigned underflow;
	unsigned transfersize;
	struct request *request;
	unsigned char *sense_buffer;
	void (*scsi_done)(struct scsi_command *cmd);
	struct {
		void *ptr;
		int this_residual;
		int phase;
	} scratch;
	void *host_private;
	int result;
	unsigned char tag;
};

#define SCSI_EH_CANCEL_CMD 0x0001

// The number of entries in the table as built. Mapping for DMA may merge neighbouring entries, so
// a driver programs its hardware with the count that scsi_dma_map returns, which can be smaller.
static inline unsigned scsi_sg_count(const struct scsi_command *cmd) { return cmd->sdb.table.nents; }
static inline struct scatterlist *scsi_sglist(struct scsi_command *cmd) { return cmd->sdb.table.sgl; }
static inline unsigned scsi_bufflen(const struct scsi_command *cmd) { return cmd->sdb.length; }
static inline void scsi_set_resid(struct scsi_command *cmd, int resid) { cmd->sdb.resid = resid; }
static inline int scsi_get_resid(const struct scsi_command *cmd) { return cmd->sdb.resid; }

// An upper driver: its device-model driver first, then its hooks.
struct scsi_driver {
	struct module *owner;
	struct device_driver gendrv;
	void (*rescan)(struct device *dev);
	int (*done)(struct scsi_command *cmd);
};
// Works because gendrv is embedded by value. scsi_register_driver takes a bare device_driver, so
// whoever registers one must have it inside a scsi_driver, or the hooks read through this macro
// are stray memory.
#define to_scsi_driver(drv) container_of((drv), struct scsi_driver, gendrv)

// What remains of the mode header once it is parsed. The pages begin after the header and the
// block descriptors, at header_length + block_descriptor_length: a 6-byte MODE SENSE has a 4-byte
// header, so with one 8-byte descriptor the first page is at offset 12.
struct scsi_mode_data {
	u32 length;
	u16 block_descriptor_length;
	u8 medium_type;
	u8 device_specific;
	u8 header_length;
	u8 longlba : 1;
};

// The logging level: ten 3-bit fields.
#define SCSI_LOG_ERROR_SHIFT 0
// Each shift is 3 times the field's index. To set scan logging to 3, add 3 << 6 = 192 to
// scsi_logging_level: scan messages of level 0 to 2 then print and level 3 does not. A field holds
// at most 7, so a message of level 7 cannot print.
#define SCSI_LOG_TIMEOUT_SHIFT 3
#define SCSI_LOG_SCAN_SHIFT 6
#define SCSI_LOG_MLQUEUE_SHIFT 9
#define SCSI_LOG_MLCOMPLETE_SHIFT 12
#define SCSI_LOG_LLQUEUE_SHIFT 15
#define SCSI_LOG_LLCOMPLETE_SHIFT 18
#define SCSI_LOG_HLQUEUE_SHIFT 21
#define SCSI_LOG_HLCOMPLETE_SHIFT 24
#define SCSI_LOG_IOCTL_SHIFT 27
EXTERN_C_BEGIN
extern unsigned int scsi_logging_level;
EXTERN_C_END
static inline unsigned scsi_log_field(unsigned shift) { return (scsi_logging_level >> shift) & 7; }
// A message of level n prints when its field exceeds n.
#define SCSI_LOG(shift, level, cmd)                    \
	do {                                           \
		if (scsi_log_field(shift) > (level)) { \
			cmd;                           \
		}                                      \
	} while (0)

// Device-information flags.
#define BLIST_NOLUN 0x001
// Each flag is a bit of its own, so a device's quirks are joined with | into one unsigned and
// tested with &. A new flag needs an unused bit, not the next number.
#define BLIST_FORCELUN 0x002
#define BLIST_SLOW_HANDSHAKE 0x004
#define BLIST_UNLOCK_KEY 0x008
#define BLIST_SINGLELUN 0x010
#define BLIST_NOTQ 0x020
#define BLIST_SPARSELUN 0x040
#define BLIST_MAX5LUN 0x080
#define BLIST_ISROM 0x100
#define BLIST_LARGELUN 0x200
#define BLIST_INQUIRY_36 0x400
#define BLIST_INQUIRY_58 0x800
#define BLIST_NOSTARTONADD 0x1000
#define BLIST_MS_SKIP_PAGE_08 0x2000
#define BLIST_MS_SKIP_PAGE_3F 0x4000
#define BLIST_USE_10_BYTE_MS 0x8000
#define BLIST_MS_192_BYTES_FOR_3F 0x10000
#define BLIST_REPORTLUN2 0x20000
#define BLIST_NOREPORTLUN 0x40000
#define BLIST_NOT_LOCKABLE 0x80000
#define BLIST_NO_ULD_ATTACH 0x100000
#define BLIST_SELECT_NO_ATN 0x200000
#define BLIST_RETRY_HWERROR 0x400000
#define BLIST_MAX_512 0x800000
#define BLIST_ATTACH_PQ3 0x1000000

// All bits set, the largest unsigned value. It must be recognized before a channel, id or lun is
// checked against the host's maxima, since a plain range check would refuse it.
#define SCAN_WILD_CARD (~0u)

EXTERN_C_BEGIN
// Hosts
struct scsi_host *scsi_host_alloc(struct scsi_host_template *t, int privsize);
// Follows scsi_host_alloc and comes before scsi_scan_host, which needs a host that is already
// registered. Taking down goes the other way: scsi_remove_host first, then scsi_host_put for the
// reference from the allocation.
[[nodiscard]] int scsi_add_host(struct scsi_host *host, struct device *parent);
void scsi_remove_host(struct scsi_host *host);
struct scsi_host *scsi_host_get(struct scsi_host *host);
void scsi_host_put(struct scsi_host *host);
struct scsi_host *scsi_host_lookup(unsigned short host_no);
int scsi_is_host_device(const struct device *dev);
struct scsi_host *scsi_register(struct scsi_host_template *t, int privsize);
void scsi_unregister(struct scsi_host *host);
[[nodiscard]] int scsi_queue_work(struct scsi_host *host, struct work_struct *work);
void scsi_flush_work(struct scsi_host *host);
[[nodiscard]] int scsi_host_set_state(struct scsi_host *host, enum scsi_host_state state);
const char *scsi_host_state_name(enum scsi_host_state state);
void scsi_scan_host(struct scsi_host *host);

// Targets and devices
void scsi_remove_target(struct device *dev);
int scsi_is_target_device(const struct device *dev);
void starget_for_each_device(struct scsi_target *starget, void *data, void (*fn)(struct scsi_device *, void *));
void __starget_for_each_device(struct scsi_target *starget, void *data,
			       void (*fn)(struct scsi_device *, void *));
// Can fail, for instance when the unit is going away, so the result must be checked. Only a
// successful call is to be balanced by scsi_device_put.
[[nodiscard]] int scsi_device_get(struct scsi_device *sdev);
void scsi_device_put(struct scsi_device *sdev);
struct scsi_device *__scsi_iterate_devices(struct scsi_host *host, struct scsi_device *prev);
// Each step passes the previous unit back to the iterator, which gives it the chance to let go of
// that unit. Leaving the loop with break skips this call, so whatever reference is held on sdev is
// then the caller's to drop.
#define shost_for_each_device(sdev, shost) \
	for ((sdev) = __scsi_iterate_devices((shost), nullptr); (sdev); (sdev) = __scsi_iterate_devices((shost), (sdev)))
struct scsi_device *__scsi_device_lookup_by_target(struct scsi_target *starget, unsigned lun);
struct scsi_device *scsi_device_lookup_by_target(struct scsi_target *starget, unsigned lun);
struct scsi_device *__scsi_device_lookup(struct scsi_host *host, unsigned channel, unsigned id, unsigned lun);
struct scsi_device *scsi_device_lookup(struct scsi_host *host, unsigned channel, unsigned id, unsigned lun);
int scsi_is_sdev_device(const struct device *dev);
[[nodiscard]] int scsi_device_set_state(struct scsi_device *sdev, enum scsi_device_state state);
const char *scsi_device_state_name(enum scsi_device_state state);
void scsi_adjust_queue_depth(struct scsi_device *sdev, int tagged, int tags);
int scsi_track_queue_full(struct scsi_device *sdev, int depth);
const char *scsi_device_type(unsigned type);
void scsi_remove_device(struct scsi_device *sdev);
[[nodiscard]] int scsi_add_device(struct scsi_host *host, unsigned channel, unsigned id, unsigned lun);
struct scsi_device *__scsi_add_device(struct scsi_host *host, unsigned channel, unsigned id, unsigned lun,
				      void *hostdata);
void scsi_rescan_device(struct device *dev);
void scsi_scan_target(struct device *parent, unsigned channel, unsigned id, unsigned lun, int rescan);
[[nodiscard]] int scsi_scan_host_selected(struct scsi_host *host, unsigned channel, unsigned id, unsigned lun,
					  int rescan);
int scsi_complete_async_scans(void);
struct scsi_device *scsi_get_host_dev(struct scsi_host *host);
void scsi_free_host_dev(struct scsi_device *sdev);
void int_to_scsilun(unsigned lun, unsigned char scsilun[8]);
// A SCSI logical unit number is eight bytes in four two-byte levels, more than an unsigned can
// hold, so this conversion cannot keep a number that uses the deeper levels.
unsigned scsilun_to_int(const unsigned char scsilun[8]);

// Commands
struct scsi_command *scsi_get_command(struct scsi_device *sdev, gfp_t gfp);
void scsi_put_command(struct scsi_command *cmd);
// Commands for users outside a host; gfp's DMA-zone bit picks the pool.
struct scsi_command *scsi_allocate_command(gfp_t gfp);
// Pass the same gfp as to scsi_allocate_command: it selects the pool, and a different DMA-zone bit
// would return the command to a pool it did not come from.
void scsi_free_command(gfp_t gfp, struct scsi_command *cmd);
// The way of a command: dispatch hands it to the host driver, scsi_done reports its end, and
// scsi_decide_disposition judges the result. From there it is finished with scsi_finish_command,
// put back with scsi_queue_insert or passed to error handling with scsi_eh_scmd_add.
int scsi_dispatch_cmd(struct scsi_command *cmd);
void scsi_done(struct scsi_command *cmd);
void scsi_req_abort_cmd(struct scsi_command *cmd);
void scsi_finish_command(struct scsi_command *cmd);
int scsi_decide_disposition(struct scsi_command *cmd);
int scsi_queue_insert(struct scsi_command *cmd, int reason);

// Queues
// The highest address the host reaches by DMA: what lies above is bounced.
u64 scsi_calculate_bounce_limit(struct scsi_host *host);
// A queue limited as the host's transfers are.
struct request_queue *__scsi_alloc_queue(struct scsi_host *host, request_hook_fn *request_fn);
struct request_queue *scsi_create_device_queue(struct scsi_device *sdev);
void scsi_release_device_queue(struct request_queue *q);
int scsi_prep_state_check(struct scsi_device *sdev, struct request *req);
int scsi_prep_return(struct request_queue *q, struct request *req, int ret);
int scsi_setup_blk_pc_cmnd(struct scsi_device *sdev, struct request *req);
int scsi_setup_fs_cmnd(struct scsi_device *sdev, struct request *req);
// Maps the request's data into the command's tables: 0, 1 kill, 2 defer.
int scsi_init_io(struct scsi_command *cmd, gfp_t gfp);
int scsi_default_prep(struct request_queue *q, struct request *req);
void scsi_release_buffers(struct scsi_command *cmd);
void scsi_run_all_queues(struct scsi_host *host);
// good_bytes may be less than the whole transfer. The part up to it is complete, and only the rest
// remains to be retried or failed.
void scsi_io_completion(struct scsi_command *cmd, unsigned int good_bytes);
// offset and len are passed by address because the mapping covers one page at most: read both back
// and loop for the remainder. The mapping is atomic, so the caller must not sleep until
// scsi_kunmap_atomic_sg.
void *scsi_kmap_atomic_sg(struct scatterlist *sgl, int sg_count, size_t *offset, size_t *len);
void scsi_kunmap_atomic_sg(void *virt);
// Maps the command's table for the host's device: entries mapped, 0 with
// no data, -ENOMEM when mapping fails.
int scsi_dma_map(struct scsi_command *cmd);
void scsi_dma_unmap(struct scsi_command *cmd);

// Control and helpers
void scsi_block_requests(struct scsi_host *host);
void scsi_unblock_requests(struct scsi_host *host);
[[nodiscard]] int scsi_internal_device_block(struct scsi_device *sdev);
[[nodiscard]] int scsi_internal_device_unblock(struct scsi_device *sdev);
[[nodiscard]] int scsi_device_quiesce(struct scsi_device *sdev);
void scsi_device_resume(struct scsi_device *sdev);
// Block (unblock) every unit of a target; for another device, of every
// target among its children.
void scsi_target_block(struct device *dev);
void scsi_target_unblock(struct device *dev);
void scsi_target_quiesce(struct scsi_target *starget);
void scsi_target_resume(struct scsi_target *starget);
// Kept apart from sending so that the allocation, which can fail, may be done ahead of the moment
// the event has to go out.
struct scsi_event *sdev_evt_alloc(int evt_type, gfp_t gfp);
void sdev_evt_send(struct scsi_device *sdev, struct scsi_event *evt);
void sdev_evt_send_simple(struct scsi_device *sdev, int evt_type, gfp_t gfp);
int scsi_execute(struct scsi_device *sdev, const unsigned char *cmd, int data_direction, void *buffer,
		 unsigned bufflen, unsigned char *sense, int timeout, int retries, int flags);
// Gives back a parsed sense header where scsi_execute gives the raw bytes. In both, a nonzero
// return may be a packed result word, to be taken apart with the byte helpers.
int scsi_execute_req(struct scsi_device *sdev, const unsigned char *cmd, int data_direction, void *buffer,
		     unsigned bufflen, struct scsi_sense_hdr *sshdr, int timeout, int retries);
typedef void scsi_async_done_fn(void *data, unsigned char *sense, int result, int resid);
// done can run after this has returned, so the buffer and whatever privdata points to must stay
// alive until then and cannot be on the stack of a caller that does not wait.
int scsi_execute_async(struct scsi_device *sdev, const unsigned char *cmd, int cmd_len, int data_direction,
		       void *buffer, unsigned bufflen, int use_sg, int timeout, int retries, void *privdata,
		       scsi_async_done_fn *done, gfp_t gfp);
int scsi_test_unit_ready(struct scsi_device *sdev, int timeout, int retries, struct scsi_sense_hdr *sshdr);
int scsi_mode_sense(struct scsi_device *sdev, int dbd, int modepage, unsigned char *buffer, int len, int timeout,
		    int retries, struct scsi_mode_data *data, struct scsi_sense_hdr *sshdr);
int scsi_mode_select(struct scsi_device *sdev, int pf, int sp, int modepage, unsigned char *buffer, int len,
		     int timeout, int retries, struct scsi_mode_data *data, struct scsi_sense_hdr *sshdr);

// Error handling
// What a command held before it was turned into an error-handling command
// (REQUEST SENSE, TEST UNIT READY, a given block) and is given back after.
struct scsi_eh_save {
	// The borrowed command reports its own outcome in the same field, so without this copy the
	// original result would be lost.
	int result;
	int data_direction;
	unsigned underflow;
	unsigned short cmd_len;
	unsigned char prot_op;
	unsigned char *cmnd;
	struct scsi_data_buffer sdb;
	struct request *partner;
	// The replacement block lives in the save area itself. The area must therefore outlast the
	// borrowed command, and cdb_len must not exceed BLK_MAX_CDB.
	unsigned char eh_cmnd[BLK_MAX_CDB];
	struct scatterlist sense_sgl;
};
// With sense_bytes, the command becomes REQUEST SENSE into its sense
// buffer; else cdb (or nothing) without data.
void scsi_eh_prep_cmnd(struct scsi_command *cmd, struct scsi_eh_save *ses, const unsigned char *cdb, int cdb_len,
		       unsigned sense_bytes);
// Needs the same save area that scsi_eh_prep_cmnd filled, once per preparation. Preparing twice
// into one area would overwrite the original values with those of the first error-handling
// command.
void scsi_eh_restore_cmnd(struct scsi_command *cmd, struct scsi_eh_save *ses);
int scsi_eh_scmd_add(struct scsi_command *cmd, int eh_flag);
void scsi_eh_wake(struct scsi_host *host);
void scsi_schedule_eh(struct scsi_host *host);
int scsi_block_when_processing_errors(struct scsi_device *sdev);
int scsi_reset_provider(struct scsi_device *sdev, int flag);
void scsi_report_bus_reset(struct scsi_host *host, int channel);
void scsi_report_device_reset(struct scsi_host *host, int channel, int target);
int scsi_error_handler(void *data);
// For a transport's own strategy: a command leaves the EH list for done_q,
// and done_q is handed back (retried or finished).
void scsi_eh_finish_cmd(struct scsi_command *cmd, struct list_head *done_q);
void scsi_eh_flush_done_q(struct list_head *done_q);
// The numbers do not rise with reach: TARGET is 4 although it resets less than BUS at 2 or HOST at
// 3. Compare for equality, not with <.
#define SCSI_TRY_RESET_DEVICE 1
#define SCSI_TRY_RESET_BUS 2
#define SCSI_TRY_RESET_HOST 3
#define SCSI_TRY_RESET_TARGET 4

// Sense, names, printing, geometry
int scsi_normalize_sense(const unsigned char *sense, int len, struct scsi_sense_hdr *sshdr);
int scsi_command_normalize_sense(struct scsi_command *cmd, struct scsi_sense_hdr *sshdr);
// Only descriptor-format sense data (0x72, 0x73) contains descriptors; the fixed format has none
// to find.
const unsigned char *scsi_sense_desc_find(const unsigned char *sense, int len, int desc_type);
// The information field has four bytes in fixed sense data and eight in an information descriptor,
// hence the 64-bit result. Check the return value before using *info_out, as the field may be
// absent or not valid.
int scsi_get_sense_info_fld(const unsigned char *sense, int len, u64 *info_out);
void scsi_build_sense_buffer(int desc, unsigned char *buf, u8 key, u8 asc, u8 ascq);
const char *scsi_sense_key_string(unsigned char key);
const char *scsi_extd_sense_format(unsigned char asc, unsigned char ascq);
void scsi_print_status(unsigned char status);
void scsi_show_result(int result);
void scsi_print_result(struct scsi_command *cmd);
void scsi_show_sense_hdr(const struct scsi_sense_hdr *sshdr);
void scsi_show_extd_sense(unsigned char asc, unsigned char ascq);
void scsi_print_sense_hdr(const char *name, const struct scsi_sense_hdr *sshdr);
void scsi_cmd_print_sense_hdr(struct scsi_command *cmd, const char *desc, const struct scsi_sense_hdr *sshdr);
void __scsi_print_sense(const char *name, const unsigned char *sense, int len);
void scsi_print_sense(const char *devclass, struct scsi_command *cmd);
void __scsi_print_command(const unsigned char *cdb);
void scsi_print_command(struct scsi_command *cmd);
int scsi_partsize(const unsigned char *area, unsigned long capacity, unsigned int *cyls, unsigned int *hds,
		  unsigned int *secs);
int scsi_guess_geometry(u64 capacity, unsigned int *cyls, unsigned int *hds, unsigned int *secs);
void scsicam_fix_geometry(u64 capacity, int outcome, int geometry[3]);
unsigned char *scsi_bios_ptable(struct block_device *bdev);
int scsicam_bios_param(struct block_device *bdev, u64 capacity, int geometry[3]);
// Writes "<name> <dev>: " (and "[disk] " when the request has one) into buf.
int scsi_cmd_prefix(struct scsi_command *cmd, char *buf, int size);
// The additional-sense table's rows, for those who check it.
struct scsi_asc_row {
	unsigned short code12; // asc << 8 | ascq
	const char *text;
};
// For codes whose qualifier itself carries a number: one row covers a span of ascq values under
// one asc, and fmt is a format string rather than finished text.
struct scsi_asc_range_row {
	unsigned char asc, ascq_lo, ascq_hi;
	const char *fmt;
};
extern const struct scsi_asc_row scsi_additional_sense_rows[];
// Exported beside the array because an extern array of unknown bound has no sizeof for other
// source files; they must loop up to this count.
extern const unsigned scsi_additional_sense_count;
extern const struct scsi_asc_range_row scsi_additional_sense_ranges[];
extern const unsigned scsi_additional_sense_range_count;

// Device information
unsigned scsi_devinfo_lookup(struct scsi_device *sdev, const char *vendor, const char *model);

// Bus, classes, registration
extern struct bus_type scsi_bus_type;
extern struct dev_class sdev_class;
[[nodiscard]] int scsi_register_driver(struct device_driver *drv);
[[nodiscard]] int scsi_register_interface(struct class_interface *intf);
[[nodiscard]] int scsi_sdev_sysfs_add(struct scsi_device *sdev);
int scsi_ioctl(struct scsi_device *sdev, int cmd, void *arg);
int scsi_nonblockable_ioctl(struct scsi_device *sdev, int cmd, void *arg, struct file *filp);
[[nodiscard]] int scsi_set_medium_removal(struct scsi_device *sdev, char state);
EXTERN_C_END

// The device prefix of messages: driver name and device name.
#define sdev_printk(level, sdev, fmt, ...) \
	printk(level "%s %s: " fmt, dev_driver_string(&(sdev)->sdev_gendev), dev_name(&(sdev)->sdev_gendev), ##__VA_ARGS__)
#define scmd_printk(level, cmd, fmt, ...) sdev_printk(level, (cmd)->device, fmt, ##__VA_ARGS__)
#define shost_printk(level, host, fmt, ...) \
	printk(level "%s %s: " fmt, dev_driver_string(&(host)->shost_gendev), dev_name(&(host)->shost_gendev), ##__VA_ARGS__)
#define starget_printk(level, st, fmt, ...) \
	printk(level "%s %s: " fmt, dev_driver_string(&(st)->dev), dev_name(&(st)->dev), ##__VA_ARGS__)
