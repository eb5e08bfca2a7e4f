#!/bb/sh
# TCP over the loopback between busybox programs: bulk copies both ways,
# byte-exact, with no segment lost to the receive checks.
bb=/bb/busybox
failed=0
check() {
	if [ "$2" = "$3" ]; then
		echo "bb_tcp_loop: $1: ok"
	else
		echo "bb_tcp_loop: $1: FAIL: wanted '$2', got '$3'"
		failed=$((failed + 1))
	fi
}
sum() { echo "$($bb wc -c < "$1") $($bb sha256sum "$1" | $bb cut -d' ' -f1)"; }
tcp_mib() { $bb awk -v f="$1" '/^Tcp:/ {if (!n) {for (i = 1; i <= NF; i++) if ($i == f) c = i; n = 1} else print $c}' /proc/net/snmp; }
mount -t proc proc /proc
$bb ip link set lo up
# Standard input that never ends, for the side that must not close first.
$bb mkfifo /tmp/idle
exec 3<> /tmp/idle
$bb dd if=/dev/urandom of=/tmp/big bs=65536 count=16 2> /dev/null
errs=$(tcp_mib InErrs)
# Until nc listens on port $1 (its row in state 0A): a client sooner
# would be refused.
listening() {
	hex=$(printf ':%04X' "$1")
	i=0
	until $bb awk -v p="$hex" '$4 == "0A" && substr($2, length($2) - 4) == p {f = 1} END {exit !f}' /proc/net/tcp; do
		i=$((i + 1))
		[ $i -lt 600 ] || { echo "bb_tcp_loop: FAIL: nothing listens on $1"; break; }
		$bb usleep 100000
	done
}

$bb nc -l -p 5001 <&3 > /tmp/r1 &
l=$!
listening 5001
$bb nc 127.0.0.1 5001 < /tmp/big
wait $l
check to_listener "$(sum /tmp/big)" "$(sum /tmp/r1)"

$bb nc -l -p 5002 < /tmp/big &
l=$!
listening 5002
$bb nc 127.0.0.1 5002 <&3 > /tmp/r2
wait $l
check from_listener "$(sum /tmp/big)" "$(sum /tmp/r2)"
check no_receive_errors "$errs" "$(tcp_mib InErrs)"

echo "bb_tcp_loop: $failed failed"
machine_exit $failed
