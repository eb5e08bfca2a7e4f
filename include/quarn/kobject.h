#pragma once
// Named, reference-counted kernel objects in a tree of parents, the sets
// that gather them and decide about their hot-plug events, and the events
// themselves: KEY=value text broadcast and handed to a helper program.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/kref.h>
#include <quarn/spinlock.h>
#include <quarn/gfp.h>
#include <quarn/sysfs.h>

struct kobject;
struct kset;
struct sysfs_dirent;
struct sysfs_ops;
struct attribute;

struct ktype {
	void (*release)(struct kobject *kobj);
	const struct sysfs_ops *sysfs_ops;
	struct attribute **default_attributes;
};

struct kobject {
	const char *name; // allocated by kobject_set_name
	struct list_head entry; // in its set
	struct kobject *parent; // holds a reference
	struct kset *kset;
	struct ktype *ktype;
	struct sysfs_dirent *sd;
	struct kref kref;
	// One byte of state; the upper four bits belong to nobody here.
	unsigned int state_initialized : 1;
	unsigned int state_in_sysfs : 1;
	unsigned int state_add_uevent_sent : 1;
	unsigned int state_remove_uevent_sent : 1;
	unsigned int uevent_suppress : 1;
};

static inline const char *kobject_name(const struct kobject *kobj) { return kobj->name; }

enum kobject_action {
	KOBJ_ADD,
	KOBJ_REMOVE,
	KOBJ_CHANGE,
	KOBJ_MOVE,
	KOBJ_ONLINE,
	KOBJ_OFFLINE,
	KOBJ_MAX
};

#define UEVENT_NUM_ENVP 32
#define UEVENT_BUFFER_SIZE 2048
#define UEVENT_HELPER_PATH_LEN 256

struct uevent_env {
	// One slot past the keys, so that the helper's list always ends in null.
	char *envp[UEVENT_NUM_ENVP + 1];
	int envp_idx;
	char buf[UEVENT_BUFFER_SIZE];
	int buflen;
};

struct kset_uevent_ops {
	int (*filter)(struct kset *kset, struct kobject *kobj);
	const char *(*name)(struct kset *kset, struct kobject *kobj);
	int (*uevent)(struct kset *kset, struct kobject *kobj, struct uevent_env *env);
};

struct kset {
	struct list_head list;
	spinlock_t list_lock; // "&k->list_lock", guards list
	struct kobject kobj;
	const struct kset_uevent_ops *uevent_ops;
};

static inline struct kset *to_kset(struct kobject *kobj)
{
	return kobj ? container_of(kobj, struct kset, kobj) : nullptr;
}

// An attribute file of the two built-in types: the file's record, then
// its own show and store.
struct kobject_attribute {
	struct attribute attr;
	ssize_t (*show)(struct kobject *kobj, struct kobject_attribute *attr, char *buf);
	ssize_t (*store)(struct kobject *kobj, struct kobject_attribute *attr, const char *buf, size_t count);
};

EXTERN_C_BEGIN
void kref_set(struct kref *kref, int num);

// Count 1 and the type; nothing in sysfs yet.
void kobject_init(struct kobject *kobj, struct ktype *ktype);
[[nodiscard]] int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...) __printf(3, 4);
[[nodiscard]] int kobject_init_and_add(struct kobject *kobj, struct ktype *ktype, struct kobject *parent,
				       const char *fmt, ...) __printf(4, 5);
void kobject_del(struct kobject *kobj);
struct kobject *kobject_create_and_add(const char *name, struct kobject *parent);
[[nodiscard]] int kobject_rename(struct kobject *kobj, const char *new_name);
[[nodiscard]] int kobject_move(struct kobject *kobj, struct kobject *new_parent);
struct kobject *kobject_get(struct kobject *kobj);
// A reference unless the last one is already gone and the release under
// way: then null.
struct kobject *kobject_get_unless_zero(struct kobject *kobj);
void kobject_put(struct kobject *kobj);
[[nodiscard]] int kobject_set_name(struct kobject *kobj, const char *fmt, ...) __printf(2, 3);
char *kobject_get_path(struct kobject *kobj, gfp_t gfp_mask);

void kset_init(struct kset *kset);
[[nodiscard]] int kset_register(struct kset *kset);
void kset_unregister(struct kset *kset);
struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *uevent_ops,
				 struct kobject *parent_kobj);
struct kobject *kset_find_obj(struct kset *kset, const char *name);

extern const struct sysfs_ops kobj_sysfs_ops;

// Hot-plug events.
extern const char *const kobject_action_names[KOBJ_MAX];
extern u64 uevent_seqnum;
extern char uevent_helper[UEVENT_HELPER_PATH_LEN];
extern spinlock_t uevent_sequence_lock;
struct sock;
extern struct sock *uevent_socket;
// Set with the socket by the netlink side: sends the body to the socket's group.
extern void (*uevent_broadcast)(const char *action, const char *devpath, const struct uevent_env *env);
[[nodiscard]] int kobject_uevent(struct kobject *kobj, enum kobject_action action);
[[nodiscard]] int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp_ext[]);
[[nodiscard]] int add_uevent_var(struct uevent_env *env, const char *format, ...) __printf(2, 3);
[[nodiscard]] int kobject_action_type(const char *buf, size_t count, enum kobject_action *type);
// The broadcast body: "action@path" and every key, each with its NUL.
// Writes at most size bytes; returns the length the whole body needs.
size_t uevent_message_body(char *buf, size_t size, const char *action, const char *devpath,
			   const struct uevent_env *env);

// /sys/kernel, the parent of the kernel's own directories.
extern struct kobject *kernel_kobj;
// /sys/power.
extern struct kobject *power_kobj;
// /sys/fs, the parent of the filesystems' directories; null when it could
// not be made.
extern struct kobject *fs_kobj;
EXTERN_C_END
