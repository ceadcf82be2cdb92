"""ncclient doing N times what the agent does per switch: connect, hello, one
get, close-session. Prints the same line as session_cli (median_ms, best_ms,
cpu_ms per session, interpreter start-up excluded).

    python3 sessions_ncclient.py HOST PORT USER PASSWORD N   (HOME holds .ssh/known_hosts)
"""
import resource
import sys
import time

from ncclient import manager

FILTER = ('<system xmlns="http://www.huawei.com/netconf/vrp/huawei-system">'
          '<systemInfo><productVer/></systemInfo></system>')


def cpu_ms():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return (r.ru_utime + r.ru_stime) * 1e3


def main():
    host, port, user, password, n = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
    ms = []
    cpu0 = cpu_ms()
    for _ in range(n):
        t0 = time.perf_counter()
        m = manager.connect(host=host, port=port, username=user, password=password,
                            hostkey_verify=True, look_for_keys=False, allow_agent=False,
                            device_params={"name": "default"}, timeout=60)
        m.get(filter=("subtree", FILTER))
        m.close_session()
        ms.append((time.perf_counter() - t0) * 1e3)
    cpu = (cpu_ms() - cpu0) / n
    ms.sort()
    print(f"median_ms={ms[len(ms)//2]:.3f} best_ms={ms[0]:.3f} cpu_ms={cpu:.3f} bytes=0")


if __name__ == "__main__":
    main()
