# Busybox's ip over routing netlink: addresses with the routes they bring,
# secondaries and their promotion, rules, the IPv4 settings and
# /proc/net/route. Each check prints its verdict; the machine ends with
# the sum of them.
failed=0
check() {
	if [ "$2" = "$3" ]; then
		echo "bb_ipv4: $1: ok"
	else
		echo "bb_ipv4: $1: FAIL: wanted '$2', got '$3'"
		failed=$((failed + 1))
	fi
}
has() { grep -q -- "$1" && echo yes; }

mount -t proc proc /proc
busybox ip link set eth0 up
check link_up 0 $?
busybox ip addr add 10.0.0.1/24 broadcast 10.0.0.255 dev eth0
check addr_add 0 $?
busybox ip addr add 10.0.0.2/24 dev eth0
check addr_add_second 0 $?
check addr_again "ip: RTNETLINK answers: File exists" "$(busybox ip addr add 10.0.0.1/24 dev eth0 2>&1)"
check addr_primary yes "$(busybox ip addr show dev eth0 | has 'inet 10.0.0.1/24 brd 10.0.0.255 scope global eth0')"
check addr_secondary yes "$(busybox ip addr show dev eth0 | has 'inet 10.0.0.2/24 scope global secondary eth0')"
check route_prefix yes "$(busybox ip route | has '^10.0.0.0/24 dev eth0 .*scope link  *src 10.0.0.1')"
busybox ip route show table local > /tmp/local
check local_address yes "$(has '^local 10.0.0.1 dev eth0' < /tmp/local)"
check local_broadcast yes "$(has '^broadcast 10.0.0.255 dev eth0' < /tmp/local)"
check local_network yes "$(has '^broadcast 10.0.0.0 dev eth0' < /tmp/local)"
check rules "0 32766 32767" "$(busybox ip rule | cut -d: -f1 | busybox tr '\n' ' ' | sed 's/ $//')"
busybox ip route add 10.7.0.0/16 via 10.0.0.253
check route_via 0 $?
check proc_route_header "Iface	Destination	Gateway 	Flags" "$(head -n 1 /proc/net/route | cut -f1-4)"
check proc_route_gateway yes "$(has '^eth0	0000070A	FD00000A	0003	0	0	0	0000FFFF' < /proc/net/route)"
check proc_route_width 128 "$(sed -n 2p /proc/net/route | wc -c | busybox tr -d ' ')"
# Longer than one read: small reads resume where the last one stopped.
i=0
while [ $i -lt 60 ]; do
	busybox ip route add 10.8.$i.0/24 via 10.0.0.253
	i=$((i + 1))
done
check proc_route_many 60 "$(grep -c '^eth0	00..080A	FD00000A' /proc/net/route)"
check proc_route_small_reads "$(cat /proc/net/route | busybox md5sum)" "$(busybox dd if=/proc/net/route bs=100 2>/dev/null | busybox md5sum)"

# Without promotion the secondary leaves with its primary.
busybox ip addr del 10.0.0.1/24 dev eth0
check addr_del 0 $?
check secondary_gone "" "$(busybox ip addr show dev eth0 | grep inet)"
echo 1 > /proc/sys/net/ipv4/conf/eth0/promote_secondaries
busybox ip addr add 10.0.0.1/24 dev eth0
busybox ip addr add 10.0.0.2/24 dev eth0
busybox ip addr del 10.0.0.1/24 dev eth0
check promoted yes "$(busybox ip addr show dev eth0 | has 'inet 10.0.0.2/24 scope global eth0')"
check promoted_route yes "$(busybox ip route | has '^10.0.0.0/24 dev eth0 .*src 10.0.0.2')"

busybox ip rule add from 192.0.2.0/24 table 100
check rule_next_priority yes "$(busybox ip rule | has '^32765:	from 192.0.2.0/24 lookup 100')"
check rule_local_stays "ip: RTNETLINK answers: Operation not permitted" "$(busybox ip rule del pref 0 2>&1)"

echo 1 > /proc/sys/net/ipv4/conf/all/forwarding
check forwarding_device 1 "$(cat /proc/sys/net/ipv4/conf/eth0/forwarding)"
check forwarding_redirects 0 "$(cat /proc/sys/net/ipv4/conf/all/accept_redirects)"
check ip_forward 1 "$(cat /proc/sys/net/ipv4/ip_forward)"

echo "bb_ipv4: $failed failed"
machine_exit $failed
