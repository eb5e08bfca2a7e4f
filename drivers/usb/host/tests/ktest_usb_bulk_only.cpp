// Bulk-Only wrappers made by hand on QEMU's usb-storage, the storage
// driver unbound first: INQUIRY through usb_bulk_msg, a three-sector read
// through a scatter-gather request of three entries, and a one-sector
// write ending with a zero-length packet, which the boot check finds in
// QEMU's capture of the device.
#include <quarn/completion.h>
#include <quarn/device.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/ktest.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/scatterlist.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/usb.h>
#include <quarn/usb_hcd.h>

// A failed step leaves nothing for the rest of the case to do.
#define REQUIRE(t, cond)                                                     \
	do {                                                                 \
		if (!(cond)) {                                               \
			ktest_fail((t), __FILE__, __LINE__, "%s", #cond);    \
			return;                                              \
		}                                                            \
	} while (0)

namespace {

constexpr u32 CBW_SIGNATURE = 0x43425355, CSW_SIGNATURE = 0x53425355;
constexpr u8 BULK_IN_EP = 1, BULK_OUT_EP = 2; // QEMU's usb-storage
constexpr int TIMEOUT = 5000;

// Whatever the storage driver left half done is forgotten.
void bulk_only_reset(struct usb_device *d)
{
	(void)usb_control_msg(d, usb_sndctrlpipe(d, 0), 0xff, USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0, 0, nullptr,
			      0, TIMEOUT);
	(void)usb_clear_halt(d, usb_rcvbulkpipe(d, BULK_IN_EP));
	(void)usb_clear_halt(d, usb_sndbulkpipe(d, BULK_OUT_EP));
}

// The usb-storage device on a root port of the first EHCI controller, with
// its interface released by the storage driver.
struct usb_device *storage_device()
{
	for (struct pci_dev *pdev = nullptr; (pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev));) {
		if (pdev->class_code != 0x0c0320)
			continue;
		auto *hcd = static_cast<struct usb_hcd *>(dev_get_drvdata(&pdev->dev));
		if (!hcd || !hcd->self.root_hub)
			continue;
		for (int waited = 0; waited < 5000; waited += 50) {
			struct usb_device *rh = hcd->self.root_hub;
			for (int i = 0; i < rh->maxchild; i++) {
				struct usb_device *d = rh->children[i];
				if (!d || !d->active_config || !d->active_config->interface[0])
					continue;
				struct usb_interface *intf = d->active_config->interface[0];
				if (intf->cur_altsetting->desc.bInterfaceClass != 8)
					continue;
				if (!intf->dev.driver && waited < 4000)
					continue; // let the storage driver bind first, then take it away
				device_release_driver(&intf->dev);
				bulk_only_reset(d);
				return d;
			}
			msleep(50);
		}
	}
	return nullptr;
}

u32 next_tag = 0x1000;

// Sends a CBW for cdb (length bytes in the direction in) and returns its tag.
int send_cbw(struct usb_device *d, const u8 *cdb, int cdb_len, u32 length, bool in, u32 *tag)
{
	auto *cbw = static_cast<u8 *>(kzalloc(31, GFP_KERNEL));
	if (!cbw)
		return -ENOMEM;
	*tag = next_tag++;
	u32 words[3] = {CBW_SIGNATURE, *tag, length};
	memcpy(cbw, words, 12);
	cbw[12] = in ? 0x80 : 0;
	cbw[14] = (u8)cdb_len;
	memcpy(cbw + 15, cdb, cdb_len);
	int actual = 0;
	int ret = usb_bulk_msg(d, usb_sndbulkpipe(d, BULK_OUT_EP), cbw, 31, &actual, TIMEOUT);
	kfree(cbw);
	return ret ? ret : actual == 31 ? 0 : -EIO;
}

// Reads the 13-byte CSW; 0 when it is good and answers tag.
int read_csw(struct ktest *t, struct usb_device *d, u32 tag)
{
	auto *csw = static_cast<u8 *>(kzalloc(13, GFP_KERNEL));
	if (!csw)
		return -ENOMEM;
	int actual = 0;
	int ret = usb_bulk_msg(d, usb_rcvbulkpipe(d, BULK_IN_EP), csw, 13, &actual, TIMEOUT);
	u32 words[3];
	memcpy(words, csw, 12);
	KEXPECT_EQ(t, ret, 0);
	KEXPECT_EQ(t, actual, 13);
	KEXPECT_EQ(t, words[0], CSW_SIGNATURE);
	KEXPECT_EQ(t, words[1], tag);
	KEXPECT_EQ(t, words[2], 0u); // residue
	KEXPECT_EQ(t, csw[12], 0);
	kfree(csw);
	return ret;
}

void inquiry_by_bulk_msg(struct ktest *t)
{
	struct usb_device *d = storage_device();
	REQUIRE(t, d);
	const u8 cdb[6] = {0x12, 0, 0, 0, 36, 0};
	u32 tag;
	REQUIRE(t, send_cbw(d, cdb, 6, 36, true, &tag) == 0);
	auto *data = static_cast<u8 *>(kzalloc(36, GFP_KERNEL));
	REQUIRE(t, data);
	int actual = 0;
	KEXPECT_EQ(t, usb_bulk_msg(d, usb_rcvbulkpipe(d, BULK_IN_EP), data, 36, &actual, TIMEOUT), 0);
	KEXPECT_EQ(t, actual, 36);
	KEXPECT_EQ(t, data[0], 0); // a direct-access unit
	KEXPECT_EQ(t, memcmp(data + 8, "QEMU    ", 8), 0);
	kfree(data);
	(void)read_csw(t, d, tag);
}

void read_of_three_sectors_by_sg(struct ktest *t)
{
	struct usb_device *d = storage_device();
	REQUIRE(t, d);
	const u8 cdb[10] = {0x28, 0, 0, 0, 0, 8, 0, 0, 3, 0}; // READ(10) of LBA 8, 3 sectors
	u32 tag;
	REQUIRE(t, send_cbw(d, cdb, 10, 3 * 512, true, &tag) == 0);
	auto *data = static_cast<u8 *>(kzalloc(3 * 512, GFP_KERNEL));
	auto *io = static_cast<struct usb_sg_request *>(kzalloc(sizeof(struct usb_sg_request), GFP_KERNEL));
	struct scatterlist sg[3];
	REQUIRE(t, data && io);
	sg_init_table(sg, 3);
	for (int i = 0; i < 3; i++)
		sg_set_buf(&sg[i], data + 512 * i, 512);
	REQUIRE(t, usb_sg_init(io, d, usb_rcvbulkpipe(d, BULK_IN_EP), 0, sg, 3, 3 * 512, GFP_KERNEL) == 0);
	usb_sg_wait(io);
	KEXPECT_EQ(t, io->status, 0);
	KEXPECT_EQ(t, io->bytes, (size_t)3 * 512);
	kfree(io);
	kfree(data);
	(void)read_csw(t, d, tag);
}

void done_urb(struct urb *urb) { complete(static_cast<struct completion *>(urb->context)); }

// 512 bytes of a WRITE(10) with end_with_zero_packet: the device takes the
// sector, and the zero-length packet after it (which it may stall, its
// data phase being over) appears in the capture.
void write_ending_with_a_zero_length_packet(struct ktest *t)
{
	struct usb_device *d = storage_device();
	REQUIRE(t, d);
	const u8 cdb[10] = {0x2a, 0, 0, 0, 0, 16, 0, 0, 1, 0}; // WRITE(10) of LBA 16, 1 sector
	u32 tag;
	REQUIRE(t, send_cbw(d, cdb, 10, 512, false, &tag) == 0);
	auto *data = static_cast<u8 *>(kmalloc(512, GFP_KERNEL));
	struct urb *urb = usb_alloc_urb(0, GFP_KERNEL);
	REQUIRE(t, data && urb);
	memset(data, 0x5a, 512);
	struct completion done;
	init_completion(&done);
	usb_fill_bulk_urb(urb, d, usb_sndbulkpipe(d, BULK_OUT_EP), data, 512, done_urb, &done);
	urb->flags |= end_with_zero_packet;
	REQUIRE(t, usb_submit_urb(urb, GFP_KERNEL) == 0);
	if (!wait_for_completion_timeout(&done, msecs_to_jiffies(TIMEOUT)))
		usb_kill_urb(urb);
	KEXPECT_EQ(t, urb->actual_bytes, 512);
	printk(KERN_INFO "usb_bulk_only: zero-length packet status %d\n", urb->status);
	KEXPECT(t, urb->status == 0 || urb->status == -EPIPE);
	if (urb->status == -EPIPE)
		KEXPECT_EQ(t, usb_clear_halt(d, usb_sndbulkpipe(d, BULK_OUT_EP)), 0);
	usb_free_urb(urb);
	kfree(data);
	(void)read_csw(t, d, tag);
}

} // namespace

// The write goes first: QEMU writes its capture through a buffer that an
// exit of the guest may not flush, so the last exchanges can be missing.
KTEST_SUITE_EXPLICIT(usb_bulk_only, "usb_bulk_only", KTEST_LATE,
		     {"write_ending_with_a_zero_length_packet", write_ending_with_a_zero_length_packet},
		     {"inquiry_by_bulk_msg", inquiry_by_bulk_msg},
		     {"read_of_three_sectors_by_sg", read_of_three_sectors_by_sg});
