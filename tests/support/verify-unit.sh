#!/usr/bin/env bash
# Checks packaging/brimvale.service with systemd-analyze verify, and that packaging/brimvale.env
# names every variable of the README's configuration table.
#
#   verify-unit.sh BINARY
#
# The unit names the installed binary; a copy of it with ExecStart pointing at BINARY is
# verified, so the check needs no installation. Any message from systemd-analyze (warnings
# included) fails the check.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:?usage: verify-unit.sh BINARY}
[[ -x $bin ]] || { echo "verify-unit: no binary at $bin" >&2; exit 1; }

work=$(mktemp -d /tmp/brimvale-unit.XXXXXX)
trap 'rm -rf "$work"' EXIT

unit=$here/packaging/brimvale.service
grep -q '^ExecStart=/usr/local/bin/brimvale$' "$unit" || { echo "verify-unit: unexpected ExecStart in $unit" >&2; exit 1; }
sed "s|^ExecStart=.*|ExecStart=$bin|" "$unit" >"$work/brimvale.service"

status=0
out=$(SYSTEMD_LOG_COLOR=0 systemd-analyze verify --man=no "$work/brimvale.service" 2>&1) || status=$?
if ((status != 0)) || [[ -n $out ]]; then
    echo "verify-unit: systemd-analyze verify (status $status):" >&2
    echo "$out" >&2
    exit 1
fi

missing=()
while read -r var; do
    grep -Eq "^#?$var=" "$here/packaging/brimvale.env" || missing+=("$var")
done < <(grep -oE '^\| `[A-Z_]+`' "$here/README.md" | tr -d '|` ')
if ((${#missing[@]})); then
    echo "verify-unit: packaging/brimvale.env lacks ${missing[*]}" >&2
    exit 1
fi
echo "verify-unit: unit and environment file OK"
