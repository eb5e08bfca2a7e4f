# The guest's side of net/ipv4/tests/ipv4_frames.py and, given "forward",
# of ipv4_forward_frames.py: eth0 at 192.0.2.1/24 (and eth1 at
# 198.51.100.1/24, MTU 1280, forwarding on). Each echo reply the peer sends
# asks for a snapshot of the IP and ICMP counters, of the reassembly
# queues and of the route to 203.0.113.5; a timestamp request ends the run.
bb=/bb/busybox
mount -t proc proc /proc
$bb ip link set lo up
$bb ip link set eth0 up
$bb ip addr add 192.0.2.1/24 dev eth0
echo 2 > /proc/sys/net/ipv4/ipfrag_time
if [ "$1" = forward ]; then
	$bb ip link set eth1 mtu 1280
	$bb ip link set eth1 up
	$bb ip addr add 198.51.100.1/24 dev eth1
	$bb ip route add 203.0.113.0/24 via 192.0.2.253
	echo 1 > /proc/sys/net/ipv4/conf/all/forwarding
	echo 1 > /proc/sys/net/ipv4/conf/all/rp_filter
	echo 1 > /proc/sys/net/ipv4/conf/eth0/rp_filter
	echo 1 > /proc/sys/net/ipv4/conf/all/arp_ignore
	# Redirect back-off in milliseconds rather than seconds.
	echo 1 > /proc/sys/net/ipv4/route/redirect_load
	echo 1000 > /proc/sys/net/ipv4/route/redirect_silence
else
	$bb ip route add 203.0.113.0/24 via 192.0.2.254
	# Protocol 98 is taken by a raw socket, 99 by nobody.
	raw_hold 98 &
	i=0
	until grep -q ':0062 ' /proc/net/raw; do
		i=$((i + 1))
		[ $i -lt 3000 ] || { echo "bb_ipv4f: FAIL: protocol 98 never taken"; machine_exit 1; }
		$bb sleep 0.1
	done
fi

# One column of /proc/net/snmp by its name.
icmp() {
	$bb awk -v k="$1" '$1 == "Icmp:" { if (!c) { for (i = 2; i <= NF; i++) if ($i == k) c = i } else print $c }' /proc/net/snmp
}

n=0
seen=$(icmp InEchoReps)
echo "bb_ipv4f: ready"
quiet=0
while [ "$(icmp InTimestamps)" = 0 ] && [ $quiet -lt 600 ]; do
	now=$(icmp InEchoReps)
	if [ "$now" = "$seen" ]; then
		$bb sleep 0.2
		quiet=$((quiet + 1))
		continue
	fi
	seen=$now
	quiet=0
	n=$((n + 1))
	grep -hE '^(Ip|Icmp|IpExt):' /proc/net/snmp /proc/net/netstat | while read -r line; do
		echo "bb_ipv4f: snap $n $line"
	done
	echo "bb_ipv4f: snap $n route $($bb ip route get 203.0.113.5 | $bb tr -s ' \n' '  ')"
	echo "bb_ipv4f: snap $n $(grep '^FRAG:' /proc/net/sockstat)"
	echo "bb_ipv4f: snap $n end"
done
if [ $quiet -ge 600 ]; then
	echo "bb_ipv4f: FAIL: the peer went quiet"
	machine_exit 1
fi
echo "bb_ipv4f: done"
machine_exit 0
