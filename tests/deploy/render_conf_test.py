#!/usr/bin/python3
"""deploy/render-conf: every secret value comes out as the same YAML string,
whatever it holds; a missing or unusable one stops the copy with no
default.yaml left behind; the other files are copied as they are."""
import os
import subprocess
import sys
import tempfile

import yaml

RENDER = sys.argv[1]
TEMPLATE = """netconfUserConfig:
  kgGroup: kg-test
  username: netconf
  password: '${NETCONF_PASSWORD}'
  note: "${1} and ${not closed stay as written"
dingTalk:
  dingTalkAccessToken: '${DINGTALK_TOKEN}'
  dingTalkSign: 'SEC${DINGTALK_SIGN}'
"""
KNOWN_HOSTS = "[127.0.0.1]:18830 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExample\n"


def render(env):
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "src"), os.path.join(tmp, "dst")
        os.mkdir(src)
        os.mkdir(dst)
        with open(os.path.join(src, "default.yaml"), "w") as f:
            f.write(TEMPLATE)
        with open(os.path.join(src, "known_hosts"), "w") as f:
            f.write(KNOWN_HOSTS)
        run = subprocess.run([RENDER, src, dst], env={"PATH": "/usr/bin:/bin", **env},
                             capture_output=True, text=True)
        files = {n: open(os.path.join(dst, n), encoding="utf-8").read() for n in os.listdir(dst)}
        return run.returncode, run.stderr, files


failures = []
base = {"DINGTALK_TOKEN": "tok", "DINGTALK_SIGN": "sig"}
# Values that would end or bend an unquoted or double-quoted YAML scalar.
for value in ["plain", "it's", "''", "a\"b\\c", "#not: a comment", "x: y, [z] {w} &a *b !c |d >e",
              "${DINGTALK_TOKEN}", " leading and trailing ", "", "пароль-密码", "%@`~"]:
    rc, err, files = render({**base, "NETCONF_PASSWORD": value})
    if rc != 0:
        failures.append(f"{value!r}: exit {rc}: {err}")
        continue
    try:
        conf = yaml.safe_load(files["default.yaml"])
    except yaml.YAMLError as e:
        failures.append(f"{value!r}: not YAML any more: {e}")
        continue
    got = conf["netconfUserConfig"]["password"]
    if got != value:
        failures.append(f"{value!r}: read back as {got!r}")
    if conf["dingTalk"] != {"dingTalkAccessToken": "tok", "dingTalkSign": "SECsig"}:
        failures.append(f"{value!r}: dingTalk read back as {conf['dingTalk']!r}")
    if conf["netconfUserConfig"]["note"] != "${1} and ${not closed stay as written":
        failures.append(f"{value!r}: note changed to {conf['netconfUserConfig']['note']!r}")
    if files.get("known_hosts") != KNOWN_HOSTS:
        failures.append(f"{value!r}: known_hosts not copied as is")

for env, why in [({"DINGTALK_TOKEN": "tok", "DINGTALK_SIGN": "sig"}, "NETCONF_PASSWORD (default.yaml line 4) is not set"),
                 ({**base, "NETCONF_PASSWORD": "two\nlines"}, "NETCONF_PASSWORD (default.yaml line 4) holds a control character"),
                 ({**base, "NETCONF_PASSWORD": "tab\there"}, "NETCONF_PASSWORD (default.yaml line 4) holds a control character")]:
    rc, err, files = render(env)
    if rc == 0 or err.strip() != "render-conf: " + why or "default.yaml" in files or "default.yaml.tmp" in files:
        failures.append(f"{why}: exit {rc}, stderr {err!r}, files {sorted(files)}")

for f in failures:
    print("FAIL:", f)
print(f"render-conf: {len(failures)} failure(s)")
sys.exit(1 if failures else 0)
