/*
 * The rule socket options from an i386 program, on the test image's table
 * "acltest": the summary in 32-bit sizes, a replace with a 32-bit blob
 * that drops UDP to port 9 at local input (and one a byte too short,
 * refused), and the rules read back in the same layout. Prints
 * "ia32_iptables: ok" and exits 0; a failed check exits with its number.
 * The runner loads the table and restores it.
 */
#include "ia32_rt.h"
#include <quarn/ip_tables_abi.h>

const char ia32_program_name[] = "ia32_iptables";

#define AF_INET 2
#define SOCK_DGRAM 2

struct std_rule32 {
	struct ipt_rule_entry e;
	struct ipt_rule_target t;
	int verdict;
};
_Static_assert(sizeof(struct std_rule32) == 136 + IPT_STANDARD_TARGET_SIZE32, "32-bit standard rule");

struct udp_rule32 {
	struct ipt_rule_entry e;
	struct ipt_rule_match m;
	struct udp_rule_data d;
	unsigned char pad[2];
	struct ipt_rule_target t;
	int verdict;
};
_Static_assert(sizeof(struct udp_rule32) == 216, "32-bit udp rule");

struct err_rule32 {
	struct ipt_rule_entry e;
	struct ipt_rule_target t;
	char name[32];
};

struct blob32 {
	struct udp_rule32 drop9;
	struct std_rule32 accept[3];
	struct err_rule32 end;
};

static struct {
	struct ipt_replace_request32 r;
	struct blob32 b;
} req;

static struct {
	char name[32];
	unsigned size;
	struct blob32 b;
} rules;

static void zero(void *p, unsigned n)
{
	for (unsigned i = 0; i < n; i++)
		((volatile char *)p)[i] = 0;
}

static void copy_str(char *d, const char *s)
{
	while ((*d++ = *s++))
		;
}

static int same_bytes(const void *a, const void *b, unsigned n)
{
	for (unsigned i = 0; i < n; i++)
		if (((const unsigned char *)a)[i] != ((const unsigned char *)b)[i])
			return 0;
	return 1;
}

static long sc(int call, unsigned *args) { return sys2(IA32_NR_socketcall, call, (long)args); }

static long get(long s, int opt, void *buf, int *len)
{
	unsigned a[] = {(unsigned)s, 0, (unsigned)opt, (unsigned)buf, (unsigned)len};
	return sc(15, a);
}

static long set(long s, int opt, const void *buf, int len)
{
	unsigned a[] = {(unsigned)s, 0, (unsigned)opt, (unsigned)buf, (unsigned)len};
	return sc(14, a);
}

static void std_fill(struct std_rule32 *r, int verdict)
{
	r->e.target_start = sizeof(r->e);
	r->e.next_entry = sizeof(*r);
	r->t.size = IPT_STANDARD_TARGET_SIZE32;
	r->verdict = verdict;
}

static void fill(void)
{
	zero(&req, sizeof(req));
	struct blob32 *b = &req.b;
	b->drop9.e.proto = 17;
	b->drop9.e.target_start = sizeof(b->drop9.e) + sizeof(b->drop9.m) + 12;
	b->drop9.e.next_entry = sizeof(b->drop9);
	b->drop9.m.size = sizeof(b->drop9.m) + 12;
	copy_str(b->drop9.m.name, "udp");
	b->drop9.d.src_ports[1] = 65535;
	b->drop9.d.dst_ports[0] = b->drop9.d.dst_ports[1] = 9;
	b->drop9.t.size = IPT_STANDARD_TARGET_SIZE32;
	b->drop9.verdict = IPT_V_DROP;
	for (int i = 0; i < 3; i++)
		std_fill(&b->accept[i], IPT_V_ACCEPT);
	b->end.e.target_start = sizeof(b->end.e);
	b->end.e.next_entry = sizeof(b->end);
	b->end.t.size = IPT_ERROR_TARGET_SIZE;
	copy_str(b->end.t.name, IPT_ERROR_NAME);
	copy_str(b->end.name, IPT_ERROR_NAME);
	copy_str(req.r.name, "acltest");
	req.r.served_hooks = 0xE;
	req.r.num_entries = 5;
	req.r.size = sizeof(*b);
	for (int h = 0; h < IPT_HOOKS; h++)
		req.r.hook_start[h] = req.r.hook_policy[h] = 0xFFFFFFFF;
	req.r.hook_start[1] = 0;
	req.r.hook_policy[1] = sizeof(struct udp_rule32);
	for (int h = 2; h <= 3; h++)
		req.r.hook_start[h] = req.r.hook_policy[h] =
			sizeof(struct udp_rule32) + (h - 1) * sizeof(struct std_rule32);
}

static long summary(long s, struct ipt_table_summary *info)
{
	zero(info, sizeof(*info));
	copy_str(info->name, "acltest");
	int len = sizeof(*info);
	return get(s, IPT_SO_GET_INFO, info, &len);
}

int test_main(int argc, char **argv, char **envp, unsigned int *auxv)
{
	unsigned sa[] = {AF_INET, SOCK_DGRAM, 0};
	long s = sc(1, sa);
	check(s >= 0, 1);
	/* The table as loaded: three accepting rules and the end, 172 + 172 + 172 + 200. */
	struct ipt_table_summary info;
	check(summary(s, &info) == 0, 2);
	check(info.num_entries == 4 && info.size == 716, 3);
	check(info.hook_start[1] == 0 && info.hook_start[2] == 172 && info.hook_policy[3] == 344, 4);

	/* A blob of 448 MiB claimed in a 352-byte request is refused. */
	fill();
	req.r.size = 448u << 20;
	req.r.num_counters = 4;
	check(set(s, IPT_SO_SET_REPLACE, &req, 352) == -22, 11);

	static struct ipt_counter_record old[4];
	fill();
	req.r.num_counters = 4;
	req.r.counters = (unsigned)old;
	/* One byte short of the header and the blob it declares: refused, the
	 * table as it was. */
	check(set(s, IPT_SO_SET_REPLACE, &req, sizeof(req) - 1) == -22, 12);
	check(summary(s, &info) == 0 && info.num_entries == 4 && info.size == 716, 13);
	check(set(s, IPT_SO_SET_REPLACE, &req, sizeof(req)) == 0, 5);
	check(summary(s, &info) == 0 && info.num_entries == 5 && info.size == sizeof(struct blob32), 6);
	check(info.hook_policy[1] == 216 && info.hook_start[3] == 216 + 2 * 172, 7);

	zero(&rules, sizeof(rules));
	copy_str(rules.name, "acltest");
	rules.size = sizeof(struct blob32);
	int len = sizeof(rules);
	check(get(s, IPT_SO_GET_ENTRIES, &rules, &len) == 0, 8);
	struct ipt_rule_entry *got[] = {&rules.b.drop9.e, &rules.b.accept[0].e, &rules.b.accept[1].e,
					&rules.b.accept[2].e, &rules.b.end.e};
	for (int i = 0; i < 5; i++)
		got[i]->came_from = 0, got[i]->packets = got[i]->bytes = 0;
	check(same_bytes(&rules.b, &req.b, sizeof(rules.b)), 9);

	/* A 64-bit sized read is refused as stale. */
	rules.size = sizeof(struct blob32) + 44;
	len = sizeof(rules) + 44;
	check(get(s, IPT_SO_GET_ENTRIES, &rules, &len) == -11, 10);
	put("ia32_iptables: ok\n");
	return 0;
}
