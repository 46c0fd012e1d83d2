#!/usr/bin/env bash
# Checks the monitoring files in deploy/ against a scrape of a running proxy:
#   - the scrape itself passes `promtool check metrics`;
#   - the alerting rules pass `promtool check rules` and their cases `promtool test rules`;
#   - every query of the Grafana dashboard is valid PromQL (each is checked as a rule);
#   - every metric that the rules and the dashboard read is one the proxy exposes.
#
#   scripts/check-monitoring.sh SCRAPE_FILE        (curl -s localhost:8080/metrics > SCRAPE_FILE)
#
# scripts/package-test.sh runs it on the installed proxy's /metrics.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
scrape=${1:?usage: check-monitoring.sh SCRAPE_FILE}
rules=$root/deploy/prometheus/quorvex-proxy.rules.yml
dashboard=$root/deploy/grafana/quorvex-proxy.json
tmp=$(mktemp -d /tmp/quorvex-monitoring.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
status=0
problem() {
  echo "check-monitoring: $*" >&2
  status=1
}

promtool check metrics <"$scrape" || problem "the scrape fails promtool check metrics"
promtool check rules "$rules" >/dev/null || problem "promtool check rules $rules"
(cd "$(dirname "$rules")" && promtool test rules quorvex-proxy.rules.test.yml) >"$tmp/test.log" ||
  {
    cat "$tmp/test.log" >&2
    problem "promtool test rules"
  }

# The dashboard's queries, with Grafana's variables given values, as recording rules.
jq -e '.panels | length > 0' "$dashboard" >/dev/null || problem "$dashboard has no panels"
jq -r '.. | objects | select(has("expr")) | .expr' "$dashboard" >"$tmp/queries"
{
  echo "groups:"
  echo "  - name: dashboard"
  echo "    rules:"
  n=0
  while IFS= read -r q; do
    n=$((n + 1))
    q=${q//'$__rate_interval'/5m}
    q=${q//'$job'/.*}
    q=${q//'$instance'/.*}
    printf '      - record: dashboard:query%d\n        expr: %s\n' "$n" "$(jq -Rn --arg q "$q" '$q')"
  done <"$tmp/queries"
} >"$tmp/dashboard.rules.yml"
promtool check rules "$tmp/dashboard.rules.yml" >/dev/null ||
  problem "a dashboard query is not valid PromQL (see above)"

# Families that appear in a scrape only with their first event: a failed answer write, a call to
# an upstream MCP server, and the event backlog once the first round of checks has found the
# proxy's consumer group (within 15 s of the start).
later="quorvex_proxy_errors_total quorvex_proxy_upstream_requests_total
  quorvex_proxy_upstream_request_duration_seconds quorvex_proxy_lifecycle_events_lag
  quorvex_proxy_lifecycle_events_pending"
grep -ohE '\b(quorvex_proxy|process)_[a-z_]+' "$tmp/queries" "$rules" | sort -u |
  while read -r metric; do
    family=$(printf '%s' "$metric" | sed -E 's/_(bucket|sum|count)$//')
    grep -q "^# TYPE $family " "$scrape" && continue
    grep -qw "$family" <<<"$later" && continue
    echo "$metric"
  done >"$tmp/missing"
[ ! -s "$tmp/missing" ] || problem "read but not exposed by the proxy: $(tr '\n' ' ' <"$tmp/missing")"

[ $status -eq 0 ] && echo "check-monitoring: the rules and the dashboard fit the scrape" >&2
exit $status
