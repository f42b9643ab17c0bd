#!/bin/sh
# invoke-rc.d's policy layer under tarnwick-init (installed as the alternative of
# /usr/sbin/policy-rc.d): a daemon that process 1 supervises is restarted through process 1 and its
# init script is not run; every other service is allowed, as without a policy layer.
# A policy-rc.d of your own can do the same by calling, before its own rules:
#   /usr/sbin/inittab-service --policy "$@"; [ $? -ne 101 ] || exit 101
exec /usr/sbin/inittab-service --policy "$@"
