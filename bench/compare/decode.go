// Go's encoding/xml decoding the same table contents into tagged structs, the
// way a Go service would read them. Same output line as decode_cli.
//
//	go run decode.go arp|mac FILE ITERS
package main

import (
	"bufio"
	"encoding/xml"
	"fmt"
	"os"
	"sort"
	"strconv"
	"strings"
	"syscall"
	"time"
)

type ArpTable struct {
	IpAddr     string `xml:"ipAddr"`
	MacAddr    string `xml:"macAddr"`
	StyleType  string `xml:"styleType"`
	IfName     string `xml:"ifName"`
	SlotId     string `xml:"slotId"`
	WorkIfName string `xml:"work-if-name"`
}

type Arp struct {
	XMLName xml.Name   `xml:"arp"`
	Tables  []ArpTable `xml:"arpTables>arpTable"`
}

type MacAddressTable struct {
	SlotId        string `xml:"slotId"`
	VlanId        string `xml:"vlanId"`
	MacAddress    string `xml:"macAddress"`
	MacType       string `xml:"macType"`
	OutIfName     string `xml:"outIfName"`
	LearnedPeriod string `xml:"learnedPeriod"`
}

type Mac struct {
	XMLName xml.Name          `xml:"mac"`
	Tables  []MacAddressTable `xml:"vlanFdbDynamics>vlanFdbDynamic"`
}

func rssKb() int64 {
	f, err := os.Open("/proc/self/status")
	if err != nil {
		return 0
	}
	defer f.Close()
	sc := bufio.NewScanner(f)
	for sc.Scan() {
		if strings.HasPrefix(sc.Text(), "VmRSS:") {
			v, _ := strconv.ParseInt(strings.TrimSpace(strings.TrimSuffix(sc.Text()[6:], "kB")), 10, 64)
			return v
		}
	}
	return 0
}

func main() {
	arp := os.Args[1] == "arp"
	data, err := os.ReadFile(os.Args[2])
	if err != nil {
		panic(err)
	}
	iters, _ := strconv.Atoi(os.Args[3])
	if iters < 1 {
		iters = 1
	}
	base := rssKb()
	var ms []float64
	n := 0
	for i := 0; i < iters; i++ {
		t0 := time.Now()
		if arp {
			var v Arp
			if err := xml.Unmarshal(data, &v); err != nil {
				panic(err)
			}
			n = len(v.Tables)
		} else {
			var v Mac
			if err := xml.Unmarshal(data, &v); err != nil {
				panic(err)
			}
			n = len(v.Tables)
		}
		ms = append(ms, float64(time.Since(t0).Nanoseconds())/1e6)
	}
	first := ms[0]
	sort.Float64s(ms)
	var ru syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	fmt.Printf("entries=%d first_ms=%.3f best_ms=%.3f median_ms=%.3f peak_kb=%d\n", n, first, ms[0], ms[len(ms)/2], ru.Maxrss-base)
}
