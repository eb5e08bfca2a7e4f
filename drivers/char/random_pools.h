#pragma once
// The entropy pools behind the random devices, shared with their tests.
#include <quarn/compiler.h>
#include <quarn/spinlock.h>

struct ctl_table;
struct file;

struct pool_shape {
	int words; // a power of two
	int taps[5];
};

struct entropy_pool {
	const struct pool_shape *shape;
	u32 *pool;
	const char *name;
	int limit; // never give out more than the estimate
	struct entropy_pool *pull; // refilled from
	spinlock_t lock; // taken with interrupts off: interrupts add samples
	int mix_pos;
	int entropy_bits;
	int mix_rotate;
};

struct timing_state {
	long prev_time, prev_delta, prev_delta2;
	unsigned int no_credit : 1;
};

#define EXTRACT_SIZE 10
#define RANDOM_READ_MAX 512 // bytes a /dev/random read hands out at most
#define TRICKLE_THRESHOLD 3584
#define RANDOM_IRQS 2304 // interrupt lines with a timing state

extern struct entropy_pool input_pool, blocking_pool, nonblocking_pool;
extern int random_read_wakeup_thresh, random_write_wakeup_thresh;

void mix_pool_bytes(struct entropy_pool *r, const void *in, int nbytes, u32 out[16]);
void pool_credit(struct entropy_pool *r, int bits);
size_t pool_account(struct entropy_pool *r, size_t nbytes, int min, int reserved);
ssize_t pool_extract(struct entropy_pool *r, void *buf, size_t nbytes, int min, int reserved);
// Into user memory; -EFAULT, or -ERESTARTSYS on a signal before any byte.
ssize_t pool_extract_user(struct entropy_pool *r, char *buf, size_t nbytes);
void pool_add_timing(struct timing_state *state, unsigned int num);
// Every pool's count to 0, then the time and the system's names mixed in.
void pools_init(void);
// The next network key: generated into the slot not in use, then made current.
void rekey_network_secret(void);

int proc_do_uuid(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
		 long long *ppos);
int uuid_strategy(struct ctl_table *table, int *name, int nlen, void *oldval, size_t *oldlenp, void *newval,
		  size_t newlen);
int proc_do_entropy_avail(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			  long long *ppos);
extern struct ctl_table random_table[];
