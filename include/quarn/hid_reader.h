#pragma once
// What the character devices over a HID device (hidraw, hiddev) share: a
// reader's ring of head and tail under its owner's list_lock, and the
// wait for it to fill.
#include <quarn/errno.h>
#include <quarn/fcntl.h>
#include <quarn/fs.h>
#include <quarn/poll.h>
#include <quarn/sched.h>
#include <quarn/signal_types.h>
#include <quarn/spinlock.h>
#include <quarn/wait.h>

template <typename Reader>
bool hid_reader_empty(Reader *r)
{
	spin_lock_guard<irq_mode::save> g(r->owner->list_lock);
	return r->head == r->tail;
}

// Sleeps until r's ring holds something: 0, -EIO once the device is gone,
// -EAGAIN for a non-blocking file, -ERESTARTSYS on a signal. around(sleep)
// calls sleep(), which waits and returns the wait's result, with whatever
// the caller lets go of while asleep.
template <typename Reader, typename Around>
int hid_reader_wait(struct file *file, Reader *r, Around around)
{
	auto *dev = r->owner;
	while (hid_reader_empty(r)) {
		if (!dev->exist)
			return -EIO;
		if (file->f_flags & O_NONBLOCK)
			return -EAGAIN;
		if (signal_pending(current))
			return -ERESTARTSYS;
		auto sleep = [&] { return wait_event_interruptible(dev->wait, !hid_reader_empty(r) || !dev->exist); };
		if (around(sleep))
			return -ERESTARTSYS;
	}
	return 0;
}

// A poll of r's file: readable with something in the ring, an error and
// hang-up once the device is gone.
template <typename Reader>
unsigned int hid_reader_poll(struct file *file, Reader *r, poll_table *wait)
{
	poll_wait(file, &r->owner->wait, wait);
	if (!hid_reader_empty(r))
		return POLLIN | POLLRDNORM;
	if (!r->owner->exist)
		return POLLERR | POLLHUP;
	return 0;
}
