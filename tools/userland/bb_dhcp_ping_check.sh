#!/bb/sh
# Busybox's udhcpc, ip and ping over QEMU's user network: the lease from
# 10.0.2.2 set by udhcpc's event script (this script again, given an
# event), ARP for the gateway, echo replies from it and from the loopback.
bb=/bb/busybox
if [ -n "$1" ]; then
	[ "$1" = bound ] && $bb ip addr add "$ip/${mask:-24}" dev "$interface" && $bb ip route add default via "$router"
	exit 0
fi
failed=0
check() {
	if [ "$2" = "$3" ]; then
		echo "bb_dhcp: $1: ok"
	else
		echo "bb_dhcp: $1: FAIL: wanted '$2', got '$3'"
		failed=$((failed + 1))
	fi
}
mount -t proc proc /proc
$bb ip link set lo up
$bb ip link set eth0 up
$bb udhcpc -i eth0 -s /bb/dhcp_ping_check -q -n -t 5
check lease 0 $?
check address "inet 10.0.2.15/24" "$($bb ip addr show eth0 | grep -o 'inet [0-9./]*')"
check default_route "default via 10.0.2.2 dev eth0" "$($bb ip route | grep ^default | $bb sed "s/ *$//")"
$bb ping -c 2 10.0.2.2 > /tmp/ping.out
check ping_gateway 0 $?
check ping_replies "2 packets transmitted, 2 packets received, 0% packet loss" "$(grep transmitted /tmp/ping.out)"
$bb ping -c 1 127.0.0.1 > /tmp/ping.out
check ping_loopback 0 $?
check arp_gateway "10.0.2.2 0x1 0x2 52:55:0a:00:02:02 * eth0" "$(grep ^10.0.2.2 /proc/net/arp | $bb tr -s ' ')"
check icmp_echo_replies_in 3 "$($bb awk '/^Icmp: [0-9]/ {print $10}' /proc/net/snmp)"
echo "bb_dhcp: $failed failed"
machine_exit $failed
