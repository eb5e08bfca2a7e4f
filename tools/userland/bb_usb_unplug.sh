# A USB disk pulled during a read: dd on sda ends with an error and the
# disk goes; the disk added after it reads.
bb=/bb/busybox
say() { echo "bb_usb_unplug: $*"; }
$bb mount -t proc proc /proc
disk() { $bb sed -n 's/.* \(sd[a-z]\)$/\1/p' /proc/partitions | $bb head -n 1; }
# Until the disk is there (wanted "yes") or gone ("no"); the limit is for
# hangs only.
wait_disk() {
	i=0
	while { [ -n "$(disk)" ] && have=yes || have=no; [ $have != "${1:-yes}" ]; }; do
		i=$((i + 1))
		[ $i -gt 600 ] && return 1
		$bb usleep 100000
	done
}
# Reads the disk over and over, so the pull lands in a read however late
# it comes; returns the status of the dd that failed.
read_until_error() {
	while :; do
		$bb dd if=/dev/sda of=/dev/null bs=65536 2>/dev/null || return $?
	done
}
wait_disk || { say "FAIL: no disk"; machine_exit 1; }
$bb mknod /dev/sda b 8 0
read_until_error &
pid=$!
say "reading"
wait $pid
say "dd status $?"
# The read can fail before the disk's removal ends.
wait_disk no && say "disk gone"
wait_disk || { say "FAIL: no disk again"; machine_exit 1; }
d=$(disk)
$bb mknod /dev/again b 8 $(($($bb printf %d "'$(echo $d | $bb cut -c3)") - 97 << 4))
if $bb dd if=/dev/again of=/dev/null bs=512 count=8 2>/dev/null; then
	say "$d reads"
fi
machine_exit 0
