#!/usr/bin/env bash
# Prints a fresh access token from a running identity provider stand-in (quorvex-devstack).
#
#   scripts/token.sh --sub alice --group team-a [--group team-b] [--role admin]
#                    [--user-id ID] [--username NAME] [--email ADDR] [--aud AUD] [--ttl SECONDS]
#                    [--idp ISSUER_URL]
#
# --group, --role and --aud may be repeated. The issuer defaults to
# http://127.0.0.1:8180/realms/quorvex (the devstack's default). Use it as
#   curl -H "Authorization: Bearer $(scripts/token.sh --sub alice --group team-a)" ...
set -euo pipefail

usage() { sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

# A JSON string literal of $1.
json_str() {
  local s=$1 out="" c i
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    case $c in
      '"') out+='\"' ;;
      '\') out+='\\' ;;
      $'\n') out+='\n' ;;
      $'\r') out+='\r' ;;
      $'\t') out+='\t' ;;
      *)
        if [[ $c < ' ' ]]; then out+=$(printf '\\u%04x' "'$c"); else out+=$c; fi
        ;;
    esac
  done
  printf '"%s"' "$out"
}

# A JSON list of the arguments.
json_list() {
  local out="" v
  for v in "$@"; do out+="${out:+,}$(json_str "$v")"; done
  printf '[%s]' "$out"
}

idp=http://127.0.0.1:8180/realms/quorvex
sub="" user_id="" username="" email="" ttl=""
groups=() roles=() auds=()
while [ $# -gt 0 ]; do
  case $1 in -h | --help) usage ;; esac
  [ $# -ge 2 ] || { echo "missing value for $1" >&2; usage; }
  case $1 in
    --sub) sub=$2 ;;
    --group) groups+=("$2") ;;
    --role) roles+=("$2") ;;
    --user-id) user_id=$2 ;;
    --username) username=$2 ;;
    --email) email=$2 ;;
    --aud) auds+=("$2") ;;
    --ttl) ttl=$2 ;;
    --idp) idp=${2%/} ;;
    *) echo "unknown flag $1" >&2; usage ;;
  esac
  shift 2
done
[ -n "$sub" ] || { echo "--sub is required" >&2; usage; }
if [ -n "$ttl" ] && ! [[ $ttl =~ ^-?[0-9]+$ ]]; then
  echo "--ttl takes whole seconds" >&2
  exit 2
fi

body="{\"sub\":$(json_str "$sub")"
[ ${#groups[@]} -gt 0 ] && body+=",\"group\":$(json_list "${groups[@]}")"
[ ${#roles[@]} -gt 0 ] && body+=",\"roles\":$(json_list "${roles[@]}")"
[ ${#auds[@]} -eq 1 ] && body+=",\"aud\":$(json_str "${auds[0]}")"
[ ${#auds[@]} -gt 1 ] && body+=",\"aud\":$(json_list "${auds[@]}")"
[ -n "$user_id" ] && body+=",\"user_id\":$(json_str "$user_id")"
[ -n "$username" ] && body+=",\"username\":$(json_str "$username")"
[ -n "$email" ] && body+=",\"email\":$(json_str "$email")"
[ -n "$ttl" ] && body+=",\"ttl\":$ttl"
body+="}"

answer=$(curl -sS --fail-with-body -H 'Content-Type: application/json' -d "$body" \
  "$idp/protocol/openid-connect/token") || {
  echo "token request to $idp failed: $answer" >&2
  exit 1
}
token=$(printf '%s' "$answer" | sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')
[ -n "$token" ] || { echo "no access_token in the answer: $answer" >&2; exit 1; }
printf '%s\n' "$token"
