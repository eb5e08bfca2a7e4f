#pragma once
// What the IGMP files share: the rules that decide which sources a report
// carries and how long a host may wait, apart from the locks and packets.
#include <net/igmp.h>

// Jiffies (1000 per second).
constexpr unsigned long IGMP_V1_QUERY_RESPONSE = 10000;
constexpr unsigned long IGMP_QUERIER_PRESENT = 400000;
constexpr unsigned long IGMP_UNSOLICITED_INTERVAL = 10000;
constexpr unsigned long IGMP_INITIAL_DELAY = 1;
constexpr u8 IGMP_DEFAULT_ROBUSTNESS = 2;

// The wait of a version 3 query's maximum response code, in jiffies: at
// least 1, so that a zero code still leaves the timer a delay.
unsigned long igmpv3_query_max_delay(u8 code);

// Whether the source belongs to the device's merged filter: every
// exclude-mode filter names it and no include-mode one does, or, with no
// exclude-mode filter, some include-mode one names it.
bool ip_mc_source_listed(const struct ip_mc_group *im, const struct ip_mc_group_source *psf);

// Whether a record of the type carries the source; group_deleted: the
// record is for a departed group, source_deleted: the source comes from
// the tomb list.
bool igmpv3_source_qualifies(const struct ip_mc_group *im, const struct ip_mc_group_source *psf, int type,
			     bool group_deleted, bool source_deleted);

// The device's robustness, 2 when it holds none.
static inline u8 igmp_robustness(u8 robustness) { return robustness ? robustness : IGMP_DEFAULT_ROBUSTNESS; }

EXTERN_C_BEGIN
// The IGMP version in force on the device (1, 2 or 3).
int igmp_version_in_force(struct in_device *in_dev);
// A version 3 state change is pending: schedule its reports.
void igmp_schedule_change_report(struct in_device *in_dev);
// Source states after a change; returns the number of changed sources.
int ip_mc_update_source_state(struct ip_mc_group *im);
void ip_mc_group_snapshot_sources(struct ip_mc_group *im);
void ip_mc_group_reset_sources(struct ip_mc_group *im);
int ip_mc_group_remove_source(struct ip_mc_group *im, int mode, u32 source);
// Sending: a version 1 or 2 message of the type (-1 when it cannot be
// sent), or a version 3 report for one group (none: every group).
int igmp_send_message(struct in_device *in_dev, struct ip_mc_group *im, int type);
void igmpv3_send_state_report(struct in_device *in_dev, struct ip_mc_group *im);
void igmpv3_send_change_report(struct in_device *in_dev);
// The settings of socket memberships under net/ipv4.
void igmp_sysctl_init(void);
EXTERN_C_END
