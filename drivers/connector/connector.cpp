// The connector: kernel callbacks under two-part identifiers, reached by
// messages that programs send over netlink protocol 11 and run one at a
// time in the "cqueue" worker; programs may ask to hear of callbacks in
// given identifier ranges coming and going.
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <quarn/bottom_half.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/mutex.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/workqueue.h>
#include "connector.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "cn."
#include <quarn/moduleparam.h>

namespace {

constexpr u32 CN_NETLINK_GROUPS = 21;
constexpr int CN_CBQ_NAMELEN = 32;

unsigned int cn_idx = 0xffffffffu;
unsigned int cn_val = 0xffffffffu;
module_param(cn_idx, uint, 0);
module_param(cn_val, uint, 0);

struct connector_callback;

struct cn_work_data {
	void (*release)(struct skbuff *skb);
	struct skbuff *skb;
	struct cn_msg *msg;
	void (*callback)(struct cn_msg *msg);
	struct connector_callback *free; // a temporary entry to free after the run
};

struct connector_callback {
	struct list_head list;
	struct work_struct work;
	char name[CN_CBQ_NAMELEN];
	struct cb_id id;
	struct cn_work_data data;
	u32 seq, group;
};

struct connector_queue {
	atomic_t refcnt;
	char name[CN_CBQ_NAMELEN];
	struct workqueue_struct *wq;
	struct list_head queue_list; // under queue_lock
	bh_spinlock_t queue_lock;
	struct sock *nls;
};

struct {
	struct cb_id id;
	struct sock *nls;
	struct connector_queue *cbdev;
	bool initialized;
} cn_state;

// Stored notification requests, newest first.
struct notify_entry {
	struct list_head list;
	struct cn_ctl_msg *ctl;
};
LIST_HEAD(notify_list);
DEFINE_MUTEX(notify_lock);

bool same_id(const struct cb_id *a, const struct cb_id *b) { return a->idx == b->idx && a->val == b->val; }

void connector_work_run(struct work_struct *work)
{
	auto *cb = container_of(work, struct connector_callback, work);
	struct cn_work_data *d = &cb->data;
	struct connector_callback *to_free = d->free;
	d->callback(d->msg);
	d->release(d->skb);
	d->skb = nullptr;
	kfree(to_free);
}

int connector_dispatch(struct skbuff *skb)
{
	auto *msg = (struct cn_msg *)nlmsg_data((struct netlink_message *)skb->data);
	struct connector_queue *dev = cn_state.cbdev;
	int err = -ENODEV;
	spin_bh_guard g(dev->queue_lock);
	struct connector_callback *cb;
	list_for_each_entry(cb, &dev->queue_list, list)
	{
		if (!same_id(&cb->id, &msg->id))
			continue;
		if (!work_pending(&cb->work) && !cb->data.skb) {
			cb->data = {kfree_skb, skb, msg, cb->data.callback, nullptr};
			err = queue_work(dev->wq, &cb->work) ? 0 : -EINVAL;
			if (err)
				cb->data.skb = nullptr;
		} else {
			// Busy: a temporary entry carries this message.
			auto *tmp = (struct connector_callback *)kzalloc(sizeof(struct connector_callback), GFP_ATOMIC);
			if (!tmp) {
				err = -ENOMEM;
				break;
			}
			tmp->data = {kfree_skb, skb, msg, cb->data.callback, tmp};
			INIT_WORK(&tmp->work, connector_work_run);
			err = queue_work(dev->wq, &tmp->work) ? 0 : -EINVAL;
			if (err)
				kfree(tmp);
		}
		break;
	}
	return err;
}

void connector_receive(struct skbuff *skb)
{
	atomic_inc(&skb->users);
	auto *nlh = (struct netlink_message *)skb->data;
	bool ok = skb->len >= (u32)NLMSG_HDRLEN && nlh->length >= (u32)(NLMSG_HDRLEN + sizeof(struct cn_msg)) &&
		  nlh->length <= skb->len && nlh->length <= CONNECTOR_MAX_MSG_SIZE;
	if (ok) {
		auto *msg = (struct cn_msg *)nlmsg_data(nlh);
		ok = (u32)msg->len + sizeof(*msg) + NLMSG_HDRLEN <= nlh->length;
	}
	if (!ok || connector_dispatch(skb) < 0)
		kfree_skb(skb);
}

bool in_ranges(u32 x, const struct cn_notify_req *r, u32 n)
{
	for (u32 i = 0; i < n; i++)
		if (x >= r[i].first && x - r[i].first < r[i].range)
			return true;
	return false;
}

void connector_notify(const struct cb_id *id, u32 event)
{
	mutex_guard g(notify_lock);
	struct notify_entry *ent;
	list_for_each_entry(ent, &notify_list, list)
	{
		struct cn_ctl_msg *ctl = ent->ctl;
		auto *req = (const struct cn_notify_req *)ctl->data;
		if (!in_ranges(id->idx, req, ctl->idx_notify_num) ||
		    !in_ranges(id->val, req + ctl->idx_notify_num, ctl->val_notify_num))
			continue;
		struct cn_msg m = {};
		m.id = *id;
		m.ack = event;
		(void)cn_netlink_send(&m, ctl->group, GFP_KERNEL);
	}
}

bool same_request(const struct cn_ctl_msg *a, const struct cn_ctl_msg *b)
{
	if (a->idx_notify_num != b->idx_notify_num || a->val_notify_num != b->val_notify_num || a->len != b->len)
		return false;
	if (a->len == (a->idx_notify_num + a->val_notify_num) * sizeof(struct cn_notify_req))
		return !memcmp(a->data, b->data, a->len);
	return true;
}

void connector_notify_request(struct cn_msg *msg)
{
	if (msg->len < sizeof(struct cn_ctl_msg))
		return;
	auto *ctl = (struct cn_ctl_msg *)msg->data;
	// In 64 bits: counts near 2^29 must not wrap the size to the data length.
	u64 size = sizeof(*ctl) + (u64)sizeof(struct cn_notify_req) * ((u64)ctl->idx_notify_num + ctl->val_notify_num);
	if (size != msg->len || (u64)ctl->len + sizeof(*ctl) != msg->len)
		return;
	if (!ctl->group) {
		mutex_guard g(notify_lock);
		struct notify_entry *ent, *n;
		list_for_each_entry_safe(ent, n, &notify_list, list)
		{
			if (same_request(ent->ctl, ctl)) {
				list_del(&ent->list);
				kfree(ent);
			}
		}
		return;
	}
	auto *ent = (struct notify_entry *)kzalloc(sizeof(struct notify_entry) + size, GFP_KERNEL);
	if (!ent)
		return;
	ent->ctl = (struct cn_ctl_msg *)(ent + 1);
	memcpy(ent->ctl, ctl, size);
	mutex_guard g(notify_lock);
	list_add(&ent->list, &notify_list);
}

int connector_seq_show(struct seq_file *m, void *)
{
	struct connector_queue *dev = cn_state.cbdev;
	seq_printf(m, "Name            ID\n");
	spin_bh_guard g(dev->queue_lock);
	struct connector_callback *cb;
	list_for_each_entry(cb, &dev->queue_list, list) seq_printf(m, "%-15s %u:%u\n", cb->name, cb->id.idx, cb->id.val);
	return 0;
}

int connector_proc_open(struct inode *, struct file *file) { return single_open(file, connector_seq_show, nullptr); }

const struct file_operations connector_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = connector_proc_open,
	.release = single_release,
};

struct connector_queue *connector_queue_alloc(const char *name, struct sock *nls)
{
	auto *dev = (struct connector_queue *)kzalloc(sizeof(struct connector_queue), GFP_KERNEL);
	if (!dev)
		return nullptr;
	strlcpy(dev->name, name, sizeof(dev->name));
	INIT_LIST_HEAD(&dev->queue_list);
	bh_spin_lock_init(&dev->queue_lock);
	dev->nls = nls;
	dev->wq = create_singlethread_workqueue(dev->name);
	if (!dev->wq) {
		kfree(dev);
		return nullptr;
	}
	return dev;
}

// Takes the queue down: its work queue first, so no callback runs; the
// entries left on it go with it.
void connector_queue_free(struct connector_queue *dev)
{
	destroy_workqueue(dev->wq);
	LIST_HEAD(left);
	{
		spin_bh_guard g(dev->queue_lock);
		list_splice_init(&dev->queue_list, &left);
	}
	struct connector_callback *cb, *next;
	list_for_each_entry_safe(cb, next, &left, list)
	{
		list_del(&cb->list);
		kfree(cb);
		atomic_dec(&dev->refcnt);
	}
	while (int left_refs = atomic_read(&dev->refcnt)) {
		printk(KERN_INFO "Waiting for %s to become free: refcnt=%d.\n", dev->name, left_refs);
		msleep(1000);
	}
	kfree(dev);
}

// Frees an entry already off the queue once no work of it is pending.
void connector_callback_free(struct connector_queue *dev, struct connector_callback *cb)
{
	flush_workqueue(dev->wq);
	kfree(cb);
	atomic_dec(&dev->refcnt);
}

int connector_start(void)
{
	cn_state.id = {cn_idx, cn_val};
	cn_state.nls = netlink_kernel_create(&init_net, NETLINK_CONNECTOR, CN_NETLINK_GROUPS, connector_receive, nullptr,
					 nullptr);
	if (!cn_state.nls)
		return -EIO;
	cn_state.cbdev = connector_queue_alloc("cqueue", cn_state.nls);
	if (!cn_state.cbdev) {
		netlink_kernel_release(cn_state.nls);
		return -EINVAL;
	}
	cn_state.initialized = true;
	if (cn_add_callback(&cn_state.id, "connector", connector_notify_request)) {
		cn_state.initialized = false;
		connector_queue_free(cn_state.cbdev);
		netlink_kernel_release(cn_state.nls);
		return -EINVAL;
	}
	(void)proc_net_fops_create(&init_net, "connector", 0444, &connector_proc_fops);
	return 0;
}

// The teardown of connector_start; built in, nothing runs it.
[[maybe_unused]] void connector_stop()
{
	cn_state.initialized = false;
	proc_net_remove(&init_net, "connector");
	cn_del_callback(&cn_state.id);
	connector_queue_free(cn_state.cbdev);
	cn_state.cbdev = nullptr;
	netlink_kernel_release(cn_state.nls);
	cn_state.nls = nullptr;
}

} // namespace

extern "C" {

int cn_add_callback(const struct cb_id *id, const char *name, void (*callback)(struct cn_msg *msg))
{
	if (!cn_state.initialized)
		return -EAGAIN;
	struct connector_queue *dev = cn_state.cbdev;
	auto *cb = (struct connector_callback *)kzalloc(sizeof(struct connector_callback), GFP_KERNEL);
	if (!cb) {
		printk(KERN_ERR "Failed to create new callback queue.\n");
		return -ENOMEM;
	}
	strlcpy(cb->name, name, sizeof(cb->name));
	cb->id = *id;
	cb->data.callback = callback;
	cb->group = id->idx;
	INIT_WORK(&cb->work, connector_work_run);
	{
		spin_bh_guard g(dev->queue_lock);
		struct connector_callback *o;
		list_for_each_entry(o, &dev->queue_list, list)
		{
			if (same_id(&o->id, id)) {
				g.unlock();
				kfree(cb);
				return -EINVAL;
			}
		}
		list_add_tail(&cb->list, &dev->queue_list);
		atomic_inc(&dev->refcnt);
	}
	connector_notify(id, 0);
	return 0;
}
EXPORT_SYMBOL(cn_add_callback);

void cn_del_callback(const struct cb_id *id)
{
	struct connector_queue *dev = cn_state.cbdev;
	struct connector_callback *found = nullptr;
	{
		spin_bh_guard g(dev->queue_lock);
		struct connector_callback *cb;
		list_for_each_entry(cb, &dev->queue_list, list)
		{
			if (same_id(&cb->id, id)) {
				list_del(&cb->list);
				found = cb;
				break;
			}
		}
	}
	if (found)
		connector_callback_free(dev, found);
	connector_notify(id, 1);
}
EXPORT_SYMBOL(cn_del_callback);

int cn_netlink_send(struct cn_msg *msg, u32 group, gfp_t gfp)
{
	if (!cn_state.initialized)
		return -ENODEV;
	if (!group) {
		struct connector_queue *dev = cn_state.cbdev;
		spin_bh_guard g(dev->queue_lock);
		struct connector_callback *cb;
		list_for_each_entry(cb, &dev->queue_list, list)
		{
			if (same_id(&cb->id, &msg->id)) {
				group = cb->group;
				break;
			}
		}
		if (!group)
			return -ENODEV;
	}
	if (!netlink_has_listeners(cn_state.nls, group))
		return -ESRCH;
	size_t size = NLMSG_ALIGN(sizeof(*msg) + msg->len + NLMSG_HDRLEN);
	struct skbuff *skb = skb_new((unsigned int)size, gfp);
	if (!skb)
		return -ENOMEM;
	struct netlink_message *nlh = nlmsg_put(skb, 0, msg->seq, NLMSG_DONE, (int)(sizeof(*msg) + msg->len), 0);
	if (!nlh) {
		kfree_skb(skb);
		return -EINVAL;
	}
	memcpy(nlmsg_data(nlh), msg, sizeof(*msg) + msg->len);
	// The length counts the zeroed padding too.
	nlh->length = (u32)size;
	NETLINK_CB(skb)->dst_group = group;
	return netlink_broadcast(cn_state.nls, skb, 0, group, gfp);
}
EXPORT_SYMBOL(cn_netlink_send);

} // extern "C"

// After the netlink family; before the process events register.
subsys_initcall(connector_start);
