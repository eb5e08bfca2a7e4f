#pragma once
// The IPv4 rule tables as user programs see them: the rule blob's entry,
// match and target headers, and the records of the rule socket options in
// their 64-bit and 32-bit forms. Tests take from here what their C library
// lacks.
#include <quarn/types.h>

#ifdef __cplusplus
#define IPT_ABI_ASSERT(cond) static_assert(cond)
#else
#define IPT_ABI_ASSERT(cond) _Static_assert(cond, #cond)
#endif
#define IPT_ABI_OFFSET(type, field) __builtin_offsetof(struct type, field)

// IP-level option numbers (level 0).
#define IPT_SO_SET_REPLACE 64
#define IPT_SO_SET_ADD_COUNTERS 65
#define IPT_SO_GET_INFO 64
#define IPT_SO_GET_ENTRIES 65
#define IPT_SO_GET_REVISION_MATCH 66
#define IPT_SO_GET_REVISION_TARGET 67
#define IPT_SO_GET_ACL_COUNTERS 68
#define IPT_SO_SET_MAX 66 // exclusive
#define IPT_SO_GET_MAX 69

#define IPT_TABLE_NAME_LEN 32
#define IPT_EXT_NAME_LEN 29
#define IPT_HOOKS 5

// Entry flags and inversions.
#define IPT_F_FRAG 0x01 // only non-first fragments
#define IPT_F_GOTO 0x02 // a jump that does not return
#define IPT_F_MASK 0x03
#define IPT_INV_VIA_IN 0x01
#define IPT_INV_VIA_OUT 0x02
#define IPT_INV_TOS 0x04 // accepted and ignored
#define IPT_INV_SRCIP 0x08
#define IPT_INV_DSTIP 0x10
#define IPT_INV_FRAG 0x20
#define IPT_INV_PROTO 0x40
#define IPT_INV_MASK 0x7f

// Standard verdicts: a negative verdict v gives the hook verdict -v-1;
// 0 or more is a jump to that blob offset.
#define IPT_V_DROP (-1)
#define IPT_V_ACCEPT (-2)
#define IPT_V_STOLEN (-3)
#define IPT_V_QUEUE (-4)
#define IPT_V_RETURN (-5)
#define IPT_V_STOP (-6)

// One rule; matches and the target follow it.
struct ipt_rule_entry {
	u32 src, dst; // network order
	u32 src_mask, dst_mask;
	char in_iface[16], out_iface[16];
	u8 in_iface_mask[16], out_iface_mask[16];
	u16 proto; // 0: any
	u8 flags;
	u8 invert_bits;
	u32 cache_bits;
	u16 target_start;
	u16 next_entry;
	u32 came_from;
	u64 packets, bytes;
	u64 packets_seen, bytes_seen;
	u8 acl_log;
	u8 acl_hook;
	u16 acl_sub_id;
	u32 acl_id;
};
IPT_ABI_ASSERT(sizeof(struct ipt_rule_entry) == 136);
IPT_ABI_ASSERT(IPT_ABI_OFFSET(ipt_rule_entry, proto) == 80);
IPT_ABI_ASSERT(IPT_ABI_OFFSET(ipt_rule_entry, target_start) == 88);
IPT_ABI_ASSERT(IPT_ABI_OFFSET(ipt_rule_entry, came_from) == 92);
IPT_ABI_ASSERT(IPT_ABI_OFFSET(ipt_rule_entry, packets) == 96);
IPT_ABI_ASSERT(IPT_ABI_OFFSET(ipt_rule_entry, packets_seen) == 112);
IPT_ABI_ASSERT(IPT_ABI_OFFSET(ipt_rule_entry, acl_log) == 128);
IPT_ABI_ASSERT(IPT_ABI_OFFSET(ipt_rule_entry, acl_id) == 132);
#define IPT_ENTRY_CONDITIONS 84 // bytes of header conditions

// The header of a match record as the user writes it; the match's data
// follows.
struct ipt_rule_match {
	u16 size; // header and data
	char name[IPT_EXT_NAME_LEN];
	u8 revision;
};
IPT_ABI_ASSERT(sizeof(struct ipt_rule_match) == 32);

// The header of a target record, of the same shape; the target's data
// follows.
struct ipt_rule_target {
	u16 size; // header and data
	char name[IPT_EXT_NAME_LEN];
	u8 revision;
};
IPT_ABI_ASSERT(sizeof(struct ipt_rule_target) == 32);

// A counter record of the replace, add and read options.
struct ipt_counter_record {
	u64 packets, bytes;
	u8 zero[16];
};
IPT_ABI_ASSERT(sizeof(struct ipt_counter_record) == 32);

// Standard target data and the error target's.
struct ipt_standard_data {
	s32 verdict;
};
#define IPT_STANDARD_TARGET_SIZE 40 // 36 in 32-bit blobs
#define IPT_STANDARD_TARGET_SIZE32 36
#define IPT_ERROR_NAME "ERROR"
#define IPT_ERROR_DATA_LEN 30
#define IPT_ERROR_TARGET_SIZE 64

// Set 64 (replace), 64-bit form; the blob follows.
struct ipt_replace_request {
	char name[IPT_TABLE_NAME_LEN];
	u32 served_hooks;
	u32 num_entries;
	u32 size;
	u32 hook_start[IPT_HOOKS];
	u32 hook_policy[IPT_HOOKS];
	u32 num_counters;
	u64 counters; // user pointer to num_counters records
};
IPT_ABI_ASSERT(sizeof(struct ipt_replace_request) == 96);
IPT_ABI_ASSERT(IPT_ABI_OFFSET(ipt_replace_request, hook_policy) == 64);
IPT_ABI_ASSERT(IPT_ABI_OFFSET(ipt_replace_request, counters) == 88);

// The same, 32-bit form.
struct ipt_replace_request32 {
	char name[IPT_TABLE_NAME_LEN];
	u32 served_hooks;
	u32 num_entries;
	u32 size;
	u32 hook_start[IPT_HOOKS];
	u32 hook_policy[IPT_HOOKS];
	u32 num_counters;
	u32 counters;
};
IPT_ABI_ASSERT(sizeof(struct ipt_replace_request32) == 92);

// Set 65 (add counters); the records follow at 40 (64-bit) or 36 (32-bit).
struct ipt_counters_request {
	char name[IPT_TABLE_NAME_LEN];
	u32 num_counters;
	u32 pad;
};
IPT_ABI_ASSERT(sizeof(struct ipt_counters_request) == 40);
#define IPT_COUNTERS_HEADER32 36

// Get 64 (summary), both forms.
struct ipt_table_summary {
	char name[IPT_TABLE_NAME_LEN];
	u32 served_hooks;
	u32 hook_start[IPT_HOOKS];
	u32 hook_policy[IPT_HOOKS];
	u32 num_entries;
	u32 size;
};
IPT_ABI_ASSERT(sizeof(struct ipt_table_summary) == 84);

// Get 65 (rules); the blob follows at 40 (64-bit) or 36 (32-bit).
struct ipt_rules_request {
	char name[IPT_TABLE_NAME_LEN];
	u32 size;
	u32 pad;
};
IPT_ABI_ASSERT(sizeof(struct ipt_rules_request) == 40);
#define IPT_RULES_HEADER32 36

// Get 66 and 67.
struct ipt_revision_request {
	char name[IPT_EXT_NAME_LEN];
	u8 revision;
};
IPT_ABI_ASSERT(sizeof(struct ipt_revision_request) == 30);

// Get 68 (access-list counter report): the header, then count records.
struct ipt_acl_report {
	char name[IPT_TABLE_NAME_LEN];
	u32 count;
	u32 result; // records written, or 0xFFFFFFFF at the end of the hook's rules
	u32 start;
	u32 hook; // 1 or 3
};
IPT_ABI_ASSERT(sizeof(struct ipt_acl_report) == 48);

struct ipt_acl_record {
	u32 acl_id;
	u16 acl_sub_id;
	u16 zero;
	u64 packets, bytes; // changes since the last report
};
IPT_ABI_ASSERT(sizeof(struct ipt_acl_record) == 24);
IPT_ABI_ASSERT(IPT_ABI_OFFSET(ipt_acl_record, packets) == 8);

// Match data of the built-in matches (ports in host order).
struct tcp_rule_data {
	u16 src_ports[2], dst_ports[2];
	u8 option;
	u8 flags_mask, flags_value;
	u8 invert_bits; // 1 source, 2 destination, 4 flags, 8 option
};
IPT_ABI_ASSERT(sizeof(struct tcp_rule_data) == 12);
#define IPT_TCP_INV_MASK 0x0f

struct udp_rule_data {
	u16 src_ports[2], dst_ports[2];
	u8 invert_bits; // 1 source, 2 destination
	u8 unused;
};
IPT_ABI_ASSERT(sizeof(struct udp_rule_data) == 10);
#define IPT_UDP_INV_MASK 0x03

struct icmp_rule_data {
	u8 type; // 255: any
	u8 code_min, code_max;
	u8 invert_bits; // 1 inverts
};
IPT_ABI_ASSERT(sizeof(struct icmp_rule_data) == 4);
#define IPT_ICMP_INV_MASK 0x01
