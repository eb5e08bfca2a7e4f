# ext3 on a QEMU disk (sda, host-made by mke2fs), cut by the host quitting
# QEMU. EXT3_DISK=work runs steps until the cut: step i writes f(i) of
# (i % 20 + 1) KiB and dir(i), syncs every third step and then prints
# it durable, removes f(i - 1) every fourth. EXT3_DISK=replay mounts the
# disk again (the journal replays) and checks the steps up to
# EXT3_DURABLE: every directory, and every file never removed at its size.
bb=/bb/busybox
$bb mount -t proc proc /proc
$bb mknod /dev/sda b 8 0
$bb mkdir -p /mnt
if ! $bb mount -t ext3 /dev/sda /mnt; then
	echo "bb_ext3_disk: FAIL: mount"
	machine_exit 1
fi
if [ "$EXT3_DISK" = replay ]; then
	failed=0
	j=1
	while [ $j -le ${EXT3_DURABLE:-0} ]; do
		[ -d /mnt/d/dir$j ] || { echo "bb_ext3_disk: FAIL: dir$j synced but gone"; failed=$((failed + 1)); }
		if [ $(((j + 1) % 4)) != 0 ]; then
			size=$($bb stat -c %s /mnt/d/f$j 2>/dev/null)
			want=$(((j % 20 + 1) * 1024))
			[ "$size" = $want ] || { echo "bb_ext3_disk: FAIL: f$j synced at $want bytes, now '$size'"; failed=$((failed + 1)); }
		fi
		j=$((j + 1))
	done
	$bb umount /mnt || failed=$((failed + 1))
	echo "bb_ext3_disk: $failed failed"
	machine_exit $failed
fi
$bb mkdir /mnt/d
echo "bb_ext3_disk: running"
i=1
while [ $i -le 2000 ]; do
	$bb dd if=/dev/zero of=/mnt/d/f$i bs=1k count=$((i % 20 + 1)) 2>/dev/null
	$bb mkdir /mnt/d/dir$i
	if [ $((i % 3)) = 0 ]; then
		$bb sync
		echo "bb_ext3_disk: durable $i"
	fi
	[ $((i % 4)) = 0 ] && $bb rm -f /mnt/d/f$((i - 1))
	i=$((i + 1))
done
# Not cut yet: wait for it.
echo "bb_ext3_disk: all steps done"
$bb sleep 600
