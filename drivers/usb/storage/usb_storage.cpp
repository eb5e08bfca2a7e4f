// The "usb-storage" interface driver: every bound mass-storage interface
// becomes an emulated SCSI host whose commands one thread per device
// carries over the wire, while a second thread waits for the device to
// settle and scans it; and the activity callback an indicator driver hangs
// on every command.
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/kthread.h>
#include <quarn/module.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>

#undef MODULE_PARAM_PREFIX
// Parameter names take this prefix, so a setting reads usb_storage.delay_use. It has to be defined
// before moduleparam.h is included and used below.
#define MODULE_PARAM_PREFIX "usb_storage."
#include <quarn/moduleparam.h>

#include "usb_storage.h"

extern "C" {
// Seconds between binding a device and scanning it; 0 scans at once. It is writable at run time,
// and a new value counts from the next device bound.
unsigned int delay_use = 5;
unsigned int swi_tru_install = 1;
}
module_param(delay_use, uint, 0644);
module_param(swi_tru_install, uint, 0644);

namespace {

// ---- The activity callback ----

using activity_fn = void (*)(int, int, int);
constinit activity_fn usb_stor_activity_callback = nullptr;
// Calls under way: unregistering waits for them to end, so the module
// that registered can go once it returns.
constinit int activity_calls = 0;

} // namespace

// The callback must not sleep: control_step reports state 0 with the host lock held and interrupts
// off.
extern "C" void usb_stor_report_activity(int state, int port, int bus)
{
	// Counted before the slot is read, so a caller that holds a callback pointer is already
	// visible in the count.
	__atomic_add_fetch(&activity_calls, 1, __ATOMIC_SEQ_CST);
	activity_fn fn = __atomic_load_n(&usb_stor_activity_callback, __ATOMIC_SEQ_CST);
	if (fn)
		fn(state, port, bus);
	// The release pairs with the acquire load in the unregister loop, so whatever the callback
	// wrote is visible once the count is seen at zero.
	__atomic_sub_fetch(&activity_calls, 1, __ATOMIC_RELEASE);
}

extern "C" int zor_usb_callback_register(int type, void (*callback)(int, int, int))
{
	if (type != 1)
		return -EINVAL;
	activity_fn none = nullptr;
	// The slot is taken only if it is empty. A second registration gets -EBUSY and leaves the
	// first in place.
	if (!__atomic_compare_exchange_n(&usb_stor_activity_callback, &none, callback, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_SEQ_CST))
		return -EBUSY;
	return 0;
}
EXPORT_SYMBOL(zor_usb_callback_register);

// Sleeps until the count is zero, so it needs process context and must not be called from the
// callback itself, which would wait for its own call to end.
extern "C" int zor_usb_callback_unregister(int type)
{
	if (type != 1)
		return -EINVAL;
	__atomic_store_n(&usb_stor_activity_callback, nullptr, __ATOMIC_SEQ_CST);
	// A call that read the old slot holds the count up until it returns.
	while (__atomic_load_n(&activity_calls, __ATOMIC_ACQUIRE))
		msleep(1);
	return 0;
}
EXPORT_SYMBOL(zor_usb_callback_unregister);

// The port of the root hub the device hangs from: the path's first number.
extern "C" int usb_stor_root_port(const struct usb_device *udev)
{
	int port = 0;
	// Stops at the first character that is not a digit: "12.3" goes 1, then 1 * 10 + 2 = 12. A
	// path without a leading digit gives 0.
	for (const char *p = udev->port_path; *p >= '0' && *p <= '9'; p++)
		port = port * 10 + (*p - '0');
	return port;
}

namespace {

// ---- The control thread ----

// Answers one command locally or through the protocol handler; the
// result is in the command.
void run_command(struct usb_stor_device *us, struct scsi_command *srb, int port, int bus)
{
	if (srb->sc_data_direction == DMA_BIDIRECTIONAL) {
		srb->result = DID_ERROR << 16;
	} else if (srb->device->id && !(us->fflags & US_FL_SCM_MULT_TARG)) {
		// Only multi-target bridges have targets besides 0; bulk_send_cbw puts their id in the
		// upper half of the LUN byte.
		srb->result = DID_BAD_TARGET << 16;
	} else if (srb->device->lun > us->max_lun) {
		// max_lun is the highest valid number, not a count: with 3, LUNs 0 to 3 pass and 4 is
		// refused.
		srb->result = DID_BAD_TARGET << 16;
	} else if (srb->cmnd[0] == INQUIRY && (us->fflags & US_FL_FIX_INQUIRY)) {
		static const unsigned char inquiry[36] = {0x00, 0x80, 0x02, 0x02, 0x1f};
		unsigned char data[36];
		memcpy(data, inquiry, sizeof(data));
		srb->result = 0;
		usb_stor_fill_inquiry(us, data, sizeof(data));
	} else {
		// The cases above are answered without the device, so they report no start of activity.
		usb_stor_report_activity(1, port, bus);
		us->proto_handler(srb, us);
	}
}

// One pass: waits for a command and carries it; false when told to end.
bool control_step(struct usb_stor_device *us, int port, int bus)
{
	struct scsi_host *host = us_to_host(us);
	if (wait_for_completion_interruptible(&us->cmnd_ready))
		return false;
	mutex_lock(&us->dev_mutex);
	spin_lock_irq(host->host_lock);
	struct scsi_command *srb = us->srb;
	// release_resources completes cmnd_ready with no command queued; that wakeup ends up here and
	// stops the loop.
	if (!srb) {
		spin_unlock_irq(host->host_lock);
		mutex_unlock(&us->dev_mutex);
		return false;
	}
	// The command timed out before it was started, so nothing goes to the device.
	if (test_bit(US_FLIDX_TIMED_OUT, &us->dflags)) {
		srb->result = DID_ABORT << 16;
	} else {
		// The handler sleeps on transfers and recovery takes this spinlock itself, so it can't be
		// held here. The mutex stays held and keeps suspend and port resets out while the command
		// runs.
		spin_unlock_irq(host->host_lock);
		run_command(us, srb, port, bus);
		spin_lock_irq(host->host_lock);
		// An aborted command is not completed through scsi_done; the notify completion below tells
		// the waiter that it is over.
		if (srb->result != DID_ABORT << 16) {
			srb->scsi_done(srb);
			usb_stor_report_activity(0, port, bus);
		}
	}
	// Tested again, and by flag rather than by result, because the timeout may come after the
	// command has already ended with another result.
	if (test_bit(US_FLIDX_TIMED_OUT, &us->dflags)) {
		complete(&us->notify);
		// Left set, ABORTING would make usb_stor_msg_common fail the next command with -EIO, and
		// TIMED_OUT would end it unsent.
		clear_bit(US_FLIDX_ABORTING, &us->dflags);
		clear_bit(US_FLIDX_TIMED_OUT, &us->dflags);
	}
	us->srb = nullptr;
	spin_unlock_irq(host->host_lock);
	mutex_unlock(&us->dev_mutex);
	return true;
}

} // namespace

extern "C" int usb_stor_control_loop(void *arg)
{
	auto *us = static_cast<struct usb_stor_device *>(arg);
	const int port = usb_stor_root_port(us->pusb_dev);
	const int bus = us->pusb_dev->bus->busnum;
	while (control_step(us, port, bus))
		;
	// kthread_stop's caller frees the record: wait for it here.
	for (;;) {
		// The state is set before the test, so a stop that arrives between the test and schedule()
		// makes the thread runnable again and is not missed.
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

// ---- The scan thread ----

extern "C" int usb_stor_scan_loop(void *arg)
{
	auto *us = static_cast<struct usb_stor_device *>(arg);
	printk(KERN_DEBUG "usb-storage: device found at %d\n", us->pusb_dev->devnum);
	if (delay_use > 0) {
		printk(KERN_DEBUG "usb-storage: waiting for device to settle before scanning\n");
		// Setting DONT_SCAN and waking delay_wait cuts the delay short, so a disconnect need not
		// sit it out.
		long left = wait_event_interruptible_timeout(us->delay_wait, test_bit(US_FLIDX_DONT_SCAN, &us->dflags),
							     delay_use * HZ);
		(void)left;
	}
	if (!test_bit(US_FLIDX_DONT_SCAN, &us->dflags)) {
		if (us->protocol == US_PR_BULK && !(us->fflags & US_FL_SINGLE_LUN)) {
			// The query uses the record's one URB, setup packet and scratch buffer, which the
			// control thread uses under the same mutex.
			mutex_lock(&us->dev_mutex);
			us->max_lun = usb_stor_bulk_max_lun(us);
			mutex_unlock(&us->dev_mutex);
		}
		// Called without the mutex: the scan's own commands are carried by the control thread,
		// which needs it.
		scsi_scan_host(us_to_host(us));
		printk(KERN_DEBUG "usb-storage: device scan complete\n");
	}
	// Reached whether or not the scan ran, since quiesce_and_remove_host waits for it.
	complete(&us->scanning_done);
	return 0;
}

namespace {

// ---- Probe and release ----

int associate_dev(struct usb_stor_device *us, struct usb_interface *intf)
{
	// The interface and device are set before anything can fail, because dissociate_dev needs both
	// to clean up.
	us->pusb_intf = intf;
	us->pusb_dev = interface_to_usbdev(intf);
	us->ifnum = intf->cur_altsetting->desc.bInterfaceNumber;
	usb_set_intfdata(intf, us);
	// These two come from USB's DMA-coherent pools, as usb_stor_msg_common submits them by bus
	// address as already mapped.
	us->cr = static_cast<struct usb_ctrlrequest *>(
		usb_buffer_alloc(us->pusb_dev, sizeof(*us->cr), GFP_KERNEL, &us->cr_dma));
	us->iobuf = static_cast<unsigned char *>(usb_buffer_alloc(us->pusb_dev, US_IOBUF_SIZE, GFP_KERNEL, &us->iobuf_dma));
	us->sensebuf = static_cast<unsigned char *>(kzalloc(US_SENSE_SIZE, GFP_KERNEL));
	if (!us->cr || !us->iobuf || !us->sensebuf)
		return -ENOMEM;
	return 0;
}

int get_resources(struct usb_stor_device *us)
{
	// Allocated before the init function runs, since control messages to the device go through
	// this URB. The thread starts last, so no command competes with that function.
	us->current_urb = usb_alloc_urb(0, GFP_KERNEL);
	if (!us->current_urb)
		return -ENOMEM;
	if (us->unusual_dev->initFunction) {
		if (int p = us->unusual_dev->initFunction(us))
			return p;
	}
	struct task_struct *th = kthread_run(usb_stor_control_loop, us, "usb-storage");
	// ctl_thread is set only for a real thread; release_resources would otherwise try to stop an
	// error pointer.
	if (IS_ERR(th)) {
		printk(KERN_WARNING "usb-storage: Unable to start control thread\n");
		return PTR_ERR(th);
	}
	us->ctl_thread = th;
	return 0;
}

// Also runs on a half-built record after a failed probe, hence the tests for what was never set.
void release_resources(struct usb_stor_device *us)
{
	// An empty command slot tells the thread to end.
	if (us->ctl_thread) {
		complete(&us->cmnd_ready);
		// Returns only when the thread has ended, so the URB and the extra data can be freed after
		// it.
		kthread_stop(us->ctl_thread);
		us->ctl_thread = nullptr;
	}
	if (us->extra_destructor)
		us->extra_destructor(us->extra);
	kfree(us->extra);
	us->extra = nullptr;
	usb_free_urb(us->current_urb);
	us->current_urb = nullptr;
}

void dissociate_dev(struct usb_stor_device *us)
{
	kfree(us->sensebuf);
	us->sensebuf = nullptr;
	if (us->cr)
		usb_buffer_free(us->pusb_dev, sizeof(*us->cr), us->cr, us->cr_dma);
	if (us->iobuf)
		usb_buffer_free(us->pusb_dev, US_IOBUF_SIZE, us->iobuf, us->iobuf_dma);
	us->cr = nullptr;
	us->iobuf = nullptr;
	usb_set_intfdata(us->pusb_intf, nullptr);
}

// Stops the scan and takes the host out of the SCSI layer; the record stays.
void quiesce_and_remove_host(struct usb_stor_device *us)
{
	struct scsi_host *host = us_to_host(us);
	// For a device already unplugged, the flag goes up before the host is removed, so resets fail
	// with -EIO at once. A device that is only being unbound can still be reset until the host is
	// gone.
	if (us->pusb_dev->state == USB_STATE_NOTATTACHED)
		set_bit(US_FLIDX_DISCONNECTING, &us->dflags);
	set_bit(US_FLIDX_DONT_SCAN, &us->dflags);
	wake_up(&us->delay_wait);
	// The scan must be over before the host it adds devices to is removed.
	wait_for_completion(&us->scanning_done);
	scsi_remove_host(host);
	spin_lock_irq(host->host_lock);
	set_bit(US_FLIDX_DISCONNECTING, &us->dflags);
	spin_unlock_irq(host->host_lock);
	// Wakes a reset that is waiting out its recovery time in usb_stor_reset_common.
	wake_up(&us->delay_wait);
}

void release_everything(struct usb_stor_device *us)
{
	release_resources(us);
	dissociate_dev(us);
	// Must come last: the record lives inside the host's allocation and may go with this
	// reference.
	scsi_host_put(us_to_host(us));
}

// Undoes nothing on failure; usb_stor_probe releases whatever was set up.
int probe_setup(struct usb_stor_device *us, struct usb_interface *intf, const struct usb_id_entry *id)
{
	if (int err = associate_dev(us, intf); err)
		return err;
	if (int err = usb_stor_get_device_info(us, id); err)
		return err;
	// Only rows that name a vendor can be unneeded; the generic class rows match by interface
	// alone.
	if (id->match_flags & USB_DEVICE_ID_MATCH_VENDOR)
		usb_stor_report_unneeded_entry(us);
	if (int err = usb_stor_get_transport(us); err)
		return err;
	if (int err = usb_stor_get_protocol(us); err)
		return err;
	if (int err = usb_stor_get_pipes(us); err)
		return err;
	return get_resources(us);
}

int start_scan(struct usb_stor_device *us)
{
	struct task_struct *th = kthread_run(usb_stor_scan_loop, us, "usb-stor-scan");
	if (IS_ERR(th)) {
		printk(KERN_WARNING "usb-storage: Unable to start the device-scanning thread\n");
		// No scan thread will complete this, and quiesce_and_remove_host would wait for ever.
		complete(&us->scanning_done);
		quiesce_and_remove_host(us);
		return PTR_ERR(th);
	}
	return 0;
}

} // namespace

extern "C" int usb_stor_probe(struct usb_interface *intf, const struct usb_id_entry *id)
{
	struct scsi_host *host = scsi_host_alloc(&usb_stor_host_template, sizeof(struct usb_stor_device));
	if (!host) {
		printk(KERN_WARNING "usb-storage: Unable to allocate the scsi host\n");
		return -ENOMEM;
	}
	host->max_cmd_len = 16;
	struct usb_stor_device *us = host_to_us(host);
	// The zeroes matter: the release functions take a null pointer to mean that a part was never
	// set up.
	memset(us, 0, sizeof(*us));
	mutex_init(&(us->dev_mutex));
	init_completion(&us->cmnd_ready);
	init_completion(&us->notify);
	init_waitqueue_head(&us->delay_wait);
	init_completion(&us->scanning_done);

	int err = probe_setup(us, intf, id);
	if (!err) {
		err = scsi_add_host(host, &intf->dev);
		if (err)
			printk(KERN_WARNING "usb-storage: Unable to add the scsi host\n");
	}
	if (!err)
		err = start_scan(us);
	// If start_scan failed, it has already removed the host; on earlier failures the host was
	// never added.
	if (err)
		release_everything(us);
	return err;
}

extern "C" void usb_stor_disconnect(struct usb_interface *intf)
{
	auto *us = static_cast<struct usb_stor_device *>(usb_get_intfdata(intf));
	// The host goes first, so no new command can arrive while the thread and buffers are freed.
	quiesce_and_remove_host(us);
	release_everything(us);
}

namespace {

// ---- Power management and resets ----

int usb_stor_suspend(struct usb_interface *intf, pm_message_t)
{
	auto *us = static_cast<struct usb_stor_device *>(usb_get_intfdata(intf));
	// Waits for a command under way to end before the hook runs.
	mutex_lock(&us->dev_mutex);
	if (us->suspend_resume_hook)
		us->suspend_resume_hook(us, 0);
	mutex_unlock(&us->dev_mutex);
	return 0;
}

int usb_stor_resume(struct usb_interface *intf)
{
	auto *us = static_cast<struct usb_stor_device *>(usb_get_intfdata(intf));
	mutex_lock(&us->dev_mutex);
	if (us->suspend_resume_hook)
		us->suspend_resume_hook(us, 1);
	mutex_unlock(&us->dev_mutex);
	return 0;
}

int usb_stor_reset_resume(struct usb_interface *intf)
{
	usb_stor_report_bus_reset(static_cast<struct usb_stor_device *>(usb_get_intfdata(intf)));
	return 0;
}

// No command runs while the port resets: the mutex is held until
// post_reset.
int usb_stor_pre_reset(struct usb_interface *intf)
{
	auto *us = static_cast<struct usb_stor_device *>(usb_get_intfdata(intf));
	// handle_errors drops this mutex around its port reset; it would deadlock here otherwise.
	mutex_lock(&us->dev_mutex);
	return 0;
}

int usb_stor_post_reset(struct usb_interface *intf)
{
	auto *us = static_cast<struct usb_stor_device *>(usb_get_intfdata(intf));
	// Reported before the mutex is released, so the SCSI layer knows of the reset before the next
	// command runs.
	usb_stor_report_bus_reset(us);
	mutex_unlock(&us->dev_mutex);
	return 0;
}

struct usb_driver usb_storage_driver = {
	.name = "usb-storage",
	.probe = usb_stor_probe,
	.disconnect = usb_stor_disconnect,
	.suspend = usb_stor_suspend,
	.resume = usb_stor_resume,
	.reset_resume = usb_stor_reset_resume,
	.pre_reset = usb_stor_pre_reset,
	.post_reset = usb_stor_post_reset,
	.id_table = usb_storage_usb_ids,
};

int __init usb_stor_init(void)
{
	printk(KERN_INFO "Initializing USB Mass Storage driver...\n");
	int retval = usb_register_driver(&usb_storage_driver, nullptr, "usb_storage");
	if (retval == 0)
		printk(KERN_INFO "USB Mass Storage support registered.\n");
	return retval;
}

} // namespace

device_initcall(usb_stor_init);
