// Kernel probes, the processor-independent half: registration, the probe
// table and aggregates of several probes on one address, the pages of
// instruction slots, return-probe instances, the enable switch and the
// debugfs files. The trap path reads the table with interrupts off and no
// lock, so nothing it can reach is freed before a grace period.
#include <quarn/debugfs.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fs.h>
#include <quarn/hash.h>
#include <quarn/init.h>
#include <quarn/kallsyms.h>
#include <quarn/kernel.h>
#include <quarn/libfs.h>
#include <quarn/kprobes.h>
#include <quarn/mm.h>
#include <quarn/module.h>
#include <quarn/mutex.h>
#include <quarn/notifier.h>
#include <quarn/percpu.h>
#include <quarn/printk.h>
#include <quarn/rculist.h>
#include <quarn/rcupdate.h>
#include <quarn/sched.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>

static struct hlist_head probe_table[KPROBE_TABLE_SIZE];
static struct hlist_head return_instance_table[KPROBE_TABLE_SIZE];
static struct {
	irq_spinlock_t lock;
} __attribute__((aligned(128))) kretprobe_table_locks[KPROBE_TABLE_SIZE];

DEFINE_MUTEX(probe_mutex);
static bool probes_enabled;
static bool kprobes_initialized;

// The probe being handled on this CPU, and the member of an aggregate
// whose handler runs, so that the aggregate can forward faults and breaks.
static DEFINE_PER_CPU(struct kprobe *, running_probe);
static DEFINE_PER_CPU(struct kprobe *, running_member);
static DEFINE_PER_CPU(struct probe_control_block, probe_ctl);

struct blacklist_entry {
	const char *name;
	unsigned long start;
	unsigned long size;
};
static struct blacklist_entry probe_blacklist[] = {
	{"preempt_schedule", 0, 0},
	{nullptr, 0, 0},
};
// It returns on the next task's stack, where no instance of the caller is.
static struct blacklist_entry return_probe_blacklist[] = {
	{"switch_cpu_context", 0, 0},
	{nullptr, 0, 0},
};

extern "C" __kprobes struct kprobe *kprobe_running(void) { return __get_cpu_var(running_probe); }
extern "C" __kprobes void reset_current_kprobe(void) { __get_cpu_var(running_probe) = nullptr; }
extern "C" void kprobe_set_running(struct kprobe *p);
extern "C" __kprobes void kprobe_set_running(struct kprobe *p) { __get_cpu_var(running_probe) = p; }
extern "C" __kprobes struct probe_control_block *get_kprobe_ctlblk(void) { return &__get_cpu_var(probe_ctl); }
extern "C" bool kprobes_globally_enabled(void) { return probes_enabled; }

static __kprobes unsigned long probe_hash(const void *key) { return hash_64((u64)(unsigned long)key, KPROBE_TABLE_BITS); }

// ---- Instruction slots ----

struct insn_slot_page {
	struct list_head list;
	u8 *code;
	u8 slot_state[INSN_SLOTS_PER_PAGE];
	u32 used_count;
	u32 dirty_count;
};
enum { SLOT_CLEAN = 0, SLOT_DIRTY = 1, SLOT_USED = 2 };

static LIST_HEAD(insn_slot_pages);
static int dirty_slots;

// True when the page was freed.
static bool release_slot(struct insn_slot_page *kip, int idx)
{
	kip->slot_state[idx] = SLOT_CLEAN;
	kip->used_count--;
	if (kip->used_count)
		return false;
	// The last page stays, so that a lone probe does not churn pages.
	if (kip->list.next == &insn_slot_pages && kip->list.prev == &insn_slot_pages)
		return false;
	list_del(&kip->list);
	module_free(nullptr, kip->code);
	kfree(kip);
	return true;
}

static void collect_garbage_slots(void)
{
	// The copies may still run on other CPUs until a grace period ends.
	synchronize_rcu();
	struct insn_slot_page *kip, *next;
	list_for_each_entry_safe(kip, next, &insn_slot_pages, list) {
		if (!kip->dirty_count)
			continue;
		kip->dirty_count = 0;
		for (int i = 0; i < INSN_SLOTS_PER_PAGE; i++)
			if (kip->slot_state[i] == SLOT_DIRTY && release_slot(kip, i))
				break;
	}
	dirty_slots = 0;
}

extern "C" u8 *insn_slot_get(void)
{
	for (int pass = 0; pass < 2; pass++) {
		struct insn_slot_page *kip;
		list_for_each_entry(kip, &insn_slot_pages, list) {
			if (kip->used_count >= INSN_SLOTS_PER_PAGE)
				continue;
			for (int i = 0; i < INSN_SLOTS_PER_PAGE; i++)
				if (kip->slot_state[i] == SLOT_CLEAN) {
					kip->slot_state[i] = SLOT_USED;
					kip->used_count++;
					return kip->code + i * INSN_SLOT_SIZE;
				}
			kip->used_count = INSN_SLOTS_PER_PAGE;
		}
		if (pass || !dirty_slots)
			break;
		collect_garbage_slots();
	}
	struct insn_slot_page *kip = (struct insn_slot_page *)kmalloc(sizeof(*kip), GFP_KERNEL);
	if (!kip)
		return nullptr;
	// Module space keeps the copies within reach of the kernel's
	// RIP-relative operands.
	kip->code = (u8 *)module_alloc(PAGE_SIZE);
	if (!kip->code) {
		kfree(kip);
		return nullptr;
	}
	memset(kip->slot_state, SLOT_CLEAN, sizeof(kip->slot_state));
	kip->slot_state[0] = SLOT_USED;
	kip->used_count = 1;
	kip->dirty_count = 0;
	list_add(&kip->list, &insn_slot_pages);
	return kip->code;
}

extern "C" void free_insn_slot(u8 *slot, int dirty)
{
	struct insn_slot_page *kip;
	list_for_each_entry(kip, &insn_slot_pages, list) {
		if (slot < kip->code || slot >= kip->code + PAGE_SIZE)
			continue;
		int idx = (int)((slot - kip->code) / INSN_SLOT_SIZE);
		if (dirty) {
			kip->slot_state[idx] = SLOT_DIRTY;
			kip->dirty_count++;
			if (++dirty_slots > INSN_SLOTS_PER_PAGE)
				collect_garbage_slots();
		} else {
			release_slot(kip, idx);
		}
		return;
	}
}

// ---- The probe table ----

extern "C" __kprobes struct kprobe *get_kprobe(void *addr)
{
	struct hlist_node *node;
	struct kprobe *p;
	hlist_for_each_entry(p, node, &probe_table[probe_hash(addr)], hlist)
		if (p->address == addr)
			return p;
	return nullptr;
}

static int __kprobes aggr_pre_handler(struct kprobe *p, struct entry_regs *regs);

static bool is_aggregate(const struct kprobe *p) { return p->on_hit == aggr_pre_handler; }

static int __kprobes aggr_pre_handler(struct kprobe *p, struct entry_regs *regs)
{
	struct kprobe *kp;
	list_for_each_entry_rcu(kp, &p->list, list) {
		if (kp->on_hit) {
			__get_cpu_var(running_member) = kp;
			if (kp->on_hit(kp, regs))
				return 1;
		}
		__get_cpu_var(running_member) = nullptr;
	}
	return 0;
}

static void __kprobes aggr_post_handler(struct kprobe *p, struct entry_regs *regs, unsigned long flags)
{
	struct kprobe *kp;
	list_for_each_entry_rcu(kp, &p->list, list) {
		if (kp->after_step) {
			__get_cpu_var(running_member) = kp;
			kp->after_step(kp, regs, flags);
			__get_cpu_var(running_member) = nullptr;
		}
	}
}

static int __kprobes aggr_fault_handler(struct kprobe *p, struct entry_regs *regs, int trapnr)
{
	struct kprobe *cur = __get_cpu_var(running_member);
	return cur && cur->on_fault && cur->on_fault(cur, regs, trapnr) ? 1 : 0;
}

static int __kprobes aggr_break_handler(struct kprobe *p, struct entry_regs *regs)
{
	struct kprobe *cur = __get_cpu_var(running_member);
	int ret = cur && cur->on_break && cur->on_break(cur, regs) ? 1 : 0;
	__get_cpu_var(running_member) = nullptr;
	return ret;
}

extern "C" __kprobes void kprobes_inc_nmissed_count(struct kprobe *p)
{
	if (!is_aggregate(p)) {
		p->missed++;
		return;
	}
	struct kprobe *kp;
	list_for_each_entry_rcu(kp, &p->list, list)
		kp->missed++;
}

static void copy_probe(struct kprobe *from, struct kprobe *to)
{
	to->saved_byte = from->saved_byte;
	to->insn_copy = from->insn_copy;
}

// The aggregate already holds a member; p joins it.
static int add_new_kprobe(struct kprobe *ap, struct kprobe *p)
{
	if (p->on_break) {
		if (ap->on_break)
			return -EEXIST;
		list_add_tail_rcu(&p->list, &ap->list);
		ap->on_break = aggr_break_handler;
	} else {
		list_add_rcu(&p->list, &ap->list);
	}
	if (p->after_step && !ap->after_step)
		ap->after_step = aggr_post_handler;
	return 0;
}

static void init_aggr_kprobe(struct kprobe *ap, struct kprobe *p)
{
	copy_probe(p, ap);
	ap->address = p->address;
	ap->on_hit = aggr_pre_handler;
	ap->on_fault = aggr_fault_handler;
	if (p->after_step)
		ap->after_step = aggr_post_handler;
	if (p->on_break)
		ap->on_break = aggr_break_handler;
	INIT_LIST_HEAD(&ap->list);
	list_add_rcu(&p->list, &ap->list);
	// Replace in place, so that a walker sees one or the other.
	ap->hlist.next = p->hlist.next;
	ap->hlist.pprev = p->hlist.pprev;
	__atomic_store_n(p->hlist.pprev, &ap->hlist, __ATOMIC_RELEASE);
	if (ap->hlist.next)
		ap->hlist.next->pprev = &ap->hlist.next;
}

static int register_aggr_kprobe(struct kprobe *old, struct kprobe *p)
{
	struct kprobe *ap = old;
	if (!is_aggregate(old)) {
		ap = (struct kprobe *)kzalloc(sizeof(*ap), GFP_KERNEL);
		if (!ap)
			return -ENOMEM;
		init_aggr_kprobe(ap, old);
	}
	copy_probe(ap, p);
	return add_new_kprobe(ap, p);
}

static bool in_blacklist(unsigned long addr)
{
	for (const struct blacklist_entry *b = probe_blacklist; b->name; b++)
		if (b->start && addr >= b->start && addr < b->start + b->size)
			return true;
	return false;
}

static bool in_excluded_text(unsigned long addr)
{
	return addr >= (unsigned long)__kprobes_text_start && addr < (unsigned long)__kprobes_text_end;
}

static u8 *probe_address(struct kprobe *p)
{
	if (p->symbol) {
		if (p->address)
			return nullptr;
		unsigned long a = kallsyms_lookup_name(p->symbol);
		if (!a)
			return nullptr;
		return (u8 *)(a + p->offset);
	}
	if (!p->address)
		return nullptr;
	return p->address + p->offset;
}

static bool probeable_text(unsigned long a)
{
	return kernel_text_address(a) && !in_excluded_text(a) && !in_blacklist(a);
}

static int probe_register_one(struct kprobe *p, unsigned long caller)
{
	u8 *addr = probe_address(p);
	if (!addr)
		return -EINVAL;
	p->address = addr;
	if (!probeable_text((unsigned long)addr))
		return -EINVAL;

	p->refcounted_module = 0;
	struct module *probed = module_text_address((unsigned long)addr);
	if (probed) {
		struct module *calling = module_text_address(caller);
		if (calling != probed) {
			if (probed->state == MODULE_STATE_GOING || !try_module_get(probed))
				return -EINVAL;
			p->refcounted_module = 1;
		}
	}

	p->missed = 0;
	INIT_LIST_HEAD(&p->list);
	int ret = 0;
	{
		mutex_guard g(probe_mutex);
		struct kprobe *old = get_kprobe(addr);
		if (old) {
			ret = register_aggr_kprobe(old, p);
		} else if ((ret = arch_prepare_probe(p)) == 0) {
			INIT_HLIST_NODE(&p->hlist);
			hlist_add_head(&p->hlist, &probe_table[probe_hash(addr)]);
			if (probes_enabled)
				arch_arm_kprobe(p);
		}
	}
	if (ret && p->refcounted_module) {
		module_put(probed);
		p->refcounted_module = 0;
	}
	return ret;
}

// A member of the aggregate at its address, or the probe itself: the
// probe as the table holds it, or none.
static struct kprobe *registered_probe(struct kprobe *p)
{
	struct kprobe *old = get_kprobe(p->address);
	if (!old)
		return nullptr;
	if (old == p)
		return old;
	if (is_aggregate(old)) {
		struct kprobe *kp;
		list_for_each_entry(kp, &old->list, list)
			if (kp == p)
				return old;
	}
	return nullptr;
}

// Step 1 of removal, under probe_mutex. -EINVAL when p is not registered.
static int unregister_one_top(struct kprobe *p)
{
	struct kprobe *old = registered_probe(p);
	if (!old)
		return -EINVAL;
	if (old == p || (is_aggregate(old) && list_is_singular(&old->list))) {
		if (probes_enabled)
			arch_disarm_kprobe(p);
		hlist_del(&old->hlist);
		return 0;
	}
	if (p->on_break)
		old->on_break = nullptr;
	if (p->after_step) {
		bool other = false;
		struct kprobe *kp;
		list_for_each_entry(kp, &old->list, list)
			if (kp != p && kp->after_step)
				other = true;
		if (!other)
			old->after_step = nullptr;
	}
	list_del_rcu(&p->list);
	return 0;
}

// Step 3, after the grace period: old is the table's probe p belonged to,
// or p itself.
static void unregister_one_bottom(struct kprobe *p, struct kprobe *old)
{
	if (p->refcounted_module) {
		struct module *mod = module_text_address((unsigned long)p->address);
		if (mod)
			module_put(mod);
		p->refcounted_module = 0;
	}
	if (old == p) {
		arch_release_probe(p);
	} else if (list_is_singular(&old->list) && old->list.next == &p->list) {
		// p was the aggregate's last member.
		list_del(&p->list);
		arch_release_probe(old);
		kfree(old);
	}
}

// What the first half found for each probe: its holder in the table.
static void unregister_probes(struct kprobe **kps, int num, struct kprobe **holders)
{
	{
		mutex_guard g(probe_mutex);
		for (int i = 0; i < num; i++) {
			holders[i] = registered_probe(kps[i]);
			if (unregister_one_top(kps[i]) < 0)
				kps[i]->address = nullptr;
		}
	}
	synchronize_rcu();
	for (int i = 0; i < num; i++)
		if (kps[i]->address)
			unregister_one_bottom(kps[i], holders[i]);
}

static void unregister_many(struct kprobe **kps, int num)
{
	// Small batches keep the holders on the stack.
	while (num > 0) {
		int n = num < 16 ? num : 16;
		struct kprobe *holders[16];
		unregister_probes(kps, n, holders);
		kps += n;
		num -= n;
	}
}

extern "C" int register_kprobe(struct kprobe *p)
{
	return probe_register_one(p, (unsigned long)__builtin_return_address(0));
}
EXPORT_SYMBOL_GPL(register_kprobe);

extern "C" int register_kprobes(struct kprobe **kps, int num)
{
	if (num <= 0)
		return -EINVAL;
	unsigned long caller = (unsigned long)__builtin_return_address(0);
	for (int i = 0; i < num; i++) {
		int ret = probe_register_one(kps[i], caller);
		if (ret < 0) {
			if (i > 0)
				unregister_many(kps, i);
			return ret;
		}
	}
	return 0;
}
EXPORT_SYMBOL_GPL(register_kprobes);

extern "C" void unregister_kprobe(struct kprobe *p) { unregister_many(&p, 1); }
EXPORT_SYMBOL_GPL(unregister_kprobe);

extern "C" void unregister_kprobes(struct kprobe **kps, int num)
{
	if (num > 0)
		unregister_many(kps, num);
}
EXPORT_SYMBOL_GPL(unregister_kprobes);

// ---- jprobes ----

static int register_jprobe_one(struct jprobe *jp, unsigned long caller)
{
	unsigned long entry = (unsigned long)jp->entry;
	if (!probeable_text(entry))
		return -EINVAL;
	jp->kp.on_hit = jprobe_enter;
	jp->kp.on_break = jprobe_leave;
	return probe_register_one(&jp->kp, caller);
}

static void unregister_jprobes_many(struct jprobe **jps, int num)
{
	while (num > 0) {
		int n = num < 16 ? num : 16;
		struct kprobe *kps[16], *holders[16];
		for (int i = 0; i < n; i++)
			kps[i] = &jps[i]->kp;
		unregister_probes(kps, n, holders);
		jps += n;
		num -= n;
	}
}

extern "C" int register_jprobe(struct jprobe *jp)
{
	return register_jprobe_one(jp, (unsigned long)__builtin_return_address(0));
}
EXPORT_SYMBOL_GPL(register_jprobe);

extern "C" int register_jprobes(struct jprobe **jps, int num)
{
	if (num <= 0)
		return -EINVAL;
	unsigned long caller = (unsigned long)__builtin_return_address(0);
	for (int i = 0; i < num; i++) {
		int ret = register_jprobe_one(jps[i], caller);
		if (ret < 0) {
			if (i > 0)
				unregister_jprobes_many(jps, i);
			return ret;
		}
	}
	return 0;
}
EXPORT_SYMBOL_GPL(register_jprobes);

extern "C" void unregister_jprobe(struct jprobe *jp) { unregister_jprobes_many(&jp, 1); }
EXPORT_SYMBOL_GPL(unregister_jprobe);

extern "C" void unregister_jprobes(struct jprobe **jps, int num)
{
	if (num > 0)
		unregister_jprobes_many(jps, num);
}
EXPORT_SYMBOL_GPL(unregister_jprobes);

// ---- Return probes ----

static __kprobes unsigned long instance_bucket(struct task_struct *tsk) { return probe_hash(tsk); }

extern "C" __kprobes void kretprobe_hash_lock(struct task_struct *tsk, struct hlist_head **head, unsigned long *flags)
{
	unsigned long b = instance_bucket(tsk);
	*head = &return_instance_table[b];
	*flags = spin_ops::lock_irqsave(&kretprobe_table_locks[b].lock);
}

extern "C" __kprobes void kretprobe_hash_unlock(struct task_struct *tsk, unsigned long *flags)
{
	spin_ops::unlock_irqrestore(&kretprobe_table_locks[instance_bucket(tsk)].lock, *flags);
}

extern "C" __kprobes void recycle_rp_inst(struct return_instance *ri, struct hlist_head *head)
{
	hlist_del(&ri->hlist);
	INIT_HLIST_NODE(&ri->hlist);
	if (ri->rp) {
		irqsave_guard g(ri->rp->lock);
		hlist_add_head(&ri->hlist, &ri->rp->free_pool);
	} else {
		hlist_add_head(&ri->hlist, head);
	}
}

static int __kprobes pre_handler_kretprobe(struct kprobe *p, struct entry_regs *regs)
{
	struct kretprobe *rp = container_of(p, struct kretprobe, kp);
	struct return_instance *ri = nullptr;
	{
		irqsave_guard g(rp->lock);
		if (hlist_empty(&rp->free_pool)) {
			rp->missed++;
			return 0;
		}
		ri = hlist_entry(rp->free_pool.first, struct return_instance, hlist);
		hlist_del(&ri->hlist);
	}
	ri->rp = rp;
	ri->task = current;
	if (rp->on_entry && rp->on_entry(ri, regs)) {
		irqsave_guard g(rp->lock);
		hlist_add_head(&ri->hlist, &rp->free_pool);
		return 0;
	}
	arch_prepare_kretprobe(ri, regs);
	INIT_HLIST_NODE(&ri->hlist);
	struct hlist_head *head;
	unsigned long flags;
	kretprobe_hash_lock(current, &head, &flags);
	hlist_add_head(&ri->hlist, head);
	kretprobe_hash_unlock(current, &flags);
	return 0;
}

static void free_rp_inst(struct kretprobe *rp)
{
	struct return_instance *ri;
	struct hlist_node *pos, *next;
	hlist_for_each_entry_safe(ri, pos, next, &rp->free_pool, hlist) {
		hlist_del(&ri->hlist);
		kfree(ri);
	}
}

static void cleanup_rp_inst(struct kretprobe *rp)
{
	for (int i = 0; i < KPROBE_TABLE_SIZE; i++) {
		irqsave_guard g(kretprobe_table_locks[i].lock);
		struct return_instance *ri;
		struct hlist_node *pos;
		hlist_for_each_entry(ri, pos, &return_instance_table[i], hlist)
			if (ri->rp == rp)
				ri->rp = nullptr;
	}
	free_rp_inst(rp);
}

static int register_kretprobe_one(struct kretprobe *rp, unsigned long caller)
{
	if (return_probe_blacklist[0].name) {
		u8 *addr = probe_address(&rp->kp);
		if (!addr)
			return -EINVAL;
		for (const struct blacklist_entry *b = return_probe_blacklist; b->name; b++)
			if (b->start && b->start == (unsigned long)addr)
				return -EINVAL;
	}
	rp->kp.on_hit = pre_handler_kretprobe;
	rp->kp.after_step = nullptr;
	rp->kp.on_fault = nullptr;
	rp->kp.on_break = nullptr;
	if (rp->max_active <= 0)
		rp->max_active = 64;
	irq_spin_lock_init(&rp->lock);
	INIT_HLIST_HEAD(&rp->free_pool);
	for (int i = 0; i < rp->max_active; i++) {
		auto *ri = (struct return_instance *)kmalloc(sizeof(struct return_instance) + rp->private_size,
							     GFP_KERNEL);
		if (!ri) {
			free_rp_inst(rp);
			return -ENOMEM;
		}
		INIT_HLIST_NODE(&ri->hlist);
		hlist_add_head(&ri->hlist, &rp->free_pool);
	}
	rp->missed = 0;
	int ret = probe_register_one(&rp->kp, caller);
	if (ret)
		free_rp_inst(rp);
	return ret;
}

static void unregister_kretprobes_many(struct kretprobe **rps, int num)
{
	while (num > 0) {
		int n = num < 16 ? num : 16;
		struct kprobe *kps[16], *holders[16];
		for (int i = 0; i < n; i++)
			kps[i] = &rps[i]->kp;
		unregister_probes(kps, n, holders);
		for (int i = 0; i < n; i++)
			if (rps[i]->kp.address)
				cleanup_rp_inst(rps[i]);
		rps += n;
		num -= n;
	}
}

extern "C" int register_kretprobe(struct kretprobe *rp)
{
	return register_kretprobe_one(rp, (unsigned long)__builtin_return_address(0));
}
EXPORT_SYMBOL_GPL(register_kretprobe);

extern "C" int register_kretprobes(struct kretprobe **rps, int num)
{
	if (num <= 0)
		return -EINVAL;
	unsigned long caller = (unsigned long)__builtin_return_address(0);
	for (int i = 0; i < num; i++) {
		int ret = register_kretprobe_one(rps[i], caller);
		if (ret < 0) {
			if (i > 0)
				unregister_kretprobes_many(rps, i);
			return ret;
		}
	}
	return 0;
}
EXPORT_SYMBOL_GPL(register_kretprobes);

extern "C" void unregister_kretprobe(struct kretprobe *rp) { unregister_kretprobes_many(&rp, 1); }
EXPORT_SYMBOL_GPL(unregister_kretprobe);

extern "C" void unregister_kretprobes(struct kretprobe **rps, int num)
{
	if (num > 0)
		unregister_kretprobes_many(rps, num);
}
EXPORT_SYMBOL_GPL(unregister_kretprobes);

extern "C" void kprobe_flush_task(struct task_struct *tk)
{
	if (!kprobes_initialized)
		return;
	struct hlist_head empty;
	INIT_HLIST_HEAD(&empty);
	struct hlist_head *head;
	unsigned long flags;
	kretprobe_hash_lock(tk, &head, &flags);
	struct return_instance *ri;
	struct hlist_node *pos, *next;
	hlist_for_each_entry_safe(ri, pos, next, head, hlist)
		if (ri->task == tk)
			recycle_rp_inst(ri, &empty);
	kretprobe_hash_unlock(tk, &flags);
	hlist_for_each_entry_safe(ri, pos, next, &empty, hlist) {
		hlist_del(&ri->hlist);
		kfree(ri);
	}
}

// ---- The enable switch ----

static void arm_all_kprobes(void)
{
	mutex_guard g(probe_mutex);
	if (probes_enabled)
		return;
	for (auto &bucket : probe_table) {
		struct kprobe *p;
		struct hlist_node *node;
		hlist_for_each_entry(p, node, &bucket, hlist)
			arch_arm_kprobe(p);
	}
	probes_enabled = true;
	printk(KERN_INFO "Kprobes globally enabled\n");
}

static void disarm_all_kprobes(void)
{
	{
		mutex_guard g(probe_mutex);
		if (!probes_enabled)
			return;
		probes_enabled = false;
		printk(KERN_INFO "Kprobes globally disabled\n");
		for (auto &bucket : probe_table) {
			struct kprobe *p;
			struct hlist_node *node;
			hlist_for_each_entry(p, node, &bucket, hlist)
				if (!arch_is_trampoline_probe(p))
					arch_disarm_kprobe(p);
		}
	}
	synchronize_rcu();
}

static ssize_t enabled_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	const char *text = probes_enabled ? "1\n" : "0\n";
	return simple_read_from_buffer(buf, count, ppos, text, 2);
}

static ssize_t enabled_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	char text[32];
	size_t n = count < sizeof(text) - 1 ? count : sizeof(text) - 1;
	if (copy_from_user(text, buf, n))
		return -EFAULT;
	text[n] = 0;
	switch (text[0]) {
	case 'y': case 'Y': case '1':
		arm_all_kprobes();
		break;
	case 'n': case 'N': case '0':
		disarm_all_kprobes();
		break;
	}
	return (ssize_t)count;
}

static const struct file_operations enabled_fops = {
	.read = enabled_read,
	.write = enabled_write,
};

// ---- The "list" file ----

static void *list_start(struct seq_file *m, loff_t *pos) { return *pos < KPROBE_TABLE_SIZE ? pos : nullptr; }

static void *list_next(struct seq_file *m, void *v, loff_t *pos)
{
	(*pos)++;
	return *pos < KPROBE_TABLE_SIZE ? pos : nullptr;
}

static void list_stop(struct seq_file *m, void *v) {}

static void report_probe(struct seq_file *m, struct kprobe *p, const char *sym, unsigned long offset,
			 const char *modname)
{
	const char *kind = p->on_hit == pre_handler_kretprobe ? "r" : p->on_hit == jprobe_enter ? "j" : "k";
	if (sym)
		seq_printf(m, "%p  %s  %s+0x%x  %s\n", p->address, kind, sym, (unsigned int)offset,
			   modname ? modname : "");
	else
		seq_printf(m, "%p  %s  %p\n", p->address, kind, p->address);
}

static int list_show(struct seq_file *m, void *v)
{
	unsigned int i = (unsigned int)*(loff_t *)v;
	char namebuf[KSYM_NAME_LEN];
	mutex_guard g(probe_mutex);
	struct kprobe *p;
	struct hlist_node *node;
	hlist_for_each_entry(p, node, &probe_table[i], hlist) {
		unsigned long size, offset;
		char *modname = nullptr;
		const char *sym = kallsyms_lookup((unsigned long)p->address, &size, &offset, &modname, namebuf);
		if (is_aggregate(p)) {
			struct kprobe *kp;
			list_for_each_entry(kp, &p->list, list)
				report_probe(m, kp, sym, offset, modname);
		} else {
			report_probe(m, p, sym, offset, modname);
		}
	}
	return 0;
}

static const struct seq_operations list_seq_ops = {
	.start = list_start,
	.stop = list_stop,
	.next = list_next,
	.show = list_show,
};

static int list_open(struct inode *inode, struct file *file) { return seq_open(file, &list_seq_ops); }

static const struct file_operations list_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = list_open,
	.release = seq_release,
};

// ---- Start-up ----

static int __init init_kprobes(void)
{
	for (int i = 0; i < KPROBE_TABLE_SIZE; i++) {
		INIT_HLIST_HEAD(&probe_table[i]);
		INIT_HLIST_HEAD(&return_instance_table[i]);
		irq_spin_lock_init(&(kretprobe_table_locks[i].lock));
	}
	for (struct blacklist_entry *b = probe_blacklist; b->name; b++) {
		unsigned long a = kallsyms_lookup_name(b->name);
		unsigned long size, offset;
		if (!a || !kallsyms_size_offset(a, &size, &offset))
			continue;
		b->start = a - offset;
		b->size = size;
	}
	for (struct blacklist_entry *b = return_probe_blacklist; b->name; b++) {
		b->start = kallsyms_lookup_name(b->name);
		if (!b->start)
			printk("kretprobe: lookup failed: %s\n", b->name);
	}
	probes_enabled = true;
	int err = arch_init_kprobes();
	if (!err)
		err = register_die_notifier(&probe_die_notifier);
	kprobes_initialized = !err;
	return err;
}
device_initcall(init_kprobes);

static int __init debugfs_kprobe_init(void)
{
	struct dentry *dir = debugfs_create_dir("kprobes", nullptr);
	if (!dir)
		return -ENOMEM;
	if (!debugfs_create_file("list", 0444, dir, nullptr, &list_fops) ||
	    !debugfs_create_file("enabled", 0600, dir, nullptr, &enabled_fops)) {
		debugfs_remove_recursive(dir);
		return -ENOMEM;
	}
	return 0;
}
late_initcall(debugfs_kprobe_init);
