// The merged source filter of a device group: how many socket filters name
// each source in each mode, and the change records version 3 owes when the
// merged filter changes.
#include <net/inetdevice.h>
#include <net/route.h>
#include <quarn/errno.h>
#include <quarn/netdevice.h>
#include <quarn/slab.h>
#include "igmp_internal.h"

namespace {

// Returns null when the group is not on the device. The caller must keep the list from changing
// during the walk.
struct ip_mc_group *find_group(struct in_device *in_dev, u32 group)
{
	for (struct ip_mc_group *im = in_dev->mc_list; im; im = im->next)
		if (im->group == group)
			return im;
	return nullptr;
}

// The caller holds the routing netlink lock, so the group found stays
// listed after the list lock is let go.
struct ip_mc_group *find_group_locked(struct in_device *in_dev, u32 group)
{
	read_lock_guard<irq_mode::unchanged> lg(in_dev->mc_list_lock);
	return find_group(in_dev, group);
}

void free_source_list(struct ip_mc_group_source **head)
{
	struct ip_mc_group_source *psf = *head;
	*head = nullptr;
	while (psf) {
		struct ip_mc_group_source *next = psf->next;
		kfree(psf);
		psf = next;
	}
}

// The merged filter changes mode: every source starts afresh and the
// change is announced robustness times.
void switch_mode(struct ip_mc_group *im)
{
	struct in_device *in_dev = im->in_dev;
	// One exclude filter is enough to make the merged mode exclude, whatever the include count.
	// With both counts at zero the old mode stays.
	if (im->mode_count[MC_FILTER_EXCLUDE])
		im->filter_mode = MC_FILTER_EXCLUDE;
	else if (im->mode_count[MC_FILTER_INCLUDE])
		im->filter_mode = MC_FILTER_INCLUDE;
	u8 q = igmp_robustness(in_dev->robustness);
	im->change_count = q;
	in_dev->change_reports_left = q;
	// Pending per-source changes are dropped, since the mode change record describes the new
	// filter as a whole.
	for (struct ip_mc_group_source *psf = im->sources; psf; psf = psf->next)
		psf->change_count = 0;
	igmp_schedule_change_report(in_dev);
}

// Adds one use of the source in the mode; -ENOBUFS without memory.
int add_source(struct ip_mc_group *im, int mode, u32 source)
{
	struct ip_mc_group_source *psf, *last = nullptr;
	for (psf = im->sources; psf; psf = psf->next) {
		if (psf->source == source)
			break;
		last = psf;
	}
	if (!psf) {
		// Zeroed memory matters: both counts start at 0 and was_listed at false, so
		// ip_mc_update_source_state sees a source added after the snapshot as new. The allocation
		// must not sleep, as the callers hold the group's lock.
		psf = (struct ip_mc_group_source *)kzalloc(sizeof(*psf), GFP_ATOMIC);
		if (!psf)
			return -ENOBUFS;
		psf->source = source;
		if (last)
			last->next = psf;
		else
			im->sources = psf;
	}
	// Cached multicast routes are affected only when the first user of this mode appears, not by
	// further ones.
	if (++psf->count[mode] == 1)
		rt_cache_mc_changed(im->in_dev);
	return 0;
}

} // namespace

EXTERN_C_BEGIN

void ip_mc_group_reset_sources(struct ip_mc_group *im)
{
	free_source_list(&im->tomb);
	free_source_list(&im->sources);
	// One exclude filter that names no source accepts traffic from every sender, which is the
	// state of a plain group join.
	im->filter_mode = MC_FILTER_EXCLUDE;
	im->mode_count[MC_FILTER_INCLUDE] = 0;
	im->mode_count[MC_FILTER_EXCLUDE] = 1;
}

// Must run before any count changes: ip_mc_update_source_state finds changes by comparing the
// present listing with the one saved here.
void ip_mc_group_snapshot_sources(struct ip_mc_group *im)
{
	for (struct ip_mc_group_source *psf = im->sources; psf; psf = psf->next)
		psf->was_listed = ip_mc_source_listed(im, psf);
}

// Turns differences from the snapshot into owed records and returns how many there are. For
// example, when a second exclude filter without sources joins, a source excluded by the first has
// count 1 against a mode count of 2, so it is no longer listed and goes to the tomb list.
int ip_mc_update_source_state(struct ip_mc_group *im)
{
	u8 q = im->in_dev->robustness;
	int changes = 0;
	for (struct ip_mc_group_source *psf = im->sources; psf; psf = psf->next) {
		bool now = ip_mc_source_listed(im, psf);
		if (now && !psf->was_listed) {
			// listed again: a pending block record for it is void
			for (struct ip_mc_group_source **pp = &im->tomb; *pp; pp = &(*pp)->next) {
				if ((*pp)->source == psf->source) {
					struct ip_mc_group_source *dead = *pp;
					*pp = dead->next;
					kfree(dead);
					break;
				}
			}
			psf->change_count = q;
			changes++;
		} else if (!now && psf->was_listed) {
			psf->change_count = 0;
			struct ip_mc_group_source *dpsf;
			for (dpsf = im->tomb; dpsf; dpsf = dpsf->next)
				if (dpsf->source == psf->source)
					break;
			if (!dpsf) {
				// The source itself stays in use on the live list, so a copy carries the pending
				// record. An entry already in the tomb list is reused, which avoids duplicates.
				dpsf = (struct ip_mc_group_source *)kmalloc(sizeof(*dpsf), GFP_ATOMIC);
				if (!dpsf)
					continue;
				*dpsf = *psf;
				dpsf->next = im->tomb;
				im->tomb = dpsf;
			}
			dpsf->change_count = q;
			changes++;
		}
	}
	return changes;
}

// Returns 0 when nothing more is owed, 1 when the source was moved to the tomb list and a report
// must be scheduled, or -ESRCH when it has no use in this mode.
int ip_mc_group_remove_source(struct ip_mc_group *im, int mode, u32 source)
{
	struct ip_mc_group_source *psf, *prev = nullptr;
	for (psf = im->sources; psf; psf = psf->next) {
		if (psf->source == source)
			break;
		prev = psf;
	}
	if (!psf || !psf->count[mode])
		return -ESRCH;
	if (--psf->count[mode] == 0)
		rt_cache_mc_changed(im->in_dev);
	if (psf->count[MC_FILTER_INCLUDE] || psf->count[MC_FILTER_EXCLUDE])
		return 0;
	if (prev)
		prev->next = psf->next;
	else
		im->sources = psf->next;
	struct in_device *in_dev = im->in_dev;
	// Only a source that was listed before the call needs announcing, and only version 3 can name
	// sources. The entry itself is moved to the tomb list rather than copied.
	if (psf->was_listed && igmp_version_in_force(in_dev) == 3) {
		psf->change_count = igmp_robustness(in_dev->robustness);
		psf->next = im->tomb;
		im->tomb = psf;
		return 1;
	}
	kfree(psf);
	return 0;
}

int ip_mc_group_add_sources(struct in_device *in_dev, u32 group, int mode, int n, const u32 *sources, int delta)
{
	if (!in_dev)
		return -ENODEV;
	struct ip_mc_group *im = find_group_locked(in_dev, group);
	if (!im)
		return -ESRCH;
	spin_bh_guard g(im->lock);
	ip_mc_group_snapshot_sources(im);
	// Saved before the counts move, so that the test further down can tell whether the merged mode
	// flips.
	bool was_exclude = im->filter_mode == MC_FILTER_EXCLUDE;
	// A zero delta means a whole socket filter arrives, so the mode count rises too. Otherwise an
	// existing filter merely gains sources.
	if (!delta)
		im->mode_count[mode]++;
	int err = 0, i;
	for (i = 0; i < n; i++) {
		err = add_source(im, mode, sources[i]);
		if (err)
			break;
	}
	if (err) {
		// leave the counts exactly as the call found them
		if (!delta)
			im->mode_count[mode]--;
		// Entry i is the one that failed and added nothing, so only those before it are undone.
		for (int j = 0; j < i; j++)
			(void)ip_mc_group_remove_source(im, mode, sources[j]);
	} else if (was_exclude != (im->mode_count[MC_FILTER_EXCLUDE] != 0)) {
		switch_mode(im);
	} else if (ip_mc_update_source_state(im)) {
		igmp_schedule_change_report(in_dev);
	}
	return err;
}

int ip_mc_group_remove_sources(struct in_device *in_dev, u32 group, int mode, int n, const u32 *sources,
			       int delta)
{
	if (!in_dev)
		return -ENODEV;
	struct ip_mc_group *im = find_group_locked(in_dev, group);
	if (!im)
		return -ESRCH;
	spin_bh_guard g(im->lock);
	ip_mc_group_snapshot_sources(im);
	int err = 0;
	if (!delta) {
		// Checked before anything is changed, so this error leaves the group untouched.
		if (!im->mode_count[mode])
			return -EINVAL;
		im->mode_count[mode]--;
	}
	bool changed = false;
	for (int i = 0; i < n; i++) {
		int rv = ip_mc_group_remove_source(im, mode, sources[i]);
		// A source moved to the tomb list is no longer among those ip_mc_update_source_state
		// walks, so the flag is needed to get its report scheduled. A source that is not found
		// does not stop the loop; the first such error is returned at the end.
		if (rv > 0)
			changed = true;
		else if (rv < 0 && !err)
			err = rv;
	}
	// The switch to include needs an include filter to remain. When the last filter of all goes,
	// the mode is left as it is.
	if (im->filter_mode == MC_FILTER_EXCLUDE && !im->mode_count[MC_FILTER_EXCLUDE] &&
	    im->mode_count[MC_FILTER_INCLUDE])
		switch_mode(im);
	else if (ip_mc_update_source_state(im) || changed)
		igmp_schedule_change_report(in_dev);
	return err;
}

EXTERN_C_END
