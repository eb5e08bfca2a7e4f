# Files and directories on ext3 from busybox: each host-made image goes onto
# /dev/ram0 and is mounted in one data mode; the script copies the tree the
# host wrote, makes 5000 names in one directory, hard and symbolic links, a
# 3 GiB sparse file, renames, truncates, reads a removed file through an
# open descriptor and fills the disk; after umount the image is printed for
# the host's e2fsck and debugfs, which also reads the extended attributes
# ext3_xattr left below /mnt/xa. Lines "bb_ext3f: IMG md5 HASH PATH" give
# what the guest read, for the host to compare with debugfs dump.
failed=0
check() {
	if [ "$2" = "$3" ]; then
		echo "bb_ext3f: $1: ok"
	else
		echo "bb_ext3f: $1: FAIL: wanted '$2', got '$3'"
		failed=$((failed + 1))
	fi
}
bb=/bb/busybox
$bb mount -t proc proc /proc
$bb mknod /dev/ram0 b 1 0
$bb mkdir -p /mnt
prefix=abcdefghijklmnopqrstuvw
# In /mnt, or in /mnt/DIR beside another run of it with fewer names.
workload() {
	img=$1
	names=${3:-5000}
	cd /mnt/$2
	$bb cp -a /mnt/tree copy
	check ${img}_cp 0 $?
	for f in empty one block direct single sub/inner; do
		check ${img}_copy_$f "$($bb md5sum < /mnt/tree/$f)" "$($bb md5sum < copy/$f)"
	done
	check ${img}_link "/tree/target" "$($bb readlink copy/link)"
	# Names of 30 bytes in one directory: each found, each listed once.
	$bb mkdir many
	i=0
	while [ $i -lt $names ]; do
		true > many/$prefix$((1000000 + i))
		i=$((i + 1))
	done
	missing=0
	i=0
	while [ $i -lt $names ]; do
		[ -e many/$prefix$((1000000 + i)) ] || missing=$((missing + 1))
		i=$((i + 1))
	done
	check ${img}_many_found 0 $missing
	check ${img}_many_listed "$names $names" "$($bb ls many | $bb wc -l) $($bb ls many | $bb sort -u | $bb wc -l)"
	# Links: a hard link shares the inode; 59 bytes of target stay in the
	# inode, 60 take a block.
	$bb ln copy/direct hard
	check ${img}_hard_links 2 "$($bb stat -c %h copy/direct)"
	t59=0123456789012345678901234567890123456789012345678901234567_
	t60=${t59}X
	$bb ln -s $t59 s59
	$bb ln -s $t60 s60
	check ${img}_s59 $t59 "$($bb readlink s59)"
	check ${img}_s60 $t60 "$($bb readlink s60)"
	# A 3 GiB sparse file: one byte at its end, zeros before it.
	$bb dd if=/dev/zero of=sparse bs=1 count=1 seek=3221225471 2>/dev/null
	check ${img}_sparse_size 3221225472 "$($bb stat -c %s sparse)"
	printf x | $bb dd of=sparse bs=1 seek=2000000000 conv=notrunc 2>/dev/null
	check ${img}_sparse_read "x" "$($bb dd if=sparse bs=1 skip=2000000000 count=1 2>/dev/null)"
	# Attributes.
	$bb chmod 604 copy/one
	$bb chown 4321:765 copy/one
	$bb touch -d '2021-02-03 04:05:06' copy/one
	check ${img}_attrs "604 4321 765" "$($bb stat -c '%a %u %g' copy/one)"
	# Renames: over a file, over an empty directory, across directories.
	$bb cp copy/block over
	$bb mv copy/one over
	check ${img}_mv_over_file "$($bb md5sum < /mnt/tree/one)" "$($bb md5sum < over)"
	$bb mkdir d1 d2 d2/empty
	$bb mkdir d1/moving
	: > d1/moving/inside
	$bb mv -T d1/moving d2/empty
	check ${img}_mv_over_dir "inside" "$($bb ls d2/empty)"
	$bb mv d2/empty/inside d1/inside
	check ${img}_mv_across "inside" "$($bb ls d1)"
	$bb rmdir d2/empty
	check ${img}_rmdir 0 $?
	# A removed file stays readable through an open descriptor.
	$bb cp /mnt/tree/direct open
	exec 3< open
	$bb rm open
	check ${img}_rm_open "$($bb md5sum < /mnt/tree/direct)" "$($bb md5sum <&3)"
	exec 3<&-
	# Truncates: inside a block, into the double-indirect range, to 0, then
	# up again (zeros).
	$bb cp /mnt/tree/single cut
	$bb truncate -s 1000 cut
	check ${img}_truncate_inside "$($bb head -c 1000 /mnt/tree/single | $bb md5sum)" "$($bb md5sum < cut)"
	$bb cp /mnt/tree/direct cut2
	$bb truncate -s 300000000 cut2
	printf y | $bb dd of=cut2 bs=1 seek=299999999 conv=notrunc 2>/dev/null
	$bb truncate -s 5000000 cut2
	pad=$((5000000 - $($bb stat -c %s /mnt/tree/direct)))
	check ${img}_truncate_dind "$({ $bb cat /mnt/tree/direct; $bb head -c $pad /dev/zero; } | $bb md5sum)" "$($bb md5sum < cut2)"
	$bb truncate -s 0 cut2
	$bb truncate -s 5000 cut2
	check ${img}_truncate_up "$($bb head -c 5000 /dev/zero | $bb md5sum)" "$($bb md5sum < cut2)"
	# A full disk gives ENOSPC; after a removal the next write succeeds
	# (alone: the other run would meet the full disk too).
	if [ -z "$2" ]; then
		$bb dd if=/dev/zero of=fill bs=65536 2>/tmp/dd.err
		check ${img}_enospc 1 "$($bb grep -c 'No space left on device' /tmp/dd.err)"
		$bb rm fill
	fi
	echo after > after
	check ${img}_after_enospc after "$($bb cat after)"
	# What the guest reads now, for the host to read the same.
	for f in copy/empty copy/block copy/direct copy/single copy/sub/inner over cut cut2 after hard; do
		echo "bb_ext3f: $img md5 $($bb md5sum < $f | $bb cut -d' ' -f1) ${2:+$2/}$f"
	done
	cd /
}
run() {
	img=$1
	$bb gunzip -c /ext3/$img.img.gz | $bb dd of=/dev/ram0 bs=4096 2>/dev/null
	$bb mount -t ext3 -o $2 /dev/ram0 /mnt
	check ${img}_mount 0 $?
	workload $img
	ext3_ctl /mnt
	check ${img}_control_commands 0 $?
	$bb mkdir /mnt/xa
	ext3_xattr /mnt/xa $3 $4
	check ${img}_xattr 0 $?
	$bb umount /mnt
	check ${img}_umount 0 $?
	$bb mount -t ext3 -o nouser_xattr /dev/ram0 /mnt
	ext3_xattr /mnt/xa 0 0 nouser
	check ${img}_xattr_nouser 0 $?
	$bb umount /mnt
	$bb mount -t ext3 -o ro /dev/ram0 /mnt
	ext3_xattr /mnt/xa 0 0 ro
	check ${img}_xattr_ro 0 $?
	$bb umount /mnt
	echo "bb_ext3f: $img base64 begin"
	$bb dd if=/dev/ram0 bs=4096 count=4096 2>/dev/null | $bb gzip -c | $bb base64
	echo "bb_ext3f: $img base64 end"
}
# On several processors: two runs at once in two directories of one mount.
# (f3_4k lacks the room for three of its trees.)
if [ "$EXT3_SMP" = 1 ]; then
	for smp_img in f3_1k_smp f3_2k_smp; do
		$bb gunzip -c /ext3/${smp_img%_smp}.img.gz | $bb dd of=/dev/ram0 bs=4096 2>/dev/null
		$bb mount -t ext3 /dev/ram0 /mnt
		check ${smp_img}_mount 0 $?
		$bb mkdir /mnt/a /mnt/b
		workload ${smp_img}_a a 3000 > /tmp/a.out &
		workload ${smp_img}_b b 3000
		wait
		$bb cat /tmp/a.out
		failed=$((failed + $($bb grep -c ': FAIL' /tmp/a.out)))
		$bb umount /mnt
		check ${smp_img}_umount 0 $?
		echo "bb_ext3f: $smp_img base64 begin"
		$bb dd if=/dev/ram0 bs=4096 count=4096 2>/dev/null | $bb gzip -c | $bb base64
		echo "bb_ext3f: $smp_img base64 end"
	done
	echo "bb_ext3f: $failed failed"
	machine_exit $failed
fi
run f3_1k data=ordered 1024 128
run f3_2k data=writeback 2048 256
run f3_4k data=journal 4096 256
run f3_nodx data=writeback,nobh 1024 256
# Growth inside the last group on remount: 12000 blocks become the device's
# 16384, which statistics count at once.
$bb gunzip -c /ext3/f3_grow.img.gz | $bb dd of=/dev/ram0 bs=4096 2>/dev/null
$bb mount -t ext3 /dev/ram0 /mnt
before=$($bb stat -f -c %b /mnt)
$bb mount -o remount,resize=16384 /mnt
check grow_remount 0 $?
check grow_blocks $((before + 4384)) "$($bb stat -f -c %b /mnt)"
$bb cp /mnt/tree/single /mnt/after_grow
$bb umount /mnt
echo "bb_ext3f: f3_grow base64 begin"
$bb dd if=/dev/ram0 bs=4096 count=4096 2>/dev/null | $bb gzip -c | $bb base64
echo "bb_ext3f: f3_grow base64 end"
# Orphan lists left by a cut: the mount finishes them (the host checks the
# messages and the unmounted images).
for img in f3_orphan f3_badorphan; do
	$bb gunzip -c /ext3/$img.img.gz | $bb dd of=/dev/ram0 bs=4096 2>/dev/null
	$bb mount -t ext3 /dev/ram0 /mnt
	check ${img}_mount 0 $?
	$bb umount /mnt
	echo "bb_ext3f: $img base64 begin"
	$bb dd if=/dev/ram0 bs=4096 count=4096 2>/dev/null | $bb gzip -c | $bb base64
	echo "bb_ext3f: $img base64 end"
done
# A directory entry with record length 0: the listing reports it, and
# errors=remount-ro makes the filesystem read-only.
$bb gunzip -c /ext3/f3_baddir.img.gz | $bb dd of=/dev/ram0 bs=4096 2>/dev/null
$bb mount -t ext3 -o errors=remount-ro /dev/ram0 /mnt
$bb ls /mnt/sub > /dev/null 2>&1
check baddir_read_only 1 "$($bb grep -c ' /mnt ext3 ro,' /proc/mounts)"
check baddir_erofs "Read-only file system" "$(echo x 2>&1 > /mnt/new | $bb sed 's/.*: //')"
$bb umount /mnt
echo "bb_ext3f: $failed failed"
machine_exit $failed
