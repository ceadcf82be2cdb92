#!/usr/bin/python3
"""The Grafana dashboard is a dashboard Grafana can import and it shows what
the agent exports: valid JSON with its data source, kg_group and instance
variables; panels on the 24-column grid without overlaps; every query parses
(promtool check rules, with Grafana's variables filled in) and honours both
variables; and every series and label that the dashboard and the alert rules
name is one the exporter exports (read from its source) or one that is
listed below as coming. Every series the exporter exports has a panel.
Exit 77 (skipped) without promtool."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

DASHBOARD, RULES, METRICS_SRC = sys.argv[1:4]

# Series that other work adds (commit outcomes, guards, the change journal):
# the dashboard and the rules show them already; they stay empty until then.
COMING = {
    "qos_commits_total": {"task", "result"},
    "qos_plans_refused_total": {"task"},
    "qos_journal_write_failures_total": set(),
}
COMING_RESULTS = {"committed", "rolled_back", "discarded", "failed"}
# Labels the scrape adds (kg_group by the scrape configuration, see README)
# and the histogram bucket bound.
TARGET_LABELS = {"instance", "job", "kg_group", "le"}
PROMQL_WORDS = {"by", "without", "on", "ignoring", "group_left", "group_right", "bool", "offset"}

promtool = shutil.which("promtool")
if not promtool:
    print("SKIP: promtool is not installed (scripts/setup installs prometheus)")
    sys.exit(77)

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


def exported():
    """Series name -> kind from the exporter's and the process collector's source."""
    src = open(os.path.join(METRICS_SRC, "exporter.cc")).read()
    series = {name: kind.lower() for kind, name in
              re.findall(r'Build(Counter|Gauge|Histogram)\(\)\s*\.Name\("([a-z_:]+)"\)', src)}
    proc = open(os.path.join(METRICS_SRC, "process_collector.cc")).read()
    series.update({name: "gauge" for name in re.findall(r'One\("(process_[a-z_]+)"', proc)})
    labels = set(re.findall(r'\{"([a-z_]+)",', src))
    results = set(re.findall(r'return "([a-z_]+)";', open(os.path.join(METRICS_SRC, "labels.cc")).read()))
    return series, labels, results


SERIES, LABELS, RESULTS = exported()
check("qos_task_firings_total" in SERIES and "qos_task_duration_seconds" in SERIES
      and "process_resident_memory_bytes" in SERIES and {"task", "result", "switch"} <= LABELS,
      f"the exporter's series were not found in {METRICS_SRC}: {sorted(SERIES)} {sorted(LABELS)}")
KNOWN_LABELS = LABELS | TARGET_LABELS | set().union(*COMING.values())
KNOWN_RESULTS = RESULTS | COMING_RESULTS


def base_series(name):
    """The exported series a name in a query stands for, or None."""
    if name in SERIES or name in COMING:
        return name
    for suffix in ("_bucket", "_sum", "_count"):
        base = name[: -len(suffix)]
        if name.endswith(suffix) and SERIES.get(base) == "histogram":
            return base
    return None


def names_and_labels(expr):
    """Series names (qos_*, process_*) and label names an expression uses."""
    text = re.sub(r'"(?:[^"\\]|\\.)*"', '""', expr)  # no label values
    names = set(re.findall(r"\b((?:qos|process)_[a-z_]+)\b", text))
    labels = set()
    for group in re.findall(r"\b(?:by|without|on|ignoring|group_left|group_right)\s*\(([^)]*)\)", text):
        labels |= {l.strip() for l in group.split(",") if l.strip()}
    for matchers in re.findall(r"\{([^}]*)\}", text):
        labels |= set(re.findall(r"([a-zA-Z_][a-zA-Z0-9_]*)\s*(?:=~|!~|!=|=)", matchers))
    return names, labels - PROMQL_WORDS


def check_expr(where, expr, recorded=()):
    names, labels = names_and_labels(expr)
    for n in names:
        check(base_series(n) is not None, f"{where}: {n} is neither exported nor listed as coming")
    for l in labels - {"__name__"}:
        check(l in KNOWN_LABELS, f"{where}: label {l} is on no exported series")
    for values in re.findall(r'\bresult\s*(?:=~|!~|!=|=)\s*"([^"]*)"', expr):
        for v in values.split("|"):
            check(v in KNOWN_RESULTS, f"{where}: result \"{v}\" is no result the agent counts")
    return names


# Grafana's variables as a query would see them with every value picked.
GRAFANA_VARS = {"$__rate_interval": "5m", "$__range": "1h", "$__interval": "1m",
                "$kg_group": ".*", "$instance": ".*"}


def filled(expr):
    for k, v in GRAFANA_VARS.items():
        expr = expr.replace(k, v)
    return expr


try:
    dash = json.load(open(DASHBOARD))
except (OSError, ValueError) as e:
    print(f"FAIL: {DASHBOARD} is no JSON: {e}")
    sys.exit(1)

check(dash.get("title") and dash.get("uid") and isinstance(dash.get("schemaVersion"), int),
      "title, uid and schemaVersion are required")
variables = {v.get("name"): v for v in dash.get("templating", {}).get("list", [])}
check(variables.get("datasource", {}).get("type") == "datasource"
      and variables["datasource"].get("query") == "prometheus", "no Prometheus data source variable")
for name in ("kg_group", "instance"):
    v = variables.get(name, {})
    query = v.get("query", {})
    query = query.get("query", "") if isinstance(query, dict) else query
    if check(v.get("type") == "query" and query.startswith("label_values("), f"no query variable {name}"):
        check(query.rstrip().endswith(f", {name})"), f"variable {name} lists {query}")
        check_expr(f"variable {name}", query)

used = set()
queries = []
ids = set()
cells = {}
for p in dash.get("panels", []):
    where = f"panel {p.get('id')} {p.get('title')!r}"
    check(p.get("id") not in ids, f"{where}: id used twice")
    ids.add(p.get("id"))
    g = p.get("gridPos", {})
    if check(all(isinstance(g.get(k), int) for k in "hwxy") and g["x"] + g["w"] <= 24,
             f"{where}: gridPos {g} is off the 24-column grid"):
        for cx in range(g["x"], g["x"] + g["w"]):
            for cy in range(g["y"], g["y"] + g["h"]):
                check((cx, cy) not in cells, f"{where} overlaps {cells.get((cx, cy))}")
                cells[(cx, cy)] = where
    if p.get("type") == "row":
        continue
    targets = p.get("targets", [])
    check(targets and p.get("datasource", {}).get("uid") == "${datasource}",
          f"{where}: no query, or not on the data source variable")
    for t in targets:
        expr = t.get("expr", "")
        names = check_expr(where, expr)
        used |= {base_series(n) for n in names}
        # Every selector of an agent series picks the chosen groups and instances.
        for m in re.finditer(r"\b((?:qos|process)_[a-z_]+)(\{[^}]*\})?", expr):
            check(m.group(2) and 'kg_group=~"$kg_group"' in m.group(2)
                  and 'instance=~"$instance"' in m.group(2),
                  f"{where}: {m.group(1)} does not honour $kg_group and $instance")
        queries.append((where, filled(expr)))

for name in sorted(set(SERIES) | set(COMING)):
    if name.startswith("qos_"):
        check(name in used, f"no panel shows {name}")

# The rules name only known series, and the queries parse: promtool reads
# them as recording rules.
rules_text = open(RULES).read()
for expr in re.findall(r"expr: \|\n((?:\s{10,}.*\n)+)|expr: (.+)", rules_text):
    check_expr("rules", "".join(expr))
with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "dashboard-queries.yaml")
    with open(path, "w") as f:
        f.write("groups:\n  - name: dashboard\n    rules:\n")
        for i, (where, expr) in enumerate(queries):
            f.write(f"      - record: dashboard:query_{i}\n        expr: {json.dumps(expr)}\n")
    run = subprocess.run([promtool, "check", "rules", path], capture_output=True, text=True)
    check(run.returncode == 0, f"promtool refuses a dashboard query: {run.stdout}{run.stderr}")

for f in failures:
    print("FAIL:", f)
print(f"grafana dashboard: {len(queries)} queries, {len(failures)} failure(s)")
sys.exit(1 if failures or not queries else 0)
