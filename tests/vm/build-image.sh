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
packages="base-files,base-passwd,bash,bsdutils,coreutils,dash,debianutils,diffutils,dpkg,findutils,grep,gzip,hostname,init-system-helpers,libc-bin,login,ncurses-base,ncurses-bin,perl-base,sed,tar,util-linux,apt,mawk,linux-image-cloud-amd64,initramfs-tools,udev,passwd,dropbear-bin,cron,rsyslog,procps,e2fsprogs,kmod,ifupdown,iproute2,mount"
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
    # Every Debian 12 system has /lib/lsb/init-functions (its package is Essential there), but
    # that package is not ours to install: this stand-in gives the init scripts what the LSB
    # defines for them (start_daemon, killproc, pidofproc, the log_ messages) and Debian's
    # status_of_proc, and runs the hooks of init-functions.d last, as the real file does, so that
    # real packages' scripts run here and the package's hook sees the ones `service` runs.
    if [ ! -e "$root/lib/lsb/init-functions" ]; then
        mkdir -p "$root/lib/lsb/init-functions.d"
        cat >"$root/lib/lsb/init-functions" <<'FUNCTIONS'
# Stand-in for the test image: the LSB's functions for init scripts, messages as plain lines.

# The pids of the program's processes: from the pid file when one is named, else every process
# that runs the program. 0 running, 1 dead with a pid file, 3 not running, 4 unknown.
pidofproc() {
    _pidfile=
    while [ $# -gt 0 ]; do
        case $1 in
            -p) _pidfile=$2; shift 2 ;;
            --) shift; break ;;
            *) break ;;
        esac
    done
    _program=${1:-}
    [ -n "$_program" ] || return 4
    if [ -n "$_pidfile" ]; then
        [ -e "$_pidfile" ] || return 3
        [ -r "$_pidfile" ] || return 4
        _pids=
        read -r _pids <"$_pidfile" || true
        _found=
        for _pid in $_pids; do
            [ -d "/proc/$_pid" ] && _found="$_found $_pid"
        done
        [ -n "$_found" ] || return 1
        echo $_found
        return 0
    fi
    _found=
    for _dir in /proc/[0-9]*; do
        _exe=$(readlink "$_dir/exe" 2>/dev/null) || continue
        case ${_exe% (deleted)} in
            "$_program" | */"${_program##*/}") _found="$_found ${_dir#/proc/}" ;;
        esac
    done
    [ -n "$_found" ] || return 3
    echo $_found
    return 0
}

# start_daemon [-f] [-n NICE] [-p PIDFILE] PROGRAM [ARGS]: runs it unless it runs already (-f:
# anyway). 0 when it runs.
start_daemon() {
    _force= _nice=0 _pidfile=
    while [ $# -gt 0 ]; do
        case $1 in
            -f) _force=yes; shift ;;
            -n) _nice=$2; shift 2 ;;
            -p) _pidfile=$2; shift 2 ;;
            --) shift; break ;;
            *) break ;;
        esac
    done
    if [ -z "$_force" ]; then
        if [ -n "$_pidfile" ]; then
            pidofproc -p "$_pidfile" "$1" >/dev/null && return 0
        else
            pidofproc "$1" >/dev/null && return 0
        fi
    fi
    nice -n "$_nice" "$@"
}

# killproc [-p PIDFILE] PROGRAM [SIGNAL]: without a signal it ends the program (TERM, then KILL
# after five seconds) and removes the pid file; 0 also when it did not run. With one it sends it.
killproc() {
    _pidfile=
    while [ $# -gt 0 ]; do
        case $1 in
            -p) _pidfile=$2; shift 2 ;;
            --) shift; break ;;
            *) break ;;
        esac
    done
    _program=$1 _signal=${2:-}
    if [ -n "$_pidfile" ]; then
        _pids=$(pidofproc -p "$_pidfile" "$_program")
    else
        _pids=$(pidofproc "$_program")
    fi
    if [ -n "$_signal" ]; then
        [ -n "$_pids" ] || return 7
        kill -"${_signal#-}" $_pids
        return
    fi
    if [ -n "$_pids" ]; then
        kill -TERM $_pids 2>/dev/null
        _i=0
        while [ $_i -lt 50 ]; do
            _left=
            for _pid in $_pids; do [ -d "/proc/$_pid" ] && _left=yes; done
            [ -n "$_left" ] || break
            sleep 0.1
            _i=$((_i + 1))
        done
        [ -n "$_left" ] && kill -KILL $_pids 2>/dev/null
    fi
    [ -n "$_pidfile" ] && rm -f "$_pidfile"
    return 0
}

# status_of_proc [-p PIDFILE] PROGRAM NAME: says whether it runs; pidofproc's status.
status_of_proc() {
    _pidfile=
    while [ $# -gt 0 ]; do
        case $1 in
            -p) _pidfile=$2; shift 2 ;;
            *) break ;;
        esac
    done
    _status=0
    if [ -n "$_pidfile" ]; then
        pidofproc -p "$_pidfile" "$1" >/dev/null || _status=$?
    else
        pidofproc "$1" >/dev/null || _status=$?
    fi
    if [ $_status -eq 0 ]; then
        log_success_msg "$2 is running"
    elif [ $_status -eq 4 ]; then
        log_failure_msg "could not access PID file for $2"
    else
        log_failure_msg "$2 is not running"
    fi
    return $_status
}

log_success_msg() { echo "$*"; }
log_failure_msg() { echo "$*"; }
log_warning_msg() { echo "$*"; }
log_daemon_msg() { if [ -n "${2:-}" ]; then printf '%s: %s' "$1" "$2"; else printf '%s' "${1:-}"; fi; }
log_progress_msg() { printf ' %s' "$*"; }
log_begin_msg() { printf '%s' "$*"; }
log_end_msg() {
    if [ "${1:-0}" -eq 0 ]; then echo "."; else echo " failed!"; fi
    return "${1:-0}"
}
log_action_msg() { echo "$*"; }
log_action_begin_msg() { printf '%s...' "$*"; }
log_action_end_msg() {
    if [ "${1:-0}" -eq 0 ]; then echo "done${2:+ ($2)}."; else echo "failed${2:+ ($2)}."; fi
    return "${1:-0}"
}
log_action_cont_msg() { printf '%s...' "$*"; }

for hook in /lib/lsb/init-functions.d/*; do
    [ -r "$hook" ] && . "$hook"
done
FUNCTIONS
    fi
    # The same package gives the scripts /lib/init/vars.sh, the boot's settings they read
    # (VERBOSE, from /etc/default/rcS when there is one).
    if [ ! -e "$root/lib/init/vars.sh" ]; then
        mkdir -p "$root/lib/init"
        cat >"$root/lib/init/vars.sh" <<'VARS'
# Stand-in for the test image: quiet scripts unless /etc/default/rcS says otherwise.
VERBOSE=no
[ -f /etc/default/rcS ] && . /etc/default/rcS
VARS
    fi
    # And /lib/init/init-d-script, the frame of scripts that only set DAEMON, DESC and the like
    # and replace the do_ functions they need (procps's): "$1" is the script, "$2" the action.
    if [ ! -e "$root/lib/init/init-d-script" ]; then
        cat >"$root/lib/init/init-d-script" <<'FRAME'
#!/bin/sh
# Stand-in for the test image: the frame of init scripts written for init-d-script.
__init_d_script_name=$1
shift
SCRIPTNAME=$__init_d_script_name
NAME=${SCRIPTNAME##*/}
DAEMON= DESC= PIDFILE= DAEMON_ARGS=
. /lib/lsb/init-functions
[ -r /lib/init/vars.sh ] && . /lib/init/vars.sh
call() { "$@"; }
pidfile_args() { [ -n "$PIDFILE" ] && [ "$PIDFILE" != none ] && echo "--pidfile $PIDFILE"; }
do_start_cmd() { start-stop-daemon --start --quiet --oknodo $(pidfile_args) --exec "$DAEMON" -- $DAEMON_ARGS; }
do_stop_cmd() { start-stop-daemon --stop --quiet --oknodo --retry=TERM/30/KILL/5 $(pidfile_args) --exec "$DAEMON"; }
do_start() { log_daemon_msg "Starting $DESC" "$NAME"; call do_start_cmd; log_end_msg $?; }
do_stop() { log_daemon_msg "Stopping $DESC" "$NAME"; call do_stop_cmd; log_end_msg $?; }
do_status() { status_of_proc $(pidfile_args | sed 's/--pidfile/-p/') "$DAEMON" "$NAME"; }
do_reload() { log_daemon_msg "Reloading $DESC" "$NAME"; start-stop-daemon --stop --signal HUP --quiet $(pidfile_args) --exec "$DAEMON"; log_end_msg $?; }
. "$__init_d_script_name"
[ -r "/etc/default/$NAME" ] && . "/etc/default/$NAME"
case ${1:-} in
    start) call do_start ;;
    stop) call do_stop ;;
    status) call do_status ;;
    reload | force-reload) call do_reload ;;
    restart) call do_stop; call do_start ;;
    try-restart) if call do_status >/dev/null; then call do_stop; call do_start; fi ;;
    *) echo "Usage: $SCRIPTNAME {start|stop|status|restart|try-restart|reload|force-reload}" >&2; exit 3 ;;
esac
FRAME
        chmod 0755 "$root/lib/init/init-d-script"
    fi
    cp "$deb" "$root/tmp/init.deb"
    chroot "$root" dpkg -i /tmp/init.deb >/dev/null
    rm -f "$root/tmp/init.deb"
    # Packages whose init scripts the VM test installs while this init runs (it installs them,
    # not the image): the .debs of openssh-server and nginx with what they need beyond the base,
    # fetched once with apt-get download into the cache, and left in /root/debs. lsb-base only
    # stands for the Essential package of /lib/lsb/init-functions, which the stand-in above
    # replaces (apt adds that package on its own, being Essential): both stay out, and the test
    # installs with --ignore-depends=lsb-base.
    debs="$cache/debs-$key"
    if [ ! -e "$debs/.complete" ]; then
        rm -rf "$debs"
        mkdir -p "$debs"
        needed=$(apt-get -s --no-install-recommends -o Dir::State::status="$root/var/lib/dpkg/status" \
            install openssh-server nginx lsb-base- | sed -n 's/^Inst \([^ ]*\) .*/\1/p' |
            grep -v -x -e lsb-base -e "$(dpkg-query -S /lib/lsb/init-functions 2>/dev/null | cut -d: -f1)")
        # One word per package.
        # shellcheck disable=SC2086
        (cd "$debs" && apt-get download $needed >/dev/null)
        : >"$debs/.complete"
    fi
    mkdir -p "$root/root/debs"
    cp "$debs"/*.deb "$root/root/debs/"
fi

# The supervised daemons' own packages, of the versions installed, for the image test's
# upgrades (dpkg -i of a daemon's package while this init runs); cached beside the base.
if [ "$flavour" != systemd ]; then
    debs="$cache/debs"
    mkdir -p "$debs" "$root/root/debs"
    for package in udev rsyslog; do
        # (dpkg-query's own field, not the shell's)
        # shellcheck disable=SC2016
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

# A caller's own additions (the benchmark's packages): BUILD_IMAGE_EXTRA names a program run
# with the root, the flavour and the cache, last before the disk is made.
if [ -n "${BUILD_IMAGE_EXTRA:-}" ]; then
    "$BUILD_IMAGE_EXTRA" "$root" "$flavour" "$cache"
fi

cp "$root"/boot/vmlinuz-* "$out/vmlinuz"
cp "$root"/boot/initrd.img-* "$out/initrd.img"
rm -f "$out/disk.img"
mkfs.ext4 -q -F -L root -d "$root" "$out/disk.img" 1G
rm -rf "$root"
echo "build-image: $out/disk.img" >&2
