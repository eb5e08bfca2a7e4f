// Path-MTU arithmetic of the route cache: the plateau guess for reports
// that give no usable MTU, and the floor learned values are raised to.
#include "route_internal.h"

namespace {
constexpr u32 mtu_plateau[] = {32000, 17914, 8166, 4352, 2002, 1492, 576, 296, 216, 128};
constexpr u32 min_mtu = 68;
} // namespace

extern "C" {

u32 rt_pmtu_plateau_below(u32 mtu)
{
	for (u32 p : mtu_plateau)
		if (mtu > p)
			return p;
	return min_mtu;
}

u32 rt_pmtu_estimate(u32 new_mtu, u32 old_mtu, u32 hdr_len, u32 route_mtu)
{
	if (new_mtu >= min_mtu && new_mtu < old_mtu)
		return new_mtu;
	// Old routers report 0, and some quote the length with the header.
	if (new_mtu == 0 && old_mtu >= route_mtu && old_mtu >= min_mtu + hdr_len)
		old_mtu -= hdr_len;
	return rt_pmtu_plateau_below(old_mtu);
}

u32 rt_pmtu_floor(u32 mtu, u32 min_pmtu, bool *lock)
{
	*lock = mtu < min_pmtu;
	return *lock ? min_pmtu : mtu;
}

} // extern "C"
