// The Intel families' tables as the probe test sees them: distinct records
// whose identity says which one a bridge was given.
#include "../intel_agp.h"

#define FAKE_FAMILY(name) const struct agp_bridge_driver name = {}
FAKE_FAMILY(intel_440_driver);
FAKE_FAMILY(intel_810_driver);
FAKE_FAMILY(intel_815_driver);
FAKE_FAMILY(intel_820_driver);
FAKE_FAMILY(intel_830_driver);
FAKE_FAMILY(intel_830_gfx_driver);
FAKE_FAMILY(intel_840_driver);
FAKE_FAMILY(intel_845_driver);
FAKE_FAMILY(intel_850_driver);
FAKE_FAMILY(intel_860_driver);
FAKE_FAMILY(intel_915_driver);
FAKE_FAMILY(intel_965_driver);
FAKE_FAMILY(intel_7505_driver);
FAKE_FAMILY(intel_g33_driver);
