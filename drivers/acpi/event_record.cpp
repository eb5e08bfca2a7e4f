// The record an event's netlink message carries: texts cut to their
// fields and zero-padded, so no kernel bytes follow them out.
#include <quarn/acpi_bus.h>
#include <quarn/string.h>

extern "C" void acpi_genl_event_fill(struct acpi_genl_event *e, const char *device_class, const char *bus_id, u8 type,
				     int data)
{
	memset(e, 0, sizeof(*e));
	strncpy(e->device_class, device_class, sizeof(e->device_class) - 1);
	strncpy(e->bus_id, bus_id, sizeof(e->bus_id) - 1);
	e->type = type;
	e->data = (u32)data;
}
