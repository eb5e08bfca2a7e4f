#pragma once
// Rule blobs built the way a user program builds them, packets to walk
// through a table, and the engine's socket options reached as a caller
// reaches them.
#include <quarn/ip_tables.h>
#include <quarn/netfilter.h>
#include <quarn/skbuff.h>
#include <quarn/sock.h>
#include <quarn/string.h>
#include <net/ip.h>
#include <net/net_namespace.h>

#include <cstring>
#include <string>
#include <vector>
#include <string>
#include <vector>

extern struct netfilter_sockopt *fake_sockopt; // the engine's option record
extern bool fake_capable;
// The module names asked for, in order.
std::vector<std::string> &fake_module_requests(void);
extern struct net_namespace fake_net;
// Brings up the registries, the matches and the engine once.
void ipt_test_start(void);

struct ext {
	std::string name;
	std::vector<u8> data;
	u8 revision = 0;
};

// One rule: conditions, matches and a target (standard verdict or an
// extension).
struct rule {
	struct ipt_rule_entry e = {};
	std::vector<ext> matches;
	bool standard = true;
	s32 verdict = IPT_V_ACCEPT;
	ext target;
	unsigned int align = 8; // 4 for a 32-bit blob
};

rule accept_rule();
rule verdict_rule(s32 v);
rule error_rule(const char *name);
rule udp_rule(u16 dport, s32 v);
rule tcp_rule(const struct tcp_rule_data &d, s32 v);
ext udp_ext(u16 lo, u16 hi, u8 inv = 0);

// A blob under construction: offsets of its rules in order.
struct blob {
	std::vector<u8> bytes;
	std::vector<unsigned int> offsets;
	unsigned int align = 8;
	unsigned int add(const rule &r);
	struct ipt_rule_entry *at(unsigned int i) { return (struct ipt_rule_entry *)&bytes[offsets[i]]; }
	// The target's standard verdict of rule i, for jumps set afterwards.
	void set_verdict(unsigned int i, s32 v);
};

// A replace request for table name with the blob and hook offsets (rule indexes).
struct replace {
	std::vector<u8> bytes;
	struct ipt_replace_request *req() { return (struct ipt_replace_request *)bytes.data(); }
};
replace make_replace(const char *name, blob &b, u32 served, const int *start_rule, const int *policy_rule,
		     u32 num_counters, struct ipt_counter_record *counters);
// 32-bit form.
std::vector<u8> make_replace32(const char *name, blob &b, u32 served, const int *start_rule,
			       const int *policy_rule, u32 num_counters, u32 counters);

// The "acltest"-shaped blob: hooks 1-3, udp port 9 dropped at hook 1.
blob filter_blob();
extern const int filter_start[5], filter_policy[5];

int set_opt(int cmd, const void *buf, int len, bool compat = false);
int get_opt(int cmd, void *buf, int *len, bool compat = false);

// An IPv4 packet with a transport header of its own.
struct fake_packet {
	struct skbuff skb = {};
	alignas(16) unsigned char area[256 + sizeof(struct data_area_info)] = {};
	fake_packet(u8 proto, u32 saddr, u32 daddr, const std::vector<u8> &payload, u16 frag = 0);
	struct iphdr *ip() { return (struct iphdr *)area; }
};
std::vector<u8> udp_header(u16 sport, u16 dport);
std::vector<u8> tcp_header(u16 sport, u16 dport, u8 flags, const std::vector<u8> &options = {});
u32 ip4(int a, int b, int c, int d);
