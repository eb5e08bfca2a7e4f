// What the midlayer decides for a finished command: finish, retry,
// requeue without a retry, or hand it to the error handler.
#include <gtest/gtest.h>
#include <quarn/jiffies.h>
#include <quarn/scsi.h>
#include <quarn/string.h>
#include "host_shims.h"
#include "../scsi_priv.h"
#include <string>

// Runs the midlayer's verdict functions on commands built in memory and checks the disposition,
// the retry count and the expected-unit-attention flag. A fixture joins host, device, queue,
// request, sense buffer and CDB, so a test sets little more than the result word or the sense
// bytes. Link-time stubs replace the block layer and the error handler. The age test enters
// through scsi_softirq_done instead and learns the outcome from a file-level counter that the
// completion stub raises.
extern "C" int scsi_sense_disposition(struct scsi_command *cmd);

// The command's neighbours that the decision does not reach.
extern "C" void blk_complete_request(struct request *) {}
extern "C" void blk_requeue_request(struct request_queue *, struct request *) {}
extern "C" void scsi_release_busy(struct scsi_device *) {}
extern "C" void scsi_run_device_queue(struct request_queue *) {}
static int completions;
static unsigned completed_bytes;
extern "C" void scsi_io_completion(struct scsi_command *, unsigned int good)
{
	completions++;
	completed_bytes = good;
}
extern "C" int scsi_eh_scmd_add(struct scsi_command *, int) { return 0; }
extern "C" const char *dev_driver_string(struct device *) { return "sd"; }
extern "C" const char *dev_name(struct device *) { return "0:0:0:0"; }
extern "C" struct device *get_device(struct device *dev) { return dev; }
extern "C" void put_device(struct device *) {}
extern "C" void *read_dev_sector(struct block_device *, u64, struct page **) { return nullptr; }
unsigned int scsi_logging_level;

namespace {

// Both records end in a flexible array: they get storage of their own.
template <class T> struct zeroed {
	// sizeof(T) leaves out the elements of the flexible array, so code under test must not reach
	// into that tail. The alignment to 16 is what lets the bytes be addressed as a T.
	alignas(16) unsigned char mem[sizeof(T)] = {};
	T *operator->() { return reinterpret_cast<T *>(mem); }
	T *get() { return reinterpret_cast<T *>(mem); }
};

struct fixture {
	zeroed<struct scsi_host> host_mem;
	zeroed<struct scsi_device> sdev_mem;
	// Members initialise in declaration order, so the storage must stay declared ahead of the
	// references taken from it. They also tie a fixture to its own address: a copy would not refer
	// to its own records.
	struct scsi_host &host = *host_mem.get();
	struct scsi_device &sdev = *sdev_mem.get();
	struct request rq = {};
	struct request_queue queue = {};
	struct scsi_command cmd = {};
	// Stays zero until check() fills it, which is how the row "check condition without sense" gets
	// a record with no valid response code.
	unsigned char sense[SCSI_SENSE_BUFFERSIZE] = {};
	unsigned char cdb[16] = {};
	fixture()
	{
		sdev.host = &host;
		irq_spin_lock_init(&queue.builtin_lock);
		queue.lock = &queue.builtin_lock;
		sdev.request_queue = &queue;
		sdev.state = SDEV_RUNNING;
		cmd.device = &sdev;
		cmd.request = &rq;
		cmd.sense_buffer = sense;
		cmd.cmnd = cdb;
		// retries_run_out counts on this 5, and the age test derives its limit from it: (5 + 1) *
		// 30 s = 180 s.
		cmd.allowed = 5;
		cdb[0] = READ_10;
	}
	// Builds current, fixed-format sense. The additional length of 10 makes the record 8 + 10 = 18
	// bytes, enough to cover asc and ascq at bytes 12 and 13.
	void check(u8 key, u8 asc, u8 ascq)
	{
		cmd.result = SAM_STAT_CHECK_CONDITION;
		sense[0] = 0x70;
		sense[2] = key;
		sense[7] = 10;
		sense[12] = asc;
		sense[13] = ascq;
	}
};

TEST(scsi_disposition, by_result_word)
{
	struct row {
		const char *what;
		int result;
		unsigned char opcode;
		int want;
		// cmd.retries starts at 0, so a 1 here means the verdict charged a retry. The requeue and
		// immediate-retry rows expect it untouched.
		int retries_after;
	} rows[] = {
		{"good", 0, READ_10, SUCCESS, 0},
		{"busy requeued without a retry", SAM_STAT_BUSY, READ_10, MLQUEUE, 0},
		{"task set full", SAM_STAT_TASK_SET_FULL, READ_10, MLQUEUE, 0},
		{"bus busy uses a retry", DID_BUS_BUSY << 16, READ_10, RETRY, 1},
		{"time-out on TEST UNIT READY finishes", DID_TIME_OUT << 16, TEST_UNIT_READY, SUCCESS, 0},
		{"time-out on INQUIRY finishes", DID_TIME_OUT << 16, INQUIRY, SUCCESS, 0},
		{"time-out on READ goes to recovery", DID_TIME_OUT << 16, READ_10, FAILED, 0},
		{"no connect", DID_NO_CONNECT << 16, READ_10, SUCCESS, 0},
		{"requeue", DID_REQUEUE << 16, READ_10, MLQUEUE, 0},
		{"immediate retry", DID_IMM_RETRY << 16, READ_10, RETRY, 0},
		{"message byte", 1 << 8, READ_10, FAILED, 0},
		{"check condition without sense", SAM_STAT_CHECK_CONDITION, READ_10, FAILED, 0},
		{"reservation conflict", SAM_STAT_RESERVATION_CONFLICT, READ_10, SUCCESS, 0},
	};
	for (const row &r : rows) {
		// A fresh fixture per row, since a charged retry would otherwise carry over into the next
		// row.
		fixture f;
		f.cmd.result = r.result;
		f.cdb[0] = r.opcode;
		EXPECT_EQ(scsi_decide_disposition(&f.cmd), r.want) << r.what;
		EXPECT_EQ(f.cmd.retries, r.retries_after) << r.what;
	}
}

TEST(scsi_disposition, retries_run_out)
{
	fixture f;
	f.cmd.result = DID_BUS_BUSY << 16;
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(scsi_decide_disposition(&f.cmd), RETRY) << i;
	// The five calls above used up allowed = 5. SUCCESS here means "finish the command with the
	// error it has", not that the transfer worked.
	EXPECT_EQ(scsi_decide_disposition(&f.cmd), SUCCESS);
	fixture g;
	g.cmd.result = DID_BUS_BUSY << 16;
	// A fail-fast request is finished on the first call although its whole allowance is left.
	g.rq.flags |= REQ_FAILFAST;
	EXPECT_EQ(scsi_decide_disposition(&g.cmd), SUCCESS);
}

TEST(scsi_disposition, by_sense)
{
	struct row {
		const char *what;
		u8 key, asc, ascq;
		bool allow_restart, expect_ua;
		int want;
	} rows[] = {
		{"becoming ready", NOT_READY, 0x04, 0x01, false, false, RETRY},
		{"start unit needed with allow_restart", NOT_READY, 0x04, 0x02, true, false, FAILED},
		{"start unit needed without", NOT_READY, 0x04, 0x02, false, false, SUCCESS},
		{"unit attention after a reset", UNIT_ATTENTION, 0x29, 0x02, false, true, RETRY},
		{"unit attention", UNIT_ATTENTION, 0x29, 0x02, false, false, SUCCESS},
		{"unrecovered read", MEDIUM_ERROR, 0x11, 0, false, false, SUCCESS},
		{"other medium error", MEDIUM_ERROR, 0x0c, 0, false, false, RETRY},
		{"illegal request", ILLEGAL_REQUEST, 0x20, 0, false, false, SUCCESS},
		{"aborted command", ABORTED_COMMAND, 0x47, 0, false, false, RETRY},
		{"aborted by protection", ABORTED_COMMAND, 0x10, 0, false, false, SUCCESS},
		{"recovered", RECOVERED_ERROR, 0x18, 1, false, false, SUCCESS},
	};
	for (const row &r : rows) {
		fixture f;
		f.check(r.key, r.asc, r.ascq);
		f.sdev.allow_restart = r.allow_restart;
		f.sdev.expect_reset_ua = r.expect_ua;
		EXPECT_EQ(scsi_sense_disposition(&f.cmd), r.want) << r.what;
		// The verdict uses the flag up: a second unit attention would then be handled like the row
		// without it and finish.
		if (r.expect_ua) {
			EXPECT_EQ(f.sdev.expect_reset_ua, 0u) << r.what;
		}
	}
	fixture d;
	d.check(MEDIUM_ERROR, 0x11, 0);
	// The same sense finished the "unrecovered read" row. A deferred error belongs to an earlier
	// command, so this one deserves a retry.
	d.sense[0] = 0x71; // deferred
	EXPECT_EQ(scsi_sense_disposition(&d.cmd), RETRY);
	fixture o;
	o.sdev.state = SDEV_OFFLINE;
	o.cmd.result = DID_ERROR << 16;
	EXPECT_EQ(scsi_decide_disposition(&o.cmd), SUCCESS);
}

// A command that keeps failing stops being retried once (allowed + 1)
// time-outs have passed since it was allocated.
TEST(scsi_disposition, retries_stop_after_the_overall_allowance)
{
	struct row {
		unsigned long age;
		// The ages lie one second either side of 180 s: at 179 s the command is still retried, at
		// 181 s it is completed.
		int completions;
	} rows[] = {{179 * HZ, 0}, {181 * HZ, 1}};
	for (const row &r : rows) {
		fixture f;
		f.cmd.timeout_per_command = 30 * HZ;
		f.cmd.result = DID_BUS_BUSY << 16;
		// Unsigned subtraction keeps the age right even when jiffies is smaller than r.age.
		f.cmd.jiffies_at_alloc = jiffies - r.age;
		f.rq.driver_special = &f.cmd;
		// The counter and the log are global and keep the previous row's traces, so both are
		// cleared before the call.
		completions = 0;
		host_log.clear();
		scsi_softirq_done(&f.rq);
		EXPECT_EQ(completions, r.completions) << r.age;
		if (r.completions) {
			// The message gives the allowance of 180 s, not the 181 s the command has aged.
			EXPECT_NE(host_log.find("timing out command, waited 180s"), std::string::npos) << host_log;
		}
	}
}

} // namespace
