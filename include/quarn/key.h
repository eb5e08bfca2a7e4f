#pragma once
// The key store: keys, their types, keyrings and what other subsystems
// tell them.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/atomic.h>
#include <quarn/list.h>
#include <quarn/rbtree.h>
#include <quarn/rwsem.h>
#include <quarn/mutex.h>
#include <quarn/spinlock.h>
#include <quarn/rcupdate.h>
#include <quarn/keyctl.h>
#include <quarn/user_ptr.h>

struct task_struct;
struct signal_struct;
struct user_struct;
struct seq_file;
struct key;
struct key_construction;

typedef s32 key_serial_t;
typedef u32 key_perm_t;

// A key pointer whose lowest bit says the holder possesses the key.
typedef struct __key_reference_with_attributes *key_ref_t;
static inline key_ref_t make_key_ref(const struct key *key, unsigned long possession)
{
	return (key_ref_t)((unsigned long)key | possession);
}
static inline struct key *key_ref_to_ptr(const key_ref_t key_ref)
{
	return (struct key *)((unsigned long)key_ref & ~1UL);
}
static inline unsigned long is_key_possessed(const key_ref_t key_ref) { return (unsigned long)key_ref & 1UL; }

enum {
	KEY_FLAG_INSTANTIATED = 0,
	KEY_FLAG_DEAD = 1,
	KEY_FLAG_REVOKED = 2,
	KEY_FLAG_IN_QUOTA = 3,
	KEY_FLAG_USER_CONSTRUCT = 4,
	KEY_FLAG_NEGATIVE = 5,
};

// add_key's permissions: the defaults for the type.
#define KEY_PERM_UNDEF 0xffffffffu

#define KEY_ALLOC_IN_QUOTA 0x0000
#define KEY_ALLOC_QUOTA_OVERRUN 0x0001
#define KEY_ALLOC_NOT_IN_QUOTA 0x0002

struct key {
	atomic_t usage;
	key_serial_t serial;
	struct rb_node serial_node;
	struct key_type *type;
	struct rwsem sem;
	struct key_user *user;
	void *security;
	long expiry; // seconds; 0 never
	u32 uid, gid;
	key_perm_t perm;
	u16 quotalen;
	u16 datalen;
	unsigned long flags;
	char *description;
	union {
		struct list_head link;
		unsigned long x[2];
	} type_data;
	union {
		unsigned long value;
		void *data;
	} payload;
};

struct key_type {
	const char *name;
	size_t def_datalen;
	int (*instantiate)(struct key *key, const void *data, size_t datalen);
	int (*update)(struct key *key, const void *data, size_t datalen);
	int (*match)(const struct key *key, const void *desc);
	void (*revoke)(struct key *key);
	void (*destroy)(struct key *key);
	void (*describe)(const struct key *key, struct seq_file *p);
	long (*read)(const struct key *key, user_out<char> buffer, size_t buflen);
	int (*request_key)(struct key_construction *cons, const char *op, void *aux);
	struct list_head link;
};

struct key_user {
	struct rb_node node;
	struct mutex cons_lock;
	spinlock_t lock;
	atomic_t usage;
	atomic_t nkeys;
	atomic_t nikeys;
	u32 uid;
	int qnkeys;
	int qnbytes;
};

struct user_key_payload {
	struct rcu_head rcu;
	u16 datalen;
	char data[];
};

// The payload of a keyring.
struct keyring_list {
	struct rcu_head rcu;
	u16 maxkeys;
	u16 nkeys;
	u16 delkey;
	struct key *keys[];
};

struct key_construction {
	struct key *key;
	struct key *authkey;
};

struct request_key_auth {
	struct key *target_key;
	struct task_struct *context;
	char *callout_info;
	size_t callout_len;
	int pid;
};

#define KEYQUOTA_LINK_BYTES 4
#define KEYRING_SEARCH_MAX_DEPTH 6
// A list fits one 4096-byte block.
#define KEYRING_MAX_SLOTS ((4096 - sizeof(struct keyring_list)) / sizeof(struct key *))

#ifdef __cplusplus
static_assert(sizeof(key_serial_t) == 4);
static_assert(KEYRING_MAX_SLOTS == 509);
#endif

EXTERN_C_BEGIN
extern struct key_type key_type_keyring;
extern struct key_type key_type_user;
extern struct key_type key_type_dead;
extern struct key_type key_type_request_key_auth;
extern struct key_user root_key_user;
extern struct rb_root key_serial_tree;
extern spinlock_t key_serial_lock;
extern struct rb_root key_user_tree;
extern spinlock_t key_user_lock;
extern struct mutex key_construction_mutex;
extern int key_quota_maxkeys, key_quota_maxbytes, key_quota_root_maxkeys, key_quota_root_maxbytes;

// Rules with no state, shared by the store and its tests.
// -EDQUOT when one more key of quotalen bytes passes the limits.
[[nodiscard]] int key_quota_check(int qnkeys, int qnbytes, unsigned int quotalen, int maxkeys, int maxbytes);
// The permission byte a task of fsuid/fsgid sees (in_group: a member of gid).
u32 key_perm_mask(key_perm_t perm, u32 key_uid, u32 key_gid, u32 fsuid, bool in_group, bool possessed);
// A fresh serial from a 32-bit draw, or 0 when the draw must be repeated.
key_serial_t key_serial_from_draw(u32 draw);
// The text of the expiry column of /proc/keys for a key of this expiry at now.
void key_expiry_text(long expiry, long now, char out[16]);
// Gives key a serial from draw, stepping past those in tree, and inserts it.
void key_serial_insert(struct rb_root *tree, struct key *key, u32 (*draw)(void));

int register_key_type(struct key_type *ktype);
void unregister_key_type(struct key_type *ktype);
struct key_type *key_type_lookup(const char *type);
void key_type_put(struct key_type *ktype);
struct key *key_alloc(struct key_type *type, const char *desc, u32 uid, u32 gid, struct task_struct *ctx,
		      key_perm_t perm, unsigned long flags);
[[nodiscard]] int key_payload_reserve(struct key *key, size_t datalen);
[[nodiscard]] int key_instantiate_and_link(struct key *key, const void *data, size_t datalen, struct key *keyring,
					   struct key *authkey);
[[nodiscard]] int key_negate_and_link(struct key *key, unsigned timeout, struct key *keyring, struct key *authkey);
key_ref_t key_create_or_update(key_ref_t keyring, const char *type, const char *description, const void *payload,
			       size_t plen, key_perm_t perm, unsigned long flags);
[[nodiscard]] int key_update(key_ref_t key, const void *payload, size_t plen);
void key_revoke(struct key *key);
void key_put(struct key *key);
void key_init(void);
struct key *key_get(struct key *key);
struct key *key_lookup(key_serial_t id);
[[nodiscard]] int key_validate(struct key *key);
[[nodiscard]] int key_task_permission(const key_ref_t key_ref, struct task_struct *ctx, key_perm_t perm);
struct key_user *key_user_lookup(u32 uid);
void key_user_put(struct key_user *user);

struct key *keyring_alloc(const char *description, u32 uid, u32 gid, struct task_struct *ctx, unsigned long flags,
			  struct key *dest);
[[nodiscard]] int key_link(struct key *keyring, struct key *key);
[[nodiscard]] int key_link_locked(struct key *keyring, struct key *key);
[[nodiscard]] int key_unlink(struct key *keyring, struct key *key);
[[nodiscard]] int keyring_clear(struct key *keyring);
key_ref_t keyring_search(key_ref_t keyring, struct key_type *type, const char *description);
key_ref_t keyring_search_aux(key_ref_t keyring_ref, struct task_struct *ctx, struct key_type *type,
			     const void *description, int (*match)(const struct key *, const void *));
key_ref_t keyring_search_one(key_ref_t keyring_ref, const struct key_type *ktype, const char *description,
			       key_perm_t perm);
struct key *find_keyring_by_name(const char *name, bool skip_perm_check);

key_ref_t search_process_keyrings(struct key_type *type, const void *description,
				  int (*match)(const struct key *, const void *), struct task_struct *ctx);
key_ref_t lookup_user_key(struct task_struct *ctx, key_serial_t id, int create, int partial, key_perm_t perm);
long join_session_keyring(const char *name);
[[nodiscard]] int install_thread_keyring(struct task_struct *tsk);
[[nodiscard]] int install_process_keyring(struct task_struct *tsk);
[[nodiscard]] int install_user_keyrings(void);
struct key *request_key_and_link(struct key_type *type, const char *description, const void *callout_info,
				 size_t callout_len, void *aux, struct key *dest_keyring, unsigned long flags);
struct key *request_key(struct key_type *type, const char *description, const char *callout_info);
struct key *request_key_with_auxdata(struct key_type *type, const char *description, const void *callout_info,
				     size_t callout_len, void *aux);
struct key *request_key_async(struct key_type *type, const char *description, const void *callout_info,
			      size_t callout_len);
struct key *request_key_async_with_auxdata(struct key_type *type, const char *description,
					   const void *callout_info, size_t callout_len, void *aux);
[[nodiscard]] int wait_for_key_construction(struct key *key, bool intr);
void complete_request_key(struct key_construction *cons, int error);
struct key *request_key_auth_new(struct key *target, const void *callout_info, size_t callout_len);
struct key *key_get_instantiation_authkey(key_serial_t target_id);

// A new task's keys, and a new thread group's; dropped at exit and with
// the group's record.
[[nodiscard]] int copy_keys(unsigned long clone_flags, struct task_struct *tsk);
[[nodiscard]] int copy_thread_group_keys(struct task_struct *tsk);
void exit_keys(struct task_struct *tsk);
void exit_thread_group_keys(struct signal_struct *sig);
void exec_keys(struct task_struct *tsk);
int suid_keys(struct task_struct *tsk);
// The user keyrings are made on first use, not at a change of user.
void switch_uid_keyring(struct user_struct *new_user);
// The file-system id a task's key searches run as has changed.
void key_fsuid_changed(struct task_struct *tsk);
void key_fsgid_changed(struct task_struct *tsk);
// Makes the keyring (a reference is taken) the task's group's session
// keyring, or a new one when none is given.
[[nodiscard]] int install_session_keyring(struct task_struct *tsk, struct key *keyring);
EXTERN_C_END
