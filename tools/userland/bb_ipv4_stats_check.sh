# The IPv4 statistics files and the ARP table as a shell reads them:
# headers, the order of names, the first values. Each check prints its
# verdict; the machine ends with the sum of them.
failed=0
check() {
	if [ "$2" = "$3" ]; then
		echo "bb_ipv4_stats: $1: ok"
	else
		echo "bb_ipv4_stats: $1: FAIL: wanted '$2', got '$3'"
		failed=$((failed + 1))
	fi
}
words() { wc -w | busybox tr -d ' '; }

mount -t proc proc /proc
check snmp_ip_names "Ip: Forwarding DefaultTTL InReceives InHdrErrors" "$(head -n 1 /proc/net/snmp | cut -d' ' -f1-5)"
check snmp_ip_values "Ip: 2 64" "$(sed -n 2p /proc/net/snmp | cut -d' ' -f1-3)"
check snmp_ip_columns 20 "$(head -n 1 /proc/net/snmp | words)"
check snmp_icmp_names "Icmp: InMsgs InErrors InDestUnreachs" "$(sed -n 3p /proc/net/snmp | cut -d' ' -f1-4)"
check snmp_icmp_columns 27 "$(sed -n 3p /proc/net/snmp | words)"
check snmp_lines "Ip: Ip: Icmp: Icmp: Tcp: Tcp: Udp: Udp: UdpLite: UdpLite:" \
	"$(grep -v IcmpMsg /proc/net/snmp | cut -d' ' -f1 | busybox tr '\n' ' ' | sed 's/ $//')"
# Nothing has been received or sent: no message-type lines.
check snmp_no_icmpmsg 0 "$(grep -c IcmpMsg /proc/net/snmp)"
check snmp_udp_names "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors" \
	"$(grep '^Udp:' /proc/net/snmp | head -n 1)"
check netstat_tcpext_columns 72 "$(head -n 1 /proc/net/netstat | words)"
check netstat_tcpext_last TCPMD5Unexpected "$(head -n 1 /proc/net/netstat | busybox tr ' ' '\n' | busybox tail -n 1)"
check netstat_ipext "IpExt: InNoRoutes InTruncatedPkts InMcastPkts OutMcastPkts InBcastPkts OutBcastPkts" \
	"$(sed -n 3p /proc/net/netstat)"
check netstat_lines 4 "$(wc -l < /proc/net/netstat | busybox tr -d ' ')"
check sockstat_lines "sockets: TCP: UDP: UDPLITE: RAW: FRAG:" \
	"$(cut -d' ' -f1 /proc/net/sockstat | busybox tr '\n' ' ' | sed 's/ $//')"
check sockstat_tcp "TCP: inuse 0 orphan 0 tw 0 alloc 0 mem 0" "$(grep '^TCP:' /proc/net/sockstat)"
check arp_header "IP address       HW type     Flags       HW address            Mask     Device" \
	"$(head -n 1 /proc/net/arp)"
check modes "0444 0444 0444 0444" "$(busybox stat -c %a /proc/net/snmp /proc/net/netstat /proc/net/sockstat /proc/net/arp | sed 's/^/0/' | busybox tr '\n' ' ' | sed 's/ $//')"

# ARP's table settings and every device's copy of them.
n=/proc/sys/net/ipv4/neigh
check neigh_defaults "30 3 3 64 128 512 1024" "$(cat $n/default/base_reachable_time $n/default/unres_qlen $n/default/ucast_solicit $n/default/proxy_qlen $n/default/gc_thresh1 $n/default/gc_thresh2 $n/default/gc_thresh3 | busybox tr '\n' ' ' | sed 's/ $//')"
check neigh_device "30" "$(cat $n/lo/base_reachable_time)"

echo "bb_ipv4_stats: $failed failed"
machine_exit $failed
