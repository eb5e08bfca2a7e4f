// The pure rules of IGMP: response delays and which sources a version 3
// record names.
#include "igmp_internal.h"

// Codes below 128 stand for themselves. For 0x9A the mantissa is 0x1A (26) and the shift 1 + 3,
// giving 416 and a result of 41600. Code 128 gives 16 << 3 = 128, so the two forms join without a
// gap.
unsigned long igmpv3_query_max_delay(u8 code)
{
	// Codes from 128 on are a floating-point form: exponent in bits 4-6,
	// mantissa in bits 0-3 with an implied leading bit.
	unsigned long v = code < 128 ? code : (unsigned long)(0x10 | (code & 0x0f)) << (((code >> 4) & 7) + 3);
	v *= 100;
	// Code 0 yields 1, so the result is never zero.
	return v ? v : 1;
}

// With exclude filters present, a source is listed only if all of them exclude it and no filter
// includes it. With two such filters, a source named by one is not listed.
bool ip_mc_source_listed(const struct ip_mc_group *im, const struct ip_mc_group_source *psf)
{
	if (im->mode_count[MC_FILTER_EXCLUDE])
		return psf->count[MC_FILTER_EXCLUDE] == im->mode_count[MC_FILTER_EXCLUDE] &&
		       !psf->count[MC_FILTER_INCLUDE];
	return psf->count[MC_FILTER_INCLUDE] != 0;
}

bool igmpv3_source_qualifies(const struct ip_mc_group *im, const struct ip_mc_group_source *psf, int type,
			     bool group_deleted, bool source_deleted)
{
	bool include = im->filter_mode == MC_FILTER_INCLUDE;
	switch (type) {
	case IGMPV3_MODE_IS_INCLUDE:
	case IGMPV3_MODE_IS_EXCLUDE:
		if (group_deleted || source_deleted)
			return false;
		// When answering a source-specific query, sources that were not asked about are left out.
		if (im->gs_query && !psf->gs_response)
			return false;
		if (include)
			return true;
		if (psf->count[MC_FILTER_INCLUDE])
			return type == IGMPV3_MODE_IS_INCLUDE;
		return psf->count[MC_FILTER_EXCLUDE] == im->mode_count[MC_FILTER_EXCLUDE];
	case IGMPV3_CHANGE_TO_INCLUDE:
		if (group_deleted || source_deleted)
			return false;
		return psf->count[MC_FILTER_INCLUDE] != 0;
	case IGMPV3_CHANGE_TO_EXCLUDE:
		if (group_deleted || source_deleted)
			return false;
		if (!im->mode_count[MC_FILTER_EXCLUDE] || psf->count[MC_FILTER_INCLUDE])
			return false;
		return psf->count[MC_FILTER_EXCLUDE] == im->mode_count[MC_FILTER_EXCLUDE];
	case IGMPV3_ALLOW_NEW_SOURCES:
		if (group_deleted || !psf->change_count)
			return false;
		// Allowed are live sources in include mode, or removed ones in exclude mode.
		return include != source_deleted;
	case IGMPV3_BLOCK_OLD_SOURCES:
		if (include)
			return group_deleted || (psf->change_count && source_deleted);
		return psf->change_count && !group_deleted && !source_deleted;
	}
	return false;
}
