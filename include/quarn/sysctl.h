#pragma once
// Sysctl rows, the registry of tables they live in, and the value handlers
// that turn a row's variable into text for /proc/sys and back. Rows are
// reached by name through /proc/sys and by number through the sysctl call.
#include <quarn/compiler.h>
#include <quarn/list.h>
#include <quarn/types.h>
#include <quarn/sysctl_args.h>

struct file;
struct nsproxy;
struct completion;
struct ctl_table;
struct ctl_table_header;
struct ctl_table_root;
struct ctl_table_set;

// (row, write flag, file, user buffer, length, position) -> 0 or a negated
// error; the length comes back as the bytes consumed or produced.
typedef int proc_handler_t(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			 long long *ppos);
// (row, remaining name, its length, old value, old length, new value, new
// length) -> negated error, 0 (go on with the generic copy) or >0 (done).
typedef int ctl_handler_t(struct ctl_table *table, int *name, int nlen, void *oldval, size_t *oldlenp,
			void *newval, size_t newlen);

// One row; a table ends with a row whose number is 0 and name absent.
struct ctl_table {
	int ctl_name; // 0: no number
	const char *procname; // absent: by number only
	void *data;
	int maxlen;
	unsigned int mode;
	struct ctl_table *child; // a directory's entries
	struct ctl_table *parent; // set at registration
	proc_handler_t *proc_handler;
	ctl_handler_t *strategy;
	void *extra1; // lower bound(s)
	void *extra2; // upper bound(s)
};

// One registration. Every field below ctl_entry is under sysctl_lock.
struct ctl_table_header {
	struct ctl_table *ctl_table; // top of what was registered
	struct list_head ctl_entry; // in set->list
	int used; // current users
	int count; // references to this record
	struct completion *unregistering; // set once removal began
	struct ctl_table *ctl_table_arg; // the caller's table
	struct ctl_table_root *root;
	struct ctl_table_set *set;
	struct ctl_table *attached_by; // deepest own row not given by another header
	struct ctl_table *attached_to; // the other header's table it hangs below
	struct ctl_table_header *parent; // that other header
};

struct ctl_table_set {
	struct list_head list;
	struct ctl_table_set *parent;
	int (*is_seen)(struct ctl_table_set *set); // optional
};

struct ctl_table_root {
	struct list_head root_list;
	struct ctl_table_set default_set;
	// Picks the set for the given namespaces (optional).
	struct ctl_table_set *(*lookup)(struct ctl_table_root *root, struct nsproxy *namespaces);
	// Overrides the row's mode (optional).
	int (*permissions)(struct ctl_table_root *root, struct nsproxy *namespaces, struct ctl_table *table);
};

// One element of a registration path; the path ends with an empty pair.
struct ctl_path {
	const char *procname;
	int ctl_name;
};

EXTERN_C_BEGIN
extern struct ctl_table_root sysctl_table_root;

struct ctl_table_header *register_sysctl_table(struct ctl_table *table);
struct ctl_table_header *register_sysctl_paths(const struct ctl_path *path, struct ctl_table *table);
struct ctl_table_header *__register_sysctl_paths(struct ctl_table_root *root, struct nsproxy *namespaces,
						 const struct ctl_path *path, struct ctl_table *table);
// May sleep until the last user of the header is gone.
void unregister_sysctl_table(struct ctl_table_header *header);
void register_sysctl_root(struct ctl_table_root *root);
void setup_sysctl_set(struct ctl_table_set *set, struct ctl_table_set *parent,
		      int (*is_seen)(struct ctl_table_set *set));

// Walking and using headers: every header returned carries one use.
struct ctl_table_header *sysctl_head_next(struct ctl_table_header *prev);
struct ctl_table_header *sysctl_head_grab(struct ctl_table_header *head); // or ERR_PTR(-ENOENT)
void sysctl_head_finish(struct ctl_table_header *head);
void sysctl_head_get(struct ctl_table_header *head);
void sysctl_head_put(struct ctl_table_header *head);
int sysctl_is_seen(struct ctl_table_header *head);
// op: read 4, write 2, execute 1.
[[nodiscard]] int sysctl_perm(struct ctl_table_root *root, struct ctl_table *table, int op);

[[nodiscard]] int do_sysctl(int *name, int nlen, void *oldval, size_t *oldlenp, void *newval, size_t newlen);
int sysctl_init(void); // an initcall

// Text handlers.
[[nodiscard]] int proc_dostring(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
				long long *ppos);
[[nodiscard]] int proc_dointvec(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
				long long *ppos);
[[nodiscard]] int proc_dointvec_minmax(struct ctl_table *table, int write, struct file *filp, void *buffer,
				       size_t *lenp, long long *ppos);
[[nodiscard]] int proc_dointvec_jiffies(struct ctl_table *table, int write, struct file *filp, void *buffer,
					size_t *lenp, long long *ppos);
[[nodiscard]] int proc_dointvec_userhz_jiffies(struct ctl_table *table, int write, struct file *filp, void *buffer,
					       size_t *lenp, long long *ppos);
[[nodiscard]] int proc_dointvec_ms_jiffies(struct ctl_table *table, int write, struct file *filp, void *buffer,
					   size_t *lenp, long long *ppos);
[[nodiscard]] int proc_doulongvec_minmax(struct ctl_table *table, int write, struct file *filp, void *buffer,
					 size_t *lenp, long long *ppos);
[[nodiscard]] int proc_doulongvec_ms_jiffies_minmax(struct ctl_table *table, int write, struct file *filp,
						    void *buffer, size_t *lenp, long long *ppos);
[[nodiscard]] int proc_dointvec_tainted(struct ctl_table *table, int write, struct file *filp, void *buffer,
					size_t *lenp, long long *ppos);
[[nodiscard]] int proc_do_uts_string(struct ctl_table *table, int write, struct file *filp, void *buffer,
				     size_t *lenp, long long *ppos);

// Strategies of the sysctl call.
[[nodiscard]] int sysctl_data(struct ctl_table *table, int *name, int nlen, void *oldval, size_t *oldlenp,
			      void *newval, size_t newlen);
[[nodiscard]] int sysctl_string(struct ctl_table *table, int *name, int nlen, void *oldval, size_t *oldlenp,
				void *newval, size_t newlen);
[[nodiscard]] int sysctl_intvec(struct ctl_table *table, int *name, int nlen, void *oldval, size_t *oldlenp,
				void *newval, size_t newlen);
[[nodiscard]] int sysctl_jiffies(struct ctl_table *table, int *name, int nlen, void *oldval, size_t *oldlenp,
				 void *newval, size_t newlen);
[[nodiscard]] int sysctl_ms_jiffies(struct ctl_table *table, int *name, int nlen, void *oldval, size_t *oldlenp,
				    void *newval, size_t newlen);
[[nodiscard]] int sysctl_uts_string(struct ctl_table *table, int *name, int nlen, void *oldval, size_t *oldlenp,
				    void *newval, size_t newlen);
EXTERN_C_END
