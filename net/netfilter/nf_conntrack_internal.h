#pragma once
// What the connection-tracking files share among themselves.
#include <quarn/nf_conntrack.h>

struct kmem_cache;

extern "C" {
extern int nf_conntrack_vmalloc;
extern u32 conntrack_hash_random;
extern bool conntrack_hash_rnd_initted;
extern struct kmem_cache *nf_conntrack_cachep;
void conntrack_timeout_expired(unsigned long data);
}

void ct_hlist_add_rcu(struct hlist_node *n, struct hlist_head *h);
void ct_hlist_del_rcu(struct hlist_node *n);
void conntrack_install_hooks(void);
void conntrack_uninstall_attach(void);
void conntrack_uninstall_destroy(void);
void conntrack_untracked_init(void);
int conntrack_core_init(void);
void conntrack_cleanup(void);
int conntrack_sysctl_init(void);
void conntrack_sysctl_fini(void);
int conntrack_proc_init(void);
void conntrack_proc_fini(void);
// Table sizes: the limit factor (4 by memory, 8 when given) and the
// expectation limit; *size is the given size or 0.
int conntrack_table_sizing(unsigned long pages, unsigned int *size);
int conntrack_expect_sizing(unsigned int ct_buckets, unsigned int *size);
unsigned int conntrack_rounded_size(unsigned int size);
