#pragma once
// The UV large-system hub: its memory-mapped registers, the description of
// blades and processors read from it at start-up, and its broadcast unit,
// which shoots TLB entries down across blades.
#include <quarn/compiler.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>
#include <quarn/types.h>

struct entry_regs;
struct mm_struct;

#define UV_LOCAL_MMR_BASE 0xf4000000ul
#define UV_GLOBAL_MMR32_BASE 0xf8000000ul
#define UV_MMR_WINDOW_SIZE (64ul << 20)

// Register offsets.
#define UVH_NODE_ID 0x0ul
#define UVH_NODE_PRESENT_TABLE 0x1400ul
#define UVH_RH_GAM_CONFIG_MMR 0xc80000ul
#define UVH_RH_GAM_ALIAS210_OVERLAY_CONFIG_0_MMR 0xc80008ul
#define UVH_RH_GAM_ALIAS210_REDIRECT_CONFIG_0_MMR 0x16000d0ul
#define UVH_RH_GAM_GRU_OVERLAY_CONFIG_MMR 0x1600010ul
#define UVH_RH_GAM_CFG_OVERLAY_CONFIG_MMR 0x1600020ul
#define UVH_RH_GAM_MMR_OVERLAY_CONFIG_MMR 0x1600028ul
#define UVH_RH_GAM_MMIOH_OVERLAY_CONFIG_MMR 0x1600030ul
#define UVH_IPI_INT 0x60500ul
#define UVH_BAU_DATA_CONFIG 0x61680ul
#define UVH_LB_BAU_SB_DESCRIPTOR_BASE 0x320010ul
#define UVH_LB_BAU_SB_ACTIVATION_CONTROL 0x320020ul
#define UVH_LB_BAU_SB_ACTIVATION_STATUS_0 0x320030ul
#define UVH_LB_BAU_SB_ACTIVATION_STATUS_1 0x320040ul
#define UVH_LB_BAU_INTD_PAYLOAD_QUEUE_FIRST 0x320050ul
#define UVH_LB_BAU_INTD_PAYLOAD_QUEUE_LAST 0x320060ul
#define UVH_LB_BAU_INTD_PAYLOAD_QUEUE_TAIL 0x320070ul
#define UVH_LB_BAU_INTD_SOFTWARE_ACKNOWLEDGE 0x320080ul
#define UVH_LB_BAU_INTD_SOFTWARE_ACKNOWLEDGE_ALIAS 0x320088ul

// How the hub's registers are reached: 64-bit words at physical
// addresses. Host tests put a simulated hub here.
struct uv_mmr_ops {
	u64 (*read)(unsigned long paddr);
	void (*write)(unsigned long paddr, u64 value);
};

// One processor's view of its hub.
struct uv_hub_info_s {
	unsigned long global_mmr_base;
	unsigned long gpa_mask;
	unsigned long gnode_upper;
	unsigned long lowmem_remap_top;
	unsigned long lowmem_remap_base;
	unsigned short pnode;
	unsigned short pnode_mask;
	unsigned short coherency_domain_number;
	unsigned short numa_blade_id;
	unsigned char blade_processor_id;
	unsigned char m_val;
	unsigned char n_val; // holds M too: the broadcast unit's node shift
};

struct uv_blade_info {
	unsigned short nr_possible_cpus;
	unsigned short nr_online_cpus;
	unsigned short pnode;
};
static_assert(sizeof(struct uv_blade_info) == 6);

EXTERN_C_BEGIN
extern const struct uv_mmr_ops *uv_mmr;
extern const struct uv_mmr_ops uv_native_mmr_ops;
DECLARE_PER_CPU(struct uv_hub_info_s, __uv_hub_info);
extern struct uv_blade_info *uv_blade_info;
extern short uv_possible_blades;
extern short *uv_cpu_to_blade;
extern short *uv_node_to_blade;
extern unsigned long sn_rtc_cycles_per_second;
// The APIC-id bits the hub adds on systems with non-unique local ids.
DECLARE_PER_CPU(unsigned int, x2apic_extra_bits);

u64 uv_read_local_mmr(unsigned long offset);
void uv_write_local_mmr(unsigned long offset, u64 value);
u64 uv_read_global_mmr64(int pnode, unsigned long offset);
void uv_write_global_mmr64(int pnode, unsigned long offset, u64 value);

void uv_ipi_mask(cpumask_t mask, int vector);
void uv_ipi_allbutself(int vector);
void uv_ipi_all(int vector);
int uv_wake_processor(int apicid, unsigned long start_eip);
void uv_hub_setup(void);
void uv_hub_cpu_start(void);
// Forgets the hub's description (host tests describe a fresh one).
void uv_hub_reset(void);
// The firmware's clock query: its status (0 or a negative code), the
// ticks and the drift.
long x86_bios_freq_base(unsigned long which, unsigned long *ticks_per_second, unsigned long *drift_info);
const char *x86_bios_strerror(long status);

// The broadcast unit: 1 when every remote processor of mask has flushed
// (the mask then empty), 0 when the caller must still interrupt those
// left in it.
int uv_flush_tlb_others(cpumask_t *mask, struct mm_struct *mm, unsigned long va);
void uv_bau_message_interrupt(struct entry_regs *regs);
void uv_bau_message_entry(void);
extern int bau_retry_limit;
EXTERN_C_END
