// Firmware requests that fail before any loader is involved: no result
// pointer, and an asynchronous request for a module on its way out.
#include <gtest/gtest.h>
#include <quarn/errno.h>
#include <quarn/firmware.h>
#include <quarn/slab.h>
#include <quarn/mutex.h>
#include <quarn/notifier.h>
#include <quarn/completion.h>
#include "host_shims.h"

extern "C" {
void __mutex_init(struct mutex *lock, const char *name, void *key) {}
void __init_rwsem(struct rwsem *sem, const char *name, void *key) {}
int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb) { return 0; }
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb) { return 0; }
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long event, void *data) { return 0; }
void init_waitqueue_head(struct wait_queue_head *) {}
void complete(struct completion *x) { x->done++; }
void wait_for_completion(struct completion *x) { x->done--; }
// Every module is going away.
bool try_module_get(struct module *mod) { return false; }
// Nothing here gets as far as a buffer or a timer.
void *vmalloc(unsigned long size) { return kzalloc(size, GFP_KERNEL); }
void vfree(const void *addr) { kfree(addr); }
}

namespace {

int callbacks;
void count_callback(const struct firmware *fw, void *context) { callbacks++; }

TEST(firmware_class, requests_refused_up_front_call_nothing_back)
{
	long live = host_kmalloc_live;
	EXPECT_EQ(request_firmware(nullptr, "x.bin", nullptr), -EINVAL);
	callbacks = 0;
	EXPECT_EQ(request_firmware_nowait(reinterpret_cast<struct module *>(1), 1, "x.bin", nullptr, nullptr,
					  count_callback),
		  -EFAULT);
	EXPECT_EQ(callbacks, 0) << "the callback is never called";
	EXPECT_EQ(host_kmalloc_live, live) << "the work record is freed";
	release_firmware(nullptr);
}

} // namespace
