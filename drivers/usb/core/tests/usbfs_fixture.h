#pragma once
// A usbfs file on a scripted high-speed device, for the host tests of the
// device files; include it in one file of a test. The device's interface
// 0 has bulk IN 0x81 and OUT 0x02 (bInterval 0), interrupt IN 0x83
// (bInterval 4) and isochronous IN 0x84, and the file has claimed it.
#include <gtest/gtest.h>
#include "usb_fake_hcd.h"
#include "host_shims.h"
#include "fake_user_copy.h"
#include "../devio.h"
#include <quarn/errno.h>
#include <quarn/signal.h>
#include <quarn/wait.h>
#include <quarn/string.h>
#include <vector>

extern "C" int access_ok(const void *, unsigned long) { return 1; }
int usbfs_snoop; // devio.cpp's, which the test does not link
// Completion signals, as sent.
static std::vector<struct siginfo> signals_sent;
extern "C" int kill_pid_info_as_uid(int, struct siginfo *info, struct pid *, u32, u32, u32)
{
	signals_sent.push_back(*info);
	return 0;
}
extern "C" void put_pid(struct pid *) {}
// Interface 0 is claimed from the start: the binding code stays out.
extern "C" int usb_register_driver(struct usb_driver *, struct module *, const char *) { return 0; }
extern "C" void usb_deregister(struct usb_driver *) {}
extern "C" int usb_driver_claim_interface(struct usb_driver *, struct usb_interface *, void *) { return -EBUSY; }
extern "C" void usb_driver_release_interface(struct usb_driver *, struct usb_interface *) {}
extern "C" void security_task_getsecid(struct task_struct *, u32 *secid) { *secid = 0; }
extern "C" int default_wake_function(struct wait_queue_entry *, unsigned int, int, void *) { return 0; }
extern "C" void add_wait_queue(struct wait_queue_head *, struct wait_queue_entry *) {}
extern "C" void remove_wait_queue(struct wait_queue_head *, struct wait_queue_entry *) {}

struct usbfs_fixture : ::testing::Test {
	struct usb_device *dev = nullptr;
	struct usb_ep_record eps[4] = {};
	struct usb_altsetting alt = {};
	struct usb_interface intf = {};
	struct usb_config config = {};
	struct usbdev_file ps = {};
	std::vector<struct urb> seen; // copies of the URBs the controller got

	void SetUp() override
	{
		fake.reset();
		dev = fake.make_device(USB_SPEED_HIGH);
		const struct usb_endpoint_descriptor descs[] = {
			{7, 5, 0x81, 2, 512, 0, 0, 0}, {7, 5, 0x02, 2, 512, 0, 0, 0},
			{7, 5, 0x83, 3, 64, 4, 0, 0}, {7, 5, 0x84, 1, 1024, 1, 0, 0}};
		for (int i = 0; i < 4; i++) {
			eps[i].desc = descs[i];
			INIT_LIST_HEAD(&eps[i].urb_list);
			usb_enable_endpoint(dev, &eps[i]);
		}
		alt.desc = {9, 4, 0, 0, 4, 0xff, 0, 0, 0};
		alt.endpoint = eps;
		intf.altsetting = intf.cur_altsetting = &alt;
		intf.num_altsetting = 1;
		intf.dev.parent = &dev->dev;
		config.desc.bNumInterfaces = 1;
		config.interface[0] = &intf;
		dev->active_config = &config;
		ps.dev = dev;
		irq_spin_lock_init(&ps.lock);
		INIT_LIST_HEAD(&ps.list);
		INIT_LIST_HEAD(&ps.pending_urbs);
		INIT_LIST_HEAD(&ps.completed_urbs);
		init_waitqueue_head(&ps.wait);
		ps.claimed = 1; // interface 0
		fake.handler = [this](struct urb *urb) {
			seen.push_back(*urb);
			if (usb_pipein(urb->pipe) && urb->buffer_length >= 5) {
				memcpy(urb->buffer, "abcde", 5);
				urb->actual_bytes = 5;
			} else {
				urb->actual_bytes = urb->buffer_length;
			}
			return 0;
		};
	}
	void TearDown() override
	{
		usbfs_free_completed(&ps);
		delete dev;
	}
	int submit(struct usbdevfs_user_urb *u) { return usbfs_submit_urb(&ps, u, (u64)(u + 1), (u64)u, false); }
};

