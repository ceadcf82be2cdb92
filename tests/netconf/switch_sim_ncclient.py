#!/usr/bin/python3
"""Drives the simulated switch with ncclient, a NETCONF client written elsewhere.

usage: switch_sim_ncclient.py HOST PORT USER PASSWORD FRAMING   (FRAMING: 1.0 or 1.1)
       switch_sim_ncclient.py HOST PORT USER PASSWORD unknown-host

Host keys are checked against ~/.ssh/known_hosts (the test points HOME at a
directory of its own). Prints one line per step; exits non-zero on any failure.
"""
import sys

from ncclient import manager
from ncclient.operations import RPCError
from ncclient.transport import SSHUnknownHostError
from ncclient.transport.session import NetconfBase

QOS = "http://www.huawei.com/netconf/vrp/huawei-qos"
ARP = "http://www.huawei.com/netconf/vrp/huawei-arp"
NC = "urn:ietf:params:xml:ns:netconf:base:1.0"


def connect(host, port, user, password):
    return manager.connect(host=host, port=port, username=user, password=password,
                           hostkey_verify=True, look_for_keys=False, allow_agent=False,
                           timeout=20)


def check(cond, what):
    if not cond:
        raise SystemExit("FAILED: " + what)
    print("ok", what)


def main():
    host, port, user, password, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
    if mode == "unknown-host":
        try:
            connect(host, port, user, password)
        except SSHUnknownHostError:
            print("ok unknown host key refused")
            return
        raise SystemExit("FAILED: connected without a known host key")

    m = connect(host, port, user, password)
    check(m.session_id is not None, "session id " + str(m.session_id))
    want = NetconfBase.BASE_11 if mode == "1.1" else NetconfBase.BASE_10
    check(m._session._base == want, "framing base " + mode)

    arp = m.get(filter=("subtree",
                        '<arp xmlns="%s"><arpTables><arpTable><ipAddr>8.8.4.11</ipAddr><macAddr/>'
                        '</arpTable></arpTables></arp>' % ARP))
    entries = arp.data.findall(".//{%s}arpTable" % ARP)
    check(len(entries) == 1, "get with a content-match filter gives one entry")
    check(entries[0].findtext("{%s}macAddr" % ARP) == "00e0-fc00-0a02", "its macAddr")
    check(entries[0].find("{%s}ifName" % ARP) is None, "unselected leaves left out")

    m.edit_config(target="running", default_operation="merge", config=(
        '<config xmlns="%s"><qos xmlns="%s"><qosIfQoss><qosIfLrs><qosIfLr><ifName>100GE1/0/1</ifName>'
        '<cir>3333333</cir></qosIfLr></qosIfLrs></qosIfQoss></qos></config>' % (NC, QOS)))
    m.edit_config(target="running", config=(
        '<config xmlns="%s" xmlns:nc="%s"><qos xmlns="%s"><qosGlobalCfgs><qosGlobalPolicyApplys>'
        '<qosGlobalPolicyApply nc:operation="remove"><policyName>burst_100GE1/0/1</policyName>'
        '<direction>inbound</direction></qosGlobalPolicyApply></qosGlobalPolicyApplys></qosGlobalCfgs>'
        '</qos></config>' % (NC, NC, QOS)))
    qos = m.get_config(source="running", filter=("subtree", '<qos xmlns="%s"/>' % QOS))
    cirs = {e.findtext("{%s}ifName" % QOS): e.findtext("{%s}cir" % QOS)
            for e in qos.data.findall(".//{%s}qosIfLr" % QOS)}
    check(cirs == {"100GE1/0/1": "3333333", "100GE1/0/2": "10000000"}, "edit-config merge read back")
    check(qos.data.find(".//{%s}qosGlobalPolicyApply" % QOS) is None, "edit-config remove read back")

    try:
        m.edit_config(target="running", config=(
            '<config xmlns="%s"><qos xmlns="%s"><qosIfQoss><qosIfLrs><qosIfLr><cir>1</cir></qosIfLr>'
            '</qosIfLrs></qosIfQoss></qos></config>' % (NC, QOS)))
        raise SystemExit("FAILED: an entry without its key was accepted")
    except RPCError as e:
        check(e.tag == "missing-element" and e.severity == "error", "rpc-error read by ncclient")

    m.close_session()
    check(not m.connected, "closed")


if __name__ == "__main__":
    main()
