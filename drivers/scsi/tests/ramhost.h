#pragma once
// "ramhost": a SCSI host of the test image whose logical units keep their
// blocks in kernel memory. Hosts come from the boot option "ramhost="
// (hosts separated by ';' or '/', each a ','-separated list of key=value) or from
// ramhost_add. Outcomes are injected by opcode and LBA, from the suites or
// by writing to /proc/scsi/ramhost/<n>; reads there count commands.
#include <quarn/scsi.h>

struct ramhost_config {
	unsigned sector_size = 512;
	u64 store_blocks = 131072;  // blocks of sector_size kept in memory
	u64 capacity = 0;	    // blocks reported, 0: the store's; more wraps
	unsigned luns = 1;	    // bit n: LUN n exists
	unsigned char scsi_level = 5; // INQUIRY byte 2
	unsigned char qualifier_luns = 0; // bit n: LUN n answers with qualifier 3
	bool report_luns = true;
	bool removable = false;
	bool no_medium = false;
	bool write_protect = false;
	bool write_cache = false;
	bool rc10_all_ones = false; // READ CAPACITY(10) says "use 16"
	int can_queue = 32;
	short cmd_per_lun = 4;
	unsigned short max_cmd_len = 16;
	bool skip_settle_delay = true;
	bool async_scan = false; // scan on its own thread
	unsigned max_lun = 8;
	unsigned max_id = 1;
	unsigned inquiry_len = 96; // bytes INQUIRY answers at most
	// Nonzero: the store is this physical range (a "memmap=" hole that the
	// host fills before boot), kept as found instead of zeroed.
	u64 phys = 0;
};

// What an injected rule makes of a command.
enum ramhost_outcome {
	RAMHOST_BUSY = 1,      // status BUSY
	RAMHOST_QUEUE_FULL,    // status TASK SET FULL
	RAMHOST_CHECK,	       // CHECK CONDITION with key/asc/ascq and the LBA as information
	RAMHOST_BUS_BUSY,      // host byte DID_BUS_BUSY
	RAMHOST_RESET,	       // host byte DID_RESET
	RAMHOST_SWALLOW,       // never completed
	RAMHOST_HOST_BUSY,     // queuecommand refuses: host busy
};

struct ramhost_rule {
	unsigned char opcode; // 0xff: any
	s64 lba;	      // the command must cover it; -1: any
	int times;	      // how many commands it hits
	enum ramhost_outcome outcome;
	unsigned char key, asc, ascq;
};

#define RAMHOST_RULES 8
struct ramhost {
	struct scsi_host *host;
	struct ramhost_config cfg;
	unsigned char *store;
	struct ramhost_rule rules[RAMHOST_RULES];
	unsigned long counts[256]; // commands by opcode
	unsigned max_in_flight, in_flight;
	// Each handler's answer (SUCCESS or FAILED) and how often it ran.
	int abort_answer, device_reset_answer, target_reset_answer, bus_reset_answer, host_reset_answer;
	int abort_calls, device_reset_calls, target_reset_calls, bus_reset_calls, host_reset_calls;
	struct scsi_command *swallowed;
	void (*swallowed_done)(struct scsi_command *cmd);
	struct list_head link;
};

EXTERN_C_BEGIN
struct ramhost *ramhost_add(const struct ramhost_config *cfg);
void ramhost_remove(struct ramhost *rh);
struct ramhost *ramhost_of(struct scsi_host *host);
// The host made by the boot option, by its position there.
struct ramhost *ramhost_boot_unit(int index);
void ramhost_inject(struct ramhost *rh, const struct ramhost_rule *rule);
void ramhost_clear(struct ramhost *rh);
// Completes the swallowed command now, its transfer done, as if the unit
// had only been slow.
void ramhost_complete_swallowed(struct ramhost *rh);
EXTERN_C_END
