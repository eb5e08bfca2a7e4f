// NOT YET BUILT: the Intel families' operation tables. Until then each one
// reports no aperture size, so binding a bridge fails cleanly.
#include "intel_agp.h"

static int no_aperture_size(void) { return 0; }

#define NOT_YET_FAMILY(name) const struct agp_bridge_driver name = {.fetch_size = no_aperture_size}
NOT_YET_FAMILY(intel_440_driver);
NOT_YET_FAMILY(intel_810_driver);
NOT_YET_FAMILY(intel_815_driver);
NOT_YET_FAMILY(intel_820_driver);
NOT_YET_FAMILY(intel_830_driver);
NOT_YET_FAMILY(intel_830_gfx_driver);
NOT_YET_FAMILY(intel_840_driver);
NOT_YET_FAMILY(intel_845_driver);
NOT_YET_FAMILY(intel_850_driver);
NOT_YET_FAMILY(intel_860_driver);
NOT_YET_FAMILY(intel_915_driver);
NOT_YET_FAMILY(intel_965_driver);
NOT_YET_FAMILY(intel_7505_driver);
NOT_YET_FAMILY(intel_g33_driver);
