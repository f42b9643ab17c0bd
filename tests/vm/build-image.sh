#!/bin/sh
# build-image.sh CACHE DEB OUT [systemd]: a real Debian 12 system booted by this init, for the VM
# test and tools/boot-vm --image. With "systemd" (the benchmark's comparison) the same system
# boots with systemd instead: systemd-sysv in place of DEB, the same daemons enabled.
#
# The base root is built once from Debian's packages with mmdebstrap and the machine's own apt
# sources, and kept in CACHE as a tar named by a hash of its package list (a changed list builds
# a new one). Each call then unpacks it into OUT/root, installs DEB (this project's package, whose
# default configuration is the table that boots the system), sets the root password and an ssh
# key, and writes OUT/disk.img (ext4, made without a loop mount), OUT/vmlinuz, OUT/initrd.img
# and OUT/id_ed25519 (the key the host logs in with).
set -eu
cache=$1 deb=$2 out=$3 flavour=${4:-tarnwick}

# No init package among them: the project's package is the system's init. mount (for mount(8))
# pulls in nothing beyond what the rest does.
packages=base-files,base-passwd,bash,bsdutils,coreutils,dash,debianutils,diffutils,dpkg,findutils,grep,gzip,hostname,init-system-helpers,libc-bin,login,ncurses-base,ncurses-bin,perl-base,sed,tar,util-linux,apt,mawk,linux-image-cloud-amd64,initramfs-tools,udev,passwd,dropbear-bin,cron,rsyslog,procps,e2fsprogs,kmod,ifupdown,iproute2,mount
password=tarnwick
if [ "$flavour" = systemd ]; then
    packages="$packages,systemd-sysv"
fi

key=$(printf '%s\n' "$packages" | sha256sum | cut -c1-16)
base="$cache/debian-base-$key.tar"
mkdir -p "$cache"
if [ ! -s "$base" ]; then
    # Older bases of this flavour go; the other flavour's base stays.
    for old in "$cache"/debian-base-*.tar; do
        [ -e "$old" ] && [ "$(cat "$old.flavour" 2>/dev/null)" = "$flavour" ] && rm -f "$old" "$old.flavour"
    done
    echo "build-image: building the base system ($base)" >&2
    mmdebstrap --quiet --variant=custom --include="$packages" --mode=root bookworm "$base.new.tar" - \
        </etc/apt/sources.list.d/debian.sources
    mv "$base.new.tar" "$base"
    printf '%s\n' "$flavour" >"$base.flavour"
fi

root="$out/root"
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" -xf "$base"

if [ "$flavour" = systemd ]; then
    # The daemons of the other image's table, as units: udev, rsyslog, cron, networking and the
    # gettys come enabled by their packages; the ssh server gets a unit of its own.
    cat >"$root/etc/systemd/system/dropbear.service" <<'UNIT'
[Unit]
Description=Dropbear SSH server
After=network.target

[Service]
ExecStart=/usr/sbin/dropbear -F -E -R -p 22
Restart=always

[Install]
WantedBy=multi-user.target
UNIT
    mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
    ln -sf /etc/systemd/system/dropbear.service "$root/etc/systemd/system/multi-user.target.wants/dropbear.service"
    # Without logind (no dbus here) Debian's getty-static.service adds gettys on tty2 to tty6;
    # both systems run theirs on ttyS0 and tty1 only.
    ln -sf /dev/null "$root/etc/systemd/system/getty-static.service"
else
    # Every Debian 12 system has /lib/lsb/init-functions (sysvinit-utils is Essential), but that
    # package is not ours to install: this stand-in runs the hooks of init-functions.d, as the
    # real file does, so that the package's hook sees the init scripts that `service` runs.
    if [ ! -e "$root/lib/lsb/init-functions" ]; then
        mkdir -p "$root/lib/lsb/init-functions.d"
        cat >"$root/lib/lsb/init-functions" <<'FUNCTIONS'
# Stand-in for the test image: the hooks, and messages as plain lines.
log_daemon_msg() { printf '%s' "$*"; }
log_end_msg() { echo; return "${1:-0}"; }
log_action_msg() { echo "$*"; }
log_success_msg() { echo "$*"; }
log_failure_msg() { echo "$*"; }
log_warning_msg() { echo "$*"; }
for hook in /lib/lsb/init-functions.d/*; do
    [ -r "$hook" ] && . "$hook"
done
FUNCTIONS
    fi
    cp "$deb" "$root/tmp/init.deb"
    chroot "$root" dpkg -i /tmp/init.deb >/dev/null
    rm -f "$root/tmp/init.deb"
fi

# The supervised daemons' own packages, of the versions installed, for the image test's
# upgrades (dpkg -i of a daemon's package while this init runs); cached beside the base.
if [ "$flavour" != systemd ]; then
    debs="$cache/debs"
    mkdir -p "$debs" "$root/root/debs"
    for package in udev rsyslog; do
        version=$(chroot "$root" dpkg-query -W -f='${Version}' "$package")
        file="${package}_$(printf '%s' "$version" | sed 's/^[0-9]*://')_amd64.deb"
        [ -s "$debs/$file" ] || (cd "$debs" && apt-get download "$package=$version" >/dev/null)
        cp "$debs/$file" "$root/root/debs/"
    done
fi

printf 'root:%s\n' "$password" | chroot "$root" chpasswd
printf 'tarnwick-vm\n' >"$root/etc/hostname"
printf '127.0.0.1\tlocalhost\n127.0.1.1\ttarnwick-vm\n' >"$root/etc/hosts"
printf '/dev/vda\t/\text4\terrors=remount-ro\t0\t1\n' >"$root/etc/fstab"
# The machine's one network card under qemu's user-mode network, named eth0 by net.ifnames=0.
cat >"$root/etc/network/interfaces" <<'INTERFACES'
auto lo
iface lo inet loopback

auto eth0
iface eth0 inet static
    address 10.0.2.15/24
    gateway 10.0.2.2
INTERFACES
mkdir -p "$root/etc/dropbear"

rm -f "$out/id_ed25519" "$out/id_ed25519.pub"
ssh-keygen -q -t ed25519 -N '' -C tarnwick-vm-test -f "$out/id_ed25519"
mkdir -p "$root/root/.ssh"
cp "$out/id_ed25519.pub" "$root/root/.ssh/authorized_keys"
chmod 0700 "$root/root/.ssh"
chmod 0600 "$root/root/.ssh/authorized_keys"

cp "$root"/boot/vmlinuz-* "$out/vmlinuz"
cp "$root"/boot/initrd.img-* "$out/initrd.img"
rm -f "$out/disk.img"
mkfs.ext4 -q -F -L root -d "$root" "$out/disk.img" 1G
rm -rf "$root"
echo "build-image: $out/disk.img" >&2
