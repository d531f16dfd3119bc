#!/bin/bash
# Runs a command with a system trust store of its own: as root, in a mount namespace where the
# machine's certificate folders are private copies, so a test can install its throwaway
# certificate authority with update-ca-certificates, as an administrator does, and every TLS
# client it starts trusts it without being told, while the machine's own store stays untouched.
# Where that cannot be done (not root, no mount namespaces) the command runs as it is, without
# ZELLORI_TRUST_STORE_SANDBOX, and the tests that need it skip.
# Usage: with_trust_store.sh COMMAND [ARGUMENT...]; exits with the command's status.
set -euo pipefail

if [[ $# -eq 0 ]]; then
    echo "usage: $0 COMMAND [ARGUMENT...]" >&2
    exit 2
fi

if [[ -z "${ZELLORI_TRUST_STORE_SANDBOX:-}" ]]; then
    if [[ $(id -u) -eq 0 && -x /usr/sbin/update-ca-certificates ]] &&
        unshare --mount true 2>/dev/null; then
        exec env ZELLORI_TRUST_STORE_SANDBOX=1 unshare --mount --propagation private -- "$0" "$@"
    fi
    exec "$@"
fi

# Inside the namespace: what is mounted here is seen by this command and its children only.
# The hooks folder is emptied too: a hook (Java's keystore) would reach dpkg's state outside.
for folder in /etc/ssl/certs /usr/local/share/ca-certificates /etc/ca-certificates/update.d; do
    [[ -d $folder ]] || continue
    copy=$(mktemp -d)
    [[ $folder == */update.d ]] || cp -a "$folder/." "$copy/"
    mount -t tmpfs -o mode=0755 zellori-trust-store "$folder"
    cp -a "$copy/." "$folder/"
    rm -rf "$copy"
done

status=0
"$@" || status=$?
exit "$status"
