#!/bb/sh
# TCP with the host's stack over QEMU's user network: a seeded stream from
# a host source and one to a host sink, both hashed at each end; half-close
# each way with 1 MiB after it; busybox
# wget from a host HTTP server; busybox httpd serving 100 host clients at
# once; then the listing files and netstat.
bb=/bb/busybox
# The host: QEMU's user network, or tap0's peer (tcp_host=), which also
# negotiates every option (tcp_bits=7) and takes all fetches at once.
H=${tcp_host:-10.0.2.2}
failed=0
check() {
	if [ "$2" = "$3" ]; then
		echo "bb_tcp: $1: ok"
	else
		echo "bb_tcp: $1: FAIL: wanted '$2', got '$3'"
		failed=$((failed + 1))
	fi
}
sum() { echo "$($bb wc -c < "$1") $($bb sha256sum "$1" | $bb cut -d' ' -f1)"; }
ctrl() { $bb wget -q -O - "http://$H:$tcp_ctrl/$1"; }
ext() { $bb awk -v k="$1" '/^TcpExt:/ {if (!n) {for (i = 1; i <= NF; i++) if ($i == k) c = i; n = 1} else print $c}' /proc/net/netstat; }
mount -t proc proc /proc
$bb ip link set lo up
$bb ip link set eth0 up

$bb nc $H $tcp_src > /tmp/out
out_sum=$(sum /tmp/out)
check from_host "$(ctrl source)" "$out_sum"
# The host's seeded data goes back: the pool would take the emulated guest
# minutes to make as many random bytes.
$bb nc $H $tcp_sink < /tmp/out
# The host answers once its sink has read the first connection to its end.
check to_host "$out_sum" "$(ctrl 'sink?n=1')"
$bb rm /tmp/out
hits=$(ext TCPHPHits)
[ "${hits:-0}" -gt 0 ] && echo "bb_tcp: fast path hits: ok" || echo "bb_tcp: fast path hits: FAIL: $hits"
info=$(tcp_halfclose send $H $tcp_sink 4194304 | $bb grep info)
echo "bb_tcp: $info"
set -- $info
check info_state_cc "1 0" "$4 $6"
[ -n "$tcp_bits" ] && check info_options "$tcp_bits" "$8"
check info_cwnd_rtt "yes yes" "$([ "${10:-0}" -gt 10 ] && echo yes || echo no) $([ "${12:-0}" -gt 0 ] && echo yes || echo no)"
check half_close_by_host "tcp_halfclose: ok" "$(tcp_halfclose peer $H $tcp_half_peer 1048576)"
check half_close_host_got_all ok "$(ctrl halfpeer)"
check half_close_by_guest "tcp_halfclose: ok" "$(tcp_halfclose self $H $tcp_half_self 1048576)"
check half_close_host_saw_eof ok "$(ctrl halfself)"
$bb mkdir -p /tmp/www
$bb wget -q -O /tmp/www/file "http://$H:$tcp_ctrl/file"
check wget "$(ctrl filesum)" "$(sum /tmp/www/file)"
$bb httpd -p 8080 -h /tmp/www
check listener_row "00000000:1F90 00000000:0000 0A" "$($bb awk '$2 == "00000000:1F90" {print $2, $3, $4}' /proc/net/tcp)"
check row_width 149 "$($bb awk 'NR == 2 {print length($0)}' /proc/net/tcp)"
tw_ended=$(ext TW)
check parallel "ok 100" "$(ctrl "parallel?n=100&at=${tcp_par:-8}")"
# Time-wait lasts 60 s of the guest's time, which 100 fetches may take on
# a loaded host: those that ended since count with those still there.
ended=$(($(ext TW) - tw_ended))
tw=$($bb awk '$4 == "06"' /proc/net/tcp | $bb wc -l)
check time_wait_rows yes "$([ $((tw + ended)) -ge 100 ] && echo yes || echo "$tw + $ended")"
check time_wait_timer 3 "$($bb awk '$4 == "06" {split($6, t, ":"); print t[1]; exit}' /proc/net/tcp | $bb sed 's/^0*//')"
stw=$($bb awk '/^TCP:/ {for (i = 2; i < NF; i++) if ($i == "tw") print $(i + 1)}' /proc/net/sockstat)
check sockstat_tw yes "$([ $((${stw:-0} + ended)) -ge 100 ] && echo yes || echo "$stw + $ended")"
po=$($bb awk '/^Tcp: [0-9]/ {print $7}' /proc/net/snmp)
check passive_opens yes "$([ "${po:-0}" -ge 100 ] && echo yes || echo "$po")"
# Held open by an input that never ends, however long netstat is reached.
$bb mkfifo /tmp/idle
exec 3<> /tmp/idle
$bb nc $H $tcp_sink <&3 &
# Until that connection is established (its row in state 01).
sink_hex=$(printf ':%04X' "$tcp_sink")
i=0
until $bb awk -v p="$sink_hex" '$4 == "01" && substr($3, length($3) - 4) == p {f = 1} END {exit !f}' /proc/net/tcp; do
	i=$((i + 1))
	[ $i -lt 120 ] || break
	$bb sleep 1
done
$bb netstat -tan > /tmp/ns
for s in LISTEN ESTABLISHED TIME_WAIT; do
	check "netstat_$s" yes "$(grep -q " $s" /tmp/ns && echo yes || echo no)"
done
echo "bb_tcp: $failed failed"
machine_exit $failed
