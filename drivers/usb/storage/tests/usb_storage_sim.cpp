// The scripted device and the fake USB-core and SCSI helpers the driver's
// files call on the host.
#include "usb_storage_sim.h"
#include <gtest/gtest.h>
#include "../usb_storage.h"
#include <quarn/blkdev.h>
#include <quarn/errno.h>
#include <quarn/scatterlist.h>
#include <quarn/slab.h>
#include <quarn/string.h>

// Stands in for the USB core and SCSI layer so the storage driver can run in a test process
// against scripted replies. Submitted URBs, scatter-gather requests and control messages all
// funnel into sim_device::transfer, which records what was sent, takes the next queued reply and
// reports status and byte count. Nothing is asynchronous: a transfer has finished before the call
// that started it returns. The global sim holds the script and the records; sim_storage_init
// builds a device record and then clears sim, so replies have to be queued after it. sim_command
// supplies the SCSI commands to run.
sim_device sim;

size_t sim_device::cbws() const
{
	size_t n = 0;
	// The size test comes first, so memcmp isn't run on a buffer shorter than the signature.
	for (const auto &b : bulk_out)
		n += (b.size() == 31 || b.size() == 32) && !memcmp(b.data(), "USBC", 4);
	return n;
}

// Returns the transfer's status and puts the bytes moved in *actual. Control requests, bulk OUT
// and IN transfers take separate paths, each with its own queue.
int sim_device::transfer(unsigned int pipe, const struct usb_ctrlrequest *setup, u8 *buf, unsigned len,
			 unsigned *actual)
{
	*actual = 0;
	// Runs before anything is recorded or dequeued, so a hook can still queue the reply for this
	// very transfer.
	if (before)
		before(pipe);
	if (usb_pipecontrol(pipe)) {
		setups.push_back(*setup);
		control_out.push_back(usb_pipeout(pipe) && buf ? std::vector<u8>(buf, buf + len) : std::vector<u8>());
		// A hook replaces the scripted queue entirely, but the request has already been recorded
		// above.
		if (control_hook)
			return control_hook(setup, buf, len, actual);
		if (setup->bRequest == USB_REQ_CLEAR_FEATURE && setup->bRequestType == USB_RECIP_ENDPOINT && control.empty())
			return 0;
		// Without a script a control request succeeds: OUT reports its full length, IN reports
		// zero bytes and leaves the buffer untouched.
		if (control.empty()) {
			*actual = usb_pipeout(pipe) ? len : 0;
			return 0;
		}
		sim_reply r = control.front();
		control.pop_front();
		// IN data is copied even when the reply carries an error status, so a test can script a
		// partial transfer that fails.
		if (usb_pipein(pipe)) {
			*actual = std::min<unsigned>(len, r.data.size());
			memcpy(buf, r.data.data(), *actual);
		} else if (r.status == 0) {
			*actual = len;
		}
		return r.status;
	}
	if (usb_pipeout(pipe)) {
		// Recorded before the status is looked up, so a failed OUT transfer still counts in
		// bulk_out and cbws().
		bulk_out.emplace_back(buf, buf + len);
		// Bytes 4 to 7 of a command wrapper are its tag; keeping them lets a later csw reply echo
		// it.
		if ((len == 31 || len == 32) && !memcmp(buf, "USBC", 4))
			memcpy(&last_tag, buf + 4, 4);
		int status = 0;
		if (!bulk_out_status.empty()) {
			status = bulk_out_status.front();
			bulk_out_status.pop_front();
		}
		*actual = status ? 0 : len;
		return status;
	}
	auto &q = usb_pipeint(pipe) ? intr_in : bulk_in;
	// An IN transfer nobody scripted fails at once instead of waiting, and the counter lets a test
	// detect it.
	if (q.empty()) {
		unexpected++;
		return -EPROTO;
	}
	sim_reply r = q.front();
	q.pop_front();
	// The wrapper is built only now because the tag isn't known when the test queues the reply.
	// With last_tag 7 and tag_delta 1 it carries tag 8, a mismatch for the driver to notice.
	if (r.csw) {
		struct bulk_cs_wrap w = {r.signature, last_tag + r.tag_delta, r.residue, r.csw_status};
		r.data.assign(reinterpret_cast<u8 *>(&w), reinterpret_cast<u8 *>(&w) + sizeof(w));
	}
	*actual = std::min<unsigned>(len, r.data.size());
	memcpy(buf, r.data.data(), *actual);
	return r.status;
}

// ---- The USB core, as the driver uses it ----

extern "C" {

struct urb *usb_alloc_urb(int iso_packets, gfp_t)
{
	return static_cast<struct urb *>(kzalloc(sizeof(struct urb), GFP_KERNEL));
}
void usb_free_urb(struct urb *urb) { kfree(urb); }

// Returns 0 even when the transfer fails; the error travels in urb->status. The completion runs
// inside this call, so status and actual_bytes must be set before it.
int usb_submit_urb(struct urb *urb, gfp_t)
{
	unsigned actual;
	urb->status = sim.transfer(urb->pipe, reinterpret_cast<struct usb_ctrlrequest *>(urb->setup),
				   static_cast<u8 *>(urb->buffer), urb->buffer_length, &actual);
	urb->actual_bytes = actual;
	urb->completion(urb);
	return 0;
}
// Nothing is ever in flight once a submit has returned, so there is no URB to unlink.
int usb_unlink_urb(struct urb *) { return -EBUSY; }
void usb_kill_urb(struct urb *) {}

// Only stores the request; the list is not copied, so it must stay valid until usb_sg_wait has
// walked it.
int usb_sg_init(struct usb_sg_request *io, struct usb_device *dev, unsigned int pipe, unsigned int, struct scatterlist *sg,
		int nents, size_t length, gfp_t)
{
	io->dev = dev;
	io->pipe = pipe;
	io->sg = sg;
	io->nents = nents;
	io->bytes = length; // until the wait: what to move
	io->status = 0;
	return 0;
}

// Gathers the list into one flat buffer, runs a single transfer, then scatters the result back.
// For two 4096-byte entries and a length of 6000, it gathers 4096 and 1904 bytes; if 5000 arrive,
// 4096 and 904 go back.
void usb_sg_wait(struct usb_sg_request *io)
{
	std::vector<u8> flat(io->bytes);
	size_t at = 0;
	struct scatterlist *s = io->sg;
	for (int i = 0; i < io->nents && at < flat.size(); i++, s = sg_next(s)) {
		size_t n = std::min<size_t>(s->length, flat.size() - at);
		memcpy(flat.data() + at, sg_virt(s), n);
		at += n;
	}
	unsigned actual;
	io->status = sim.transfer(io->pipe, nullptr, flat.data(), flat.size(), &actual);
	// From here bytes means what was moved, no longer what was asked for.
	io->bytes = actual;
	at = 0;
	s = io->sg;
	for (int i = 0; i < io->nents && at < actual; i++, s = sg_next(s)) {
		size_t n = std::min<size_t>(s->length, actual - at);
		memcpy(sg_virt(s), flat.data() + at, n);
		at += n;
	}
}
void usb_sg_cancel(struct usb_sg_request *io) { io->status = -ECONNRESET; }

int usb_control_msg(struct usb_device *dev, unsigned int pipe, u8 request, u8 requesttype, u16 value, u16 index,
		    void *data, u16 size, int)
{
	struct usb_ctrlrequest cr = {requesttype, request, value, index, size};
	unsigned actual;
	int status = sim.transfer(pipe, &cr, static_cast<u8 *>(data), size, &actual);
	// A nonzero status wins over the count, so bytes moved by a failed request are not reported.
	return status ? status : (int)actual;
}

int usb_lock_device_for_reset(struct usb_device *, const struct usb_interface *) { return 1; }
int usb_reset_device(struct usb_device *)
{
	sim.port_resets++;
	return 0;
}
void *usb_buffer_alloc(struct usb_device *, size_t size, gfp_t, dma_addr_t *dma)
{
	*dma = 0;
	return kzalloc(size, GFP_KERNEL);
}
void usb_buffer_free(struct usb_device *, size_t, void *addr, dma_addr_t) { kfree(addr); }

// ---- The SCSI layer ----

void scsi_eh_prep_cmnd(struct scsi_command *cmd, struct scsi_eh_save *ses, const unsigned char *, int,
		       unsigned sense_bytes)
{
	// Everything overwritten below is saved first, for scsi_eh_restore_cmnd to put back.
	ses->cmd_len = cmd->cmd_len;
	ses->cmnd = cmd->cmnd;
	ses->data_direction = cmd->sc_data_direction;
	ses->sdb = cmd->sdb;
	ses->result = cmd->result;
	ses->underflow = cmd->underflow;
	// The command now points into ses, as does the scatterlist below, so ses must outlive the
	// sense request.
	cmd->cmnd = ses->eh_cmnd;
	memset(cmd->cmnd, 0, BLK_MAX_CDB);
	memset(&cmd->sdb, 0, sizeof(cmd->sdb));
	sg_init_one(&ses->sense_sgl, cmd->sense_buffer, sense_bytes);
	cmd->sdb.table.sgl = &ses->sense_sgl;
	cmd->sdb.table.nents = 1;
	cmd->sdb.length = sense_bytes;
	cmd->sc_data_direction = DMA_FROM_DEVICE;
	cmd->cmnd[0] = REQUEST_SENSE;
	// The allocation length is a single CDB byte, so sense_bytes has to stay at or below 255.
	cmd->cmnd[4] = sense_bytes;
	cmd->cmd_len = 6;
	cmd->underflow = 0;
}

void scsi_eh_restore_cmnd(struct scsi_command *cmd, struct scsi_eh_save *ses)
{
	cmd->cmd_len = ses->cmd_len;
	cmd->cmnd = ses->cmnd;
	cmd->sc_data_direction = ses->data_direction;
	cmd->sdb = ses->sdb;
	cmd->result = ses->result;
	cmd->underflow = ses->underflow;
}

// Lives outside sim, so sim_storage_init does not reset it and the count carries over from one
// test to the next.
int sim_device_resets;
void scsi_report_device_reset(struct scsi_host *, int, int) { sim_device_resets++; }
void scsi_report_bus_reset(struct scsi_host *, int) {}
void blk_queue_max_sectors(struct request_queue *q, unsigned int max_sectors) { q->max_sectors = max_sectors; }
void blk_queue_update_dma_alignment(struct request_queue *q, int mask) { q->dma_alignment = mask; }

} // extern "C"

// ---- Fixtures ----

void sim_storage_init(sim_storage *s, u8 protocol, u8 subclass, unsigned long fflags)
{
	// The driver's record sits in the same allocation, behind the host, where host_to_us finds it.
	s->host = static_cast<struct scsi_host *>(kzalloc(sizeof(struct scsi_host) + sizeof(struct usb_stor_device), GFP_KERNEL));
	irq_spin_lock_init(&s->host->default_lock);
	s->host->host_lock = &s->host->default_lock;
	s->host->max_id = 8;
	s->udev = new usb_device();
	s->udev->devnum = 2;
	s->udev->speed = USB_SPEED_HIGH;
	strcpy(s->udev->port_path, "1");
	struct usb_stor_device *us = host_to_us(s->host);
	s->us = us;
	us->pusb_dev = s->udev;
	us->protocol = protocol;
	us->subclass = subclass;
	us->fflags = fflags;
	us->iobuf = static_cast<unsigned char *>(kzalloc(US_IOBUF_SIZE, GFP_KERNEL));
	us->cr = static_cast<struct usb_ctrlrequest *>(kzalloc(sizeof(*us->cr), GFP_KERNEL));
	us->sensebuf = static_cast<unsigned char *>(kzalloc(US_SENSE_SIZE, GFP_KERNEL));
	us->current_urb = usb_alloc_urb(0, GFP_KERNEL);
	init_completion(&us->notify);
	init_completion(&us->cmnd_ready);
	us->send_ctrl_pipe = usb_sndctrlpipe(s->udev, 0);
	us->recv_ctrl_pipe = usb_rcvctrlpipe(s->udev, 0);
	us->recv_bulk_pipe = usb_rcvbulkpipe(s->udev, 1);
	us->send_bulk_pipe = usb_sndbulkpipe(s->udev, 2);
	us->recv_intr_pipe = usb_rcvintpipe(s->udev, 3);
	us->ep_bInterval = 1;
	memset(s->eps, 0, sizeof(s->eps));
	s->eps[2].desc.wMaxPacketSize = 2;
	// The array index is the endpoint number, 3, while eps counts from zero.
	s->udev->in_endpoints[3] = &s->eps[2];
	// Selected from the protocol and subclass set above, so those fields must be filled in first.
	EXPECT_EQ(usb_stor_get_transport(us), 0);
	EXPECT_EQ(usb_stor_get_protocol(us), 0);
	// Drops anything recorded or queued so far, including replies a test queued before calling
	// init.
	sim = sim_device();
}

void sim_storage_free(sim_storage *s)
{
	kfree(s->us->iobuf);
	kfree(s->us->cr);
	kfree(s->us->sensebuf);
	usb_free_urb(s->us->current_urb);
	delete s->udev;
	// Freed last because s->us lies inside this allocation and is read by the lines above.
	kfree(s->host);
}

sim_command::sim_command()
{
	sdev = static_cast<struct scsi_device *>(kzalloc(sizeof(struct scsi_device), GFP_KERNEL));
	starget = static_cast<struct scsi_target *>(kzalloc(sizeof(struct scsi_target), GFP_KERNEL));
}

sim_command::~sim_command()
{
	kfree(sdev);
	kfree(starget);
}

// Makes the object reusable for another command. cdb_bytes may hold at most 16 bytes and length at
// most 8192, the sizes of the arrays; data keeps its earlier contents.
void sim_command::set(struct scsi_host *host, std::vector<u8> cdb_bytes, int direction, unsigned length)
{
	memset(sdev, 0, sizeof(*sdev));
	memset(starget, 0, sizeof(*starget));
	memset(&srb, 0, sizeof(srb));
	memset(cdb, 0, sizeof(cdb));
	memset(sense, 0, sizeof(sense));
	memcpy(cdb, cdb_bytes.data(), cdb_bytes.size());
	sdev->host = host;
	sdev->target = starget;
	sdev->sector_size = 512;
	srb.device = sdev;
	srb.cmnd = cdb;
	srb.cmd_len = cdb_bytes.size();
	srb.sense_buffer = sense;
	srb.sc_data_direction = direction;
	// With length 0 the data buffer stays zeroed from the memset: no list, no entries.
	if (length) {
		sg_init_one(&sg, data, length);
		srb.sdb.table.sgl = &sg;
		srb.sdb.table.nents = 1;
		srb.sdb.length = length;
	}
	done_calls = 0;
}

// ---- What probe and the module start call, never reached here ----

extern "C" {
void __mutex_init(struct mutex *, const char *, void *) {}
int device_create_file(struct device *, struct device_attribute *) { return 0; }
struct scsi_host *scsi_host_alloc(struct scsi_host_template *, int) { return nullptr; }
int scsi_add_host(struct scsi_host *, struct device *) { return -ENODEV; }
void scsi_host_put(struct scsi_host *) {}
void scsi_remove_host(struct scsi_host *) {}
void scsi_scan_host(struct scsi_host *) {}
int usb_register_driver(struct usb_driver *, struct module *, const char *) { return -ENODEV; }
}

// A list entry's page word holds the page-aligned address itself here.
#include <quarn/gfp.h>
#include <quarn/mm_types.h>
extern "C" {
#undef virt_to_page
// Rounds down to the page start: with 4096-byte pages, 0x12345 gives 0x12000. page_address hands
// the same value back, so no page structures are needed.
struct page *virt_to_page(const void *addr)
{
	return reinterpret_cast<struct page *>(reinterpret_cast<unsigned long>(addr) & ~(PAGE_SIZE - 1));
}
void *page_address(const struct page *page) { return const_cast<struct page *>(page); }
int sprint_symbol(char *buffer, unsigned long) { buffer[0] = 0; return 0; }
// Page alignment matters because virt_to_page clears the low address bits. Order 1 yields two
// pages, released by free_pages through free.
unsigned long __get_free_pages(gfp_t, unsigned int order)
{
	return reinterpret_cast<unsigned long>(aligned_alloc(PAGE_SIZE, PAGE_SIZE << order));
}
void free_pages(unsigned long addr, unsigned int) { free(reinterpret_cast<void *>(addr)); }
}
#include <quarn/moduleparam.h>
extern "C" {
int param_set_uint(char *, const struct kernel_param *) { return 0; }
int param_get_uint(char *, const struct kernel_param *) { return 0; }
}
extern "C" int usb_reset_configuration(struct usb_device *) { return 0; }
