// PCI Express error recovery: how the service drivers' answers combine.
#include <quarn/pcieport_if.h>

// How the ports' votes combine during error recovery.
extern "C" int pcie_port_error_merge(int orig, int nw)
{
	if (orig == PCI_ERS_RESULT_CAN_RECOVER || orig == PCI_ERS_RESULT_RECOVERED)
		return nw;
	if (orig == PCI_ERS_RESULT_DISCONNECT && nw == PCI_ERS_RESULT_NEED_RESET)
		return nw;
	return orig;
}
