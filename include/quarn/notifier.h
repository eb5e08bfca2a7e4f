#pragma once
// Notifier chains: priority-ordered callback lists that announce events.
// Atomic chains take a spinlock to change and are walked without locks, so
// their callbacks may run in any context and must not sleep. Blocking
// chains are walked under an rw-semaphore and SRCU chains inside an SRCU
// read section: their callbacks run in task context and may sleep. Raw
// chains do no locking at all; the caller provides it.
#include <quarn/compiler.h>
#include <quarn/spinlock.h>
#include <quarn/rwsem.h>
#include <quarn/srcu.h>

struct notifier_block;
typedef int (*notifier_fn_t)(struct notifier_block *nb, unsigned long event, void *data);

struct notifier_block {
	notifier_fn_t notifier_call;
	struct notifier_block *next;
	int priority; // higher runs first; equal ones in registration order
};

// Callback results. A result with NOTIFY_STOP_MASK set ends the walk; its
// low bits still reach the caller of the chain.
#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_BAD (NOTIFY_STOP_MASK | 0x0002)
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)

struct atomic_notifier_head {
	spinlock_t lock; // serialises changes; walkers take no lock
	struct notifier_block *head;
};

struct blocking_notifier_head {
	struct rwsem rwsem; // written to change, read to walk
	struct notifier_block *head;
};

struct raw_notifier_head {
	struct notifier_block *head;
};

// Needs srcu_init_notifier_head before use: the SRCU counters are
// allocated at run time.
struct srcu_notifier_head {
	struct mutex mutex; // serialises changes; walkers hold an SRCU read section
	struct srcu_struct srcu;
	struct notifier_block *head;
};

#define ATOMIC_NOTIFIER_INIT(name) {__SPIN_LOCK_UNLOCKED(name.lock), nullptr}
#define BLOCKING_NOTIFIER_INIT(name) {__RWSEM_INITIALIZER((name).rwsem), nullptr}
#define RAW_NOTIFIER_INIT(name) {nullptr}
#define ATOMIC_NOTIFIER_HEAD(name) struct atomic_notifier_head name = ATOMIC_NOTIFIER_INIT(name)
#define BLOCKING_NOTIFIER_HEAD(name) struct blocking_notifier_head name = BLOCKING_NOTIFIER_INIT(name)
#define RAW_NOTIFIER_HEAD(name) struct raw_notifier_head name = RAW_NOTIFIER_INIT(name)

#define ATOMIC_INIT_NOTIFIER_HEAD(nh)               \
	do {                                        \
		spin_lock_init(&(nh)->lock);        \
		(nh)->head = nullptr;               \
	} while (0)
#define BLOCKING_INIT_NOTIFIER_HEAD(nh)             \
	do {                                        \
		init_rwsem(&(nh)->rwsem);           \
		(nh)->head = nullptr;               \
	} while (0)
#define RAW_INIT_NOTIFIER_HEAD(nh) ((nh)->head = nullptr)

// What the die chain's callbacks receive as data.
struct entry_regs;
struct die_args {
	struct entry_regs *regs;
	const char *str;
	long err;
	int trap;
	int signal;
};

EXTERN_C_BEGIN
[[nodiscard]] int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *nb);
[[nodiscard]] int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh,
						   struct notifier_block *nb);
int __atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long event, void *data,
				 int nr_to_call, int *nr_calls);
int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long event, void *data);

// The blocking and SRCU operations are for task context only.
[[nodiscard]] int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb);
// Leaves the chain as it is when the block is already on it.
[[nodiscard]] int blocking_notifier_chain_cond_register(struct blocking_notifier_head *nh,
					  struct notifier_block *nb);
[[nodiscard]] int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh,
						     struct notifier_block *nb);
int __blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long event,
				   void *data, int nr_to_call, int *nr_calls);
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long event,
				 void *data);

[[nodiscard]] int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *nb);
[[nodiscard]] int raw_notifier_chain_unregister(struct raw_notifier_head *nh,
						struct notifier_block *nb);
int __raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long event, void *data,
			      int nr_to_call, int *nr_calls);
int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long event, void *data);

void srcu_init_notifier_head(struct srcu_notifier_head *nh);
[[nodiscard]] int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *nb);
// Returns once no walker can still be running the removed block.
[[nodiscard]] int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh,
						 struct notifier_block *nb);
int __srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long event, void *data,
			       int nr_to_call, int *nr_calls);
int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long event, void *data);

// Told of restart (1, with the command string), halt (2) and power off (3).
extern struct blocking_notifier_head reboot_chain;
[[nodiscard]] int register_reboot_notifier(struct notifier_block *nb);
[[nodiscard]] int unregister_reboot_notifier(struct notifier_block *nb);

[[nodiscard]] int register_die_notifier(struct notifier_block *nb);
[[nodiscard]] int unregister_die_notifier(struct notifier_block *nb);
int notify_die(unsigned long event, const char *str, struct entry_regs *regs, long err, int trap,
	       int sig);

extern struct atomic_notifier_head panic_notifier_list;
EXTERN_C_END
