# ext2 on the RAM disk from busybox: each host-made image is copied onto
# /dev/ram0, mounted, its statistics, files, links, owners and devices
# compared with what the host wrote, remounted read-only and back, and
# unmounted; the unmounted image is printed for the host's e2fsck. Then
# the superblock-location and option words, and the refused or damaged
# images.
failed=0
check() {
	if [ "$2" = "$3" ]; then
		echo "bb_ext2: $1: ok"
	else
		echo "bb_ext2: $1: FAIL: wanted '$2', got '$3'"
		failed=$((failed + 1))
	fi
}
bb=/bb/busybox
$bb mount -t proc proc /proc
$bb mknod /dev/ram0 b 1 0
$bb mkdir -p /mnt
load() { $bb gunzip -c /ext2/$1.img.gz | $bb dd of=/dev/ram0 bs=4096 2>/dev/null; }
error_of() { $bb sed 's/.*: //'; }
# Changes of every kind below /mnt/w, each read back.
work() {
	w=/mnt/w
	$bb mkdir $w
	check $1_mkdir 0 $?
	$bb cp -a /mnt/d $w/copy
	check $1_cp "$(cd /mnt/d && $bb md5sum f0 f1 f2 f3 f4 f5 f6)" "$(cd $w/copy && $bb md5sum f0 f1 f2 f3 f4 f5 f6)"
	check $1_cp_links "$($bb readlink /mnt/d/l60)" "$($bb readlink $w/copy/l60)"
	check $1_cp_device "character special file 4 1" "$($bb stat -c '%F %t %T' $w/copy/tty)"
	$bb ln $w/copy/f6 $w/hard
	check $1_hard_link "2" "$($bb stat -c '%h' $w/hard)"
	$bb ln -s aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa $w/s59
	$bb ln -s bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb $w/s60
	check $1_symlink59 "59 0" "$($bb stat -c '%s %b' $w/s59)"
	check $1_symlink60 "$($bb readlink /mnt/d/l60)" "$($bb readlink $w/s60)"
	$bb truncate -s 3G $w/sparse
	echo end | $bb dd of=$w/sparse bs=1 seek=3221225468 conv=notrunc 2>/dev/null
	check $1_sparse "3221225472 end" "$($bb stat -c '%s' $w/sparse) $($bb tail -c 4 $w/sparse)"
	$bb chmod 604 $w/hard
	$bb chown 1:2 $w/hard
	$bb touch -d '2020-01-02 03:04:05' $w/hard
	check $1_attributes "604 1 2 1577934245" "$($bb stat -c '%a %u %g %Y' $w/hard)"
	echo one > $w/a
	echo two > $w/b
	$bb mv $w/a $w/b
	check $1_mv_over_file "one" "$($bb cat $w/b)"
	$bb mkdir $w/e1 $w/e2 $w/sub
	$bb mv $w/b $w/sub/b
	check $1_mv_across "one" "$($bb cat $w/sub/b)"
	$bb rmdir $w/e2
	check $1_rmdir 0 $?
	# A directory holding only a two-character name that starts with "."
	# is not empty.
	$bb mkdir $w/e3
	: > $w/e3/.x
	check $1_rmdir_dot_name_not_empty "Directory not empty yes" \
		"$($bb rmdir $w/e3 2>&1 | $bb grep -o 'Directory not empty') $([ -e $w/e3/.x ] && echo yes)"
	$bb rm $w/e3/.x
	$bb rmdir $w/e3
	want=$($bb md5sum < $w/copy/f6)
	exec 3< $w/copy/f6
	$bb rm $w/copy/f6
	check $1_rm_open "$want" "$($bb md5sum <&3)"
	exec 3<&-
	$bb cp $w/hard $w/t
	$bb truncate -s 100 $w/t
	check $1_truncate_in_block "$($bb head -c 100 $w/hard | $bb md5sum)" "$($bb md5sum < $w/t)"
	$bb truncate -s 0 $w/t
	$bb truncate -s 5000 $w/t
	check $1_truncate_up_zeros "$($bb head -c 5000 /dev/zero | $bb md5sum)" "$($bb md5sum < $w/t)"
	$bb cp /mnt/d/f6 $w/dind
	$bb dd if=/dev/zero of=$w/dind bs=1024 seek=300 count=4 2>/dev/null
	$bb truncate -s 290000 $w/dind
	check $1_truncate_dind "$($bb head -c 290000 /mnt/d/f6 | $bb md5sum)" \
		"$($bb head -c $($bb stat -c %s /mnt/d/f6) $w/dind | $bb md5sum)"
	$bb dd if=/dev/zero of=$w/fill bs=65536 2>/dev/null
	check $1_enospc "No space left on device" "$($bb dd if=/dev/zero of=$w/fill2 bs=65536 count=64 2>&1 | $bb grep -o 'No space left on device' | $bb head -n 1)"
	$bb rm $w/fill $w/fill2
	echo after > $w/after
	check $1_write_after_rm "after" "$($bb cat $w/after)"
}
for img in e2_1k e2_4k e2_r0 e2_meta; do
	# Revision 0 has no default mount options.
	xa=,user_xattr
	[ $img = e2_r0 ] && xa=
	load $img
	$bb mount -t ext2 /dev/ram0 /mnt
	check ${img}_mount 0 $?
	[ $img = e2_meta ] || check ${img}_statfs "$($bb head -n 1 /ext2/$img.expect)" "$($bb stat -f -c '%S %b %f %a %c %d' /mnt)"
	check ${img}_mounts "/dev/ram0 /mnt ext2 rw,errors=continue$xa 0 0" "$(grep ' /mnt ' /proc/mounts)"
	check ${img}_md5 "$($bb grep '  /mnt/' /ext2/$img.expect)" \
		"$($bb md5sum $($bb grep '  /mnt/' /ext2/$img.expect | $bb awk '{print $2}'))"
	$bb grep '^link ' /ext2/$img.expect | while read -r word path target; do
		check ${img}_$($bb basename $path) "$target" "$($bb readlink $path)"
	done
	check ${img}_names "f0 f1 f2 f3 f4 f5 f6 fifo l59 l60 sub tty" "$($bb ls /mnt/d | $bb tr '\n' ' ' | $bb sed 's/ $//')"
	check ${img}_owner "70000 640 regular file" "$($bb stat -c '%u %a %F' /mnt/d/f1)"
	check ${img}_device "character special file 4 1" "$($bb stat -c '%F %t %T' /mnt/d/tty)"
	check ${img}_fifo "fifo" "$($bb stat -c '%F' /mnt/d/fifo)"
	check ${img}_deeper "deeper" "$($bb ls /mnt/d/sub)"
	check ${img}_missing "No such file or directory" "$($bb cat /mnt/d/none 2>&1 | error_of)"
	work $img
	$bb mount -o remount,ro /mnt
	check ${img}_remount_ro "/dev/ram0 /mnt ext2 ro,errors=continue$xa 0 0" "$(grep ' /mnt ' /proc/mounts)"
	$bb mount -o remount,rw,nouid32 /mnt
	check ${img}_remount_rw "/dev/ram0 /mnt ext2 rw,errors=continue,nouid32$xa 0 0" "$(grep ' /mnt ' /proc/mounts)"
	$bb umount /mnt
	check ${img}_umount 0 $?
	echo "bb_ext2: $img base64 begin"
	$bb dd if=/dev/ram0 bs=4096 count=$(($($bb gunzip -c /ext2/$img.img.gz | $bb wc -c) / 4096)) 2>/dev/null | $bb gzip -c | $bb base64
	echo "bb_ext2: $img base64 end"
done
# Two writers at once, each in a directory of its own.
load e2_1k
$bb mount -t ext2 /dev/ram0 /mnt
copies() {
	$bb mkdir /mnt/$1
	i=0
	while [ $i -lt 8 ]; do
		$bb cp -a /mnt/d /mnt/$1/c$i
		i=$((i + 1))
	done
}
copies p1 &
copies p2 &
wait
want="$(cd /mnt/d && $bb md5sum f0 f1 f2 f3 f4 f5 f6)"
check parallel_p1 "$want" "$(cd /mnt/p1/c7 && $bb md5sum f0 f1 f2 f3 f4 f5 f6)"
check parallel_p2 "$want" "$(cd /mnt/p2/c7 && $bb md5sum f0 f1 f2 f3 f4 f5 f6)"
$bb rm -r /mnt/p1
check parallel_rm 0 $?
$bb umount /mnt
echo "bb_ext2: e2_par base64 begin"
$bb dd if=/dev/ram0 bs=4096 count=$(($($bb gunzip -c /ext2/e2_1k.img.gz | $bb wc -c) / 4096)) 2>/dev/null | $bb gzip -c | $bb base64
echo "bb_ext2: e2_par base64 end"
# 5000 names of 30 bytes in one directory (the shell's own redirections,
# so no program starts per name), each found and listed once.
load e2_names
$bb mount -t ext2 /dev/ram0 /mnt
$bb mkdir /mnt/n
i=0
while [ $i -lt 5000 ]; do
	: > /mnt/n/name_ppppppppppppppppppp$((100000 + i))
	i=$((i + 1))
done
check names_listed "5000 5000" "$($bb ls /mnt/n | $bb wc -l) $($bb ls /mnt/n | $bb sort -u | $bb wc -l)"
missing=0
i=0
while [ $i -lt 5000 ]; do
	[ -e /mnt/n/name_ppppppppppppppppppp$((100000 + i)) ] || missing=$((missing + 1))
	i=$((i + 7))
done
check names_found 0 $missing
$bb rm /mnt/n/name_ppppppppppppppppppp1000*
check names_removed "4900" "$($bb ls /mnt/n | $bb wc -l)"
$bb umount /mnt
echo "bb_ext2: e2_names base64 begin"
$bb dd if=/dev/ram0 bs=4096 count=$(($($bb gunzip -c /ext2/e2_names.img.gz | $bb wc -c) / 4096)) 2>/dev/null | $bb gzip -c | $bb base64
echo "bb_ext2: e2_names base64 end"
# Attributes and control commands, then the image for the host's view of
# the shared block.
load e2_1k
$bb mount -t ext2 /dev/ram0 /mnt
$bb mkdir /mnt/x
ext2_attrs /mnt/x 1024
check attrs 0 $?
$bb mkdir /mnt/x32
check attrs_i386 "ia32_xattr: ok" "$(ia32_xattr /mnt/x32)"
$bb umount /mnt
echo "bb_ext2: e2_attrs base64 begin"
$bb dd if=/dev/ram0 bs=4096 count=$(($($bb gunzip -c /ext2/e2_1k.img.gz | $bb wc -c) / 4096)) 2>/dev/null | $bb gzip -c | $bb base64
echo "bb_ext2: e2_attrs base64 end"
# user_xattr off: the user names are refused.
$bb mount -t ext2 -o nouser_xattr /dev/ram0 /mnt
ext2_attrs /mnt/x 1024 nouser
check nouser_xattr 0 $?
$bb umount /mnt
# The backup superblock of the 1 KiB image's second group, and the words.
load e2_1k
$bb mount -t ext2 -o sb=8193,nouid32 /dev/ram0 /mnt
check sb_8193 "/dev/ram0 /mnt ext2 rw,sb=8193,errors=continue,nouid32,user_xattr 0 0" "$(grep ' /mnt ' /proc/mounts)"
check sb_8193_owner "4464" "$($bb stat -c '%u' /mnt/d/f1)"
$bb umount /mnt
check sb_12x "Invalid argument" "$($bb mount -t ext2 -o sb=12x /dev/ram0 /mnt 2>&1 | error_of)"
check bogus "Invalid argument" "$($bb mount -t ext2 -o bogus /dev/ram0 /mnt 2>&1 | error_of)"
$bb mount -t ext2 -o acl,xip,quota,noquota /dev/ram0 /mnt
check notices_mount 0 $?
$bb umount /mnt
refuse() {
	load $1
	check $1 "$2" "$($bb mount -t ext2 $3 /dev/ram0 /mnt 2>&1 | error_of)"
}
refuse e2_recover "Invalid argument"
refuse e2_log_block "Invalid argument"
refuse e2_inode_size "Invalid argument"
refuse e2_ro_compat "Invalid argument"
refuse e2_ro_compat "" "-o ro"
check ro_compat_remount_rw "Read-only file system" "$($bb mount -o remount,rw /mnt 2>&1 | error_of)"
$bb umount /mnt
refuse e2_rev2 ""
check rev2_read_only "ro" "$(grep ' /mnt ' /proc/mounts | $bb awk '{print $4}' | $bb cut -d, -f1)"
$bb umount /mnt
# A directory whose first entry has record length 0: the listing fails.
refuse e2_zero_rec ""
ext2_attrs /mnt 0 listing
check zero_rec_listing 0 $?
$bb umount /mnt
# An ext3 image mounts as ext2 with a warning, and as ext3 after.
refuse e2_ext3 ""
$bb umount /mnt
$bb mount -t ext3 /dev/ram0 /mnt
check ext3_after_ext2 0 $?
$bb umount /mnt
echo "bb_ext2: $failed failed"
machine_exit $failed
