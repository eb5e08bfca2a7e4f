#pragma once
// What the hook core asks of the rest of the kernel, recorded for the tests.
#include <quarn/skbuff.h>

struct module;

extern int fake_freed_skbs;      // kfree_skb calls
extern int fake_module_refs;     // module references held
extern struct module *fake_going_module; // try_module_get refuses it
extern int fake_interrupted;     // mutex_lock_interruptible answers -EINTR while set
extern int fake_pulled;          // the last __pskb_pull_tail delta, -1 when none
extern bool fake_pull_fails;
extern struct skbuff *fake_segments; // what skb_gso_segment answers (an error pointer by default)
extern int fake_segment_features;     // the features it was last asked for, -1 when never

// A zeroed packet with a data area of its own, freed by the test.
struct fake_skb {
	struct skbuff skb = {};
	alignas(16) unsigned char area[256 + sizeof(struct data_area_info)] = {};
	fake_skb()
	{
		skb.head = skb.data = area;
		skb.end = 256;
		skb.len = 64;
		skb.tail = 64;
		atomic_set(&skb_info(&skb)->data_refs, 1);
	}
};
