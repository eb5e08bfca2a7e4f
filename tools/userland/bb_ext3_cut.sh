# ext3 on the cutting disk over ram0 (a 4 MiB image). A first run counts the workload's
# writes; then for each cut point (a table, fractions of the count and a
# seeded one) the workload runs while the disk stops storing (drop) or fails
# (fail) from that write on, and the file system is unmounted. ram0 then
# holds the disk as the cut left it: printed as cut_N_MODE for the host's
# e2fsck, mounted again (the journal replays), checked for what a sync made
# durable before the cut, and printed as replayed_N_MODE.
failed=0
bb=/bb/busybox
$bb mount -t proc proc /proc
$bb mknod /dev/ram0 b 1 0
$bb mknod /dev/cutdisk0 b 241 0
$bb mkdir -p /mnt
cut=/utest/cutdisk
fail() {
	echo "bb_ext3_cut: $1: FAIL: $2"
	failed=$((failed + 1))
}
# Files f1..f12 of 5 KiB steps and directories; f(i-1) goes when i is a
# multiple of 4; a sync every third step. durable: the last step whose
# sync ended before the cut.
workload() {
	durable=0
	$bb mkdir /mnt/d || return
	i=1
	while [ $i -le 12 ]; do
		$bb dd if=/dev/zero of=/mnt/d/f$i bs=1k count=$((i * 5)) 2>/dev/null
		$bb mkdir /mnt/d/dir$i
		if [ $((i % 3)) = 0 ]; then
			$bb sync
			st=$($cut /dev/cutdisk0)
			[ "${st##* }" = 0 ] && durable=$i
		fi
		# -f: on a file system the cut made read-only, rm would ask the console.
		[ $((i % 4)) = 0 ] && $bb rm -f /mnt/d/f$((i - 1))
		i=$((i + 1))
	done
	$bb sync
}
emit() {
	echo "bb_ext3_cut: $1 base64 begin"
	$bb dd if=/dev/ram0 bs=4096 count=1024 2>/dev/null | $bb gzip -c | $bb base64
	echo "bb_ext3_cut: $1 base64 end"
}
run() {
	$bb gunzip -c /ext3/e3_cut.img.gz | $bb dd of=/dev/ram0 bs=4096 2>/dev/null
	if ! $bb mount -t ext3 /dev/cutdisk0 /mnt; then
		fail "$1 $2" "mount"
		return
	fi
	$cut /dev/cutdisk0 $1 $2
	workload 2>/dev/null
	[ $2 = fail ] && echo "bb_ext3_cut: $1 $2: written after: $(echo x 2>&1 >/mnt/after)"
	$bb umount /mnt
	state=$($cut /dev/cutdisk0)
	echo "bb_ext3_cut: $1 $2: $state, durable $durable"
	$cut /dev/cutdisk0 0 pass
}
run 0 pass
total=$(echo $state | cut -d' ' -f2)
echo "bb_ext3_cut: $total writes"
seeded=$((${CUTSEED:-1} % total))
echo "bb_ext3_cut: seeded cut at $seeded"
for point in "0 drop" "1 drop" "17 drop" "$((total / 3)) drop" "$((total / 2)) drop" "$((total - 2)) drop" \
	"$seeded drop" "5 fail" "$((total / 2)) fail"; do
	set -- $point
	run $1 $2
	emit cut_$1_$2
	if ! $bb mount -t ext3 /dev/ram0 /mnt; then
		fail "$1 $2" "the replaying mount"
		continue
	fi
	j=1
	while [ $j -le $durable ]; do
		[ -d /mnt/d/dir$j ] || fail "$1 $2" "dir$j synced but gone"
		if [ $(((j + 1) % 4)) != 0 ]; then
			size=$($bb stat -c %s /mnt/d/f$j 2>/dev/null)
			[ "$size" = $((j * 5120)) ] || fail "$1 $2" "f$j synced at $((j * 5120)) bytes, now '$size'"
		fi
		j=$((j + 1))
	done
	$bb umount /mnt
	emit replayed_$1_$2
done
echo "bb_ext3_cut: $failed failed"
machine_exit $failed
