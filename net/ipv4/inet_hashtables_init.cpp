// Sizing TCP's tables at start-up, and the limits that follow their size.
#include <net/inet_hashtables.h>
#include <net/inet_connection_sock.h>
#include <net/inet_timewait_sock.h>
#include <net/tcp.h>
#include <quarn/cpumask.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/mmzone.h>
#include <quarn/panic.h>
#include <quarn/slab.h>

// Allocates TCP's established and bind tables at start-up, empties the listening chains and passes
// the resulting sizes on. The established table comes first, because its bucket count is the size
// asked for the bind table, whose own count then sets the time-wait, orphan and SYN backlog
// limits. The death row is set up last, over the finished tables.
static_assert(sizeof(struct bind_bucket) == 40);
static_assert(sizeof(struct bind_hash_head) <= 32);

static unsigned long thash_entries;

static int __init set_thash_entries(char *str)
{
	if (!str || !*str)
		return 0;
	// Base 0 accepts decimal, octal or hexadecimal. Zero, also the value without the option,
	// leaves the size to be worked out automatically.
	thash_entries = simple_strtoul(str, &str, 0);
	return 1;
}
__setup("thash_entries=", set_thash_entries);

// Each result is a power of two, since the caller turns it into an index mask: 6 possible CPUs
// give 512 locks and the mask 511.
static unsigned int ehash_lock_count(void)
{
	int cpus = num_possible_cpus();
	if (cpus < 4)
		return 256;
	if (cpus < 8)
		return 512;
	if (cpus < 16)
		return 1024;
	if (cpus < 32)
		return 2048;
	return 4096;
}

extern "C" void __init tcp_hash_tables_init(void)
{
	struct inet_hash_tables *h = &tcp_hashinfo;
	h->bind_bucket_cache = kmem_cache_create("tcp_bind_bucket", sizeof(struct bind_bucket), 0,
						 SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	int scale = num_physpages >= 128 * 1024 ? 13 : 15;
	unsigned int shift = 0;
	// The cap of 512 * 1024 applies only to an automatic size, not to one given in thash_entries.
	h->ehash_buckets = (struct ehash_bucket *)alloc_system_hash_table(
		"TCP established", sizeof(struct ehash_bucket), thash_entries, scale, 0, &shift, nullptr,
		thash_entries ? ~0ul : 512 * 1024);
	h->ehash_bucket_count = 1u << shift;
	for (unsigned int i = 0; i < h->ehash_bucket_count; i++) {
		INIT_HLIST_HEAD(&h->ehash_buckets[i].chain);
		INIT_HLIST_HEAD(&h->ehash_buckets[i].twchain);
	}
	unsigned int locks = ehash_lock_count();
	h->ehash_locks = (irq_rwlock_t *)kmalloc(locks * sizeof(irq_rwlock_t), GFP_KERNEL);
	if (!h->ehash_locks)
		panic("TCP: failed to alloc ehash_locks");
	for (unsigned int i = 0; i < locks; i++)
		__rwlock_init(&h->ehash_locks[i].raw, "&hashinfo->ehash_locks[i]", nullptr);
	h->ehash_lock_index_mask = locks - 1;

	// This call overwrites shift, so the established count must have been taken from it before.
	h->bhash = (struct bind_hash_head *)alloc_system_hash_table("TCP bind", 32, h->ehash_bucket_count, scale, 0,
								    &shift, nullptr, 64 * 1024);
	h->bhash_count = 1u << shift;
	for (unsigned int i = 0; i < h->bhash_count; i++) {
		__spin_lock_init(&h->bhash[i].lock.raw, "&tcp_hashinfo.bhash[i].lock", nullptr);
		INIT_HLIST_HEAD(&h->bhash[i].chain);
	}
	for (auto &chain : h->listen_chains)
		INIT_HLIST_HEAD(&chain);

	tcp_limits_for_bind_size(h->bhash_count, &tcp_death_row.tcp_max_tw_buckets, &sysctl_tcp_max_orphans,
				 &sysctl_max_syn_backlog);
	inet_twdr_init(&tcp_death_row, h);
}
