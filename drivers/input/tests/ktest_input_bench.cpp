// Benchmark, run only when named ("ktest=bench"): the median cost in TSC
// cycles of a relative motion and its report, from input_event to the
// packet a reader of /dev/input/mice would get.
#include <quarn/errno.h>
#include <quarn/input.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/sort.h>
#include <asm/processor.h>
#include "../mousedev.h"

namespace {

// Odd, so that with every run kept the sorted samples[500] has 500 samples on either side and is
// the exact median.
constexpr int runs = 1001;
u64 samples[runs];

// Compares instead of subtracting, since a 64-bit difference does not fit the int result.
int cmp_u64(const void *a, const void *b)
{
	u64 x = *(const u64 *)a, y = *(const u64 *)b;
	return x < y ? -1 : x > y;
}

struct input_dev *bench_pointer(struct ktest *t)
{
	struct input_dev *dev = input_allocate_device();
	if (!dev)
		return nullptr;
	dev->name = "bench pointer";
	input_set_capability(dev, EV_KEY, BTN_LEFT);
	input_set_capability(dev, EV_REL, REL_X);
	input_set_capability(dev, EV_REL, REL_Y);
	if (input_register_device(dev)) {
		input_free_device(dev);
		ktest_fail(t, __FILE__, __LINE__, "no pointer");
		return nullptr;
	}
	return dev;
}

void motion_to_mice_packet(struct ktest *t)
{
	auto *client = static_cast<struct mousedev_client *>(kzalloc(sizeof(struct mousedev_client), GFP_KERNEL));
	struct input_dev *dev = bench_pointer(t);
	// Either one may be missing: the other is undone, and kfree takes a null client.
	if (!client || !dev) {
		kfree(client);
		if (dev)
			input_unregister_device(dev);
		return;
	}
	// The client is built by hand rather than by opening the device file, and zeroed memory alone
	// does not set up its lock.
	irq_spin_lock_init(&client->packet_lock);
	client->mousedev = mousedev_mix;
	mousedev_attach_client(mousedev_mix, client);
	KEXPECT_EQ(t, mousedev_open_device(mousedev_mix), 0);
	signed char packet[6];
	int n = 0;
	for (int i = 0; i < runs; i++) {
		u64 t0 = rdtsc();
		input_event(dev, EV_REL, REL_X, 1);
		input_sync(dev);
		mousedev_packet(client, packet);
		u64 t1 = rdtsc();
		// Keeps a sample only if the packet carries exactly the one step of X just sent. A run
		// whose packet differs leaves n below runs, and the check after the teardown then fails.
		if (packet[1] == 1)
			samples[n++] = t1 - t0;
	}
	// Undoes the set-up in reverse; the client is freed only after it has been detached from
	// mousedev_mix.
	mousedev_close_device(mousedev_mix);
	mousedev_detach_client(mousedev_mix, client);
	kfree(client);
	input_unregister_device(dev);
	KEXPECT_EQ(t, n, runs);
	if (!n)
		return;
	sort(samples, n, sizeof(samples[0]), cmp_u64, nullptr);
	printk(KERN_INFO "bench: mice motion to packet: median %llu cycles (%d runs)\n",
	       (unsigned long long)samples[n / 2], n);
}

} // namespace

KTEST_SUITE_EXPLICIT(input_bench, "bench", KTEST_LATE, {"mice_motion_to_packet", motion_to_mice_packet});
