# FAT from busybox on six host-made disks (sda FAT12, sdb FAT16, sdc
# FAT32, sdd FAT16 of 1 KiB sectors, sde FAT32 of 4 KiB sectors, sdf FAT16
# of 32 KiB clusters): each is mounted as vfat, its tree listed with md5s for the host
# to compare, changed (files, directories, renames, removal, truncation,
# a write at 1 MiB, attributes), mounted as msdos and changed again, and
# left unmounted for the host's fsck.fat and mtools. FAT_DISKS (from the
# host: sda,sdb,...) picks the disks worked on.
bb=/bb/busybox
failed=0
check() {
	if [ "$2" = "$3" ]; then
		echo "bb_fat: $1: ok"
	else
		echo "bb_fat: $1: FAIL: wanted '$2', got '$3'"
		failed=$((failed + 1))
	fi
}
$bb mount -t proc proc /proc
$bb mknod /dev/sda b 8 0
$bb mknod /dev/sdb b 8 16
$bb mknod /dev/sdc b 8 32
$bb mknod /dev/sdd b 8 48
$bb mknod /dev/sde b 8 64
$bb mknod /dev/sdf b 8 80
$bb mkdir -p /mnt
listing() {
	(cd /mnt && $bb find . -type f | $bb sort | while read -r f; do
		echo "bb_fat: $1 md5 $($bb md5sum "$f" | $bb cut -d' ' -f1) $($bb stat -c %s "$f") $f"
	done
	$bb find . -type d | $bb sort | while read -r f; do echo "bb_fat: $1 dir $f"; done)
}
vfat_work() {
	d=$1
	w=/mnt/work
	$bb mkdir $w && $bb mkdir -p "$w/Nested Dir/Deeper"
	check $d.mkdir 0 $?
	$bb cp -a "/mnt/big file.bin" "$w/copy of big.bin"
	check $d.cp "$($bb md5sum < "/mnt/big file.bin")" "$($bb md5sum < "$w/copy of big.bin")"
	$bb seq 1 30000 > $w/seq.txt
	$bb mv $w/seq.txt "$w/Nested Dir/Deeper/seq moved.txt"
	check $d.mv_across "$($bb seq 1 30000 | $bb md5sum)" "$($bb md5sum < "$w/Nested Dir/Deeper/seq moved.txt")"
	echo within > "$w/a name of some length.txt"
	$bb mv "$w/a name of some length.txt" "$w/Renamed Long Name.TXT"
	check $d.mv_within within "$($bb cat "$w/renamed long name.txt")"
	echo over > $w/over.txt
	$bb mv $w/over.txt "$w/Renamed Long Name.TXT"
	check $d.mv_over over "$($bb cat "$w/Renamed Long Name.TXT")"
	$bb rm "/mnt/delete me.txt"
	check $d.rm 1 "$([ -e "/mnt/delete me.txt" ]; echo $?)"
	$bb truncate -s 5000 "$w/copy of big.bin"
	check $d.truncate_down 5000 "$($bb stat -c %s "$w/copy of big.bin")"
	$bb truncate -s 70000 "$w/copy of big.bin"
	check $d.truncate_up_zeros "$($bb head -c 5000 "/mnt/big file.bin" | $bb md5sum)" \
		"$($bb head -c 5000 "$w/copy of big.bin" | $bb md5sum)"
	check $d.truncate_up_tail 0 "$($bb tail -c 65000 "$w/copy of big.bin" | $bb tr -d '\0' | $bb wc -c)"
	printf A | $bb dd of=$w/sparse bs=1 seek=1048576 2>/dev/null
	check $d.dd_1m 1048577 "$($bb stat -c %s $w/sparse)"
	$bb dd if=/dev/zero of=$w/direct bs=4096 count=4 2>/dev/null
	$bb dd if="/mnt/big file.bin" of=$w/direct bs=4096 count=4 conv=notrunc oflag=direct 2>/dev/null
	check $d.dd_direct "$($bb head -c 16384 "/mnt/big file.bin" | $bb md5sum)" "$($bb md5sum < $w/direct)"
	$bb mkdir -p $w/movedir/inner && echo in > $w/movedir/inner/f.txt
	$bb mv $w/movedir "$w/Nested Dir/"
	check $d.mv_dir_across in "$($bb cat "$w/Nested Dir/movedir/inner/f.txt")"
	check $d.mv_dir_dotdot in "$(cd "$w/Nested Dir/movedir/inner" && $bb cat ../inner/f.txt)"
	$bb mkdir $w/emptytarget && $bb mkdir $w/source && echo s > $w/source/s.txt
	$bb mv -T $w/source $w/emptytarget
	check $d.mv_dir_over_empty s "$($bb cat $w/emptytarget/s.txt)"
	$bb rmdir $w/emptytarget 2>/dev/null
	check $d.rmdir_not_empty 0 "$([ -d $w/emptytarget ]; echo $?)"
	$bb mkdir $w/gone && $bb rmdir $w/gone
	check $d.rmdir 1 "$([ -d $w/gone ]; echo $?)"
	echo attrs > $w/attrs.txt
	$bb fatattr +rhs $w/attrs.txt
	check $d.fatattr "rhs" "$($bb fatattr $w/attrs.txt | $bb cut -c1-3)"
	$bb fatattr +a "$w/Nested Dir"
	check $d.fatattr_dir_archive "da" "$($bb fatattr "$w/Nested Dir" | $bb cut -c5-6)"
	$bb fatattr +h /mnt 2>/dev/null
	check $d.fatattr_root_refused 1 $?
	$bb fatattr -a /mnt
	check $d.fatattr_root_plain 0 $?
	echo trail > "$w/dots..."
	check $d.trailing_dots trail "$($bb cat $w/dots)"
	long=$($bb head -c 251 /dev/zero | $bb tr '\0' y)
	echo 255 > "$w/$long.txt"
	check $d.name_255 255 "$($bb cat "$w/$long.TXT")"
	echo 256 > "$w/${long}y.txt" 2>/dev/null
	check $d.name_256_refused 1 "$([ -e "$w/${long}y.txt" ]; echo $?)"
	# Two writers and a mkdir at once share the FAT (fsck.fat checks the
	# chains for cross-links afterwards).
	$bb dd if=/dev/zero of=$w/par1 bs=2048 count=100 2>/dev/null &
	$bb dd if="/mnt/big file.bin" of=$w/par2 bs=2048 count=100 2>/dev/null &
	$bb mkdir "$w/parallel dir" &
	wait
	check $d.parallel_writers "204800 204800" "$($bb stat -c %s $w/par1) $($bb stat -c %s $w/par2)"
	check $d.parallel_copy "$($bb head -c 204800 "/mnt/big file.bin" | $bb md5sum)" "$($bb md5sum < $w/par2)"
	echo mode > $w/mode.txt
	$bb chmod 0600 $w/mode.txt
	check $d.chmod_0600_dropped 755 "$($bb stat -c %a $w/mode.txt)"
	$bb chmod 0555 $w/mode.txt
	check $d.chmod_0555_read_only 555 "$($bb stat -c %a $w/mode.txt)"
	$bb touch -d "2001-02-03 04:05:06" $w/attrs.txt
	check $d.touch_d 981173106 "$($bb stat -c %Y $w/attrs.txt)"
	sync
}
msdos_work() {
	d=$1
	$bb ls /mnt | $bb sort | while read -r f; do echo "bb_fat: $d msdos_name $f"; done
	echo dos > /mnt/dosfile.txt && $bb mkdir /mnt/dosdir && $bb mv /mnt/dosfile.txt /mnt/dosdir/moved.txt
	check $d.msdos_write dos "$($bb cat /mnt/DOSDIR/MOVED.TXT)"
	$bb mkdir /mnt/dosdir/sub && echo sub > /mnt/dosdir/sub/f.txt && $bb mv /mnt/dosdir/sub /mnt/subroot
	check $d.msdos_mv_dir_to_root sub "$(cd /mnt/subroot && $bb cat ../subroot/f.txt)"
	$bb rm /mnt/dosdir/moved.txt && echo again > /mnt/dosdir/kept.txt
	check $d.msdos_rm 1 "$([ -e /mnt/dosdir/moved.txt ]; echo $?)"
	$bb umount /mnt
	$bb mount -t msdos -o dotsOK=yes /dev/$d /mnt
	echo hidden > /mnt/.hid
	check $d.dotsok_hidden .hid "$($bb ls -a /mnt | $bb grep '^\.hid$')"
}
for d in $(echo "${FAT_DISKS:-sda,sdb,sdc,sdd,sde,sdf}" | $bb tr , ' '); do
	if ! $bb mount -t vfat -o utf8 /dev/$d /mnt; then
		check $d.mount_vfat 0 1
		continue
	fi
	listing $d
	echo "bb_fat: $d statfs $($bb stat -f -c '%b %f %S %l' /mnt)"
	fat_tool readdir /mnt | while read -r p; do echo "bb_fat: $d pair $p"; done
	check $d.readdir_count 302 "$(fat_tool readdir /mnt/Many | $bb wc -l)"
	check $d.ia32_readdir "$(fat_tool readdir /mnt/Many)" "$(ia32_fat_readdir /mnt/Many)"
	vfat_work $d
	$bb mount -o remount,ro /mnt
	echo no > /mnt/ro.txt 2>/dev/null
	check $d.remount_ro 1 $?
	$bb mount -o remount,rw /mnt
	$bb umount /mnt
	check $d.umount_vfat 0 $?
	$bb mount -t vfat -o utf8 /dev/$d /mnt
	listing $d.after
	check $d.read_only_kept 555 "$($bb stat -c %a /mnt/work/mode.txt)"
	$bb umount /mnt
	$bb mount -t vfat -o iocharset=iso8859-1,tz=UTC /dev/$d /mnt
	echo "bb_fat: $d mtime $($bb stat -c %Y "/mnt/big file.bin")"
	check $d.latin1_name "utf-8 name" "$($bb cat "/mnt/$(printf 'caf\351 na\357ve \374ber.txt')")"
	$bb umount /mnt
	$bb mount -t vfat -o shortname=win95 /dev/$d /mnt
	check $d.win95_display "README.TXT README2.TXT" "$($bb ls /mnt | $bb grep -i '^readme' | $bb tr '\n' ' ' | $bb sed 's/ $//')"
	$bb umount /mnt
	$bb mount -t vfat -o shortname=mixed /dev/$d /mnt
	check $d.mixed_display "README.TXT readme2.txt" "$($bb ls /mnt | $bb grep -i '^readme' | $bb tr '\n' ' ' | $bb sed 's/ $//')"
	$bb umount /mnt
	$bb mount -t vfat -o shortname=winnt /dev/$d /mnt
	echo nt > /mnt/work/lower.txt
	check $d.winnt_short_only "lower.txt|" "$(fat_tool readdir /mnt/work | $bb grep '^lower.txt|')"
	$bb umount /mnt
	if ! $bb mount -t msdos /dev/$d /mnt; then
		check $d.mount_msdos 0 1
		continue
	fi
	msdos_work $d
	$bb umount /mnt
	check $d.umount_msdos 0 $?
done
echo "bb_fat: $failed failed"
$bb sync
machine_exit $failed
