// Stand-ins for what the ACPI namespace will provide; each goes when it lands.
#include <quarn/acpi.h>

// The motherboard resources are read from the namespace: without it nothing
// is known to be reserved there.
extern "C" int mmconfig_acpi_reserved(u64 start, u64 end, u32 type) { return 0; }
