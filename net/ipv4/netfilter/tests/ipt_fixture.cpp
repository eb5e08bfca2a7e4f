#include "ipt_fixture.h"
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/user_ptr.h>
#include <quarn/vmalloc.h>
#include <cstdlib>
#include "fake_kmod.h"
#include "fake_user_copy.h"

struct netfilter_sockopt *fake_sockopt;
bool fake_capable = true;
struct net_namespace fake_net;
cpumask_t cpu_possible_map = {{3}}; // two copies of every rule set
int nr_cpu_ids = 2;
unsigned long num_physpages = 1 << 18;

extern "C" {
int xt_families_alloc(void);
int xt_tcpudp_init(void);
int ip_tables_init(void);

void __mutex_init(struct mutex *lock, const char *name, void *key) {}
int mutex_lock_interruptible(struct mutex *lock) { return 0; }
int sprint_symbol(char *buffer, unsigned long address) { return 0; }
int xt_proto_init(struct net_namespace *net, int af) { return 0; }
void xt_proto_fini(struct net_namespace *net, int af) {}
int capable(int cap) { return fake_capable; }
int register_pernet_subsys(struct pernet_ops *ops) { return 0; }
void unregister_pernet_subsys(struct pernet_ops *ops) {}
int nf_register_sockopt(struct netfilter_sockopt *reg)
{
	fake_sockopt = reg;
	return 0;
}
void nf_unregister_sockopt(struct netfilter_sockopt *reg) {}
void *vmalloc(unsigned long size) { return malloc(size); }
void *__vmalloc(unsigned long size, gfp_t gfp, pgprot_t prot) { return calloc(1, size); }
void vfree(const void *p) { free((void *)p); }
int skb_copy_bits(const struct skbuff *skb, int offset, void *to, int count)
{
	if (offset < 0 || (unsigned int)(offset + count) > skb->len)
		return -EFAULT;
	memcpy(to, skb->data + offset, count);
	return 0;
}
struct proc_dir_entry *proc_create_data(const char *name, unsigned int mode, struct proc_dir_entry *parent,
					const struct file_operations *fops, void *data)
{
	return (struct proc_dir_entry *)1;
}
void remove_proc_entry(const char *name, struct proc_dir_entry *parent) {}
}

std::vector<std::string> &fake_module_requests(void) { return module_requests; }

void ipt_test_start(void)
{
	static bool started;
	if (started)
		return;
	started = true;
	for (auto &l : fake_net.xt_tables)
		INIT_LIST_HEAD(&l);
	if (xt_families_alloc() || xt_tcpudp_init() || ip_tables_init())
		abort();
}

u32 ip4(int a, int b, int c, int d) { return (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24; }

namespace {

template <typename H>
void put_ext(std::vector<u8> &out, const ext &x, unsigned int align, bool standard_target, s32 verdict)
{
	std::vector<u8> data = x.data;
	if (standard_target)
		data.assign((const u8 *)&verdict, (const u8 *)&verdict + 4);
	unsigned int size = (unsigned int)(sizeof(H) + (data.size() + align - 1) / align * align);
	H h = {};
	h.size = (u16)size;
	strncpy(h.name, x.name.c_str(), sizeof(h.name) - 1);
	h.revision = x.revision;
	size_t at = out.size();
	out.resize(at + size);
	memcpy(&out[at], &h, sizeof(h));
	memcpy(&out[at + sizeof(h)], data.data(), data.size());
}

std::vector<u8> bytes_of(const void *p, size_t n) { return std::vector<u8>((const u8 *)p, (const u8 *)p + n); }

} // namespace

rule accept_rule() { return verdict_rule(IPT_V_ACCEPT); }

rule verdict_rule(s32 v)
{
	rule r;
	r.verdict = v;
	return r;
}

rule error_rule(const char *name)
{
	rule r;
	r.standard = false;
	r.target.name = IPT_ERROR_NAME;
	r.target.data.assign(IPT_ERROR_DATA_LEN, 0);
	strncpy((char *)r.target.data.data(), name, IPT_ERROR_DATA_LEN - 1);
	return r;
}

ext udp_ext(u16 lo, u16 hi, u8 inv)
{
	struct udp_rule_data d = {{0, 65535}, {lo, hi}, inv, 0};
	return ext{"udp", bytes_of(&d, sizeof(d))};
}

rule udp_rule(u16 dport, s32 v)
{
	rule r = verdict_rule(v);
	r.e.proto = 17;
	r.matches.push_back(udp_ext(dport, dport));
	return r;
}

rule tcp_rule(const struct tcp_rule_data &d, s32 v)
{
	rule r = verdict_rule(v);
	r.e.proto = 6;
	r.matches.push_back(ext{"tcp", bytes_of(&d, sizeof(d))});
	return r;
}

unsigned int blob::add(const rule &r)
{
	std::vector<u8> tail;
	for (auto &m : r.matches)
		put_ext<struct ipt_rule_match>(tail, m, align, false, 0);
	struct ipt_rule_entry e = r.e;
	e.target_start = (u16)(sizeof(e) + tail.size());
	put_ext<struct ipt_rule_target>(tail, r.standard ? ext{""} : r.target, align, r.standard, r.verdict);
	e.next_entry = (u16)(sizeof(e) + tail.size());
	unsigned int off = (unsigned int)bytes.size();
	bytes.resize(off + e.next_entry);
	memcpy(&bytes[off], &e, sizeof(e));
	memcpy(&bytes[off + sizeof(e)], tail.data(), tail.size());
	offsets.push_back(off);
	return off;
}

void blob::set_verdict(unsigned int i, s32 v)
{
	auto *e = at(i);
	memcpy((u8 *)e + e->target_start + sizeof(struct ipt_rule_target), &v, sizeof(v));
}

const int filter_start[5] = {-1, 0, 2, 3, -1}, filter_policy[5] = {-1, 1, 2, 3, -1};

blob filter_blob()
{
	blob b;
	b.add(udp_rule(9, IPT_V_DROP));
	b.add(accept_rule());
	b.add(accept_rule());
	b.add(accept_rule());
	b.add(error_rule("ERROR"));
	return b;
}

template <typename R> void fill_header(R *r, const char *name, blob &b, u32 served, const int *start_rule,
				       const int *policy_rule, u32 num_counters)
{
	strncpy(r->name, name, sizeof(r->name) - 1);
	r->served_hooks = served;
	r->num_entries = (u32)b.offsets.size();
	r->size = (u32)b.bytes.size();
	for (int h = 0; h < 5; h++) {
		r->hook_start[h] = start_rule[h] < 0 ? 0xFFFFFFFF : b.offsets[start_rule[h]];
		r->hook_policy[h] = policy_rule[h] < 0 ? 0xFFFFFFFF : b.offsets[policy_rule[h]];
	}
	r->num_counters = num_counters;
}

replace make_replace(const char *name, blob &b, u32 served, const int *start_rule, const int *policy_rule,
		     u32 num_counters, struct ipt_counter_record *counters)
{
	replace r;
	r.bytes.resize(sizeof(struct ipt_replace_request) + b.bytes.size());
	fill_header(r.req(), name, b, served, start_rule, policy_rule, num_counters);
	r.req()->counters = (u64)(unsigned long)counters;
	memcpy(&r.bytes[sizeof(struct ipt_replace_request)], b.bytes.data(), b.bytes.size());
	return r;
}

std::vector<u8> make_replace32(const char *name, blob &b, u32 served, const int *start_rule,
			       const int *policy_rule, u32 num_counters, u32 counters)
{
	std::vector<u8> out(sizeof(struct ipt_replace_request32) + b.bytes.size());
	auto *r = (struct ipt_replace_request32 *)out.data();
	fill_header(r, name, b, served, start_rule, policy_rule, num_counters);
	r->counters = counters;
	memcpy(&out[sizeof(*r)], b.bytes.data(), b.bytes.size());
	return out;
}

int set_opt(int cmd, const void *buf, int len, bool compat)
{
	struct sock sk = {};
	sk.net = &fake_net;
	auto fn = compat ? fake_sockopt->compat_set : fake_sockopt->set;
	return fn(&sk, cmd, user_in<char>((const char *)buf), len);
}

int get_opt(int cmd, void *buf, int *len, bool compat)
{
	struct sock sk = {};
	sk.net = &fake_net;
	auto fn = compat ? fake_sockopt->compat_get : fake_sockopt->get;
	return fn(&sk, cmd, user_inout<char>((char *)buf), len);
}

fake_packet::fake_packet(u8 proto, u32 saddr, u32 daddr, const std::vector<u8> &payload, u16 frag)
{
	skb.head = skb.data = area;
	skb.end = 256;
	skb.len = skb.tail = (u32)(sizeof(struct iphdr) + payload.size());
	skb.net_hdr_off = 0;
	struct iphdr *h = ip();
	h->version = 4;
	h->ihl = 5;
	h->tot_len = ip_ntohs((u16)skb.len);
	h->frag_off = ip_ntohs(frag);
	h->protocol = proto;
	h->saddr = saddr;
	h->daddr = daddr;
	memcpy(area + sizeof(*h), payload.data(), payload.size());
}

std::vector<u8> udp_header(u16 sport, u16 dport)
{
	return {(u8)(sport >> 8), (u8)sport, (u8)(dport >> 8), (u8)dport, 0, 8, 0, 0};
}

std::vector<u8> tcp_header(u16 sport, u16 dport, u8 flags, const std::vector<u8> &options)
{
	std::vector<u8> h(20, 0);
	h[0] = (u8)(sport >> 8), h[1] = (u8)sport, h[2] = (u8)(dport >> 8), h[3] = (u8)dport;
	h[12] = (u8)(((20 + options.size()) / 4) << 4);
	h[13] = flags;
	h.insert(h.end(), options.begin(), options.end());
	return h;
}
