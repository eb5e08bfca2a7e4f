# The guest's side of net/ipv4/tests/arp_frames.py: eth0 at 192.0.2.1/24
# while the peer sends its ARP frames, then what the table learnt.
failed=0
check() {
	if [ "$2" = "$3" ]; then
		echo "bb_arp: $1: ok"
	else
		echo "bb_arp: $1: FAIL: wanted '$2', got '$3'"
		failed=$((failed + 1))
	fi
}

mount -t proc proc /proc
busybox ip link set eth0 up
busybox ip addr add 192.0.2.1/24 dev eth0
check addr_add 0 $?
# Until the peer answers a ping of ADDR: it does once it has sent the
# frames that come before it (frames arrive in order).
peer_done() {
	i=0
	until busybox ping -c 1 -W 1 "$1" >/dev/null 2>&1; do
		i=$((i + 1))
		[ $i -lt 120 ] || { echo "bb_arp: $1 never answered"; return; }
		sleep 1
	done
}

echo "bb_arp: ready"
peer_done 192.0.2.201
check gratuitous_ignored "" "$(grep '^192.0.2.77 ' /proc/net/arp)"
echo 1 > /proc/sys/net/ipv4/conf/all/arp_accept
echo "bb_arp: accept"
peer_done 192.0.2.202
check first_reply_stays "192.0.2.78       0x1         0x2         02:00:00:00:00:aa     *        eth0" \
	"$(grep '^192.0.2.78 ' /proc/net/arp)"
echo "bb_arp: $failed failed"
machine_exit $failed
