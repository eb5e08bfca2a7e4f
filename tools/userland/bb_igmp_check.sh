# IGMP's files and settings from a shell: every running device is in the
# all-hosts group, each device shows the version in force, and the
# membership limits. Each check prints its verdict; the machine ends with
# the sum of them.
failed=0
check() {
	if [ "$2" = "$3" ]; then
		echo "bb_igmp: $1: ok"
	else
		echo "bb_igmp: $1: FAIL: wanted '$2', got '$3'"
		failed=$((failed + 1))
	fi
}
has() { grep -q -- "$1" && echo yes; }
# The device line of eth0 and the group line after it.
eth0_lines() { grep -A1 '	eth0      :' /proc/net/igmp; }

mount -t proc proc /proc
busybox ip link set eth0 up
cat /proc/net/igmp
check igmp_header "Idx	Device    : Count Querier	Group    Users Timer	Reporter" "$(head -n 1 /proc/net/igmp)"
check eth0_v3 yes "$(eth0_lines | has '	eth0      :     1      V3$')"
check all_hosts yes "$(eth0_lines | has '^				010000E0     1 0:00000000		0$')"
check mcfilter_header "Idx Device        MCA        SRC    INC    EXC" "$(head -n 1 /proc/net/mcfilter)"
check mcfilter_empty 1 "$(wc -l < /proc/net/mcfilter | busybox tr -d ' ')"
echo 2 > /proc/sys/net/ipv4/conf/eth0/force_igmp_version
check eth0_v2 yes "$(eth0_lines | has '     1      V2$')"
echo 1 > /proc/sys/net/ipv4/conf/all/force_igmp_version
check all_v1 yes "$(eth0_lines | has '     1      V1$')"
echo 0 > /proc/sys/net/ipv4/conf/all/force_igmp_version
busybox ip link set eth0 down
check eth0_down_gone "" "$(eth0_lines)"
check max_memberships 20 "$(cat /proc/sys/net/ipv4/igmp_max_memberships)"
check max_msf 10 "$(cat /proc/sys/net/ipv4/igmp_max_msf)"

echo "bb_igmp: $failed failed"
machine_exit $failed
