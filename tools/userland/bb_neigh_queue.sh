# The guest's side of net/core/tests/neigh_queue_frames.py: echo replies
# and forwarded datagrams that wait for ARP while they hold the last
# reference of their tracked connection.
mount -t proc proc /proc
busybox ip link set eth0 up
busybox ip addr add 192.0.2.1/24 dev eth0
busybox ip link set eth1 up
busybox ip addr add 198.51.100.1/24 dev eth1
echo 1 > /proc/sys/net/ipv4/ip_forward
# A forwarded flow's connection ends while its datagram still waits for
# ARP: three probes 4 s apart on either card.
echo 1 > /proc/sys/net/netfilter/nf_conntrack_udp_timeout
echo 4000 > /proc/sys/net/ipv4/neigh/eth0/retrans_time_ms
echo 4000 > /proc/sys/net/ipv4/neigh/eth1/retrans_time_ms
echo "bb_neigh: ready"
# Until the peer answers a ping of 192.0.2.201, which it does once it has
# sent everything.
i=0
until busybox ping -c 1 -W 1 192.0.2.201 >/dev/null 2>&1; do
	i=$((i + 1))
	[ $i -lt 120 ] || { echo "bb_neigh: FAIL: the peer never said it was done"; machine_exit 1; }
	sleep 1
done
echo "bb_neigh: done"
machine_exit 0
