#!/usr/bin/env bash
# netns.sh COMMAND...: runs COMMAND in a private network namespace whose only
# interface is the loopback.  Nothing inside can reach any address but the
# namespace's own; the stand-in metadata server is started inside when needed.
set -euo pipefail
if [[ ${ORVEX_IN_NETNS:-} != 1 ]]; then
  exec unshare -n env ORVEX_IN_NETNS=1 "$0" "$@"
fi
ip link set lo up
exec "$@"
