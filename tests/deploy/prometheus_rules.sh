#!/usr/bin/env bash
# The alert rules as Prometheus reads them: `promtool check rules` finds no
# problem, and `promtool test rules` runs the unit tests of every alert.
# Exit 77 (skipped) without promtool.
set -euo pipefail
rules=${1:?usage: prometheus_rules.sh RULES TESTS}
tests=${2:?usage: prometheus_rules.sh RULES TESTS}
command -v promtool >/dev/null || {
  echo "SKIP: promtool is not installed (scripts/setup installs prometheus)"; exit 77; }
promtool check rules "$rules"
promtool test rules "$tests"
