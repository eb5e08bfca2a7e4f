# The route cache seen from busybox: route-get answers for output and
# input routes, /proc/net/rt_cache and its flush, the statistics file and
# the tunables that the table's size sets. Each check prints its verdict;
# the machine ends with the sum of them.
failed=0
check() {
	if [ "$2" = "$3" ]; then
		echo "bb_route: $1: ok"
	else
		echo "bb_route: $1: FAIL: wanted '$2', got '$3'"
		failed=$((failed + 1))
	fi
}
has() { grep -q -- "$1" && echo yes; }

mount -t proc proc /proc
mount -t sysfs sysfs /sys
busybox ip link set eth0 up
# The carrier comes up through link-watch, whose change event empties the
# route cache, on its own time: waited for, and the address's request
# takes the routing lock only after the event is through, so no route
# cached below is emptied by it.
i=0
while [ "$(cat /sys/class/net/eth0/operstate)" != up ] && [ $i -lt 600 ]; do
	busybox usleep 100000
	i=$((i + 1))
done
busybox ip addr add 10.0.0.1/24 broadcast 10.0.0.255 dev eth0
check addr_add 0 $?

busybox ip route get 10.0.0.7 > /tmp/get 2>&1
check get_output_src yes "$(has 'src 10.0.0.1' < /tmp/get)"
check get_output_dev yes "$(has '^10.0.0.7 dev eth0' < /tmp/get)"
check get_input_local yes "$(busybox ip route get 10.0.0.1 from 10.0.0.7 iif eth0 2>&1 | has '^local 10.0.0.1 from 10.0.0.7 dev lo')"
check get_unreachable yes "$(busybox ip route get 10.9.9.9 2>&1 | has 'Network is unreachable')"

check rt_cache_header "Iface	Destination	Gateway 	Flags		RefCnt	Use" "$(head -n 1 /proc/net/rt_cache | cut -f1-7)"
check rt_cache_width 128 "$(head -n 1 /proc/net/rt_cache | wc -c | busybox tr -d ' ')"
check rt_cache_output_row yes "$(has '^eth0	0700000A	0700000A	       0	' < /proc/net/rt_cache)"
check rt_cache_row_width 128 "$(grep '^eth0	0700000A' /proc/net/rt_cache | head -n 1 | wc -c | busybox tr -d ' ')"
busybox ip route show cache > /tmp/cache 2>&1
check dump_cached_output yes "$(has '^10.0.0.7 dev eth0' < /tmp/cache)"
check dump_cached_input yes "$(has '^local 10.0.0.1 from 10.0.0.7 dev lo' < /tmp/cache)"
check stat_header yes "$(head -n 1 /proc/net/stat/rt_cache | has '^entries  in_hit in_slow_tot in_slow_mc')"

# Write-only: not even root may open it for reading.
check flush_write_only yes "$(cat /proc/sys/net/ipv4/route/flush 2>&1 | has 'Permission denied')"
echo -1 > /proc/sys/net/ipv4/route/flush
check flush_written 0 $?
check flush_leaves_header 1 "$(wc -l < /proc/net/rt_cache | busybox tr -d ' ')"
busybox ip route get 10.0.0.7 > /dev/null
check refilled yes "$(has '^eth0	0700000A' < /proc/net/rt_cache)"
echo 0 > /proc/sys/net/ipv4/route/flush
check flush_now_header_only 1 "$(wc -l < /proc/net/rt_cache | busybox tr -d ' ')"

# Arriving without a route (last: setting changes flush the cache): refused
# while not forwarding, the unreachable entry's error when forwarding.
check get_input_no_route yes "$(busybox ip route get 10.9.9.9 from 10.0.0.7 iif eth0 2>&1 | has 'No route to host')"
echo 1 > /proc/sys/net/ipv4/conf/eth0/forwarding
check get_input_unreachable yes "$(busybox ip route get 10.9.9.9 from 10.0.0.7 iif eth0 2>&1 | has 'Network is unreachable')"
echo 0 > /proc/sys/net/ipv4/conf/eth0/forwarding

check gc_thresh 1024 "$(cat /proc/sys/net/ipv4/route/gc_thresh)"
check max_size 16384 "$(cat /proc/sys/net/ipv4/route/max_size)"
check gc_timeout 300 "$(cat /proc/sys/net/ipv4/route/gc_timeout)"
check min_pmtu 552 "$(cat /proc/sys/net/ipv4/route/min_pmtu)"
check gc_min_interval_ms 500 "$(cat /proc/sys/net/ipv4/route/gc_min_interval_ms)"

echo "bb_route: $failed failed"
machine_exit $failed
