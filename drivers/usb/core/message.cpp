// Synchronous traffic built on URBs: control, bulk and interrupt
// messages, scatter-gather transfers, descriptor, status and string
// reads, and clearing a halt.
#include "usb_core.h"
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/scatterlist.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

// Turns asynchronous URBs into calls that sleep until the transfer ends. Control, bulk and
// interrupt messages each fill one URB, and usb_start_wait_urb submits it, sleeps on a completion
// that this callback signals, and frees it. The descriptor, string and status reads are built on
// usb_control_msg. A scatter-gather request instead goes through usb_sg_init, then usb_sg_wait,
// which also releases its resources; meanwhile sg_complete and usb_sg_cancel share its status,
// count and byte total under io->lock. Apart from usb_sg_cancel, callers must be able to sleep.
void usb_api_blocking_completion(struct urb *urb)
{
	complete(static_cast<struct completion *>(urb->context));
}

// Submits urb and waits for it at most timeout ms (0: without limit);
// frees it. Returns the completion status, -ETIMEDOUT when the wait ran
// out, or the submission's error.
int usb_start_wait_urb(struct urb *urb, int timeout, int *actual_length)
{
	// The completion lives on this stack frame, so the function must not return while the URB can
	// still call back.
	struct completion done;
	init_completion(&done);
	urb->context = &done;
	urb->actual_bytes = 0;
	int retval = usb_submit_urb(urb, GFP_NOIO);
	if (retval)
		goto out;

	{
		unsigned long expire = timeout ? msecs_to_jiffies(timeout) : MAX_SCHEDULE_TIMEOUT;
		if (!wait_for_completion_timeout(&done, expire)) {
			// Killing waits until the URB has been given back, so the callback can no longer touch
			// done once this returns.
			usb_kill_urb(urb);
			// -ENOENT is the status a kill leaves. Any other value means the URB finished by
			// itself just before the kill, and that real result, success included, is reported.
			retval = urb->status == -ENOENT ? -ETIMEDOUT : urb->status;
			if (retval == -ETIMEDOUT)
				(void)usb_hcd_root_port_lost(urb->device);
		} else
			retval = urb->status;
	}
out:
	// The byte count is stored on every path: 0 if submission failed, and the partial amount after
	// an error or timeout.
	if (actual_length)
		*actual_length = urb->actual_bytes;
	usb_free_urb(urb);
	return retval;
}

int usb_internal_control_msg(struct usb_device *usb_dev, unsigned int pipe, struct usb_ctrlrequest *cmd,
			     void *data, int len, int timeout)
{
	// GFP_NOIO keeps memory reclaim from starting I/O, which could end up waiting on the very
	// device being served.
	struct urb *urb = usb_alloc_urb(0, GFP_NOIO);
	if (!urb)
		return -ENOMEM;
	usb_fill_control_urb(urb, usb_dev, pipe, reinterpret_cast<unsigned char *>(cmd), data, len,
			     usb_api_blocking_completion, nullptr);
	int length;
	int retv = usb_start_wait_urb(urb, timeout, &length);
	return retv < 0 ? retv : length;
}

// One string descriptor read, up to three tries.
int usb_get_string(struct usb_device *dev, unsigned short langid, unsigned char index, void *buf, int size)
{
	int result = 0;
	for (int i = 0; i < 3; ++i) {
		// The descriptor type goes in the high byte of wValue and the index in the low byte: type
		// 3, index 2 gives 0x0302.
		result = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN,
					 (USB_DT_STRING << 8) + index, langid, buf, size, USB_CTRL_GET_TIMEOUT);
		// An empty answer or a stall is tried again; other errors and a one-byte answer leave the
		// loop below.
		if (result == 0 || result == -EPIPE)
			continue;
		// A header of two zero bytes is a device that sends none; the
		// caller works out the length.
		auto *b = static_cast<unsigned char *>(buf);
		if (result > 1 && b[1] != USB_DT_STRING && (b[0] || b[1])) {
			result = -ENODATA;
			continue;
		}
		break;
	}
	return result;
}

// Some devices send no header: the leading printable characters, each
// followed by a zero byte, give the length instead.
void usb_try_string_workarounds(unsigned char *buf, int *length)
{
	int newlength, oldlength = *length;
	// Example: 10 bytes holding 0 0 'A' 0 'B' 0 1 0 0 0 stop at offset 6, so the length becomes 6:
	// two header bytes and two characters. If the first character fails, newlength stays 2 and
	// nothing is changed.
	for (newlength = 2; newlength + 1 < oldlength; newlength += 2)
		if (!(buf[newlength] >= 0x20 && buf[newlength] < 0x7f) || buf[newlength + 1])
			break;
	if (newlength > 2) {
		buf[0] = newlength;
		*length = newlength;
	}
}

// A string descriptor into the 256-byte buf, with the fallbacks devices
// need; the bytes of a whole descriptor, or a negated error.
int usb_string_sub(struct usb_device *dev, unsigned int langid, unsigned int index, unsigned char *buf)
{
	int rc;
	// The preset error sends quirky devices straight to the two-step read below, without trying
	// the long one.
	if (dev->quirks & USB_QUIRK_NO_255_STRING_FETCH)
		rc = -EIO;
	else
		rc = usb_get_string(dev, langid, index, buf, 255);

	// Devices that refuse the 255-byte read: the length first, then the
	// string.
	if (rc < 2) {
		// The first header byte is the descriptor's own length, so the second read asks for
		// exactly that many bytes.
		rc = usb_get_string(dev, langid, index, buf, 2);
		if (rc == 2)
			rc = usb_get_string(dev, langid, index, buf, buf[0]);
	}

	if (rc >= 2) {
		if (!buf[0] && !buf[1])
			usb_try_string_workarounds(buf, &rc);
		// A header still zero after the workaround makes rc 0 here, which ends as -EINVAL below.
		if (buf[0] < rc) // a descriptor shorter than the transfer
			rc = buf[0];
		rc = rc - (rc & 1); // an odd length loses its last byte
	}

	if (rc < 2)
		rc = rc < 0 ? rc : -EINVAL;
	return rc;
}

// ---- Scatter-gather ----

void sg_clean(struct usb_sg_request *io)
{
	// The URB array is null when its allocation failed; entries must then be left alone but the
	// DMA mapping still undone. The count-down frees exactly io->entries URBs, so usb_sg_init
	// lowers that field when it stops early.
	if (io->urbs) {
		while (io->entries--)
			usb_free_urb(io->urbs[io->entries]);
		kfree(io->urbs);
		io->urbs = nullptr;
	}
	if (io->dev->dev.dma_mask)
		usb_buffer_unmap_sg(io->dev, usb_pipein(io->pipe), io->sg, io->nents);
	io->dev = nullptr;
}

// Completion callback of each scatter-gather URB. The first real error is kept in io->status and
// unlinks the later URBs; the callback that brings count to zero wakes usb_sg_wait.
void sg_complete(struct urb *urb)
{
	auto *io = static_cast<usb_sg_request *>(urb->context);
	int status = urb->status;
	unsigned long flags;

	spin_lock_irqsave(&io->lock, flags);

	// After the first failure other URBs may still move data: with no
	// ordering between them the request's data is then unreliable.
	if (io->status && (io->status != -ECONNRESET || status != -ECONNRESET) && urb->actual_bytes) {
		dev_printk(KERN_ERR, io->dev->bus->controller, "dev %s ep%d%s scatterlist error %d/%d\n",
			   io->dev->port_path, usb_pipeendpoint(urb->pipe), usb_pipein(urb->pipe) ? "in" : "out",
			   status, io->status);
	}

	// -ECONNRESET is what unlinking produces, so URBs stopped on purpose neither count as a new
	// failure nor start another round of unlinking.
	if (io->status == 0 && status && status != -ECONNRESET) {
		io->status = status;
		// Stop the URBs after this one; the lock keeps them from being
		// given back under us, so they are unlinked, not killed.
		spin_unlock_irqrestore(&io->lock, flags);
		bool found = false;
		for (int i = 0; i < io->entries; i++) {
			if (io->urbs[i] == urb) {
				found = true;
				continue;
			}
			// A null device marks a URB that has already completed or was not submitted, so there
			// is nothing to unlink.
			if (!found || !io->urbs[i] || !io->urbs[i]->device)
				continue;
			int retval = usb_unlink_urb(io->urbs[i]);
			if (retval != -EINPROGRESS && retval != -ENODEV && retval != -EBUSY)
				dev_printk(KERN_ERR, &io->dev->dev, "%s, unlink --> %d\n", "sg_complete", retval);
		}
		spin_lock_irqsave(&io->lock, flags);
	}
	// From here on the unlink loops here and in usb_sg_cancel skip this URB.
	urb->device = nullptr;

	io->bytes += urb->actual_bytes;
	io->count--;
	if (!io->count)
		complete(&io->complete);
	spin_unlock_irqrestore(&io->lock, flags);
}

} // namespace

extern "C" {

// Returns the number of bytes transferred or a negative error. The setup packet is allocated from
// the heap because the controller may read it by DMA, for which stack memory is unsuitable; it can
// be freed at once since the transfer is over on return.
int usb_control_msg(struct usb_device *dev, unsigned int pipe, u8 request, u8 requesttype, u16 value, u16 index,
		    void *data, u16 size, int timeout)
{
	auto *dr = static_cast<usb_ctrlrequest *>(kmalloc(sizeof(usb_ctrlrequest), GFP_NOIO));
	if (!dr)
		return -ENOMEM;
	dr->bRequestType = requesttype;
	dr->bRequest = request;
	dr->wValue = value;
	dr->wIndex = index;
	dr->wLength = size;
	int ret = usb_internal_control_msg(dev, pipe, dr, data, size, timeout);
	kfree(dr);
	return ret;
}
EXPORT_SYMBOL(usb_control_msg);

int usb_bulk_msg(struct usb_device *usb_dev, unsigned int pipe, void *data, int len, int *actual_length,
		 int timeout)
{
	struct usb_ep_record *ep =
		(usb_pipein(pipe) ? usb_dev->in_endpoints : usb_dev->out_endpoints)[usb_pipeendpoint(pipe)];
	if (!ep || len < 0)
		return -EINVAL;
	struct urb *urb = usb_alloc_urb(0, GFP_KERNEL);
	if (!urb)
		return -ENOMEM;
	// The endpoint's own descriptor decides the transfer type, not the caller's pipe. For an
	// interrupt endpoint, the type in the top two bits of the pipe is replaced and the polling
	// interval is taken from the descriptor.
	if ((ep->desc.bmAttributes & USB_ENDPOINT_XFERTYPE_MASK) == USB_ENDPOINT_XFER_INT) {
		pipe = (pipe & ~(3u << 30)) | (PIPE_INTERRUPT << 30);
		usb_fill_int_urb(urb, usb_dev, pipe, data, len, usb_api_blocking_completion, nullptr,
				 ep->desc.bInterval);
	} else
		usb_fill_bulk_urb(urb, usb_dev, pipe, data, len, usb_api_blocking_completion, nullptr);
	return usb_start_wait_urb(urb, timeout, actual_length);
}
EXPORT_SYMBOL(usb_bulk_msg);

int usb_interrupt_msg(struct usb_device *usb_dev, unsigned int pipe, void *data, int len, int *actual_length,
		      int timeout)
{
	// Passing on is enough, since usb_bulk_msg recognises interrupt endpoints by their descriptor.
	return usb_bulk_msg(usb_dev, pipe, data, len, actual_length, timeout);
}
EXPORT_SYMBOL(usb_interrupt_msg);

// Prepares one URB per mapped segment without submitting any. A length of 0 means the whole list;
// otherwise the transfer is cut off after that many bytes. On success the caller must go on to
// usb_sg_wait, which frees what is allocated here.
int usb_sg_init(struct usb_sg_request *io, struct usb_device *dev, unsigned int pipe, unsigned int period,
		struct scatterlist *sg, int nents, size_t length, gfp_t mem_flags)
{
	if (!io || !dev || !sg || usb_pipecontrol(pipe) || usb_pipeisoc(pipe) || nents <= 0)
		return -EINVAL;

	irq_spin_lock_init(&io->lock);
	io->dev = dev;
	io->pipe = pipe;
	io->sg = sg;
	io->nents = nents;
	io->urbs = nullptr;

	int dma = dev->dev.dma_mask != nullptr;
	// Mapping may merge neighbouring segments, so entries can be smaller than nents; unmapping
	// still needs the original nents.
	if (dma)
		io->entries = usb_buffer_map_sg(dev, usb_pipein(pipe), sg, nents);
	else
		io->entries = nents;
	if (io->entries <= 0)
		return io->entries;

	io->urbs = static_cast<struct urb **>(kzalloc(io->entries * sizeof(struct urb *), mem_flags));
	if (!io->urbs)
		goto nomem;

	{
		unsigned int urb_flags = no_completion_interrupt;
		if (dma)
			urb_flags |= dma_mapped;
		// A short read then counts as an error, so sg_complete stops the later URBs instead of
		// letting them fill segments beyond a gap.
		if (usb_pipein(pipe))
			urb_flags |= reject_short;

		for (int i = 0; i < io->entries; i++) {
			io->urbs[i] = usb_alloc_urb(0, mem_flags);
			if (!io->urbs[i]) {
				// Only the i URBs before this one exist, and sg_clean must free no more than
				// those.
				io->entries = i;
				goto nomem;
			}
			struct urb *urb = io->urbs[i];
			urb->device = nullptr;
			urb->pipe = pipe;
			urb->interval = period;
			urb->flags = urb_flags;
			urb->completion = sg_complete;
			urb->context = io;
			unsigned int len;
			if (dma) {
				urb->buffer_bus_address = sg[i].dma_address;
				len = sg[i].dma_length;
				urb->buffer = nullptr;
			} else {
				urb->buffer = sg_virt(&sg[i]);
				len = sg[i].length;
			}
			// With length 5000 and segments of 4096 bytes, the first URB takes 4096 and the second
			// 904; entries then becomes 2, which also ends the loop.
			if (length) {
				len = min_t(size_t, len, length);
				length -= len;
				if (length == 0)
					io->entries = i + 1;
			}
			urb->buffer_length = len;
		}
		// Only the last one interrupts: it ends the request.
		io->urbs[io->entries - 1]->flags &= ~no_completion_interrupt;
	}

	io->count = io->entries;
	io->status = 0;
	io->bytes = 0;
	init_completion(&io->complete);
	return 0;

nomem:
	sg_clean(io);
	return -ENOMEM;
}
EXPORT_SYMBOL(usb_sg_init);

// Submits the URBs in order, sleeps until each submitted one has completed, then frees them. The
// outcome stays in io->status and io->bytes; the request must be initialised again before another
// use.
void usb_sg_wait(struct usb_sg_request *io)
{
	int i;
	int entries = io->entries;
	unsigned long flags;

	// Submissions here must not sleep: the lock is dropped around each
	// one only so that completions can run.
	spin_lock_irqsave(&io->lock, flags);
	i = 0;
	while (i < entries && !io->status) {
		io->urbs[i]->device = io->dev;
		spin_unlock_irqrestore(&io->lock, flags);
		int retval = usb_submit_urb(io->urbs[i], GFP_ATOMIC);
		switch (retval) {
		case -ENXIO: // a controller on its way up or down
		case -EAGAIN:
		case -ENOMEM:
			// A temporary refusal: the URB is marked idle again, the error dropped, and the same i
			// retried after giving up the processor.
			io->urbs[i]->device = nullptr;
			retval = 0;
			yield();
			break;
		case 0:
			++i;
			cpu_relax();
			break;
		default:
			io->urbs[i]->device = nullptr;
			io->urbs[i]->status = retval;
			// Unlinks the URBs already under way. It sets io->status to -ECONNRESET, which the
			// code after the switch replaces with the actual submission error.
			usb_sg_cancel(io);
		}
		spin_lock_irqsave(&io->lock, flags);
		if (retval && (io->status == 0 || io->status == -ECONNRESET))
			io->status = retval;
	}
	// URBs that were never submitted will not complete, so they are taken off here. With 8 entries
	// and a failure at i = 3, count drops by 5. If it reaches zero, no later callback would wake
	// the wait below.
	io->count -= entries - i;
	if (io->count == 0)
		complete(&io->complete);
	spin_unlock_irqrestore(&io->lock, flags);

	wait_for_completion(&io->complete);
	sg_clean(io);
}
EXPORT_SYMBOL(usb_sg_wait);

// Ends a request early; usb_sg_wait then returns once the unlinked URBs are back. Nothing happens
// if a status is already set, so the first cause is kept.
void usb_sg_cancel(struct usb_sg_request *io)
{
	unsigned long flags;
	spin_lock_irqsave(&io->lock, flags);
	if (!io->status) {
		io->status = -ECONNRESET;
		// The lock is dropped because an unlinked URB may complete at once, and sg_complete takes
		// the same lock.
		spin_unlock_irqrestore(&io->lock, flags);
		for (int i = 0; i < io->entries; i++) {
			if (!io->urbs[i]->device)
				continue;
			int retval = usb_unlink_urb(io->urbs[i]);
			if (retval != -EINPROGRESS && retval != -EBUSY)
				dev_printk(KERN_WARNING, &io->dev->dev, "%s, unlink --> %d\n", "usb_sg_cancel", retval);
		}
		spin_lock_irqsave(&io->lock, flags);
	}
	spin_unlock_irqrestore(&io->lock, flags);
}
EXPORT_SYMBOL(usb_sg_cancel);

int usb_get_descriptor(struct usb_device *dev, unsigned char type, unsigned char index, void *buf, int size)
{
	int result = 0;
	memset(buf, 0, size);
	for (int i = 0; i < 3; ++i) {
		result = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN,
					 (type << 8) + index, 0, buf, size, USB_CTRL_GET_TIMEOUT);
		// A timeout is not repeated, unlike other errors and empty answers, so a silent device
		// costs one waiting period rather than three.
		if (result <= 0 && result != -ETIMEDOUT)
			continue;
		if (result > 1 && static_cast<u8 *>(buf)[1] != type) {
			result = -ENODATA;
			continue;
		}
		break;
	}
	return result;
}
EXPORT_SYMBOL(usb_get_descriptor);

int usb_string(struct usb_device *dev, int index, char *buf, size_t size)
{
	if (dev->state == USB_STATE_SUSPENDED)
		return -EHOSTUNREACH;
	// Index 0 is not a string but the table of supported languages, and in descriptors it stands
	// for "no string".
	if (size <= 0 || !buf || !index)
		return -EINVAL;
	buf[0] = 0;
	auto *tbuf = static_cast<unsigned char *>(kmalloc(USB_STRING_BUFFER, GFP_NOIO));
	if (!tbuf)
		return -ENOMEM;

	int err;
	if (!dev->language_known) {
		err = usb_string_sub(dev, 0, 0, tbuf);
		if (err < 0) {
			dev_printk(KERN_ERR, &dev->dev, "string descriptor 0 read error: %d\n", err);
			goto errout;
		} else if (err < 4) {
			// Four bytes are the minimum: a two-byte header and one language code.
			dev_printk(KERN_ERR, &dev->dev, "string descriptor 0 too short\n");
			err = -EINVAL;
			goto errout;
		}
		dev->language_known = 1;
		// The first listed language is used for all later reads. The code is little-endian: bytes
		// 0x09, 0x04 give 0x0409.
		dev->string_language = tbuf[2] | (tbuf[3] << 8);
	}

	err = usb_string_sub(dev, dev->string_language, index, tbuf);
	if (err < 0)
		goto errout;

	{
		size--; // room for the terminating zero
		size_t idx = 0;
		// Characters are 16-bit units after the two-byte header: a 10-byte descriptor yields 4
		// characters and a return value of 4, not counting the terminating zero.
		for (int u = 2; u < err; u += 2) {
			if (idx >= size)
				break;
			buf[idx++] = tbuf[u + 1] ? '?' : tbuf[u]; // beyond 8 bits: not shown
		}
		buf[idx] = 0;
		err = idx;
	}
errout:
	kfree(tbuf);
	return err;
}
EXPORT_SYMBOL(usb_string);

// Returns a heap copy trimmed to the string's length, which the caller must kfree, or null for no
// index, an error or an empty string.
char *usb_cache_string(struct usb_device *udev, int index)
{
	if (index <= 0)
		return nullptr;
	auto *buf = static_cast<char *>(kmalloc(USB_STRING_BUFFER, GFP_KERNEL));
	if (!buf)
		return nullptr;
	int len = usb_string(udev, index, buf, USB_STRING_BUFFER);
	if (len > 0) {
		auto *smallbuf = static_cast<char *>(kmalloc(++len, GFP_KERNEL));
		// Without memory for the trimmed copy the large buffer is handed over instead; it holds
		// the same string.
		if (!smallbuf)
			return buf;
		memcpy(smallbuf, buf, len);
		kfree(buf);
		return smallbuf;
	}
	kfree(buf);
	return nullptr;
}

int usb_get_device_descriptor(struct usb_device *dev, unsigned int size)
{
	if (size > sizeof(dev->descriptor))
		return -EINVAL;
	auto *desc = static_cast<usb_device_descriptor *>(kmalloc(sizeof(usb_device_descriptor), GFP_NOIO));
	if (!desc)
		return -ENOMEM;
	// usb_get_descriptor clears the buffer first, so after a short answer the missing bytes are
	// copied as zeros. On an error dev->descriptor keeps its old contents.
	int ret = usb_get_descriptor(dev, USB_DT_DEVICE, 0, desc, size);
	if (ret >= 0)
		memcpy(&dev->descriptor, desc, size);
	kfree(desc);
	return ret;
}

int usb_get_status(struct usb_device *dev, int type, int target, void *data)
{
	auto *status = static_cast<u16 *>(kmalloc(sizeof(u16), GFP_KERNEL));
	if (!status)
		return -ENOMEM;
	// type holds the recipient bits (device, interface or endpoint) and target the matching index.
	int ret = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), USB_REQ_GET_STATUS, USB_DIR_IN | type, 0, target,
				  status, sizeof(*status), USB_CTRL_GET_TIMEOUT);
	*static_cast<u16 *>(data) = *status;
	kfree(status);
	return ret;
}
EXPORT_SYMBOL(usb_get_status);

int usb_clear_halt(struct usb_device *dev, unsigned int pipe)
{
	int endp = usb_pipeendpoint(pipe);
	// The request names an endpoint by its address, which includes direction: endpoint 1 IN is
	// 0x81.
	if (usb_pipein(pipe))
		endp |= USB_DIR_IN;
	// The halt is not read back: devices differ in what they report.
	int result = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), USB_REQ_CLEAR_FEATURE, USB_RECIP_ENDPOINT,
				     USB_ENDPOINT_HALT, endp, nullptr, 0, USB_CTRL_SET_TIMEOUT);
	if (result < 0)
		return result;
	// Clearing a halt makes the device restart at DATA0, so the host's toggle must return to 0
	// too, or the next packet would be taken for a repeat.
	usb_settoggle(dev, usb_pipeendpoint(pipe), usb_pipeout(pipe), 0);
	return 0;
}
EXPORT_SYMBOL(usb_clear_halt);

} // extern "C"
