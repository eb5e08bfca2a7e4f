# JFFS2 on a test flash that fails: $1 says what the run does.
#  write: files of busybox's own bytes and one of random bytes (their
#         sources' md5s printed), small files, sync, unmount for the host to save the store, then the
#         fresh read-only listing of /bb/jffs2_list.
#  erase: a mount of an erased flash, which erases every block; the test
#         flash's table once every block is erased or bad, or listed in
#         $2 as one left unerased; unmount for the host.
# Both end with the kernel's JFFS2 and test flash lines.
bb=/bb/busybox
$bb mount -t proc proc /proc
$bb mkdir -p /mnt
$bb mount -t jffs2 mtd0 /mnt
echo "@@RWMOUNT $?"
log() { $bb dmesg | $bb grep -E 'jffs2|JFFS2|testflash|Recovery|wbuf|ECC|Erase|erase|locked' | $bb sed 's/^/@@LOG /'; }
if [ "$1" = write ]; then
	i=0
	for n in 3 1 5 2 4; do
		src() { $bb dd if=/bb/busybox bs=4096 skip=$((i * 8)) count=$n 2>/dev/null; }
		src > /mnt/f$i
		echo "@@W f$i $?"
		echo "@@SRC ./f$i $(src | $bb md5sum | $bb cut -c1-32)"
		i=$((i + 1))
	done
	for k in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; do
		echo "small file $k" > /mnt/s$k
	done
	echo "@@SMALL $?"
	# Incompressible: whole-page nodes, each block's first a large one.
	$bb dd if=/dev/urandom of=/tmp/r bs=4096 count=64 2>/dev/null
	$bb cp /tmp/r /mnt/r
	echo "@@W r $?"
	echo "@@SRC ./r $($bb md5sum < /tmp/r | $bb cut -c1-32)"
	$bb sync
	echo "@@SYNC $?"
else
	# A failed erase is tried again at a write-back after it: wait, by
	# the guest's own table, until every block is erased or bad, at
	# least two seconds. $2 lists blocks left unerased ("all": a store
	# already written, where nothing is erased).
	settled() {
		$bb awk -v skip="$2" 'BEGIN { if (skip == "all") exit; n = split(skip, s, ","); for (i = 1; i <= n; i++) bad[s[i]] = 1 }
			$1 == "bad" { for (i = 2; i <= NF; i++) bad[$i] = 1 }
			$1 == "erases" { for (i = 2; i <= NF; i++) if ($i == 0 && !((i - 2) in bad)) left = 1 }
			END { exit left }' /proc/testflash/0
	}
	n=0
	while [ $n -lt 120 ]; do
		$bb sync
		[ $n -ge 2 ] && settled "$@" && break
		$bb sleep 1
		n=$((n + 1))
	done
	echo "@@TABLE $($bb cat /proc/testflash/0 | $bb tr '\n' '|')"
fi
$bb umount /mnt
echo "@@WRITTEN $?"
log
exec $bb sh /bb/jffs2_list mtd0
