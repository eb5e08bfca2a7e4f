/* IPv4 rule tables through the rule socket options, on the test image's
 * table "acltest" (local input, forwarding, local output). */
#include "utest_util.h"
#include <quarn/ip_tables_abi.h>

/* A rule with its standard target. */
struct std_rule {
	struct ipt_rule_entry e;
	struct ipt_rule_target t;
	int verdict;
	int pad;
};
_Static_assert(sizeof(struct std_rule) == 176, "standard rule");

struct udp_rule {
	struct ipt_rule_entry e;
	struct ipt_rule_match m;
	struct udp_rule_data d;
	unsigned char pad[6];
	struct ipt_rule_target t;
	int verdict;
	int pad2;
};
_Static_assert(sizeof(struct udp_rule) == 224, "udp rule");

struct err_rule {
	struct ipt_rule_entry e;
	struct ipt_rule_target t;
	char name[32];
};
_Static_assert(sizeof(struct err_rule) == 200, "error rule");

/* Hook 1 drops UDP to port 9 and accepts the rest; hooks 2 and 3 accept. */
struct filter_blob {
	struct udp_rule drop9;
	struct std_rule accept[3];
	struct err_rule end;
};

struct filter_replace {
	struct ipt_replace_request r;
	struct filter_blob b;
};

#define FILTER_HOOKS 0xE

static void std_fill(struct std_rule *s, int verdict)
{
	memset(s, 0, sizeof(*s));
	s->e.target_start = sizeof(s->e);
	s->e.next_entry = sizeof(*s);
	s->t.size = IPT_STANDARD_TARGET_SIZE;
	s->verdict = verdict;
}

static void filter_fill(struct filter_replace *fr, struct ipt_counter_record *old, unsigned num_counters)
{
	memset(fr, 0, sizeof(*fr));
	struct filter_blob *b = &fr->b;
	struct udp_rule *u = &b->drop9;
	u->e.proto = 17;
	u->e.target_start = sizeof(u->e) + sizeof(u->m) + sizeof(u->d) + sizeof(u->pad);
	u->e.next_entry = sizeof(*u);
	u->m.size = sizeof(u->m) + sizeof(u->d) + sizeof(u->pad);
	strcpy(u->m.name, "udp");
	u->d.src_ports[1] = 65535;
	u->d.dst_ports[0] = u->d.dst_ports[1] = 9;
	u->t.size = IPT_STANDARD_TARGET_SIZE;
	u->verdict = IPT_V_DROP;
	for (int i = 0; i < 3; i++)
		std_fill(&b->accept[i], IPT_V_ACCEPT);
	b->end.e.target_start = sizeof(b->end.e);
	b->end.e.next_entry = sizeof(b->end);
	b->end.t.size = IPT_ERROR_TARGET_SIZE;
	strcpy(b->end.t.name, IPT_ERROR_NAME);
	strcpy(b->end.name, IPT_ERROR_NAME);

	struct ipt_replace_request *r = &fr->r;
	strcpy(r->name, "acltest");
	r->served_hooks = FILTER_HOOKS;
	r->num_entries = 5;
	r->size = sizeof(*b);
	for (int h = 0; h < IPT_HOOKS; h++)
		r->hook_start[h] = r->hook_policy[h] = 0xFFFFFFFF;
	r->hook_start[1] = 0;
	r->hook_policy[1] = sizeof(struct udp_rule);
	for (int h = 2; h <= 3; h++)
		r->hook_start[h] = r->hook_policy[h] = sizeof(struct udp_rule) + (h - 1) * sizeof(struct std_rule);
	r->num_counters = num_counters;
	r->counters = (unsigned long)old;
}

/* The table module of the test image, loaded once. */
static void load_acltest(void)
{
	struct utsname u;
	char path[128];
	CHECK(uname(&u) == 0);
	snprintf(path, sizeof(path), "/lib/modules/%s/iptable_acltest.ko", u.release);
	static char image[1 << 20];
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t len = read(fd, image, sizeof(image));
	close(fd);
	CHECK(len > 0);
	CHECK(syscall(SYS_init_module, image, (unsigned long)len, "") == 0 || errno == EEXIST);
}

static int summary(int s, const char *name, struct ipt_table_summary *info)
{
	memset(info, 0, sizeof(*info));
	strcpy(info->name, name);
	socklen_t len = sizeof(*info);
	return getsockopt(s, IPPROTO_IP, IPT_SO_GET_INFO, info, &len);
}

/* Whether /proc/net/NAME holds exactly the lines of want. */
static int proc_lines(const char *name, const char *want)
{
	char path[64], got[256];
	mount_proc();
	snprintf(path, sizeof(path), "/proc/net/%s", name);
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, got, sizeof(got) - 1);
	close(fd);
	CHECK(n >= 0);
	got[n] = 0;
	if (strcmp(got, want))
		say("%s: \"%s\"", name, got);
	return !strcmp(got, want);
}

static int udp_socket_on(unsigned short port)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	struct sockaddr_in a = udp_loop_addr(port);
	CHECK(bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0);
	return fd;
}

static void send_to(int fd, unsigned short port, const char *text)
{
	struct sockaddr_in a = udp_loop_addr(port);
	CHECK(sendto(fd, text, strlen(text), 0, (struct sockaddr *)&a, sizeof(a)) == (ssize_t)strlen(text));
}

/* The rules with their counters; the blob goes to *b. */
static void read_rules(int s, struct filter_blob *b)
{
	static struct {
		struct ipt_rules_request q;
		struct filter_blob b;
	} req;
	memset(&req, 0, sizeof(req));
	strcpy(req.q.name, "acltest");
	req.q.size = sizeof(req.b);
	socklen_t len = sizeof(req);
	CHECK(getsockopt(s, IPPROTO_IP, IPT_SO_GET_ENTRIES, &req, &len) == 0);
	*b = req.b;
}

/* A read-back blob without what the kernel keeps: hook masks and counts. */
static void clear_kernel_fields(struct filter_blob *b)
{
	struct ipt_rule_entry *e[] = {&b->drop9.e, &b->accept[0].e, &b->accept[1].e, &b->accept[2].e, &b->end.e};
	for (int i = 0; i < 5; i++)
		e[i]->came_from = 0, e[i]->packets = e[i]->bytes = 0;
}

/* The initial rules back: every hook accepts. */
static void restore_acltest(int s, unsigned num_counters)
{
	static struct {
		struct ipt_replace_request r;
		struct std_rule accept[3];
		struct err_rule end;
	} init;
	static struct ipt_counter_record old[8];
	memset(&init, 0, sizeof(init));
	strcpy(init.r.name, "acltest");
	init.r.served_hooks = FILTER_HOOKS;
	init.r.num_entries = 4;
	init.r.size = sizeof(init) - sizeof(init.r);
	for (int h = 0; h < IPT_HOOKS; h++)
		init.r.hook_start[h] = init.r.hook_policy[h] = 0xFFFFFFFF;
	for (int i = 0; i < 3; i++) {
		std_fill(&init.accept[i], IPT_V_ACCEPT);
		init.r.hook_start[i + 1] = init.r.hook_policy[i + 1] = i * sizeof(struct std_rule);
	}
	init.end.e.target_start = sizeof(init.end.e);
	init.end.e.next_entry = sizeof(init.end);
	init.end.t.size = IPT_ERROR_TARGET_SIZE;
	strcpy(init.end.t.name, IPT_ERROR_NAME);
	strcpy(init.end.name, IPT_ERROR_NAME);
	init.r.num_counters = num_counters;
	init.r.counters = (unsigned long)old;
	CHECK(setsockopt(s, IPPROTO_IP, IPT_SO_SET_REPLACE, &init, sizeof(init)) == 0);
}

/* A DROP rule for UDP port 9 at local input with an accepting default:
 * datagrams to 9 vanish and are counted, those to 10 arrive; the counters
 * read back, and a replace hands them over. */
static void case_iptables_filter(void)
{
	short lo = lo_flags();
	udp_loopback_up();
	load_acltest();
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(s >= 0);
	struct ipt_table_summary info;
	CHECK(summary(s, "acltest", &info) == 0);
	CHECK(info.served_hooks == FILTER_HOOKS && info.num_entries == 4 && info.size == 728);
	CHECK(info.hook_start[1] == 0 && info.hook_start[2] == 176 && info.hook_policy[3] == 352);
	CHECK(proc_lines("ip_tables_names", "acltest\nnat\n"));
	CHECK(proc_lines("ip_tables_matches", "icmp\nudplite\nudp\ntcp\n"));
	CHECK(proc_lines("ip_tables_targets", "DNAT\nSNAT\nERROR\n"));

	static struct filter_replace fr;
	static struct ipt_counter_record old[4];
	filter_fill(&fr, old, 4);
	fr.b.drop9.e.acl_hook = 1;
	fr.b.drop9.e.acl_id = 42;
	fr.b.drop9.e.acl_sub_id = 7;
	CHECK(setsockopt(s, IPPROTO_IP, IPT_SO_SET_REPLACE, &fr, sizeof(fr)) == 0);
	CHECK(summary(s, "acltest", &info) == 0 && info.num_entries == 5 && info.size == sizeof(struct filter_blob));

	int r9 = udp_socket_on(9), r10 = udp_socket_on(10);
	const char *text = "twelve bytes";
	for (int i = 0; i < 3; i++)
		send_to(s, 9, text);
	send_to(s, 10, text);
	char buf[64];
	struct pollfd p = {.fd = r10, .events = POLLIN};
	CHECK(poll(&p, 1, 2000) == 1);
	CHECK(recv(r10, buf, sizeof(buf), MSG_DONTWAIT) == 12);
	p.fd = r9;
	CHECK(poll(&p, 1, 200) == 0);
	CHECK(recv(r9, buf, sizeof(buf), MSG_DONTWAIT) == -1 && errno == EAGAIN);

	static struct filter_blob got;
	read_rules(s, &got);
	CHECK(got.drop9.e.packets == 3 && got.drop9.e.bytes == 3 * (20 + 8 + 12));
	CHECK(!strcmp(got.drop9.m.name, "udp") && got.drop9.t.name[0] == 0 && got.drop9.verdict == IPT_V_DROP);
	/* The policy of hook 1 saw the datagram to 10; local output saw all four. */
	CHECK(got.accept[0].e.packets >= 1 && got.accept[2].e.packets >= 4);
	CHECK(!strcmp(got.end.t.name, IPT_ERROR_NAME));

	/* The access-list report lists the drop rule's change once. */
	static struct {
		struct ipt_acl_report h;
		struct ipt_acl_record r[2];
	} acl;
	for (int round = 0; round < 2; round++) {
		memset(&acl, 0, sizeof(acl));
		strcpy(acl.h.name, "acltest");
		acl.h.count = 2;
		acl.h.hook = 1;
		socklen_t alen = sizeof(acl);
		CHECK(getsockopt(s, IPPROTO_IP, IPT_SO_GET_ACL_COUNTERS, &acl, &alen) == 0);
		CHECK(acl.h.result == 0xFFFFFFFFu);
		if (round == 0)
			CHECK(acl.r[0].acl_id == 42 && acl.r[0].acl_sub_id == 7 && acl.r[0].packets == 3 &&
			      acl.r[0].bytes == 120);
		else
			CHECK(acl.r[0].packets == 0);
	}
	acl.h.hook = 2;
	socklen_t alen = sizeof(acl);
	CHECK(getsockopt(s, IPPROTO_IP, IPT_SO_GET_ACL_COUNTERS, &acl, &alen) == -1 && errno == EINVAL);

	/* Refusals change nothing: a stale count, a name nobody has, bad lengths. */
	filter_fill(&fr, old, 4);
	CHECK(setsockopt(s, IPPROTO_IP, IPT_SO_SET_REPLACE, &fr, sizeof(fr)) == -1 && errno == EAGAIN);
	CHECK(summary(s, "nope", &info) == -1 && errno == ENOENT);
	socklen_t len = 83;
	CHECK(getsockopt(s, IPPROTO_IP, IPT_SO_GET_INFO, &info, &len) == -1 && errno == EINVAL);
	CHECK(setsockopt(s, IPPROTO_IP, 66, &fr, sizeof(fr)) == -1 && errno == ENOPROTOOPT);
	len = sizeof(info);
	CHECK(getsockopt(s, IPPROTO_IP, 69, &info, &len) == -1 && errno == ENOPROTOOPT);
	struct ipt_revision_request rev = {"tcp", 1};
	len = sizeof(rev);
	CHECK(getsockopt(s, IPPROTO_IP, IPT_SO_GET_REVISION_MATCH, &rev, &len) == -1 && errno == EPROTONOSUPPORT);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(2);
		_exit(summary(s, "acltest", &info) == -1 && errno == EPERM ? 0 : 1);
	}
	int status;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	read_rules(s, &got);
	CHECK(got.drop9.e.packets == 3);

	restore_acltest(s, 5);
	CHECK(summary(s, "acltest", &info) == 0 && info.num_entries == 4);
	close(r9);
	close(r10);
	close(s);
	lo_restore(lo);
}

/* An i386 program installs the same rules in the 32-bit layout; they read
 * back here in the 64-bit one and drop what they should. */
static void case_ia32_iptables(void)
{
	short lo = lo_flags();
	udp_loopback_up();
	load_acltest();
	run_ia32_checker("ia32_iptables");
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(s >= 0);
	struct ipt_table_summary info;
	CHECK(summary(s, "acltest", &info) == 0 && info.num_entries == 5 && info.size == sizeof(struct filter_blob));
	static struct filter_blob got, want;
	static struct filter_replace fr;
	filter_fill(&fr, NULL, 0);
	want = fr.b;
	read_rules(s, &got);
	clear_kernel_fields(&got);
	CHECK(memcmp(&got, &want, sizeof(got)) == 0);
	int r9 = udp_socket_on(9);
	send_to(s, 9, "dropped");
	struct pollfd p = {.fd = r9, .events = POLLIN};
	CHECK(poll(&p, 1, 200) == 0);
	read_rules(s, &got);
	CHECK(got.drop9.e.packets == 1);
	restore_acltest(s, 5);
	close(r9);
	close(s);
	lo_restore(lo);
}

/* A child that only waits: the OOM killer's first choice would be it or
 * the case, so its survival shows nobody was killed. */
static pid_t bystander(void)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		for (;;)
			pause();
	}
	return pid;
}

static void bystander_end(pid_t pid)
{
	int status;
	CHECK(waitpid(pid, &status, WNOHANG) == 0);
	CHECK(kill(pid, SIGTERM) == 0);
	CHECK(waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

/* Untouched address space of len bytes: a length the request may honestly
 * claim without the memory behind it. */
static void *claimed_space(size_t len)
{
	void *p = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	CHECK(p != MAP_FAILED);
	return p;
}

/* Sizes and counts far beyond the table, on a machine they would exhaust
 * (run with 1 GiB and two processors): each is refused or served without
 * taking that memory, nobody is killed, and a sound request still works. */
static void case_iptables_sizes(void)
{
	load_acltest();
	pid_t idle = bystander();
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(s >= 0);
	struct ipt_table_summary info;
	CHECK(summary(s, "acltest", &info) == 0 && info.size <= 4096);
	unsigned n = info.num_entries;

	/* A replace claiming 448 MiB of blob in a 352-byte request. */
	static struct filter_replace fr;
	static struct ipt_counter_record old[5];
	filter_fill(&fr, old, 4);
	fr.r.size = 448u << 20;
	CHECK(setsockopt(s, IPPROTO_IP, IPT_SO_SET_REPLACE, &fr, 352) == -1 && errno == EINVAL);
	/* A sound blob whose counter count is far from the table's. */
	filter_fill(&fr, old, 20000000);
	CHECK(setsockopt(s, IPPROTO_IP, IPT_SO_SET_REPLACE, &fr, sizeof(fr)) == -1 && errno == EAGAIN);

	/* Add counters naming 20 million records, the length to match. */
	size_t add_len = sizeof(struct ipt_counters_request) + 20000000ul * sizeof(struct ipt_counter_record);
	struct ipt_counters_request *add = claimed_space(add_len);
	strcpy(add->name, "acltest");
	add->num_counters = 20000000;
	CHECK(setsockopt(s, IPPROTO_IP, IPT_SO_SET_ADD_COUNTERS, add, add_len) == -1 && errno == EINVAL);
	/* The table's own count adds. */
	add->num_counters = n;
	struct ipt_counter_record *rec = (struct ipt_counter_record *)(add + 1);
	rec[0].packets = 5, rec[0].bytes = 500;
	CHECK(setsockopt(s, IPPROTO_IP, IPT_SO_SET_ADD_COUNTERS, add, sizeof(*add) + n * sizeof(*rec)) == 0);
	munmap(add, add_len);

	/* A report with 20 million slots: the window ends within the table. */
	size_t acl_len = sizeof(struct ipt_acl_report) + 20000000ul * sizeof(struct ipt_acl_record);
	struct ipt_acl_report *acl = claimed_space(acl_len);
	strcpy(acl->name, "acltest");
	acl->count = 20000000;
	acl->hook = 1;
	socklen_t len = acl_len;
	CHECK(getsockopt(s, IPPROTO_IP, IPT_SO_GET_ACL_COUNTERS, acl, &len) == 0);
	CHECK(acl->result == 0xFFFFFFFFu);
	munmap(acl, acl_len);

	/* The added counter reads back: nothing above changed the table. */
	static struct {
		struct ipt_rules_request q;
		struct ipt_rule_entry first;
		char rest[4096];
	} rules;
	strcpy(rules.q.name, "acltest");
	rules.q.size = info.size;
	len = sizeof(rules.q) + info.size;
	CHECK(getsockopt(s, IPPROTO_IP, IPT_SO_GET_ENTRIES, &rules, &len) == 0);
	CHECK(rules.first.packets >= 5 && rules.first.bytes >= 500);
	close(s);
	bystander_end(idle);
}

/* This task on processor cpu alone: the call returns there. */
static void run_on(unsigned cpu)
{
	unsigned long one = 1ul << cpu;
	CHECK(syscall(SYS_sched_setaffinity, 0, sizeof one, &one) == 0);
}

/* Each processor counts into its own copy of the rules (run with two):
 * datagrams dropped and counters added on processor 1 show in the rules
 * read on processor 0. */
static void case_iptables_counts_every_processor(void)
{
	short lo = lo_flags();
	udp_loopback_up();
	load_acltest();
	unsigned long all = 0;
	CHECK(syscall(SYS_sched_getaffinity, 0, sizeof all, &all) > 0);
	CHECK((all & 3) == 3);
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(s >= 0);
	static struct filter_replace fr;
	static struct ipt_counter_record old[4];
	filter_fill(&fr, old, 4);
	CHECK(setsockopt(s, IPPROTO_IP, IPT_SO_SET_REPLACE, &fr, sizeof(fr)) == 0);

	run_on(1);
	int r9 = udp_socket_on(9);
	for (int i = 0; i < 3; i++)
		send_to(s, 9, "twelve bytes");
	static struct {
		struct ipt_counters_request q;
		struct ipt_counter_record r[5];
	} add;
	strcpy(add.q.name, "acltest");
	add.q.num_counters = 5;
	add.r[3].packets = 7, add.r[3].bytes = 700;
	CHECK(setsockopt(s, IPPROTO_IP, IPT_SO_SET_ADD_COUNTERS, &add, sizeof(add)) == 0);

	run_on(0);
	static struct filter_blob got;
	read_rules(s, &got);
	if (got.drop9.e.packets != 3 || got.accept[2].e.packets < 7 + 3)
		say("utest: read on 0: drop %llu, added %llu\n", (unsigned long long)got.drop9.e.packets,
		    (unsigned long long)got.accept[2].e.packets);
	CHECK(got.drop9.e.packets == 3 && got.drop9.e.bytes == 3 * (20 + 8 + 12));
	/* Local output saw the three datagrams beside the seven added. */
	CHECK(got.accept[2].e.packets >= 7 + 3 && got.accept[2].e.bytes >= 700);
	CHECK(syscall(SYS_sched_setaffinity, 0, sizeof all, &all) == 0);
	restore_acltest(s, 5);
	close(r9);
	close(s);
	lo_restore(lo);
}

/* Whether 8-byte word w looks like a kernel address. */
static int kernel_looking(unsigned long w) { return (w >> 47) == 0x1ffff; }

/* Reading the rules into a buffer whose tail is unmapped fails, and what
 * did reach the caller holds names, not the kernel's records. */
static void case_iptables_read_fault(void)
{
	load_acltest();
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(s >= 0);
	static struct filter_replace fr;
	static struct ipt_counter_record old[4];
	filter_fill(&fr, old, 4);
	CHECK(setsockopt(s, IPPROTO_IP, IPT_SO_SET_REPLACE, &fr, sizeof(fr)) == 0);

	/* The blob starts 600 bytes before an unmapped page: the first three
	 * rules fit, the fourth is cut. */
	char *map = mmap(NULL, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(map != MAP_FAILED);
	CHECK(munmap(map + 4096, 4096) == 0);
	char *blob = map + 4096 - 600;
	struct ipt_rules_request *q = (struct ipt_rules_request *)(blob - sizeof(*q));
	strcpy(q->name, "acltest");
	q->size = sizeof(struct filter_blob);
	socklen_t len = sizeof(*q) + sizeof(struct filter_blob);
	memset(blob, 0, 600);
	CHECK(getsockopt(s, IPPROTO_IP, IPT_SO_GET_ENTRIES, q, &len) == -1 && errno == EFAULT);
	for (int off = 0; off + 8 <= 600; off += 8) {
		unsigned long w;
		memcpy(&w, blob + off, 8);
		if (kernel_looking(w))
			say("utest: blob word at %d: %#lx\n", off, w);
		CHECK(!kernel_looking(w));
	}
	/* What arrived is the rules' own view. */
	struct udp_rule *u = (struct udp_rule *)blob;
	CHECK(!strcmp(u->m.name, "udp") && u->t.name[0] == 0 && u->verdict == IPT_V_DROP);
	munmap(map, 4096);
	restore_acltest(s, 5);
	close(s);
}

UTEST_CASES(iptables) = {
	{"iptables_filter", case_iptables_filter, 0},
	{"ia32_iptables", case_ia32_iptables, 0},
	{"iptables_sizes", case_iptables_sizes, 0},
	{"iptables_read_fault", case_iptables_read_fault, 0},
	/* Needs two processors: run by name on a machine that has them. */
	{"iptables_counts_every_processor", case_iptables_counts_every_processor, 1},
};
