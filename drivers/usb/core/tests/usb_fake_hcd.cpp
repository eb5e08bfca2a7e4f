// The fake controller and the device-model calls the core's files make.
#include "usb_fake_hcd.h"
#include "../usb_core.h"
#include "usb_fake_kernel.h"
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/sched.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <stdarg.h>

// Plays the host controller for the core's tests. usb_hcd_submit_urb takes a reference and raises
// in_flight, then either queues the URB or gets a status from the handler or answer_control and
// ends in give_back, which undoes both steps. Queued URBs wait for a test's give_back or for
// usb_hcd_unlink_urb. This object holds the test's script as well as the record of what the core
// asked for, so it needs a reset between tests.
fake_usb fake;

static struct usb_ep_record fake_ep0_template()
{
	struct usb_ep_record ep = {};
	ep.desc.bLength = USB_DT_ENDPOINT_SIZE;
	ep.desc.bDescriptorType = USB_DT_ENDPOINT;
	ep.desc.wMaxPacketSize = 64;
	return ep;
}

struct usb_device *fake_usb::make_device(enum usb_device_speed speed, const char *name)
{
	auto *dev = new usb_device{};
	dev->speed = speed;
	dev->state = USB_STATE_CONFIGURED;
	dev->devnum = 2;
	dev->authorized = 1;
	dev->ep0 = fake_ep0_template();
	// A list head points at itself, so it is set up here at its final address and not in the
	// copied template.
	INIT_LIST_HEAD(&dev->ep0.urb_list);
	usb_enable_endpoint(dev, &dev->ep0);
	snprintf(dev->dev.bus_id, sizeof(dev->dev.bus_id), "%s", name);
	return dev;
}

// Give queued URBs back first: the queue is simply dropped, with no completion and no reference
// put.
void fake_usb::reset() { *this = fake_usb{}; }

void fake_usb::give_back(struct urb *urb, int status)
{
	// A URB answered at submission was never queued, so finding nothing here is normal.
	for (auto it = queued.begin(); it != queued.end(); ++it)
		if (*it == urb) {
			queued.erase(it);
			break;
		}
	// Cleared before the completion runs, since usb_submit_urb refuses a URB whose hc_private is
	// set and the completion may resubmit.
	urb->hc_private = nullptr;
	urb->status = urb->unlink_status ? urb->unlink_status : status;
	urb->completion(urb);
	// Lowered only after the completion returns, so that usb_kill_urb's wait covers the handler
	// too.
	atomic_dec(&urb->in_flight);
	usb_free_urb(urb);
}

static int answer_control(struct urb *urb)
{
	auto *setup = reinterpret_cast<usb_ctrlrequest *>(urb->setup);
	fake.requests.push_back(*setup);
	if (setup->bRequest != USB_REQ_GET_DESCRIPTOR) {
		auto e = fake.request_errors.find(setup->bRequest);
		return e == fake.request_errors.end() ? 0 : e->second;
	}
	// The type is the high byte and the index the low one: 0x0302 looks up (3, 2).
	auto key = std::make_pair(setup->wValue >> 8, setup->wValue & 0xff);
	if (auto e = fake.descriptor_errors.find(key); e != fake.descriptor_errors.end())
		return e->second;
	auto d = fake.descriptors.find(key);
	if (d == fake.descriptors.end())
		return -EPIPE;
	int n = std::min<int>(d->second.size(), urb->buffer_length);
	memcpy(urb->buffer, d->second.data(), n);
	urb->actual_bytes = n;
	return 0;
}

std::vector<unsigned char> config_bytes(std::vector<std::vector<unsigned char>> parts, int total)
{
	std::vector<unsigned char> out;
	for (auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	int t = total >= 0 ? total : (int)out.size();
	// A total of 0x0123 is stored as 0x23, 0x01. The parts must supply at least four bytes, as
	// these two are overwritten in place.
	out[2] = t & 0xff;
	out[3] = t >> 8;
	return out;
}

extern "C" {

int usb_hcd_submit_urb(struct urb *urb, gfp_t)
{
	++fake.submissions;
	// With fail_submission 0 every submission fails; with 3 only the third does. Nothing has been
	// taken yet, so there is nothing to give back.
	if (fake.submit_error && (!fake.fail_submission || fake.fail_submission == fake.submissions))
		return fake.submit_error;
	if (urb->reject_count)
		return -EPERM;
	usb_get_urb(urb);
	atomic_inc(&urb->in_flight);
	urb->hc_private = &fake;
	urb->unlink_status = 0;
	if (!fake.complete_at_submit || (fake.queue_interrupt && usb_pipeint(urb->pipe))) {
		fake.queued.push_back(urb);
		return 0;
	}
	int status = fake.handler ? fake.handler(urb)
				  : usb_pipecontrol(urb->pipe) ? answer_control(urb) : 0;
	fake.give_back(urb, status);
	return 0;
}

int usb_hcd_unlink_urb(struct urb *urb, int status)
{
	fake.unlinks++;
	for (auto *q : fake.queued)
		if (q == urb) {
			if (urb->unlink_status)
				return -EBUSY;
			urb->unlink_status = status;
			fake.give_back(urb, status);
			// Returns at once because give_back has erased an element of the vector being walked.
			return -EINPROGRESS;
		}
	return -EIDRM;
}

void usb_hcd_flush_endpoint(struct usb_device *, struct usb_ep_record *) {}
void usb_hcd_disable_endpoint(struct usb_device *, struct usb_ep_record *ep)
{
	fake.disabled.push_back(ep->desc.bEndpointAddress);
}
// Weak: a test that links the enumeration code gets the real one.
__attribute__((weak)) void usb_set_device_state(struct usb_device *udev, enum usb_device_state s) { udev->state = s; }
int usb_hcd_get_frame_number(struct usb_device *) { return -ESHUTDOWN; }
bool usb_hcd_root_port_lost(struct usb_device *) { return false; } // no root ports here
void *hcd_buffer_alloc(struct usb_bus *, size_t size, gfp_t, dma_addr_t *dma)
{
	*dma = 0;
	return kmalloc(size, GFP_KERNEL);
}
void hcd_buffer_free(struct usb_bus *, size_t, void *addr, dma_addr_t) { kfree(addr); }
struct usb_hcd *usb_get_hcd(struct usb_hcd *hcd) { return hcd; }
void usb_put_hcd(struct usb_hcd *) {}
DECLARE_WAIT_QUEUE_HEAD(usb_kill_urb_queue);

}
