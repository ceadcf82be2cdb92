#!/usr/bin/python3
"""Every overlay in deploy/kustomize/overlays renders offline (kubectl
kustomize) into one Deployment and one ConfigMap for its kg group, wired so
the agent starts: its configuration names the group, has no secret of its
own (render-conf fills them), listens for metrics on the port that the
Prometheus annotations and the probes name, and lands in ../conf of the
agent's working directory. Groups never share a name, a namespace or a
selector. Exit 77 (skipped) without kubectl."""
import os
import shutil
import subprocess
import sys
import tempfile

import yaml

DEPLOY = sys.argv[1]
OVERLAYS = os.path.join(DEPLOY, "kustomize", "overlays")
RENDER = os.path.join(DEPLOY, "render-conf")
SECRETS = {"NETCONF_PASSWORD": "pw'from-secret", "DINGTALK_TOKEN": "token-from-secret",
           "DINGTALK_SIGN": "sign-from-secret"}

kubectl = shutil.which("kubectl")
if not kubectl:
    print("SKIP: kubectl is not installed (scripts/setup installs kubernetes-client)")
    sys.exit(77)

failures = []


def check(ok, what):
    if not ok:
        failures.append(f"{group}: {what}")
    return ok


def one(docs, kind):
    found = [d for d in docs if d.get("kind") == kind]
    check(len(found) == 1, f"{len(found)} {kind} objects, want 1")
    return found[0] if found else {}


def rendered_config(configmap):
    """The ConfigMap's files after render-conf, as the agent would read them."""
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "src"), os.path.join(tmp, "dst")
        os.mkdir(src)
        os.mkdir(dst)
        for name, text in configmap.get("data", {}).items():
            with open(os.path.join(src, name), "w") as f:
                f.write(text)
        run = subprocess.run([RENDER, src, dst], env={"PATH": "/usr/bin:/bin", **SECRETS},
                             capture_output=True, text=True)
        if not check(run.returncode == 0, f"render-conf failed: {run.stderr.strip()}"):
            return {}
        return yaml.safe_load(open(os.path.join(dst, "default.yaml")))


seen = {"name": {}, "namespace": {}, "selector": {}}
groups = sorted(os.listdir(OVERLAYS))
for group in groups:
    run = subprocess.run([kubectl, "kustomize", os.path.join(OVERLAYS, group)],
                         capture_output=True, text=True)
    if not check(run.returncode == 0, f"kubectl kustomize failed: {run.stderr.strip()}"):
        continue
    docs = [d for d in yaml.safe_load_all(run.stdout) if d]
    check(sorted(d["kind"] for d in docs) == ["ConfigMap", "Deployment"],
          f"renders {sorted(d['kind'] for d in docs)}")
    deploy, configmap = one(docs, "Deployment"), one(docs, "ConfigMap")
    if not deploy or not configmap:
        continue
    spec, pod = deploy["spec"], deploy["spec"]["template"]
    check(spec.get("replicas") == 1, f"replicas {spec.get('replicas')}, want 1")
    check(spec.get("strategy", {}).get("type") == "Recreate",
          "strategy is not Recreate (a rolling update runs two agents for one group)")
    selector = spec["selector"]["matchLabels"]
    check(selector.get("kg-group") == group, f"selector {selector} lacks kg-group: {group}")
    check(all(pod["metadata"]["labels"].get(k) == v for k, v in selector.items()),
          "pod labels do not match the selector")
    meta = deploy["metadata"]
    for key, value in [("name", meta["name"]), ("namespace", meta.get("namespace")),
                       ("selector", tuple(sorted(selector.items())))]:
        check(value not in seen[key], f"{key} {value} also used by {seen[key].get(value)}")
        seen[key][value] = group

    containers = {c["name"]: c for c in pod["spec"]["containers"]}
    inits = pod["spec"].get("initContainers", [])
    agent = containers.get("qos-agent")
    if not check(agent is not None and len(inits) == 1, "want container qos-agent and one init container"):
        continue
    init = inits[0]
    check(init["image"] == agent["image"], f"init image {init['image']} differs from {agent['image']}")

    # The configuration: the ConfigMap's files, through render-conf, in ../conf.
    volumes = {v["name"]: v for v in pod["spec"]["volumes"]}
    mounts = {m["mountPath"]: m["name"] for m in agent["volumeMounts"]}
    conf_dir = os.path.normpath(os.path.join(agent.get("workingDir", "/"), "..", "conf"))
    init_mounts = {m["mountPath"]: m["name"] for m in init["volumeMounts"]}
    src, dst = init["command"][-2:]
    check(init["command"][0].endswith("/render-conf"), f"init runs {init['command']}")
    check(init_mounts.get(dst) == mounts.get(conf_dir),
          f"the agent's {conf_dir} is volume {mounts.get(conf_dir)}, render-conf fills {init_mounts.get(dst)}")
    check(volumes.get(init_mounts.get(src), {}).get("configMap", {}).get("name") == configmap["metadata"]["name"],
          f"render-conf reads {src}, not ConfigMap {configmap['metadata']['name']}")
    check(sorted(configmap.get("data", {})) == ["default.yaml", "known_hosts"],
          f"ConfigMap files {sorted(configmap.get('data', {}))}")

    conf = rendered_config(configmap)
    if not conf:
        continue
    netconf, ding = conf.get("netconfUserConfig", {}), conf.get("dingTalk", {})
    check(netconf.get("kgGroup") == group, f"kgGroup {netconf.get('kgGroup')}")
    check(os.path.normpath(os.path.join(agent.get("workingDir", "/"), netconf.get("knownHostsFile", "../conf/known_hosts")))
          == os.path.join(conf_dir, "known_hosts"), f"knownHostsFile {netconf.get('knownHostsFile')} is not in the ConfigMap")
    check([netconf.get("password"), ding.get("dingTalkAccessToken"), ding.get("dingTalkSign")] ==
          [SECRETS["NETCONF_PASSWORD"], SECRETS["DINGTALK_TOKEN"], SECRETS["DINGTALK_SIGN"]],
          "password, dingTalkAccessToken and dingTalkSign must come from the Secret")

    # Metrics: the listener, the annotations and both probes on one port.
    listen = str(conf.get("metrics", {}).get("listen", ""))
    host, _, port = listen.rpartition(":")
    check(host == "0.0.0.0", f"metrics.listen {listen!r} is not reachable from outside the pod")
    ports = {p.get("name"): p["containerPort"] for p in agent.get("ports", [])}
    notes = pod["metadata"].get("annotations", {})
    check(notes.get("prometheus.io/scrape") == "true", "prometheus.io/scrape is not \"true\"")
    check(port.isdigit() and notes.get("prometheus.io/port") == port and ports.get("metrics") == int(port),
          f"listen port {port}, annotation {notes.get('prometheus.io/port')}, container port {ports.get('metrics')}")
    for probe in ("livenessProbe", "readinessProbe"):
        get = agent.get(probe, {}).get("httpGet", {})
        probe_port = ports.get(get.get("port"), get.get("port"))
        check(get.get("path") == notes.get("prometheus.io/path") == "/metrics" and str(probe_port) == port,
              f"{probe} {get} does not ask the metrics endpoint")

for f in failures:
    print("FAIL:", f)
print(f"kustomize: {len(groups)} overlays, {len(failures)} failure(s)")
sys.exit(1 if failures or not groups else 0)
