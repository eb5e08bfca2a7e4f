#include "netfilter_fakes.h"
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/mutex.h>

int fake_freed_skbs;
int fake_module_refs;
struct module *fake_going_module;
int fake_interrupted;
int fake_pulled = -1;
struct skbuff *fake_segments = (struct skbuff *)ERR_PTR(-EPROTONOSUPPORT);
int fake_segment_features = -1;
bool fake_pull_fails;

extern "C" {
void mutex_lock(struct mutex *lock) {}
void mutex_unlock(struct mutex *lock) {}
int mutex_lock_interruptible(struct mutex *lock) { return fake_interrupted ? -EINTR : 0; }
void synchronize_net(void) {}
void synchronize_rcu(void) {}
void local_bh_disable(void) {}
void local_bh_enable(void) {}
bool try_module_get(struct module *mod)
{
	if (mod && mod == fake_going_module)
		return false;
	fake_module_refs++;
	return true;
}
void module_put(struct module *mod) { fake_module_refs--; }
void kfree_skb(struct skbuff *skb) { fake_freed_skbs++; }
struct skbuff *skb_gso_segment(struct skbuff *skb, int features)
{
	fake_segment_features = features;
	return fake_segments;
}
unsigned char *__pskb_pull_tail(struct skbuff *skb, int delta)
{
	fake_pulled = delta;
	return fake_pull_fails ? nullptr : skb->data;
}
int sprint_symbol(char *buffer, unsigned long address) { return 0; }
}
