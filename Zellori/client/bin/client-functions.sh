# Shared by Zellori's client scripts: error lines, JSON strings, private files, and the service
# catalog that makes the example site reachable as `:o example`. Sourced first thing by each
# script, never run.

# The client directory is the parent of this file's folder. Worked out, like everything here,
# without starting processes that are not needed: each one delays the turn.
client_dir=${BASH_SOURCE[0]}
[[ $client_dir == /* ]] || client_dir=$PWD/$client_dir
client_dir=${client_dir//\/.\//\/}
client_dir=${client_dir%/*}
client_dir=${client_dir%/*}
# Whatever the client writes for the chat (and the tool it runs) stays private to the user.
umask 077

# One line on standard error, then a non-zero exit, so the app shows what went wrong.
fail() {
  printf '%s: %s\n' "${0##*/}" "$1" >&2
  exit 1
}

# Fails with a clear line when one of the named variables, which the app sets, is missing.
require_variables() {
  local name
  for name in "$@"; do
    [ -n "${!name-}" ] || fail "$name is not set; this script is run by the Zellori app."
  done
}

# Sets the variable named $1 to a JSON string literal holding $2 (paths may hold quotes,
# backslashes or control characters). Bytes, not characters, under the C locale: everything from
# 0x80 up passes through unchanged. No subshell: every process start delays the turn.
json_string() {
  local LC_ALL=C
  local text=$2 out char code i
  if [[ $text != *[[:cntrl:]]* ]]; then
    out=${text//\\/\\\\}
    out=${out//\"/\\\"}
  else
    out=''
    for ((i = 0; i < ${#text}; i++)); do
      char=${text:i:1}
      case $char in
        '"') out+='\"' ;;
        '\') out+='\\' ;;
        [[:cntrl:]])
          printf -v code '%d' "'$char"
          printf -v char '\\u%04x' "$code"
          out+=$char
          ;;
        *) out+=$char ;;
      esac
    done
  fi
  printf -v "$1" '"%s"' "$out"
}

# Creates the runtime directory (mode 0700) if needed.
prepare_runtime_dir() {
  [ -d "$ZELLORI_RUNTIME_DIR" ] || mkdir -p -m 700 -- "$ZELLORI_RUNTIME_DIR" ||
    fail "cannot create the runtime directory $ZELLORI_RUNTIME_DIR"
}

# Writes $2 to the file $1, replacing it whole so that no reader sees half a file. The scripts
# run with umask 077, so the file has mode 0600.
write_private_file() {
  local target=$1 text=$2 temporary
  # A new file of its own beside the target: mktemp creates it exclusively, mode 0600, so no
  # file or link planted under a predictable name is written through.
  temporary=$(mktemp -- "$target.XXXXXX") || fail "cannot write $target"
  if ! printf '%s' "$text" >"$temporary" || ! mv -f -- "$temporary" "$target"; then
    rm -f -- "$temporary"
    fail "cannot write $target"
  fi
}

# When the app runs the example site (ZELLORI_DEMO=1 with its port in ZELLORI_PORT), writes a
# catalog that registers it under the alias "example" and exports ZELLORI_CATALOG, which the tool
# server reads. A catalog the user set up himself wins: it is left as it is and the example is not
# added, because merging two JSON lists is beyond a shell script and replacing the user's
# services without asking would be worse than a missing alias. The example site's pages stay
# reachable by their full address either way.
export_example_catalog() {
  [ "${ZELLORI_DEMO-}" = 1 ] && [ -n "${ZELLORI_PORT-}" ] || return 0
  [ -z "${ZELLORI_CATALOG-}" ] || return 0
  # The port goes into an address: only a plain port number may.
  [[ $ZELLORI_PORT =~ ^[0-9]{1,5}$ ]] && ((10#$ZELLORI_PORT >= 1 && 10#$ZELLORI_PORT <= 65535)) ||
    fail "ZELLORI_PORT is not a port number: $ZELLORI_PORT"
  local catalog=$ZELLORI_RUNTIME_DIR/catalog.json
  write_private_file "$catalog" "[{\"alias\":\"example\",\
\"description\":\"The example site that comes with Zellori: a page with a picture, a search and notes.\",\
\"name\":\"Example\",\"uri\":\"http://127.0.0.1:$((10#$ZELLORI_PORT))/\"}]
"
  export ZELLORI_CATALOG=$catalog
}
