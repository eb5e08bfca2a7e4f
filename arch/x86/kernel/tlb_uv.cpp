// The UV hub's broadcast unit: TLB shoot-downs to other blades in one
// hardware message, its receiving side, its statistics file, and its
// start-up.
#include <quarn/bitops.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/hardirq.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/smp.h>
#include <quarn/string.h>
#include <quarn/user_ptr.h>
#include <asm/apic.h>
#include <asm/desc.h>
#include <asm/genapic.h>
#include <asm/hw_irq.h>
#include <asm/idle.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/uv_bau.h>
#include <asm/uv_hub.h>

// Sends a TLB flush to processors on other blades as one hardware message and handles such
// messages arriving here. uv_bau_setup must run first: it builds the descriptors and the payload
// queue and installs the interrupt gate. A sender marks the target blades in its own descriptor,
// and push_descriptor starts it and polls the hub; processors left in the mask need an ordinary
// interrupt. Receivers walk a queue shared by their blade, each with its own head, and mark
// entries in seen_by and acknowledge_count, which senders read to find who is missing. Both sides
// count into ptcstats, which the /proc file prints.
int bau_retry_limit;
struct bau_control **uv_bau_table;
int uv_bau_table_size;
DEFINE_PER_CPU(struct bau_control, bau_control);
DEFINE_PER_CPU(struct ptc_stats, ptcstats);

namespace {

// These split a physical address: the low uv_nshift bits are the offset, the rest the node part.
// uv_bau_setup sets both before uv_init_blade uses them.
int uv_nshift;
unsigned long uv_mmask;

struct uv_hub_info_s *hub(int cpu) { return &per_cpu(__uv_hub_info, cpu); }
int blade_processor_id(void) { return hub(smp_processor_id())->blade_processor_id; }
int numa_blade_id(void) { return hub(smp_processor_id())->numa_blade_id; }

bool map_test(const struct bau_desc *d, int blade) { return d->distribution[blade / 64] & (1ull << (blade % 64)); }

// The messages of this processor that some destination did not take, and
// which processors of the blade have not seen them.
int destination_missing(struct bau_desc *d, int sender)
{
	int missing = 0;
	for (int blade = 0; blade < UV_DISTRIBUTION_SIZE; blade++) {
		// Only targeted blades with a table entry can be examined. Others add nothing, so a result
		// of 0 can also mean that a blade could not be looked at.
		if (!map_test(d, blade) || blade >= uv_bau_table_size || !uv_bau_table[blade])
			continue;
		struct bau_control *bc = uv_bau_table[blade];
		for (int i = 0; i < DEST_Q_SIZE; i++) {
			struct bau_payload_queue_entry *e = bc->va_queue_first + i;
			if (e->sending_cpu != sender || (e->replied_to & 1))
				continue;
			printk(KERN_DEBUG "blade %d: address:%#lx %d of %d, not cpu(s): ", i, (unsigned long)e->address,
			       e->acknowledge_count, e->number_of_cpus);
			for (int k = 0; k < e->number_of_cpus; k++)
				if (!(bc->msg_statuses[i].seen_by & (1ull << k))) {
					printk("%d ", k);
					missing++;
				}
			printk("\n");
		}
	}
	return missing;
}

// Pushes the descriptor until the hub reports it idle: true when done,
// false when it gave up on the destinations.
bool push_descriptor(struct bau_desc *d, int k, struct ptc_stats *stat, int *tries)
{
	// Each processor has a two-bit status field: index 1 is bits 2 and 3, and index
	// UV_CPUS_PER_ACT_STATUS starts again at bit 0 of the second register.
	const unsigned long status_mmr = k < UV_CPUS_PER_ACT_STATUS ? UVH_LB_BAU_SB_ACTIVATION_STATUS_0
								   : UVH_LB_BAU_SB_ACTIVATION_STATUS_1;
	const int shift = 2 * (k < UV_CPUS_PER_ACT_STATUS ? k : k - UV_CPUS_PER_ACT_STATUS);
	const int sender = smp_processor_id();
	int exams = 0;
	// The outer loop pushes, the inner one polls. A source timeout leads straight to another push
	// and does not count against bau_retry_limit.
	for (;;) {
		(*tries)++;
		uv_write_local_mmr(UVH_LB_BAU_SB_ACTIVATION_CONTROL, 1ul << 62 | (unsigned long)k);
		int timeouts = 0;
		for (;;) {
			const unsigned long status = (uv_read_local_mmr(status_mmr) >> shift) & 3;
			if (status == DESC_STATUS_IDLE)
				return true;
			if (status == DESC_STATUS_SOURCE_TIMEOUT) {
				stat->s_retry++;
				break;
			}
			// The first 20 destination timeouts are only counted; the 21st triggers a look at the
			// queues. With nobody missing the descriptor is pushed again, otherwise the count
			// restarts, for at most bau_retry_limit looks. A limit of 1 gives up after 21
			// timeouts.
			if (status == DESC_STATUS_DESTINATION_TIMEOUT && ++timeouts > 20) {
				if (!destination_missing(d, sender)) {
					stat->d_retry++;
					break;
				}
				if (++exams >= bau_retry_limit) {
					printk(KERN_DEBUG "uv_flush_tlb_others");
					printk("giving up on cpu %d\n", sender);
					return false;
				}
				timeouts = 0;
			}
			cpu_relax();
		}
	}
}

// One payload-queue entry this processor has taken: flush, then count
// its acknowledgement; the last of the blade's processors releases it.
void bau_process_message(struct bau_payload_queue_entry *msg, int msg_slot, int sw_ack_slot)
{
	struct bau_control *bc = &per_cpu(bau_control, smp_processor_id());
	struct bau_msg_status *status = bc->msg_statuses + msg_slot;
	const int this_cpu = blade_processor_id();
	msg->number_of_cpus = uv_blade_info[numa_blade_id()].nr_online_cpus;
	// A processor that comes round to an entry it has handled must not count it twice, or the
	// entry would be released before the others had flushed.
	if (status->seen_by & (1ull << this_cpu))
		return;
	// The blade's processors work on the same slot at the same time, so this mark and the count
	// below are atomic.
	__atomic_fetch_or(&status->seen_by, 1ull << this_cpu, __ATOMIC_SEQ_CST);
	if (msg->replied_to & 1)
		return;
	struct ptc_stats *stat = &per_cpu(ptcstats, smp_processor_id());
	if (msg->address == TLB_FLUSH_ALL) {
		__flush_tlb();
		stat->alltlb++;
	} else {
		__flush_tlb_one(msg->address);
		stat->onetlb++;
	}
	stat->requestee++;
	const u16 acks = (u16)(__atomic_add_fetch(&msg->acknowledge_count, 1, __ATOMIC_SEQ_CST));
	// The atomic add gives each processor a different value, so one of them finds the full count
	// and releases the entry. Clearing sw_ack_vector stops the receivers' walk here, replied_to
	// tells senders that the blade is done, and seen_by is emptied for the slot's next message.
	if (acks == msg->number_of_cpus) {
		msg->sw_ack_vector = 0;
		msg->replied_to |= 1;
		status->seen_by = 0;
		uv_write_local_mmr(UVH_LB_BAU_INTD_SOFTWARE_ACKNOWLEDGE_ALIAS,
				   (1ul << (sw_ack_slot + 8)) | (1ul << sw_ack_slot));
	}
}

// The statistics file: one line per possible processor.
void *uv_ptc_seq_start(struct seq_file *, s64 *pos) { return *pos < nr_cpu_ids ? pos : nullptr; }
void *uv_ptc_seq_next(struct seq_file *, void *, s64 *pos)
{
	++*pos;
	return *pos < nr_cpu_ids ? pos : nullptr;
}
void uv_ptc_seq_stop(struct seq_file *, void *) {}

int uv_ptc_seq_show(struct seq_file *m, void *v)
{
	const int cpu = (int)*(s64 *)v;
	// The heading comes with processor 0 even if that one is offline; offline processors get no
	// line of their own.
	if (!cpu) {
		seq_printf(m, "# cpu requestor requestee one all sretry dretry ptc_i ");
		seq_printf(m, "sw_ack sflush dflush sok dnomsg dmult starget\n");
	}
	if (cpu < nr_cpu_ids && cpu_online(cpu)) {
		const struct ptc_stats *s = &per_cpu(ptcstats, cpu);
		seq_printf(m, "cpu %d %ld %ld %ld %ld %ld %ld %ld ", cpu, s->requestor, s->requestee, s->onetlb, s->alltlb,
			   s->s_retry, s->d_retry, s->ptc_i);
		seq_printf(m, "%lx %ld %ld %ld %ld %ld %ld\n",
			   (unsigned long)uv_read_global_mmr64(hub(cpu)->pnode, UVH_LB_BAU_INTD_SOFTWARE_ACKNOWLEDGE),
			   s->sflush, s->dflush, s->retriesok, s->nomsg, s->multmsg, s->ntargeted);
	}
	return 0;
}

const struct seq_operations uv_ptc_seq_ops = {uv_ptc_seq_start, uv_ptc_seq_stop, uv_ptc_seq_next, uv_ptc_seq_show};

int uv_ptc_proc_open(struct inode *, struct file *file) { return seq_open(file, &uv_ptc_seq_ops); }

const char *const legend[] = {
	"# cpu:      cpu number\n",
	"requestor:  times this cpu was the flush requestor\n",
	"requestee:  times this cpu was requested to flush its TLBs\n",
	"one:        times requested to flush a single address\n",
	"all:        times requested to flush all TLB's\n",
	"sretry:     number of retries of source-side timeouts\n",
	"dretry:     number of retries of destination-side timeouts\n",
	"ptc_i:      times UV fell through to IPI-style flushes\n",
	"sw_ack:     image of UVH_LB_BAU_INTD_SOFTWARE_ACKNOWLEDGE\n",
	"sflush_us:  cycles spent in uv_flush_tlb_others()\n",
	"dflush_us:  cycles spent in handling flush requests\n",
	"sok:        successes on retry\n",
	"dnomsg:     interrupts with no message\n",
	"dmult:      interrupts with multiple messages\n",
	"starget:    nodes targeted\n",
};

ssize_t uv_ptc_proc_write(struct file *, const char *user, size_t count, loff_t *)
{
	if (count == 0 || count > 64)
		return -EINVAL;
	char optstr[65];
	if (copy_from(optstr, user_in<char>(user), count))
		return -EFAULT;
	// The last byte gives way to the terminator, which drops the newline: "3\n" becomes "3". A
	// lone newline becomes an empty string and fails the check below.
	optstr[count - 1] = '\0';
	char *end;
	const long value = simple_strtol(optstr, &end, 10);
	if (end == optstr || *end) {
		printk(KERN_DEBUG "%s is invalid\n", optstr);
		return -EINVAL;
	}
	if (value == 0) {
		for (const char *line : legend)
			printk(KERN_DEBUG "%s", line);
	} else {
		bau_retry_limit = (int)value;
		printk(KERN_DEBUG "timeout retry limit:%d\n", bau_retry_limit);
	}
	return (ssize_t)count;
}

const struct file_operations proc_uv_ptc_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = uv_ptc_proc_write,
	.open = uv_ptc_proc_open,
	.release = seq_release,
};

} // namespace

// Returns 1 when nobody is left to interrupt, 0 when the caller must still interrupt the
// processors in the mask. The caller must stay on one processor throughout, since the descriptor
// used belongs to the one it started on.
extern "C" int uv_flush_tlb_others(cpumask_t *cpumaskp, struct mm_struct *mm, unsigned long va)
{
	const int cpu = smp_processor_id();
	const int k = blade_processor_id(), home = numa_blade_id();
	struct bau_control *bc = &per_cpu(bau_control, cpu);
	struct bau_desc *d = bc->descriptor_base + k * UV_ITEMS_PER_DESCRIPTOR;
	memset(d->distribution, 0, sizeof(d->distribution));
	int targets = 0, locals = 0;
	int i;
	for_each_cpu_mask(i, *cpumaskp) {
		const int blade = uv_cpu_to_blade[i];
		BUG_ON(blade > UV_DISTRIBUTION_SIZE - 1);
		if (blade == home) {
			locals++;
			continue;
		}
		// Processors on the same blade share one bit, so targets counts blades, not processors.
		if (!map_test(d, blade)) {
			d->distribution[blade / 64] |= 1ull << (blade % 64);
			targets++;
		}
	}
	if (!targets)
		return locals ? 0 : 1;
	struct ptc_stats *stat = &per_cpu(ptcstats, cpu);
	stat->requestor++;
	stat->ntargeted += targets;
	d->payload.address = va;
	d->payload.sending_cpu = (u16)cpu;

	const u64 start = rdtsc();
	int tries = 0;
	const bool done = push_descriptor(d, k, stat, &tries);
	stat->sflush += (long)(rdtsc() - start);
	if (tries > 1)
		stat->retriesok++;
	// After giving up the mask stays whole, so the fallback also covers remote processors that
	// have already flushed.
	if (!done) {
		stat->ptc_i++;
		return 0;
	}
	// The other blades are done: only this blade's processors are left.
	for_each_cpu_mask(i, *cpumaskp)
		if (uv_cpu_to_blade[i] != home)
			cpu_clear(i, *cpumaskp);
	return cpus_empty(*cpumaskp) ? 1 : 0;
}

extern "C" void uv_bau_message_interrupt(struct entry_regs *regs)
{
	struct entry_regs *old = set_irq_regs(regs);
	ack_APIC_irq();
	exit_idle();
	irq_enter();
	const u64 start = rdtsc();
	[[maybe_unused]] const int cpu = smp_processor_id();
	struct bau_control *bc = &per_cpu(bau_control, cpu);
	struct bau_payload_queue_entry *va_queue_first = bc->va_queue_first, *va_queue_last = bc->va_queue_last;
	struct bau_payload_queue_entry *msg = bc->bau_msg_head;
	int count = 0;
	// A nonzero sw_ack_vector marks an entry not yet released. The head is stored after each
	// entry, wrapping from last to first, so the next interrupt resumes where this one stopped.
	while (msg && msg->sw_ack_vector) {
		count++;
		const int msg_slot = (int)(msg - va_queue_first);
		// The lowest set bit names the slot: 0x8 gives 3, which is released by writing bits 3 and
		// 11.
		const int sw_ack_slot = __builtin_ctz(msg->sw_ack_vector);
		bau_process_message(msg, msg_slot, sw_ack_slot);
		msg = msg == va_queue_last ? va_queue_first : msg + 1;
		bc->bau_msg_head = msg;
	}
	struct ptc_stats *stat = &per_cpu(ptcstats, cpu);
	if (!count)
		stat->nomsg++;
	else if (count > 1)
		stat->multmsg++;
	stat->dflush += (long)(rdtsc() - start);
	irq_exit();
	(void)set_irq_regs(old);
}

extern "C" int uv_bau_stats_init(void)
{
	if (!is_uv_system())
		return 0;
	if (!proc_mkdir("sgi_uv", nullptr))
		return -EINVAL;
	if (!proc_create(UV_PTC_BASENAME, 0444, nullptr, &proc_uv_ptc_operations)) {
		printk(KERN_ERR "unable to create %s proc entry\n", UV_PTC_BASENAME);
		remove_proc_entry("sgi_uv", nullptr);
		return -EINVAL;
	}
	return 0;
}

// One blade's descriptors, payload queue and processors.
static void uv_init_blade(int blade, int first_cpu)
{
	// This block serves destination_missing through uv_bau_table, so only its queue bounds and
	// statuses are filled. The processors use their per-CPU blocks, which are pointed at the same
	// queue and statuses below.
	struct bau_control *bc = (struct bau_control *)kzalloc(sizeof(*bc), GFP_KERNEL);
	struct bau_msg_status *statuses =
		(struct bau_msg_status *)kzalloc(sizeof(*statuses) * DEST_Q_SIZE, GFP_KERNEL);
	BUG_ON(!bc || !statuses);
	bc->msg_statuses = statuses;
	uv_bau_table[blade] = bc;
	const int pnode = uv_blade_info[blade].pnode;

	// Order 2 is four pages, the 16384 bytes cleared below. A processor's own descriptors start at
	// its blade index times UV_ITEMS_PER_DESCRIPTOR.
	struct bau_desc *descriptors = (struct bau_desc *)__get_free_pages(GFP_KERNEL, 2);
	BUG_ON(!descriptors);
	const unsigned long pa = __pa(descriptors);
	if (uv_read_global_mmr64(pnode, UVH_LB_BAU_SB_DESCRIPTOR_BASE))
		uv_write_global_mmr64(pnode, UVH_LB_BAU_SB_DESCRIPTOR_BASE,
				      ((pa >> uv_nshift) << UV_DESC_BASE_PNODE_SHIFT) | (pa & uv_mmask));
	memset(descriptors, 0, 16384);
	const int base_pnode = uv_blade_info[uv_cpu_to_blade[0] >= 0 ? uv_cpu_to_blade[0] : 0].pnode;
	for (int i = 0; i < UV_ACTIVATION_DESCRIPTOR_SIZE; i++) {
		struct bau_desc *d = descriptors + i;
		d->header_lo = (u64)(base_pnode & 0x7fff) << 6 | (u64)0x38 << 21;
		// The two words form one header, whose bits 89 and 101 are bits 25 and 37 of the upper
		// word.
		d->header_hi = 1ull << (89 - 64) | 1ull << (101 - 64);
	}

	void *raw = kzalloc(sizeof(struct bau_payload_queue_entry) * (DEST_Q_SIZE + 1), GFP_KERNEL);
	BUG_ON(!raw);
	// The queue starts on a 32-byte boundary; the one spare entry allocated gives room for
	// rounding up.
	struct bau_payload_queue_entry *first = (struct bau_payload_queue_entry *)(((unsigned long)raw + 31) & ~31ul);
	struct bau_payload_queue_entry *last = first + (DEST_Q_SIZE - 1);
	bc->va_queue_first = first;
	bc->va_queue_last = last;
	uv_write_global_mmr64(pnode, UVH_LB_BAU_INTD_PAYLOAD_QUEUE_FIRST,
			      (unsigned long)pnode << UV_PAYLOADQ_PNODE_SHIFT | (__pa(first) & uv_mmask));
	uv_write_global_mmr64(pnode, UVH_LB_BAU_INTD_PAYLOAD_QUEUE_TAIL, __pa(first) & uv_mmask);
	uv_write_global_mmr64(pnode, UVH_LB_BAU_INTD_PAYLOAD_QUEUE_LAST, __pa(last) & uv_mmask);
	memset(first, 0, sizeof(*first) * DEST_Q_SIZE);

	// This relies on the blade's processors being numbered consecutively from first_cpu. They
	// share the queue, statuses and descriptors, but each advances its own head.
	for (int i = 0; i < uv_blade_info[blade].nr_possible_cpus; i++) {
		struct bau_control *pc = &per_cpu(bau_control, first_cpu + i);
		pc->descriptor_base = descriptors;
		pc->bau_msg_head = first;
		pc->va_queue_first = first;
		pc->va_queue_last = last;
		pc->msg_statuses = statuses;
	}

	const u64 config = uv_read_global_mmr64(pnode, UVH_BAU_DATA_CONFIG);
	if ((config & 0xff) != UV_BAU_MESSAGE)
		uv_write_global_mmr64(pnode, UVH_BAU_DATA_CONFIG,
				      (u64)cpu_to_apicid(first_cpu) << 32 | UV_BAU_MESSAGE);
}

extern "C" int uv_bau_setup(void)
{
	if (!is_uv_system())
		return 0;
	bau_retry_limit = 1;
	// uv_hub_setup must have run before this, as n_val and uv_node_to_blade come from the hub's
	// description.
	uv_nshift = hub(smp_processor_id())->n_val;
	uv_mmask = (1ul << uv_nshift) - 1;
	const int blade = uv_node_to_blade[0];
	// The table reaches just up to node 0's blade: blade 1 gives two entries, with entry 0 null.
	// Without a blade one empty entry is allocated, but the size stays 0.
	uv_bau_table_size = blade >= 0 ? blade + 1 : 0;
	uv_bau_table = (struct bau_control **)kzalloc(sizeof(*uv_bau_table) * (uv_bau_table_size ? uv_bau_table_size : 1),
						      GFP_KERNEL);
	BUG_ON(!uv_bau_table);
	if (blade >= 0)
		uv_init_blade(blade, 0);
	// The gate goes in last, when the queue its handler walks is already in place.
	alloc_system_vector(UV_BAU_MESSAGE);
	set_intr_gate(UV_BAU_MESSAGE, (const void *)uv_bau_message_entry);
	return 0;
}

device_initcall(uv_bau_stats_init);
device_initcall(uv_bau_setup);
