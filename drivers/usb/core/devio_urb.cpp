// usbfs's asynchronous URBs: submission from a user record, completion
// with its signal, reaping with the write-back, discarding and
// cancelling.
#include "devio.h"
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/pid.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/user_ptr.h>

namespace {

constexpr unsigned int accepted_flags = USBDEVFS_URB_SHORT_NOT_OK | USBDEVFS_URB_ISO_ASAP | USBDEVFS_URB_NO_FSBR |
					USBDEVFS_URB_ZERO_PACKET | USBDEVFS_URB_NO_INTERRUPT;
static_assert(USBDEVFS_URB_SHORT_NOT_OK == reject_short && USBDEVFS_URB_ISO_ASAP == start_asap &&
	      USBDEVFS_URB_NO_FSBR == no_full_speed_reclaim && USBDEVFS_URB_ZERO_PACKET == end_with_zero_packet &&
	      USBDEVFS_URB_NO_INTERRUPT == no_completion_interrupt);

template <typename T> user_in<T> uin(u64 addr) { return user_in<T>((const T *)(unsigned long)addr); }
template <typename T> user_out<T> uout(u64 addr) { return user_out<T>((T *)(unsigned long)addr); }

// Frees the record, its URB and the URB's kernel buffer.
void free_async(struct usbfs_async *as)
{
	put_pid(as->pid);
	usb_free_urb(as->urb);
	kfree(as);
}

// A record with its URB and a zeroed buffer: a short IN transfer then
// leaves zeros, never stale kernel memory, behind what the device sent.
struct usbfs_async *alloc_async(int packets, int buffer_length)
{
	auto *as = static_cast<struct usbfs_async *>(kzalloc(sizeof(struct usbfs_async), GFP_KERNEL));
	if (!as)
		return nullptr;
	INIT_LIST_HEAD(&as->list);
	as->urb = usb_alloc_urb(packets, GFP_KERNEL);
	if (!as->urb) {
		kfree(as);
		return nullptr;
	}
	if (buffer_length > 0) {
		as->urb->buffer = kzalloc(buffer_length, GFP_KERNEL);
		if (!as->urb->buffer) {
			free_async(as);
			return nullptr;
		}
		as->urb->flags |= free_buffer_on_free;
	}
	return as;
}

void snoop_urb(struct urb *urb, u64 user_record)
{
	if (!usbfs_snoop)
		return;
	struct device *d = &urb->device->dev;
	dev_printk(KERN_INFO, d, "direction=%s\n", (urb->flags & direction_in) ? "IN" : "OUT");
	dev_printk(KERN_INFO, d, "userurb=%p\n", (void *)(unsigned long)user_record);
	dev_printk(KERN_INFO, d, "transfer_buffer_length=%d\n", urb->buffer_length);
	dev_printk(KERN_INFO, d, "actual_length=%d\n", urb->actual_bytes);
	dev_printk(KERN_INFO, d, "data: ");
	usbfs_snoop_bytes(urb->buffer, (unsigned int)urb->buffer_length);
}

// Interrupt context: the record moves to the completed list, the
// submitter gets its signal outside the lock.
void usbfs_urb_done(struct urb *urb)
{
	auto *as = static_cast<struct usbfs_async *>(urb->context);
	struct usbdev_file *ps = as->ps;
	struct siginfo info = {};
	struct pid *pid = nullptr;
	u32 uid = 0, euid = 0, secid = 0;
	unsigned int signal = 0;
	{
		irqsave_guard guard(ps->lock);
		list_move_tail(&as->list, &ps->completed_urbs);
		as->status = urb->status;
		signal = as->signal;
		if (signal) {
			info.si_signo = (int)signal;
			info.si_errno = as->status;
			info.si_code = SI_ASYNCIO;
			info._sifields._sigfault._addr = (void *)(unsigned long)as->user_record;
			pid = get_pid(as->pid);
			uid = as->uid;
			euid = as->euid;
			secid = as->secid;
		}
		usbfs_snoop_msg(&urb->device->dev, "urb complete\n");
		snoop_urb(urb, as->user_record);
	}
	if (signal) {
		(void)kill_pid_info_as_uid((int)signal, &info, pid, uid, euid, secid);
		put_pid(pid);
	}
	wake_up(&ps->wait);
}

// The first record of list, taken off it with a reference on its URB.
struct urb *take_first(struct usbdev_file *ps, struct list_head *list)
{
	irqsave_guard guard(ps->lock);
	if (list_empty(list))
		return nullptr;
	auto *as = list_first_entry(list, struct usbfs_async, list);
	list_del_init(&as->list);
	return usb_get_urb(as->urb);
}

// Kills each URB of list; its completion moves it to completed_urbs.
void cancel_list(struct usbdev_file *ps, struct list_head *list)
{
	while (struct urb *urb = take_first(ps, list)) {
		usb_kill_urb(urb);
		usb_free_urb(urb);
	}
}

// The setup packet of a control URB, checked against the record.
int check_control(struct usbdev_file *ps, struct usbdevfs_user_urb *uurb, struct usb_ctrlrequest *setup)
{
	if (uurb->buffer_length < 8 || uurb->buffer_length > USBFS_MAX_TRANSFER + 8)
		return -EINVAL;
	if (copy_from(setup, uin<struct usb_ctrlrequest>(uurb->buffer)))
		return -EFAULT;
	if (uurb->buffer_length < setup->wLength + 8)
		return -EINVAL;
	if (int err = usbfs_check_recipient(ps, setup->bRequestType, setup->wIndex); err)
		return err;
	uurb->packet_count = 0;
	uurb->buffer_length = setup->wLength;
	uurb->buffer += 8;
	if (setup->bRequestType & USB_DIR_IN && setup->wLength > 0)
		uurb->endpoint |= USB_DIR_IN;
	else
		uurb->endpoint &= ~USB_DIR_IN;
	usbfs_snoop_msg(&ps->dev->dev,
			"control urb: bRequest=%02x bRrequestType=%02x wValue=%04x wIndex=%04x wLength=%04x\n",
			setup->bRequest, setup->bRequestType, setup->wValue, setup->wIndex, setup->wLength);
	return 0;
}

// The packet records of an isochronous URB; the total becomes its length.
int check_iso(struct usbdevfs_user_urb *uurb, u64 packets_addr, struct usbdevfs_iso_packet **packets)
{
	if (uurb->packet_count < 1 || uurb->packet_count > USBFS_MAX_ISO_PACKETS)
		return -EINVAL;
	size_t bytes = (size_t)uurb->packet_count * sizeof(struct usbdevfs_iso_packet);
	auto *p = static_cast<struct usbdevfs_iso_packet *>(kmalloc(bytes, GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	if (copy_from(p, uin<struct usbdevfs_iso_packet>(packets_addr), (unsigned long)uurb->packet_count)) {
		kfree(p);
		return -EFAULT;
	}
	unsigned int total = 0;
	for (int k = 0; k < uurb->packet_count; k++) {
		if (p[k].length > USBFS_MAX_ISO_PACKET) {
			kfree(p);
			return -EINVAL;
		}
		total += p[k].length;
	}
	if (total > USBFS_MAX_ISO_TOTAL) {
		kfree(p);
		return -EINVAL;
	}
	uurb->buffer_length = (int)total;
	*packets = p;
	return 0;
}

// The record's type against the endpoint's; 0 or a negated error.
int check_type(struct usbdev_file *ps, struct usbdevfs_user_urb *uurb, struct usb_ep_record *ep, u64 packets_addr,
	       struct usb_ctrlrequest *setup, struct usbdevfs_iso_packet **packets)
{
	unsigned int eptype = ep->desc.bmAttributes & USB_ENDPOINT_XFERTYPE_MASK;
	switch (uurb->type) {
	case USBDEVFS_URB_TYPE_CONTROL:
		if (eptype != USB_ENDPOINT_XFER_CONTROL)
			return -EINVAL;
		return check_control(ps, uurb, setup);
	case USBDEVFS_URB_TYPE_BULK:
		if (eptype != USB_ENDPOINT_XFER_BULK && eptype != USB_ENDPOINT_XFER_INT)
			return -EINVAL;
		uurb->packet_count = 0;
		if (uurb->buffer_length > USBFS_MAX_TRANSFER)
			return -EINVAL;
		usbfs_snoop_msg(&ps->dev->dev, "bulk urb\n");
		return 0;
	case USBDEVFS_URB_TYPE_ISO:
		if (eptype != USB_ENDPOINT_XFER_ISOC)
			return -EINVAL;
		if (int err = check_iso(uurb, packets_addr, packets); err)
			return err;
		usbfs_snoop_msg(&ps->dev->dev, "iso urb\n");
		return 0;
	case USBDEVFS_URB_TYPE_INTERRUPT:
		uurb->packet_count = 0;
		if (eptype != USB_ENDPOINT_XFER_INT || uurb->buffer_length > USBFS_MAX_TRANSFER)
			return -EINVAL;
		usbfs_snoop_msg(&ps->dev->dev, "interrupt urb\n");
		return 0;
	default:
		return -EINVAL;
	}
}

// bInterval 0 (bulk and control endpoints) counts as 1: the exponent
// never goes negative.
int urb_interval(struct usb_device *dev, unsigned int type, unsigned int binterval)
{
	if (type != USBDEVFS_URB_TYPE_ISO && dev->speed != USB_SPEED_HIGH)
		return (int)binterval;
	unsigned int shift = binterval ? binterval - 1 : 0;
	return 1 << (shift < 15 ? shift : 15);
}

void fill_urb(struct usbfs_async *as, struct usbdev_file *ps, const struct usbdevfs_user_urb *uurb,
	      struct usb_ep_record *ep, const struct usbdevfs_iso_packet *packets)
{
	struct urb *urb = as->urb;
	bool in = uurb->endpoint & USB_DIR_IN;
	urb->device = ps->dev;
	urb->pipe = (unsigned int)uurb->type << 30 | ((unsigned int)ps->dev->devnum & 0x7f) << 8 |
		    (uurb->endpoint & 0x0fu) << 15 | (uurb->endpoint & USB_DIR_IN);
	urb->flags |= uurb->flags | (in ? (unsigned int)direction_in : 0u);
	urb->buffer_length = uurb->buffer_length;
	urb->setup = uurb->type == USBDEVFS_URB_TYPE_CONTROL ? (unsigned char *)&as->setup : nullptr;
	urb->first_frame = uurb->first_frame;
	urb->packet_count = uurb->packet_count;
	urb->interval = urb_interval(ps->dev, uurb->type, ep->desc.bInterval);
	urb->context = as;
	urb->completion = usbfs_urb_done;
	u32 offset = 0;
	for (int k = 0; k < uurb->packet_count; k++) {
		urb->iso_packets[k].offset = offset;
		urb->iso_packets[k].length = packets[k].length;
		offset += packets[k].length;
	}
}

// Fills, records and queues the URB; the record is freed on failure.
int queue_async(struct usbdev_file *ps, struct usbfs_async *as, const struct usbdevfs_user_urb *uurb,
		u64 user_record)
{
	bool in = uurb->endpoint & USB_DIR_IN;
	as->ps = ps;
	as->user_record = user_record;
	as->user_buffer = in && uurb->buffer_length > 0 ? uurb->buffer : 0;
	as->signal = uurb->signal;
	as->pid = get_pid(task_pid(current));
	as->uid = current->uid;
	as->euid = current->euid;
	security_task_getsecid(current, &as->secid);
	if (!in && uurb->buffer_length > 0 &&
	    copy_from((u8 *)as->urb->buffer, uin<u8>(uurb->buffer), (unsigned long)uurb->buffer_length)) {
		free_async(as);
		return -EFAULT;
	}
	snoop_urb(as->urb, user_record);
	{
		irqsave_guard guard(ps->lock);
		list_add_tail(&as->list, &ps->pending_urbs);
	}
	int err = usb_submit_urb(as->urb, GFP_KERNEL);
	if (err) {
		dev_printk(KERN_DEBUG, &ps->dev->dev, "usbfs: usb_submit_urb returned %d\n", err);
		{
			irqsave_guard guard(ps->lock);
			list_del_init(&as->list);
		}
		free_async(as);
	}
	return err;
}

// The record's checks that need no endpoint: flags, buffer, signal.
int check_record(const struct usbdevfs_user_urb *uurb)
{
	if (uurb->flags & ~accepted_flags)
		return -EINVAL;
	if (uurb->buffer_length > 0 && !uurb->buffer)
		return -EINVAL;
	if (uurb->signal != 0 && (uurb->signal < 32 || uurb->signal > 64))
		return -EINVAL;
	return 0;
}

// The endpoint the record names, after its interface's checks.
int find_endpoint(struct usbdev_file *ps, const struct usbdevfs_user_urb *uurb, struct usb_ep_record **ep, int *ifnum)
{
	*ifnum = -1;
	if (!(uurb->type == USBDEVFS_URB_TYPE_CONTROL && (uurb->endpoint & ~USB_DIR_IN) == 0)) {
		int n = usbfs_endpoint_interface(ps->dev, uurb->endpoint);
		if (n < 0)
			return n;
		if (int err = usbfs_check_interface(ps, (unsigned int)n); err)
			return err;
		*ifnum = n;
	}
	struct usb_ep_record **table = (uurb->endpoint & USB_DIR_IN) ? ps->dev->in_endpoints : ps->dev->out_endpoints;
	*ep = table[uurb->endpoint & USB_ENDPOINT_NUMBER_MASK];
	return *ep ? 0 : -ENOENT;
}

bool user_buffer_ok(const struct usbdevfs_user_urb *uurb)
{
	return uurb->buffer_length <= 0 || access_ok((const void *)(unsigned long)uurb->buffer,
						     (unsigned long)uurb->buffer_length);
}

// Copies what the URB brought back into the user's buffer and record;
// the record is freed whatever happens.
int write_back(struct usbfs_async *as, unsigned long arg, bool compat_arg)
{
	struct urb *urb = as->urb;
	int err = 0;
	if (as->user_buffer && urb->buffer_length > 0 &&
	    copy_to(uout<u8>(as->user_buffer), (const u8 *)urb->buffer, (unsigned long)urb->buffer_length))
		err = -EFAULT;
	u64 rec = as->user_record;
	const u64 actual_at = as->compat ? offsetof(struct usbdevfs_user_urb32, actual_length)
					 : offsetof(struct usbdevfs_user_urb, actual_length);
	const u64 errors_at = as->compat ? offsetof(struct usbdevfs_user_urb32, iso_errors)
					 : offsetof(struct usbdevfs_user_urb, iso_errors);
	const u64 packets_at = as->compat ? sizeof(struct usbdevfs_user_urb32) : sizeof(struct usbdevfs_user_urb);
	int status = as->status;
	if (copy_to(uout<int>(rec + offsetof(struct usbdevfs_user_urb, status)), &status) ||
	    copy_to(uout<int>(rec + actual_at), &urb->actual_bytes) || copy_to(uout<int>(rec + errors_at), &urb->iso_errors))
		err = -EFAULT;
	if (usb_pipeisoc(urb->pipe))
		for (int k = 0; k < urb->packet_count; k++) {
			u64 p = rec + packets_at + (u64)k * sizeof(struct usbdevfs_iso_packet);
			u32 done[2] = {urb->iso_packets[k].actual_length, (u32)urb->iso_packets[k].status};
			if (copy_to(uout<u32>(p + 4), done, 2))
				err = -EFAULT;
		}
	free_async(as);
	if (err)
		return err;
	if (compat_arg) {
		u32 addr32 = (u32)rec;
		return copy_to(user_out<u32>((u32 *)arg), &addr32) ? -EFAULT : 0;
	}
	return copy_to(user_out<u64>((u64 *)arg), &rec) ? -EFAULT : 0;
}

struct usbfs_async *take_completed(struct usbdev_file *ps)
{
	irqsave_guard guard(ps->lock);
	if (list_empty(&ps->completed_urbs))
		return nullptr;
	auto *as = list_first_entry(&ps->completed_urbs, struct usbfs_async, list);
	list_del_init(&as->list);
	return as;
}

// Sleeps, without the device lock, until a record completes or a signal
// comes.
struct usbfs_async *usbfs_wait_completed(struct usbdev_file *ps)
{
	DECLARE_WAITQUEUE(wait, current);
	struct usbfs_async *as;
	add_wait_queue(&ps->wait, &wait);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		as = take_completed(ps);
		if (as || signal_pending(current))
			break;
		usb_unlock_device(ps->dev);
		schedule();
		usb_lock_device(ps->dev);
	}
	remove_wait_queue(&ps->wait, &wait);
	set_current_state(TASK_RUNNING);
	return as;
}

} // namespace

extern "C" {

void usbfs_snoop_bytes(const void *data, unsigned int len)
{
	const u8 *p = static_cast<const u8 *>(data);
	char line[3 * 32 + 1];
	for (unsigned int i = 0; i < len;) {
		unsigned int n = 0;
		for (; n < 32 && i < len; n++, i++)
			snprintf(line + 3 * n, 4, "%02x ", p[i]);
		printk("%s", line);
	}
	printk("\n");
}

int usbfs_submit_urb(struct usbdev_file *ps, struct usbdevfs_user_urb *uurb, u64 packets_addr, u64 user_record,
		     bool compat)
{
	if (int err = check_record(uurb); err)
		return err;
	struct usb_ep_record *ep;
	int ifnum;
	if (int err = find_endpoint(ps, uurb, &ep, &ifnum); err)
		return err;
	struct usb_ctrlrequest setup = {};
	struct usbdevfs_iso_packet *packets = nullptr;
	if (int err = check_type(ps, uurb, ep, packets_addr, &setup, &packets); err)
		return err;
	int err = -EFAULT;
	struct usbfs_async *as = nullptr;
	if (!user_buffer_ok(uurb))
		goto out;
	err = -ENOMEM;
	as = alloc_async(uurb->packet_count, uurb->buffer_length);
	if (!as)
		goto out;
	as->setup = setup;
	as->interface = ifnum;
	as->compat = compat;
	fill_urb(as, ps, uurb, ep, packets);
	err = queue_async(ps, as, uurb, user_record);
out:
	kfree(packets);
	return err;
}

int usbfs_discard_urb(struct usbdev_file *ps, u64 user_record)
{
	struct urb *urb = nullptr;
	{
		irqsave_guard guard(ps->lock);
		struct usbfs_async *as;
		list_for_each_entry(as, &ps->pending_urbs, list) {
			if (as->user_record == user_record) {
				list_del_init(&as->list);
				urb = usb_get_urb(as->urb);
				break;
			}
		}
	}
	if (!urb)
		return -EINVAL;
	usb_kill_urb(urb);
	usb_free_urb(urb);
	return 0;
}

int usbfs_reap(struct usbdev_file *ps, unsigned long arg, bool wait, bool compat)
{
	struct usbfs_async *as = wait ? usbfs_wait_completed(ps) : take_completed(ps);
	if (!as)
		return wait ? -EINTR : -EAGAIN;
	return write_back(as, arg, compat);
}

void usbfs_cancel_urbs(struct usbdev_file *ps) { cancel_list(ps, &ps->pending_urbs); }

void usbfs_cancel_interface_urbs(struct usbdev_file *ps, int interface)
{
	LIST_HEAD(mine);
	{
		irqsave_guard guard(ps->lock);
		struct usbfs_async *as, *next;
		list_for_each_entry_safe(as, next, &ps->pending_urbs, list)
			if (as->interface == interface)
				list_move_tail(&as->list, &mine);
	}
	cancel_list(ps, &mine);
}

void usbfs_free_completed(struct usbdev_file *ps)
{
	while (struct usbfs_async *as = take_completed(ps))
		free_async(as);
}

} // extern "C"
