// The IGMP messages on the wire: the IP header every one carries, version
// 1 and 2 messages, and version 3 reports with their records split at the
// device's MTU.
#include <gtest/gtest.h>
#include <cstdlib>
#include <vector>
#include <net/inetdevice.h>
#include <net/route.h>
#include <quarn/checksum.h>
#include <quarn/mm.h>
#include <quarn/net.h>
#include <quarn/netdevice.h>
#include <quarn/panic.h>
#include <quarn/skbuff.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "../igmp_internal.h"

namespace {

constexpr u32 addr(u8 a, u8 b, u8 c, u8 d) { return (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24; }
const u32 G = addr(239, 1, 2, 3), LOCAL = addr(192, 0, 2, 1);

// Each packet that reaches ip_local_out is copied here, from the IP header to the end of the data.
// It outlives a test, so SetUp clears it.
std::vector<std::vector<u8>> sent;
// One static route answers every look-up. It is not reference counted, which is why dst_release
// can do nothing.
struct rt_cache_entry route;
struct flow_key last_key;

} // namespace

extern "C" {
int ip_route_output_key(struct net_namespace *net, struct rt_cache_entry **rp, struct flow_key *key)
{
	// The key is copied because the caller's may be gone by the time a test looks at the device
	// and protocol asked for.
	last_key = *key;
	route.rt_src = LOCAL;
	*rp = &route;
	return 0;
}
void dst_release(struct dst *dst) {}
void in_dev_put(struct in_device *in_dev) {}
int igmp_version_in_force(struct in_device *in_dev) { return 3; }
void igmp_schedule_change_report(struct in_device *in_dev) {}
void rt_cache_mc_changed(struct in_device *in_dev) {}
// What the packet-buffer code asks of the rest of the kernel: these buffers
// are linear and never tracked.
void panic(const char *fmt, ...) { abort(); }
// Reaching this would mean that a buffer has page fragments. It aborts so that such a change is
// noticed at once.
void *page_address(const struct page *page) { abort(); }
int net_ratelimit(void) { return 1; }
void netdev_rx_csum_fault(struct netdevice *dev) {}
void dst_hold(struct dst *dst) {}
void nf_conntrack_get(struct nf_conn *ct) {}
void nf_conntrack_put(struct nf_conn *ct) {}
// The sender gives up the buffer here, so it has to be freed once its bytes are copied. Returning
// 0 reports success to the caller.
int ip_local_out(struct skbuff *skb)
{
	sent.emplace_back(skb_network_header(skb), skb_tail_pointer(skb));
	kfree_skb(skb);
	return 0;
}
}

namespace {

u16 be16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }
// The bytes are copied since a field inside a byte vector need not be aligned. They stay in
// network order, so the result compares directly with addr().
u32 at32(const u8 *p)
{
	u32 v;
	memcpy(&v, p, 4);
	return v;
}

struct record {
	u8 type;
	u32 group;
	std::vector<u32> sources;
};

// Checks the IP header every IGMP message carries; returns the IGMP part.
std::vector<u8> igmp_part(const std::vector<u8> &pkt, u32 dst)
{
	// The smallest message is 24 bytes of IP header with its option plus 8 bytes of IGMP. EXPECT
	// does not stop the function, so the reads below still run when this fails.
	EXPECT_GE(pkt.size(), 32u);
	EXPECT_EQ(pkt[0], 0x46); // version 4, 6 words: the router alert follows
	EXPECT_EQ(pkt[1], 0xc0);
	EXPECT_EQ(be16(&pkt[2]), pkt.size());
	EXPECT_EQ(be16(&pkt[6]), 0x4000); // don't fragment
	EXPECT_EQ(pkt[8], 1);             // TTL
	EXPECT_EQ(pkt[9], 2);
	// A sum taken over data that includes its own correct checksum folds to 0. The header's sum
	// covers all 24 bytes, option included.
	EXPECT_EQ(ip_compute_csum(pkt.data(), 24), 0);
	EXPECT_EQ(at32(&pkt[12]), LOCAL);
	EXPECT_EQ(at32(&pkt[16]), dst);
	EXPECT_TRUE(pkt[20] == 0x94 && pkt[21] == 4 && pkt[22] == 0 && pkt[23] == 0);
	std::vector<u8> ig(pkt.begin() + 24, pkt.end());
	// The IGMP checksum is separate and covers only what follows the IP header.
	EXPECT_EQ(ip_compute_csum(ig.data(), (int)ig.size()), 0);
	return ig;
}

// Walks the records of a version 3 report: 8 bytes for each record head, then 4 for each source.
// One record with five sources ends at 8 + 8 + 20 = 36.
std::vector<record> records(const std::vector<u8> &pkt)
{
	std::vector<u8> ig = igmp_part(pkt, IGMPV3_ALL_REPORTERS);
	EXPECT_EQ(ig[0], IGMP_V3_REPORT);
	std::vector<record> out;
	// Skips the report's own head, whose bytes 6 and 7 hold the number of records.
	size_t off = 8;
	for (unsigned int i = 0; i < be16(&ig[6]); i++) {
		record r = {ig[off], at32(&ig[off + 4]), {}};
		// No auxiliary data is sent. The step to the next record relies on this, as it adds
		// nothing for such data.
		EXPECT_EQ(ig[off + 1], 0);
		unsigned int n = be16(&ig[off + 2]);
		for (unsigned int k = 0; k < n; k++)
			r.sources.push_back(at32(&ig[off + 8 + 4 * k]));
		off += 8 + 4 * n;
		out.push_back(r);
	}
	// The walk must end exactly at the end of the message, so neither a wrong count nor stray
	// trailing bytes can pass.
	EXPECT_EQ(off, ig.size());
	return out;
}

struct Reports : ::testing::Test {
	struct netdevice dev = {};
	struct in_device in_dev = {};
	std::vector<struct ip_mc_group *> groups;

	void SetUp() override
	{
		// skb_init sets up state for the whole process and must run once, however many tests use
		// the fixture. The static's initializer does that, and the comma gives it a value to hold.
		static bool once = (skb_init(), true);
		(void)once;
		sent.clear();
		dev.mtu = 1500;
		dev.hard_header_len = 14;
		dev.ifindex = 2;
		in_dev.dev = &dev;
		in_dev.robustness = 2;
		__rwlock_init(&in_dev.mc_list_lock.raw, "mc_list_lock", nullptr);
		__spin_lock_init(&in_dev.mc_tomb_lock.raw, "mc_tomb_lock", nullptr);
	}
	void TearDown() override
	{
		// The groups come from new and their sources from kzalloc. The reset must therefore free
		// the sources before delete takes the group.
		for (struct ip_mc_group *im : groups) {
			ip_mc_group_reset_sources(im);
			delete im;
		}
	}
	// A joined group, in front of the device's list as a join puts it.
	struct ip_mc_group *group(u32 g, int mode, std::vector<u32> sources = {})
	{
		auto *im = new ip_mc_group{};
		im->in_dev = &in_dev;
		im->group = g;
		im->filter_mode = mode;
		// One filter exists and it names every source given here, so in either mode each source
		// counts as listed.
		im->mode_count[mode] = 1;
		__spin_lock_init(&im->lock.raw, "im lock", nullptr);
		// Linking through a tail pointer keeps the sources in the order given, which the
		// comparison of split reports depends on.
		struct ip_mc_group_source **tail = &im->sources;
		for (u32 s : sources) {
			auto *psf = (struct ip_mc_group_source *)kzalloc(sizeof(struct ip_mc_group_source), GFP_KERNEL);
			psf->source = s;
			psf->count[mode] = 1;
			*tail = psf;
			tail = &psf->next;
		}
		im->next = in_dev.mc_list;
		in_dev.mc_list = im;
		groups.push_back(im);
		return im;
	}
	static std::vector<u32> sources(int n)
	{
		std::vector<u32> v;
		for (int i = 1; i <= n; i++)
			v.push_back(addr(10, 0, (u8)(i >> 8), (u8)i));
		return v;
	}
};

TEST_F(Reports, Version1And2MessagesGoToTheGroupLeavesToAllRouters)
{
	struct ip_mc_group *im = group(G, MC_FILTER_EXCLUDE);
	struct Row {
		int type;
		u32 dst;
	} rows[] = {{IGMP_V1_REPORT, G}, {IGMP_V2_REPORT, G}, {IGMP_LEAVE, IGMP_ALL_ROUTERS}};
	// A leave goes to all routers and yet names the group in its body, so the destination and the
	// group field are checked separately.
	for (const Row &r : rows) {
		sent.clear();
		ASSERT_EQ(igmp_send_message(&in_dev, im, r.type), 0);
		ASSERT_EQ(sent.size(), 1u);
		EXPECT_EQ(sent[0].size(), 32u);
		std::vector<u8> ig = igmp_part(sent[0], r.dst);
		EXPECT_EQ(ig[0], r.type);
		EXPECT_EQ(ig[1], 0);
		EXPECT_EQ(at32(&ig[4]), G);
		// The route must be asked for on the group's own device, whose index SetUp made 2, and not
		// left to the routing table.
		EXPECT_EQ(last_key.oif, 2);
		EXPECT_EQ(last_key.proto, 2);
	}
}

TEST_F(Reports, AJoinAnnouncesAChangeToExcludeAndAllHostsIsNeverReported)
{
	// The all-hosts group is given owed changes too, so that a missing exception for it would show
	// as a second record.
	group(IGMP_ALL_HOSTS, MC_FILTER_EXCLUDE)->change_count = 2;
	struct ip_mc_group *im = group(G, MC_FILTER_EXCLUDE);
	im->change_count = 2;
	igmpv3_send_change_report(&in_dev);
	ASSERT_EQ(sent.size(), 1u);
	std::vector<record> r = records(sent[0]);
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].type, IGMPV3_CHANGE_TO_EXCLUDE);
	EXPECT_EQ(r[0].group, G);
	EXPECT_TRUE(r[0].sources.empty());
	// One report spends one of the two owed announcements.
	EXPECT_EQ(im->change_count, 1);
	sent.clear();
	// A null group asks for the state of all the device's groups. Two are joined, and still only G
	// is reported.
	igmpv3_send_state_report(&in_dev, nullptr);
	ASSERT_EQ(sent.size(), 1u);
	r = records(sent[0]);
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].type, IGMPV3_MODE_IS_EXCLUDE);
}

TEST_F(Reports, IncludeRecordsContinueInFurtherPacketsExcludeOnesAreCut)
{
	// room for the report head, one record head and five sources
	dev.mtu = 24 + 8 + 8 + 5 * 4;
	group(G, MC_FILTER_INCLUDE, sources(12));
	igmpv3_send_state_report(&in_dev, nullptr);
	// An MTU of 60 leaves room for five sources a packet, so twelve go out as 5, 5 and 2.
	ASSERT_EQ(sent.size(), 3u);
	std::vector<u32> seen;
	for (const auto &pkt : sent) {
		EXPECT_LE(pkt.size(), dev.mtu);
		for (const record &r : records(pkt)) {
			EXPECT_EQ(r.type, IGMPV3_MODE_IS_INCLUDE);
			seen.insert(seen.end(), r.sources.begin(), r.sources.end());
		}
	}
	// Order matters here: a source lost or sent twice at a packet border would break the equality.
	EXPECT_EQ(seen, sources(12));

	sent.clear();
	// The same group is built again in the other mode. Clearing the vector keeps TearDown from
	// deleting these groups twice, and resetting mc_list keeps the device from pointing at freed
	// ones.
	for (struct ip_mc_group *im : groups) {
		ip_mc_group_reset_sources(im);
		delete im;
	}
	groups.clear();
	in_dev.mc_list = nullptr;
	group(G, MC_FILTER_EXCLUDE, sources(12));
	igmpv3_send_state_report(&in_dev, nullptr);
	ASSERT_EQ(sent.size(), 1u);
	std::vector<record> r = records(sent[0]);
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].type, IGMPV3_MODE_IS_EXCLUDE);
	std::vector<u32> all = sources(12);
	// Include lists add up across packets, but a further exclude record would replace the one
	// before it. So the list is cut to the first five and the rest are left out.
	EXPECT_EQ(r[0].sources, std::vector<u32>(all.begin(), all.begin() + 5));
}

TEST_F(Reports, ADepartedIncludeGroupBlocksItsSourcesUntilTheReportsAreSpent)
{
	// Allocated with kzalloc, unlike the groups made by group(), because the report code itself
	// frees this record once its reports are spent.
	auto *tomb = (struct ip_mc_group *)kzalloc(sizeof(struct ip_mc_group), GFP_KERNEL);
	tomb->in_dev = &in_dev;
	tomb->group = G;
	tomb->filter_mode = MC_FILTER_INCLUDE;
	tomb->change_count = 2;
	for (u32 s : sources(2)) {
		auto *psf = (struct ip_mc_group_source *)kzalloc(sizeof(struct ip_mc_group_source), GFP_KERNEL);
		psf->source = s;
		psf->change_count = 2;
		// Pushed in front, so the sources stand in reverse order. The test only looks at how many
		// there are.
		psf->next = tomb->sources;
		tomb->sources = psf;
	}
	in_dev.mc_tomb = tomb;
	// Both rounds must name both sources. The record may be dropped after the second report, but
	// not after the first.
	for (int round = 0; round < 2; round++) {
		sent.clear();
		igmpv3_send_change_report(&in_dev);
		ASSERT_EQ(sent.size(), 1u) << "round " << round;
		std::vector<record> r = records(sent[0]);
		ASSERT_EQ(r.size(), 1u);
		EXPECT_EQ(r[0].type, IGMPV3_BLOCK_OLD_SOURCES);
		EXPECT_EQ(r[0].sources.size(), 2u);
	}
	// both reports sent: the tomb record is gone
	EXPECT_EQ(in_dev.mc_tomb, nullptr);
	sent.clear();
	igmpv3_send_change_report(&in_dev);
	EXPECT_TRUE(sent.empty());
}

} // namespace
