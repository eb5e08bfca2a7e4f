// The UV hub code over a simulated hub: its registers in a map, the
// broadcast unit's activation status scripted per read, and its payload
// queues in host memory.
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/gfp.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/string.h>
#include <gtest/gtest.h>
#include <cstdlib>
#include <deque>
#include <map>
#include <vector>
#include <asm/apic.h>
#include <asm/genapic.h>
#include <asm/processor.h>
#include <asm/uv_bau.h>
#include <asm/uv_hub.h>
#include "apic_neighbours.h"
#include "host_shims.h"

namespace {

// Runs the hub and broadcast code against registers kept in host memory and checks the globals it
// fills, the ordered log of register writes and the captured log text. describe_hub fills the
// registers and installs sim_ops before uv_hub_setup reads them; the broadcast fixture adds its
// one-time set-up on top. Tests script the activation status as a list of readings, call the
// sender or the receiver directly, then look at counters, masks and writes. The C functions at the
// end stand in for /proc, sequence files and the page allocator.
struct simulated_hub {
	std::map<unsigned long, u64> regs;
	std::vector<std::pair<unsigned long, u64>> writes;
	std::deque<u64> activation_status; // the status word per read; idle once empty
} hub;

constexpr unsigned long mmr_base = 0x3c000000ul; // the MMR overlay's base

// Only the first activation-status register is scripted, each read using up one word. Other
// addresses come from the map, where one never written reads as 0.
u64 sim_read(unsigned long paddr)
{
	if (paddr == UV_LOCAL_MMR_BASE + UVH_LB_BAU_SB_ACTIVATION_STATUS_0) {
		if (hub.activation_status.empty())
			return 0;
		u64 v = hub.activation_status.front();
		hub.activation_status.pop_front();
		return v;
	}
	return hub.regs[paddr];
}
void sim_write(unsigned long paddr, u64 v)
{
	hub.regs[paddr] = v;
	hub.writes.push_back({paddr, v});
}
const struct uv_mmr_ops sim_ops = {sim_read, sim_write};

unsigned long local(unsigned long off) { return UV_LOCAL_MMR_BASE + off; }
unsigned long global(int pnode, unsigned long off) { return mmr_base | (unsigned long)pnode << 26 | off; }

u16 apicids[NR_CPUS];

// Two blades, pnodes 0 and 2; CPU 0 is APIC id 0x80, on pnode 2.
void describe_hub()
{
	hub = {};
	// The low byte 0x2b is 43 and the next byte 0x0a is 10; their sum, 53, is the width of the
	// gpa_mask expected below.
	hub.regs[local(UVH_RH_GAM_CONFIG_MMR)] = 0x0a2b; // M 43, N 10
	hub.regs[local(UVH_RH_GAM_MMR_OVERLAY_CONFIG_MMR)] = 1ull << 63 | mmr_base;
	hub.regs[local(UVH_NODE_PRESENT_TABLE)] = 0b101;
	hub.regs[local(UVH_NODE_ID)] = 0x7ull << 32;
	// Alias 0 is in use; alias 1 is free: 2 GiB redirected.
	hub.regs[local(UVH_RH_GAM_ALIAS210_OVERLAY_CONFIG_0_MMR)] = 0x5ull << 24;
	// The size is an exponent: 31 gives 1 << 31 bytes, the distance expected between
	// lowmem_remap_base and lowmem_remap_top.
	hub.regs[local(UVH_RH_GAM_ALIAS210_OVERLAY_CONFIG_0_MMR + 8)] = 31ull << 48;
	hub.regs[local(UVH_RH_GAM_ALIAS210_REDIRECT_CONFIG_0_MMR + 0x10)] = 0x123400000000ull | 0xfff;
	uv_mmr = &sim_ops;
	// An APIC id shifted right by six gives the pnode: 0x80 >> 6 is 2 and 0x01 >> 6 is 0.
	apicids[0] = 0x80;
	apicids[1] = 0x01; // on blade 0 (pnode 0)
	x86_cpu_to_apicid_early_ptr = apicids;
	cpus_clear(cpu_present_map);
	// CPU 1 has an APIC id but is not present, so set-up leaves it without a blade (-1); tests
	// that need one assign uv_cpu_to_blade[1] themselves.
	cpu_set(0, cpu_present_map);
	uv_hub_reset();
}

class uv_hub : public ::testing::Test {
protected:
	void SetUp() override
	{
		describe_hub();
		host_log.clear();
		uv_hub_setup();
	}
	void TearDown() override
	{
		uv_mmr = &uv_native_mmr_ops;
		uv_system_type = 0;
	}
};

TEST_F(uv_hub, set_up_describes_blades_and_processors)
{
	EXPECT_EQ(uv_possible_blades, 2);
	EXPECT_EQ(uv_blade_info[0].pnode, 0);
	EXPECT_EQ(uv_blade_info[1].pnode, 2);
	EXPECT_EQ(uv_blade_info[1].nr_possible_cpus, 1);
	EXPECT_EQ(uv_cpu_to_blade[0], 1);
	EXPECT_EQ(uv_cpu_to_blade[1], -1);
	EXPECT_EQ(uv_node_to_blade[0], 1);
	const struct uv_hub_info_s &h = per_cpu(__uv_hub_info, 0);
	EXPECT_EQ(h.global_mmr_base, mmr_base);
	EXPECT_EQ(h.gpa_mask, (1ul << 53) - 1);
	EXPECT_EQ(h.lowmem_remap_base, 0x123400000000ul & 0x3fffff000000ul);
	EXPECT_EQ(h.lowmem_remap_top, h.lowmem_remap_base + (1ul << 31));
	EXPECT_EQ(h.pnode, 2);
	EXPECT_EQ(h.pnode_mask, 0x3ff);
	EXPECT_EQ(h.gnode_upper, 0ul); // node 7 has no bits above N
	EXPECT_EQ(h.n_val, 43);
	EXPECT_EQ(sn_rtc_cycles_per_second, 33333333ul);
	for (const char *line : {"UV: global MMR base 0x3c000000\n", "UV: Found 2 blades\n",
				 "unable to determine platform RTC clock frequency, guessing.\n",
				 "UV: cpu 0, apicid 0x80, pnode 2, nid 0, lcpu 0, blade 1\n",
				 "UV: Map MMR_HI 0x3c000000 - 0x40000000\n"})
		EXPECT_NE(host_log.find(line), std::string::npos) << line;
}

TEST_F(uv_hub, interrupts_and_wake_ups_go_through_the_target_hub)
{
	hub.writes.clear();
	uv_ipi_one(0, 0xfd);
	ASSERT_EQ(hub.writes.size(), 1u);
	EXPECT_EQ(hub.writes[0].first, global(2, UVH_IPI_INT));
	EXPECT_EQ(hub.writes[0].second, 1ull << 63 | 0xfd);
	hub.writes.clear();
	EXPECT_EQ(uv_wake_processor(0x85, 0x6000), 0);
	ASSERT_EQ(hub.writes.size(), 2u);
	// Start address 0x6000 becomes page 0x6 in the vector field, sent first with delivery mode
	// INIT (0x500), then with start-up (0x600). Id 0x85 >> 6 is 2, so both go to pnode 2's
	// register.
	EXPECT_EQ(hub.writes[0].second, 1ull << 63 | 0x85ull << 16 | 0x6 | 0x500);
	EXPECT_EQ(hub.writes[1].second, 1ull << 63 | 0x85ull << 16 | 0x6 | 0x600);
	EXPECT_EQ(hub.writes[1].first, global(2, UVH_IPI_INT));
}

TEST_F(uv_hub, a_starting_processor_is_counted_and_gets_its_id_bits)
{
	uv_system_type = 3;
	uv_hub_cpu_start();
	EXPECT_EQ(uv_blade_info[1].nr_online_cpus, 1);
	EXPECT_EQ(per_cpu(x2apic_extra_bits, 0), 2u << 6);
}

TEST(uv_bios, the_clock_query_is_not_implemented)
{
	unsigned long ticks = 5, drift = 5;
	EXPECT_EQ(x86_bios_freq_base(2, &ticks, &drift), -1);
	EXPECT_EQ(ticks, 0ul);
	EXPECT_EQ(drift, 0ul);
	EXPECT_STREQ(x86_bios_strerror(-1), "Not implemented");
	EXPECT_STREQ(x86_bios_strerror(-9), "Unknown BIOS status code");
}

// The unit is set up once (its vector can be taken only once); each case
// starts from its registers as set up and empty queues.
class uv_bau : public uv_hub {
protected:
	// The base SetUp has just emptied the registers, so what uv_bau_setup wrote is kept in a
	// static copy and put back for each case. The queue, statuses, head and statistics are reset
	// by hand because they outlive a test.
	void SetUp() override
	{
		uv_hub::SetUp();
		uv_system_type = 1;
		static std::map<unsigned long, u64> after_setup;
		static bool set_up;
		if (!set_up) {
			ASSERT_EQ(uv_bau_setup(), 0);
			after_setup = hub.regs;
			set_up = true;
		}
		hub.regs = after_setup;
		struct bau_control &bc = per_cpu(bau_control, 0);
		memset(bc.va_queue_first, 0, sizeof(*bc.va_queue_first) * DEST_Q_SIZE);
		memset(bc.msg_statuses, 0, sizeof(*bc.msg_statuses) * DEST_Q_SIZE);
		bc.bau_msg_head = bc.va_queue_first;
		per_cpu(ptcstats, 0) = {};
		// uv_bau_setup sets this only on its single run, and the statistics test raises it to 3.
		bau_retry_limit = 1;
		hub.writes.clear();
	}
};

TEST_F(uv_bau, set_up_points_the_hub_at_the_queue)
{
	EXPECT_EQ(bau_retry_limit, 1);
	const u64 config = hub.regs[global(2, UVH_BAU_DATA_CONFIG)];
	EXPECT_EQ(config, 0x80ull << 32 | 0xf8);
	EXPECT_EQ(hub.regs[global(2, UVH_LB_BAU_INTD_PAYLOAD_QUEUE_FIRST)] >> 49, 2u);
}

TEST_F(uv_bau, flushes_on_the_home_blade_only_are_left_to_interrupts)
{
	uv_cpu_to_blade[1] = 1; // the sender's own blade
	cpumask_t mask = cpumask_of_cpu(1);
	// A result of 0 leaves the processors still in the mask for the caller to interrupt; 1 means
	// nobody is left. Neither path pushes a descriptor.
	EXPECT_EQ(uv_flush_tlb_others(&mask, nullptr, 0x1000), 0);
	EXPECT_TRUE(cpu_isset(1, mask));
	cpumask_t none = CPU_MASK_NONE;
	EXPECT_EQ(uv_flush_tlb_others(&none, nullptr, 0x1000), 1);
	EXPECT_TRUE(hub.writes.empty());
}

TEST_F(uv_bau, a_remote_flush_is_pushed_until_idle)
{
	uv_cpu_to_blade[1] = 0;
	cpumask_t mask = cpumask_of_cpu(1);
	hub.activation_status = {1, 1, 3, 0}; // busy, busy, source timeout, idle
	EXPECT_EQ(uv_flush_tlb_others(&mask, nullptr, 0x7000), 1);
	EXPECT_TRUE(cpus_empty(mask));
	int n = 0;
	for (const auto &w : hub.writes)
		n += w.first == local(UVH_LB_BAU_SB_ACTIVATION_CONTROL) && w.second == (1ull << 62);
	// The source timeout ends the first push and starts a second, which the idle reading
	// completes.
	EXPECT_EQ(n, 2);
}

// CPU 0 has index 0 on its blade, so its push is bit 62 with nothing added.
int pushes()
{
	int n = 0;
	for (const auto &w : hub.writes)
		n += w.first == local(UVH_LB_BAU_SB_ACTIVATION_CONTROL) && w.second == (1ull << 62);
	return n;
}

TEST_F(uv_bau, destination_timeouts_with_nobody_missing_push_again)
{
	uv_cpu_to_blade[1] = 0;
	cpumask_t mask = cpumask_of_cpu(1);
	// The 21st timeout reading makes the sender look for missing processors. Blade 0 has no table
	// entry, so none is found and it pushes again; the remaining four readings stay under the
	// threshold, then idle ends it.
	hub.activation_status.assign(25, 2); // then idle
	EXPECT_EQ(uv_flush_tlb_others(&mask, nullptr, 0x7000), 1);
	EXPECT_EQ(pushes(), 2);
	EXPECT_EQ(per_cpu(ptcstats, 0).d_retry, 1);
}

TEST_F(uv_bau, a_destination_that_never_answers_ends_in_interrupts)
{
	// Blade 0 gets a queue whose entry from this processor one of its two
	// processors has not seen.
	uv_bau_table[0] = uv_bau_table[1];
	struct bau_payload_queue_entry *e = uv_bau_table[0]->va_queue_first;
	e->address = 0x7000;
	e->sending_cpu = 0;
	e->acknowledge_count = 1;
	e->number_of_cpus = 2;
	// Bit 0 marks the blade's first processor as having seen slot 0, so the report names only
	// index 1.
	uv_bau_table[0]->msg_statuses[0].seen_by = 1;
	uv_cpu_to_blade[1] = 0;
	cpumask_t mask = cpumask_of_cpu(1);
	// With a retry limit of 1, the look at the queue after 21 readings is already the last; the
	// other nine go unread.
	hub.activation_status.assign(30, 2);
	host_log.clear();
	const long fallbacks = per_cpu(ptcstats, 0).ptc_i;
	EXPECT_EQ(uv_flush_tlb_others(&mask, nullptr, 0x7000), 0);
	EXPECT_TRUE(cpu_isset(1, mask));
	EXPECT_EQ(per_cpu(ptcstats, 0).ptc_i, fallbacks + 1);
	EXPECT_NE(host_log.find("blade 0: address:0x7000 1 of 2, not cpu(s): 1 \n"), std::string::npos) << host_log;
	EXPECT_NE(host_log.find("uv_flush_tlb_othersgiving up on cpu 0\n"), std::string::npos) << host_log;
	// The table lives on between cases, and the case with nobody missing needs blade 0 to have no
	// entry.
	uv_bau_table[0] = nullptr;
}

TEST_F(uv_bau, the_receiver_flushes_acknowledges_and_releases)
{
	// With one processor online, its acknowledgement is also the last and releases the entry at
	// once.
	uv_blade_info[1].nr_online_cpus = 1;
	struct bau_payload_queue_entry *q = per_cpu(bau_control, 0).va_queue_first;
	ASSERT_NE(q, nullptr);
	q->address = 0x5000;
	q->sw_ack_vector = 1 << 3;
	uv_bau_message_interrupt(nullptr);
	EXPECT_EQ(q->acknowledge_count, 1);
	EXPECT_EQ(q->replied_to & 1, 1);
	EXPECT_EQ(q->sw_ack_vector, 0);
	EXPECT_EQ(per_cpu(bau_control, 0).msg_statuses[0].seen_by, 0u);
	// The vector's lowest set bit gives slot 3, and the release writes bits 3 and 3 + 8.
	EXPECT_EQ(hub.regs[local(UVH_LB_BAU_INTD_SOFTWARE_ACKNOWLEDGE_ALIAS)], (1ull << 11) | (1ull << 3));
	EXPECT_EQ(per_cpu(bau_control, 0).bau_msg_head, q + 1);
	// Nothing new: counted as an interrupt without a message.
	const long before = per_cpu(ptcstats, 0).nomsg;
	uv_bau_message_interrupt(nullptr);
	EXPECT_EQ(per_cpu(ptcstats, 0).nomsg, before + 1);
}

// The statistics file: its writes tune the retry limit or print the legend.
const struct file_operations *stats_fops;

TEST_F(uv_bau, statistics_writes_set_the_limit_or_print_the_legend)
{
	ASSERT_EQ(uv_bau_stats_init(), 0);
	ASSERT_NE(stats_fops, nullptr);
	struct file f = {};
	loff_t pos = 0;
	char text[80];
	auto write = [&](const char *s, size_t n) {
		memcpy(text, s, n);
		return stats_fops->write(&f, text, n, &pos);
	};
	host_log.clear();
	EXPECT_EQ(write("0\n", 2), 2);
	EXPECT_NE(host_log.find("# cpu:      cpu number\n"), std::string::npos);
	EXPECT_NE(host_log.find("starget:    nodes targeted\n"), std::string::npos);
	EXPECT_EQ(write("3\n", 2), 2);
	EXPECT_EQ(bau_retry_limit, 3);
	EXPECT_NE(host_log.find("timeout retry limit:3\n"), std::string::npos);
	char big[65];
	memset(big, '1', sizeof(big));
	EXPECT_EQ(write(big, 65), -EINVAL);
	EXPECT_EQ(write("x3\n", 3), -EINVAL);
	EXPECT_NE(host_log.find("x3 is invalid\n"), std::string::npos);
	EXPECT_EQ(bau_retry_limit, 3);
}

} // namespace

// What the statistics file needs of /proc and sequence files: recorded.
extern "C" {
// uv_bau_stats_init takes null for failure, so the address of a static serves as a result that is
// never null.
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
	static int dir;
	return (struct proc_dir_entry *)&dir;
}
struct proc_dir_entry *proc_create_data(const char *name, unsigned int mode, struct proc_dir_entry *parent,
					const struct file_operations *fops, void *data)
{
	stats_fops = fops;
	return proc_mkdir(name, parent);
}
void remove_proc_entry(const char *name, struct proc_dir_entry *parent) {}
int seq_open(struct file *file, const struct seq_operations *op) { return 0; }
loff_t seq_lseek(struct file *file, loff_t offset, int origin) { return 0; }
ssize_t seq_read(struct file *file, char *buf, size_t size, loff_t *ppos) { return 0; }
int seq_release(struct inode *inode, struct file *file) { return 0; }
void uv_bau_message_entry(void) {}
}


// Size and alignment are equal, as with real page blocks: order 2 gives 16384 bytes on a
// 16384-byte boundary.
extern "C" unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
	void *p = aligned_alloc(4096ul << order, 4096ul << order);
	memset(p, 0, 4096ul << order);
	return (unsigned long)p;
}
