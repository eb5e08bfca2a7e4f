// UDP's memory budgets (net.ipv4.udp_mem, udp_rmem_min, udp_wmem_min),
// sized from memory at start-up.
#include <net/net_namespace.h>
#include <net/udp.h>
#include <quarn/sock.h>
#include <quarn/sysctl.h>

// Sizes the UDP memory limits from the page count, then registers them as sysctls that refuse
// negative values.
extern "C" unsigned long num_physpages;

namespace {

int zero;
// The handler takes one minimum per integer, so the three-value udp_mem needs three zeros.
int zero3[3];

struct ctl_table udp_table[] = {
	{.procname = "udp_mem", .data = sysctl_udp_mem, .maxlen = sizeof(sysctl_udp_mem), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = zero3},
	{.procname = "udp_rmem_min", .data = &sysctl_udp_rmem_min, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
	{.procname = "udp_wmem_min", .data = &sysctl_udp_wmem_min, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
	{},
};

} // namespace

extern "C" void udp_init_limits(void)
{
	unsigned long pages = num_physpages;
	// Grows with the square of memory up to 65536 pages, linearly beyond: 16384 pages give 64 * 64
	// / 2 = 2048.
	unsigned long limit = ((pages < 65536 ? pages : 65536) / 256) * (pages / 256) / 2;
	if (limit < 128)
		limit = 128;
	// The floor of 128 yields 96, 128 and 192; the third value is built from the first, so this
	// comes first.
	sysctl_udp_mem[0] = (int)(limit / 4 * 3);
	sysctl_udp_mem[1] = (int)limit;
	sysctl_udp_mem[2] = sysctl_udp_mem[0] * 2;
	sysctl_udp_rmem_min = SK_MEM_QUANTUM;
	sysctl_udp_wmem_min = SK_MEM_QUANTUM;

	static const struct ctl_path path[] = {{"net", 3}, {"ipv4", 5}, {}};
	(void)register_net_sysctl_rotable(path, udp_table);
}
