// The benchmark: instructions (under -icount shift=0 the TSC counts them)
// per 18-byte GET_DESCRIPTOR control transfer to the first device on each
// controller and per GET_STATUS to its emulated root hub, from submission
// to completion and for the submission path alone; medians of many runs.
#include <quarn/completion.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/ktest.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/sort.h>
#include <quarn/usb.h>
#include <quarn/usb_hcd.h>
#include <asm/processor.h>

namespace {

// An odd count puts the median on a real sample: after sorting, index 201 / 2 = 100 has 100
// samples on either side.
constexpr int RUNS = 201;

// Lives on the stack of measure() for one transfer. done_at is written before done is signalled,
// so the waiter reads a finished time stamp.
struct run {
	struct completion done;
	u64 done_at;
};

void bench_complete(struct urb *urb)
{
	auto *r = static_cast<struct run *>(urb->context);
	// The clock is read before complete(), which keeps the cost of waking the waiter out of the
	// result.
	r->done_at = rdtsc();
	complete(&r->done);
}

int cmp_u64(const void *a, const void *b)
{
	u64 x = *static_cast<const u64 *>(a), y = *static_cast<const u64 *>(b);
	// Comparing instead of subtracting matters: a difference of 1 << 32 cut to an int would read
	// as equal.
	return x < y ? -1 : x > y;
}

// Medians of the whole transfer and of the submission, over RUNS transfers
// of the request to udev's endpoint 0; false when one failed.
bool measure(struct usb_device *udev, const struct usb_ctrlrequest &req, u64 *whole, u64 *submit)
{
	auto *setup = static_cast<struct usb_ctrlrequest *>(kmalloc(sizeof(req), GFP_KERNEL));
	auto *buf = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
	// One block holds both series: whole transfers at indices 0 to 200, submissions at 201 to 401.
	auto *w = static_cast<u64 *>(kmalloc(2 * RUNS * sizeof(u64), GFP_KERNEL));
	struct urb *urb = usb_alloc_urb(0, GFP_KERNEL);
	// ok carries a failure of allocation, submission or transfer alike: the loop ends, the medians
	// are skipped and the frees at the end still run.
	bool ok = setup && buf && w && urb;
	for (int i = 0; ok && i < RUNS; i++) {
		*setup = req;
		struct run r;
		init_completion(&r.done);
		usb_fill_control_urb(urb, udev, usb_rcvctrlpipe(udev, 0), reinterpret_cast<unsigned char *>(setup), buf,
				     req.wLength, bench_complete, &r);
		u64 start = rdtsc();
		ok = usb_submit_urb(urb, GFP_KERNEL) == 0;
		u64 submitted = rdtsc();
		if (ok && !wait_for_completion_timeout(&r.done, msecs_to_jiffies(5000))) {
			// After a timeout the URB still refers to r and buf. usb_kill_urb waits until it is
			// finished, so neither goes away under it.
			usb_kill_urb(urb);
			ok = false;
		}
		// A short answer counts as a failure too, as it would time a different transfer.
		ok = ok && urb->status == 0 && urb->actual_bytes == req.wLength;
		w[i] = r.done_at - start;
		w[RUNS + i] = submitted - start;
	}
	if (ok) {
		// Each half is sorted by itself, so the two medians may come from different runs.
		sort(w, RUNS, sizeof(u64), cmp_u64, nullptr);
		sort(w + RUNS, RUNS, sizeof(u64), cmp_u64, nullptr);
		*whole = w[RUNS / 2];
		*submit = w[RUNS + RUNS / 2];
	}
	usb_free_urb(urb);
	kfree(w);
	kfree(buf);
	kfree(setup);
	return ok;
}

void report(struct ktest *t, const char *what, const char *hc, struct usb_device *udev,
	    const struct usb_ctrlrequest &req)
{
	u64 whole = 0, submit = 0;
	bool ok = measure(udev, req, &whole, &submit);
	KEXPECT(t, ok);
	if (ok)
		printk(KERN_INFO "bench: usb %s on %s: median %llu instructions, submission %llu (%d runs)\n", what, hc,
		       (unsigned long long)whole, (unsigned long long)submit, RUNS);
}

void control_transfer_instructions(struct ktest *t)
{
	// wValue carries the descriptor type in its high byte, here 1 << 8 = 0x0100; the last field,
	// wLength, is also the byte count measure() insists on.
	const struct usb_ctrlrequest get_descriptor = {USB_DIR_IN, USB_REQ_GET_DESCRIPTOR, USB_DT_DEVICE << 8, 0, 18};
	const struct usb_ctrlrequest get_status = {USB_DIR_IN, USB_REQ_GET_STATUS, 0, 0, 2};
	for (struct pci_dev *pdev = nullptr; (pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev));) {
		if (pdev->class_code != 0x0c0320 && pdev->class_code != 0x0c0310)
			continue;
		const char *hc = pdev->class_code == 0x0c0320 ? "EHCI" : "OHCI";
		auto *hcd = static_cast<struct usb_hcd *>(dev_get_drvdata(&pdev->dev));
		if (!hcd || !hcd->self.root_hub)
			continue;
		struct usb_device *rh = hcd->self.root_hub, *found = nullptr;
		// Up to 100 passes of 50 ms. Without a configured device the root hub is still measured
		// and the second report is left out.
		for (int waited = 0; !found && waited < 5000; waited += 50) {
			for (int i = 0; i < rh->maxchild && !found; i++)
				if (rh->children[i] && rh->children[i]->active_config)
					found = rh->children[i];
			if (!found)
				msleep(50);
		}
		report(t, "root-hub GET_STATUS", hc, rh, get_status);
		if (found)
			report(t, "GET_DESCRIPTOR(18)", hc, found, get_descriptor);
	}
}

} // namespace

KTEST_SUITE_EXPLICIT(usb_bench, "bench", KTEST_LATE, {"usb_control_transfer_instructions", control_transfer_instructions});
