// Not built yet: stand-ins for the power operations and the dock driver,
// answering as a machine without either would.
#include <quarn/acpi_ns.h>
#include <quarn/errno.h>

extern "C" int acpi_bus_set_power(acpi_handle, int) { return -ENODEV; }

extern "C" int register_hotplug_dock_device(acpi_handle, acpi_notify_handler, void *) { return -ENODEV; }

extern "C" void unregister_hotplug_dock_device(acpi_handle) {}
