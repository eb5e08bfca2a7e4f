#pragma once
// A scripted mass-storage device behind fake USB-core helpers: each bulk
// or interrupt IN transfer takes the next scripted reply, OUT transfers and
// control requests are recorded, and every transfer completes at once.
#include <deque>
#include <vector>
#include <quarn/scatterlist.h>
#include <quarn/scsi.h>
#include <quarn/types.h>
#include <quarn/usb.h>

struct usb_stor_device;
struct scsi_host;

struct sim_reply {
	int status = 0;		// the URB's status
	std::vector<u8> data;	// what the device sends
	bool csw = false;	// a status wrapper made from the last CBW's tag
	int tag_delta = 0;	// added to that tag
	u32 residue = 0;
	u8 csw_status = 0;
	u32 signature = 0x53425355; // "USBS"
};

struct sim_device {
	std::deque<sim_reply> bulk_in, intr_in, control; // replies, in order
	std::deque<int> bulk_out_status;		 // statuses of OUT transfers (default 0)
	std::vector<std::vector<u8>> bulk_out;		 // every OUT transfer's bytes
	std::vector<struct usb_ctrlrequest> setups;	 // every control request
	std::vector<std::vector<u8>> control_out;	 // their OUT data
	u32 last_tag = 0;
	int port_resets = 0;
	int unexpected = 0; // IN transfers without a scripted reply
	// Runs before each transfer: a test's hook to act mid-command.
	void (*before)(unsigned int pipe) = nullptr;
	// Answers control requests in place of the scripted replies when set.
	int (*control_hook)(const struct usb_ctrlrequest *setup, u8 *buf, unsigned len, unsigned *actual) = nullptr;
	int transfer(unsigned int pipe, const struct usb_ctrlrequest *setup, u8 *buf, unsigned len, unsigned *actual);
	static sim_reply csw_reply(u8 status, u32 residue = 0) { sim_reply r; r.csw = true; r.csw_status = status; r.residue = residue; return r; }
	static sim_reply data_reply(std::vector<u8> d, int status = 0) { sim_reply r; r.data = std::move(d); r.status = status; return r; }
	static sim_reply status_reply(int status) { sim_reply r; r.status = status; return r; }
	size_t cbws() const; // the CBWs sent so far
};

extern sim_device sim;

// A device record wired to the simulator, and its SCSI host.
struct sim_storage {
	struct scsi_host *host;
	struct usb_stor_device *us;
	struct usb_device *udev;
	struct usb_ep_record eps[3]; // bulk IN 1, bulk OUT 2, interrupt IN 3
};
void sim_storage_init(sim_storage *s, u8 protocol, u8 subclass, unsigned long fflags);
void sim_storage_free(sim_storage *s);

// One SCSI command with its data buffer.
struct sim_command {
	struct scsi_device *sdev; // records with flexible tails
	struct scsi_target *starget;
	struct scsi_command srb;
	unsigned char cdb[16];
	unsigned char sense[96];
	alignas(4096) unsigned char data[8192];
	struct scatterlist sg;
	int done_calls;
	sim_command();
	~sim_command();
	sim_command(const sim_command &) = delete;
	void set(struct scsi_host *host, std::vector<u8> cdb_bytes, int direction, unsigned length);
};
