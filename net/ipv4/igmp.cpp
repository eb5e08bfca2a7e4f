// IGMP, the host side of versions 1 to 3: the groups each device has
// joined, their timers, queries and reports heard on the link, and the
// device's start, stop and removal.
#include <net/arp.h>
#include <net/inetdevice.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <quarn/checksum.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/netdevice.h>
#include <quarn/random.h>
#include <quarn/skbuff.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "igmp_internal.h"

namespace {

void in_dev_hold(struct in_device *in_dev) { atomic_inc(&in_dev->refcnt); }

// A timer armed with delay d fires between 2 and d + 1 jiffies from now.
unsigned long random_expiry(unsigned long delay) { return jiffies + random32() % delay + 2; }

void ip_mc_group_put(struct ip_mc_group *im)
{
	if (atomic_dec_and_test(&im->refcnt)) {
		in_dev_put(im->in_dev);
		kfree(im);
	}
}

// The group lock held.
void arm_group_timer(struct ip_mc_group *im, unsigned long delay)
{
	im->timer_running = 1;
	if (!mod_timer(&im->report_timer, random_expiry(delay)))
		atomic_inc(&im->refcnt);
}

// The group lock held; the list's reference keeps the group alive.
void stop_group_timer(struct ip_mc_group *im)
{
	if (del_timer(&im->report_timer))
		atomic_dec(&im->refcnt);
	im->timer_running = 0;
}

// Answer within max_delay: a timer due sooner stays as it is.
void shorten_group_timer(struct ip_mc_group *im, unsigned long max_delay)
{
	spin_bh_guard g(im->lock);
	im->unsolicited_left = 0;
	if (del_timer(&im->report_timer)) {
		if ((long)(im->report_timer.expires - jiffies) < (long)max_delay) {
			mod_timer(&im->report_timer, im->report_timer.expires);
			im->timer_running = 1;
			return;
		}
		atomic_dec(&im->refcnt);
	}
	arm_group_timer(im, max_delay);
}

void stop_device_timer(struct in_device *in_dev, struct wheel_timer *t)
{
	if (del_timer(t))
		in_dev_put(in_dev);
}

void set_device_timer(struct in_device *in_dev, struct wheel_timer *t, unsigned long delay)
{
	if (!mod_timer(t, random_expiry(delay)))
		in_dev_hold(in_dev);
}

void free_sources(struct ip_mc_group_source *psf)
{
	while (psf) {
		struct ip_mc_group_source *next = psf->next;
		kfree(psf);
		psf = next;
	}
}

void discard_tombs(struct in_device *in_dev)
{
	struct ip_mc_group *pmc;
	{
		spin_bh_guard g(in_dev->mc_tomb_lock);
		pmc = in_dev->mc_tomb;
		in_dev->mc_tomb = nullptr;
	}
	while (pmc) {
		struct ip_mc_group *next = pmc->next;
		ip_mc_group_reset_sources(pmc);
		in_dev_put(pmc->in_dev);
		kfree(pmc);
		pmc = next;
	}
	read_lock_guard<irq_mode::unchanged> lg(in_dev->mc_list_lock);
	for (pmc = in_dev->mc_list; pmc; pmc = pmc->next) {
		spin_bh_guard g(pmc->lock);
		free_sources(pmc->tomb);
		pmc->tomb = nullptr;
	}
}

// A departed group keeps owing version 3 change reports; without memory
// they are lost.
void move_to_tomb(struct in_device *in_dev, struct ip_mc_group *im)
{
	auto *pmc = (struct ip_mc_group *)kzalloc(sizeof(struct ip_mc_group), GFP_KERNEL);
	if (!pmc)
		return;
	{
		spin_bh_guard g(im->lock);
		pmc->in_dev = im->in_dev;
		in_dev_hold(in_dev);
		pmc->group = im->group;
		pmc->filter_mode = im->filter_mode;
		pmc->change_count = igmp_robustness(in_dev->robustness);
		if (pmc->filter_mode == MC_FILTER_INCLUDE) {
			pmc->tomb = im->tomb;
			pmc->sources = im->sources;
			im->tomb = im->sources = nullptr;
			for (struct ip_mc_group_source *psf = pmc->sources; psf; psf = psf->next)
				psf->change_count = pmc->change_count;
		}
	}
	spin_bh_guard g(in_dev->mc_tomb_lock);
	pmc->next = in_dev->mc_tomb;
	in_dev->mc_tomb = pmc;
}

// A rejoined group's tomb record is void.
void forget_tomb(struct in_device *in_dev, u32 group)
{
	struct ip_mc_group *pmc = nullptr;
	{
		spin_bh_guard g(in_dev->mc_tomb_lock);
		for (struct ip_mc_group **pp = &in_dev->mc_tomb; *pp; pp = &(*pp)->next) {
			if ((*pp)->group == group) {
				pmc = *pp;
				*pp = pmc->next;
				break;
			}
		}
	}
	if (!pmc)
		return;
	free_sources(pmc->tomb);
	free_sources(pmc->sources);
	in_dev_put(pmc->in_dev);
	kfree(pmc);
}

void group_activate(struct ip_mc_group *im)
{
	struct in_device *in_dev = im->in_dev;
	struct netdevice *dev = in_dev->dev;
	if (!im->filter_loaded) {
		im->filter_loaded = 1;
		u8 addr[MAX_ADDR_LEN];
		if (!arp_map_multicast(im->group, addr, dev, 0))
			(void)dev_mc_add(dev, addr, dev->addr_len, 0);
	}
	if (im->group == IGMP_ALL_HOSTS || in_dev->dead)
		return;
	if (igmp_version_in_force(in_dev) < 3) {
		spin_bh_guard g(im->lock);
		arm_group_timer(im, IGMP_INITIAL_DELAY);
		return;
	}
	im->change_count = igmp_robustness(in_dev->robustness);
	igmp_schedule_change_report(in_dev);
}

void group_deactivate(struct ip_mc_group *im)
{
	struct in_device *in_dev = im->in_dev;
	struct netdevice *dev = in_dev->dev;
	if (im->filter_loaded) {
		im->filter_loaded = 0;
		u8 addr[MAX_ADDR_LEN];
		if (!arp_map_multicast(im->group, addr, dev, 0))
			(void)dev_mc_delete(dev, addr, dev->addr_len, 0);
	}
	if (im->group == IGMP_ALL_HOSTS)
		return;
	bool reporter = im->reporter;
	{
		spin_bh_guard g(im->lock);
		stop_group_timer(im);
		im->reporter = 0;
		im->unsolicited_left = 0;
	}
	if (!in_dev->dead) {
		int version = igmp_version_in_force(in_dev);
		if (version == 2 && reporter) {
			(void)igmp_send_message(in_dev, im, IGMP_LEAVE);
		} else if (version == 3) {
			move_to_tomb(in_dev, im);
			igmp_schedule_change_report(in_dev);
		}
	}
	spin_bh_guard g(im->lock);
	ip_mc_group_reset_sources(im);
}

// Softirq: a group's report is due.
void group_timer_fired(unsigned long data)
{
	auto *im = (struct ip_mc_group *)data;
	struct in_device *in_dev = im->in_dev;
	{
		spin_bh_guard g(im->lock);
		im->timer_running = 0;
		if (im->unsolicited_left) {
			im->unsolicited_left--;
			arm_group_timer(im, IGMP_UNSOLICITED_INTERVAL);
		}
		im->reporter = 1;
	}
	switch (igmp_version_in_force(in_dev)) {
	case 1:
		(void)igmp_send_message(in_dev, im, IGMP_V1_REPORT);
		break;
	case 2:
		(void)igmp_send_message(in_dev, im, IGMP_V2_REPORT);
		break;
	default:
		(void)igmp_send_message(in_dev, im, IGMP_V3_REPORT);
	}
	ip_mc_group_put(im);
}

void general_query_timer_fired(unsigned long data)
{
	auto *in_dev = (struct in_device *)data;
	in_dev->general_query_pending = 0;
	igmpv3_send_state_report(in_dev, nullptr);
	in_dev_put(in_dev);
}

void change_timer_fired(unsigned long data)
{
	auto *in_dev = (struct in_device *)data;
	igmpv3_send_change_report(in_dev);
	if (in_dev->change_reports_left) {
		in_dev->change_reports_left--;
		set_device_timer(in_dev, &in_dev->change_report_timer, IGMP_UNSOLICITED_INTERVAL);
	}
	in_dev_put(in_dev);
}

u32 get_u32(const u8 *p)
{
	u32 v;
	memcpy(&v, p, 4);
	return v;
}

// The group lock held. Whether the group must answer a group-and-source
// query naming these sources.
bool mark_sources(struct ip_mc_group *im, unsigned int n, const u8 *srcs)
{
	unsigned int found = 0;
	if (im->filter_mode == MC_FILTER_EXCLUDE) {
		for (struct ip_mc_group_source *psf = im->sources; psf && found < n; psf = psf->next) {
			for (unsigned int i = 0; i < n; i++) {
				if (get_u32(srcs + 4 * i) != psf->source)
					continue;
				if (!im->mode_count[MC_FILTER_INCLUDE] &&
				    psf->count[MC_FILTER_EXCLUDE] == im->mode_count[MC_FILTER_EXCLUDE])
					found++;
				break;
			}
		}
		im->gs_query = 0;
		return found != n;
	}
	for (struct ip_mc_group_source *psf = im->sources; psf && found < n; psf = psf->next) {
		for (unsigned int i = 0; i < n; i++) {
			if (get_u32(srcs + 4 * i) == psf->source) {
				psf->gs_response = 1;
				found++;
				break;
			}
		}
	}
	if (!found) {
		im->gs_query = 0;
		return false;
	}
	im->gs_query = 1;
	return true;
}

void heard_report(struct in_device *in_dev, struct skbuff *skb)
{
	struct rt_cache_entry *rt = skb_rt(skb);
	if (rt && rt->rt_iif == 0)
		return; // our own, looped back
	if (skb->pkt_class != PACKET_BROADCAST && skb->pkt_class != PACKET_MULTICAST)
		return;
	u32 group = get_u32(skb->data + 4);
	if (group == IGMP_ALL_HOSTS)
		return;
	read_lock_guard<irq_mode::unchanged> lg(in_dev->mc_list_lock);
	for (struct ip_mc_group *im = in_dev->mc_list; im; im = im->next) {
		if (im->group != group)
			continue;
		spin_bh_guard g(im->lock);
		// another member answered: this host stays quiet
		stop_group_timer(im);
		im->reporter = 0;
		im->unsolicited_left = 0;
		break;
	}
}

void heard_query(struct in_device *in_dev, struct skbuff *skb, unsigned int len)
{
	const u8 *ih = skb->data;
	u32 group = get_u32(ih + 4);
	unsigned long max_delay;
	unsigned int n = 0;
	bool mark = false;
	if (len == 8) {
		if (ih[1] == 0) {
			max_delay = IGMP_V1_QUERY_RESPONSE;
			in_dev->v1_querier_until = jiffies + IGMP_QUERIER_PRESENT;
			group = 0;
		} else {
			max_delay = ih[1] * 100ul;
			in_dev->v2_querier_until = jiffies + IGMP_QUERIER_PRESENT;
		}
		// an older querier: the version 3 change state is moot
		in_dev->change_reports_left = 0;
		stop_device_timer(in_dev, &in_dev->change_report_timer);
		discard_tombs(in_dev);
	} else if (len < 12) {
		return;
	} else {
		if (!pskb_may_pull(skb, 12))
			return;
		ih = skb->data;
		n = (unsigned int)(ih[10] << 8 | ih[11]);
		if (n && !pskb_may_pull(skb, 12 + 4 * n))
			return;
		ih = skb->data;
		max_delay = igmpv3_query_max_delay(ih[1]);
		in_dev->query_max_delay = max_delay;
		if (ih[8] & 7)
			in_dev->robustness = ih[8] & 7;
		if (!group) {
			if (n)
				return; // a general query names no sources
			in_dev->general_query_pending = 1;
			set_device_timer(in_dev, &in_dev->general_query_timer, in_dev->query_max_delay);
			return;
		}
		mark = n != 0;
	}
	read_lock_guard<irq_mode::unchanged> lg(in_dev->mc_list_lock);
	for (struct ip_mc_group *im = in_dev->mc_list; im; im = im->next) {
		if (group && group != im->group)
			continue;
		if (im->group == IGMP_ALL_HOSTS)
			continue;
		bool changed;
		{
			spin_bh_guard g(im->lock);
			if (im->timer_running)
				im->gs_query = im->gs_query && mark;
			else
				im->gs_query = mark;
			changed = !im->gs_query || mark_sources(im, n, ih + 12);
		}
		if (changed)
			shorten_group_timer(im, max_delay);
	}
}

struct ip_mc_group *find_group(struct in_device *in_dev, u32 group)
{
	for (struct ip_mc_group *im = in_dev->mc_list; im; im = im->next)
		if (im->group == group)
			return im;
	return nullptr;
}

} // namespace

EXTERN_C_BEGIN

int igmp_version_in_force(struct in_device *in_dev)
{
	int all = ipv4_devconf_all(in_dev->dev->net, IPV4_DEVCONF_FORCE_IGMP_VERSION);
	int own = ipv4_devconf_get(in_dev, IPV4_DEVCONF_FORCE_IGMP_VERSION);
	if (all == 1 || own == 1 || (in_dev->v1_querier_until && time_before(jiffies, in_dev->v1_querier_until)))
		return 1;
	if (all == 2 || own == 2 || (in_dev->v2_querier_until && time_before(jiffies, in_dev->v2_querier_until)))
		return 2;
	return 3;
}

void igmp_schedule_change_report(struct in_device *in_dev)
{
	if (igmp_version_in_force(in_dev) < 3)
		return;
	in_dev->change_reports_left = igmp_robustness(in_dev->robustness);
	set_device_timer(in_dev, &in_dev->change_report_timer, 1);
}

int igmp_receive(struct skbuff *skb)
{
	struct in_device *in_dev = in_dev_get(skb->dev);
	if (!in_dev) {
		kfree_skb(skb);
		return 0;
	}
	if (!pskb_may_pull(skb, 8))
		goto drop;
	switch (skb->csum_mode) {
	case CHECKSUM_UNNECESSARY:
		break;
	case CHECKSUM_COMPLETE:
		if (!csum_fold(skb->csum))
			break;
		[[fallthrough]];
	default:
		if (csum_fold(skb_checksum(skb, 0, (int)skb->len, 0)))
			goto drop;
	}
	switch (skb->data[0]) {
	case IGMP_QUERY:
		heard_query(in_dev, skb, skb->len);
		break;
	case IGMP_V1_REPORT:
	case IGMP_V2_REPORT:
	case IGMP_V3_REPORT:
		heard_report(in_dev, skb);
		break;
	}
drop:
	in_dev_put(in_dev);
	kfree_skb(skb);
	return 0;
}

void ip_mc_inc_group(struct in_device *in_dev, u32 group)
{
	ASSERT_RTNL();
	if (struct ip_mc_group *im = find_group(in_dev, group)) {
		im->users++;
		(void)ip_mc_group_add_sources(in_dev, group, MC_FILTER_EXCLUDE, 0, nullptr, 0);
		return;
	}
	auto *im = (struct ip_mc_group *)kzalloc(sizeof(struct ip_mc_group), GFP_KERNEL);
	if (!im)
		return;
	im->users = 1;
	im->in_dev = in_dev;
	in_dev_hold(in_dev);
	im->group = group;
	im->filter_mode = MC_FILTER_EXCLUDE;
	im->mode_count[MC_FILTER_EXCLUDE] = 1;
	atomic_set(&im->refcnt, 1);
	__spin_lock_init(&im->lock.raw, "&im->lock", nullptr);
	init_timer(&im->report_timer);
	im->report_timer.function = group_timer_fired;
	im->report_timer.data = (unsigned long)im;
	im->unsolicited_left = IGMP_DEFAULT_ROBUSTNESS;
	{
		write_lock_guard<irq_mode::save> lg(in_dev->mc_list_lock);
		im->next = in_dev->mc_list;
		in_dev->mc_list = im;
	}
	forget_tomb(in_dev, group);
	group_activate(im);
	if (!in_dev->dead)
		rt_cache_mc_changed(in_dev);
}

void ip_mc_dec_group(struct in_device *in_dev, u32 group)
{
	ASSERT_RTNL();
	for (struct ip_mc_group **pp = &in_dev->mc_list; *pp; pp = &(*pp)->next) {
		struct ip_mc_group *im = *pp;
		if (im->group != group)
			continue;
		if (--im->users == 0) {
			{
				write_lock_guard<irq_mode::save> lg(in_dev->mc_list_lock);
				*pp = im->next;
			}
			group_deactivate(im);
			if (!in_dev->dead)
				rt_cache_mc_changed(in_dev);
			ip_mc_group_put(im);
		}
		return;
	}
}

void ip_mc_rejoin_group(struct ip_mc_group *im)
{
	if (im->group == IGMP_ALL_HOSTS)
		return;
	struct in_device *in_dev = im->in_dev;
	if (igmp_version_in_force(in_dev) < 3) {
		shorten_group_timer(im, IGMP_INITIAL_DELAY);
		return;
	}
	im->change_count = igmp_robustness(in_dev->robustness);
	igmp_schedule_change_report(in_dev);
}

int ip_mc_check_member(struct in_device *in_dev, u32 group, u32 source, u16 proto)
{
	read_lock_guard<irq_mode::unchanged> lg(in_dev->mc_list_lock);
	struct ip_mc_group *im = find_group(in_dev, group);
	if (!im)
		return 0;
	if (proto == 2 || !source)
		return 1;
	spin_bh_guard g(im->lock);
	for (struct ip_mc_group_source *psf = im->sources; psf; psf = psf->next)
		if (psf->source == source)
			return psf->count[MC_FILTER_INCLUDE] ||
			       psf->count[MC_FILTER_EXCLUDE] != im->mode_count[MC_FILTER_EXCLUDE];
	return im->mode_count[MC_FILTER_EXCLUDE] != 0;
}

void ip_mc_device_init(struct in_device *in_dev)
{
	ASSERT_RTNL();
	in_dev->mc_tomb = nullptr;
	in_dev->general_query_pending = 0;
	init_timer(&in_dev->general_query_timer);
	in_dev->general_query_timer.function = general_query_timer_fired;
	in_dev->general_query_timer.data = (unsigned long)in_dev;
	in_dev->change_reports_left = 0;
	init_timer(&in_dev->change_report_timer);
	in_dev->change_report_timer.function = change_timer_fired;
	in_dev->change_report_timer.data = (unsigned long)in_dev;
	in_dev->robustness = IGMP_DEFAULT_ROBUSTNESS;
	__rwlock_init(&in_dev->mc_list_lock.raw, "&in_dev->mc_list_lock", nullptr);
	__spin_lock_init(&in_dev->mc_tomb_lock.raw, "&in_dev->mc_tomb_lock", nullptr);
}

void ip_mc_device_up(struct in_device *in_dev)
{
	ASSERT_RTNL();
	ip_mc_inc_group(in_dev, IGMP_ALL_HOSTS);
	for (struct ip_mc_group *im = in_dev->mc_list; im; im = im->next)
		group_activate(im);
}

void ip_mc_device_down(struct in_device *in_dev)
{
	ASSERT_RTNL();
	for (struct ip_mc_group *im = in_dev->mc_list; im; im = im->next)
		group_deactivate(im);
	in_dev->change_reports_left = 0;
	stop_device_timer(in_dev, &in_dev->change_report_timer);
	in_dev->general_query_pending = 0;
	stop_device_timer(in_dev, &in_dev->general_query_timer);
	discard_tombs(in_dev);
	ip_mc_dec_group(in_dev, IGMP_ALL_HOSTS);
}

void ip_mc_device_destroy(struct in_device *in_dev)
{
	ASSERT_RTNL();
	ip_mc_device_down(in_dev);
	for (;;) {
		struct ip_mc_group *im;
		{
			write_lock_guard<irq_mode::save> lg(in_dev->mc_list_lock);
			im = in_dev->mc_list;
			if (!im)
				break;
			in_dev->mc_list = im->next;
		}
		group_deactivate(im);
		ip_mc_group_put(im);
	}
}

EXTERN_C_END
