#pragma once
// The handle of a suite's recording handler on a device: made, registered
// and opened when the handler connects, undone when it disconnects.
#include <quarn/errno.h>
#include <quarn/input.h>
#include <quarn/slab.h>

// handler's handle on dev, registered and open, in *out: 0, or the error
// with nothing left behind.
static inline int ktest_input_attach(struct input_handler *handler, struct input_dev *dev,
				     struct input_handle **out)
{
	auto *h = static_cast<struct input_handle *>(kzalloc(sizeof(struct input_handle), GFP_KERNEL));
	if (!h)
		return -ENOMEM;
	h->dev = dev;
	h->handler = handler;
	h->name = handler->name;
	if (int err = input_register_handle(h); err) {
		kfree(h);
		return err;
	}
	if (int err = input_open_device(h); err) {
		input_unregister_handle(h);
		kfree(h);
		return err;
	}
	*out = h;
	return 0;
}

static inline void ktest_input_detach(struct input_handle *h)
{
	input_close_device(h);
	input_unregister_handle(h);
	kfree(h);
}
