#pragma once
// The shared system page: one page of kernel memory every process sees
// read-only, publishing uptime, the processor clock, bay flags and per-task
// time slots; and the four shared-memory regions reserved at boot.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct task_struct;
struct page;
struct ctl_table;
struct file;

// Byte offsets in the page; multi-byte fields are big-endian except
// tb_freq_in_khz.
#define SYSPAGE_VERSION 0x20080214u
#define SYSPAGE_OFF_LOG_LEVEL 5
#define SYSPAGE_OFF_CHASSIS_TYPE 6
#define SYSPAGE_OFF_EXITING_BAYS 7
#define SYSPAGE_OFF_SYSTIME 8
#define SYSPAGE_OFF_TB_FREQ 16
#define SYSPAGE_OFF_TB_FREQ_IN_KHZ 20
#define SYSPAGE_OFF_TSK_ARRAY 24
#define SYSPAGE_OFF_TZ_STRING 1560
#define SYSPAGE_TZ_LEN 200
#define SYSPAGE_NR_SLOTS 128 // entry 0 is never handed out
// jiffies_64 starts this far below the wrap of its low word.
#define SYSPAGE_JIFFIES_BASE 0xfffb6c20ull
// The pinned head of each shared-memory region.
#define TOVRA_REGION_ORDER 11
#define TOVRA_PINNED_BYTES 0x635000ul

struct tsk_ustime {
	u32 pid, utime, stime; // big-endian; pid 0 marks a free slot
};

EXTERN_C_BEGIN
extern u8 *syspage;
extern struct page *syspage_pages[1];
extern unsigned long tovra_region_start, tovra_region_start_stby, tovra_region_start_app[2];

void syspage_setup(void);
void tovra_region_init(void);
// Where the task sees the page.
unsigned long syspage_user_addr(struct task_struct *tsk);
void syspage_map_at_exec(struct task_struct *tsk);
// The caller's slot index (1 to 127), or -1 when none is free.
int syspage_ustime_claim(void);
// Frees the exiting task's time slot, if it holds one.
void syspage_ustime_release(struct task_struct *tsk);
// Bit 7 of the low byte sets the bay bits (value & 3), else clears them.
void syspage_flags_update(unsigned long value);
// From the tick: systime from the jiffies counter, and the running
// task's slot from its times.
void syspage_systime_update(u64 jiffies);
void syspage_task_times_update(struct task_struct *tsk);

// The vm.syspage_* rows' variables, text handlers and numeric strategies.
extern unsigned long syspage_uaddr;
extern char syspage_tz_string[SYSPAGE_TZ_LEN];
extern int syspage_log_level, syspage_chassis_type;
#define SYSPAGE_HANDLERS(name)                                                                              \
	[[nodiscard]] int syspage_##name##_handler(struct ctl_table *table, int write, struct file *filp,     \
						    void *buffer, size_t *lenp, long long *ppos);               \
	[[nodiscard]] int syspage_##name##_strategy(struct ctl_table *table, int *name_, int nlen, void *oldval, \
						     size_t *oldlenp, void *newval, size_t newlen);
SYSPAGE_HANDLERS(uaddr)
SYSPAGE_HANDLERS(tz)
SYSPAGE_HANDLERS(log_level)
SYSPAGE_HANDLERS(chassis_type)
#undef SYSPAGE_HANDLERS
EXTERN_C_END
