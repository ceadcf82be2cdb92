// Go's encoding/json decoding the same central-server answers into tagged
// structs, the way a Go service would read them. Same output line as
// json_cli, with the Go version first.
//
//	go run decode_json.go burst|interface FILE ITERS
package main

import (
	"bufio"
	"encoding/json"
	"fmt"
	"os"
	"runtime"
	"sort"
	"strconv"
	"strings"
	"syscall"
	"time"
)

type BurstWithUplinkPort struct {
	UplinkPort string  `json:"uplink_port"`
	Status     string  `json:"status"`
	Bandwidth  float64 `json:"bandwidth"`
}

type BurstWithUplinkPortResp struct {
	KgGroup    string                `json:"kg_group"`
	SwitchName string                `json:"switch_name"`
	SwitchType int64                 `json:"switch_type"`
	SwitchIP   string                `json:"switch_IP"`
	Ports      []BurstWithUplinkPort `json:"ports"`
}

type InterfaceWithDs struct {
	Name string `json:"name"`
	Ds   string `json:"ds"`
}

type KgInterfaceSwitchInfo struct {
	Swip       string            `json:"swip"`
	SwitchName string            `json:"switch_name"`
	SwitchType string            `json:"switch_type"`
	Interfaces []InterfaceWithDs `json:"interfaces"`
}

type KgInterfaceResp struct {
	KgGroup  string                  `json:"kg_group"`
	Switches []KgInterfaceSwitchInfo `json:"switches"`
}

type Answer[T any] struct {
	Code    int64  `json:"code"`
	Message string `json:"message"`
	Data    *T     `json:"data"`
}

func statusKb(field string) int64 {
	f, err := os.Open("/proc/self/status")
	if err != nil {
		return 0
	}
	defer f.Close()
	sc := bufio.NewScanner(f)
	for sc.Scan() {
		if strings.HasPrefix(sc.Text(), field+":") {
			v, _ := strconv.ParseInt(strings.TrimSpace(strings.TrimSuffix(sc.Text()[len(field)+1:], "kB")), 10, 64)
			return v
		}
	}
	return 0
}

func decode(burst bool, data []byte) int {
	if burst {
		var a Answer[BurstWithUplinkPortResp]
		if err := json.Unmarshal(data, &a); err != nil || a.Code != 0 {
			panic(fmt.Sprint("decode failed: ", err))
		}
		return len(a.Data.Ports)
	}
	var a Answer[KgInterfaceResp]
	if err := json.Unmarshal(data, &a); err != nil || a.Code != 0 {
		panic(fmt.Sprint("decode failed: ", err))
	}
	n := 0
	for _, s := range a.Data.Switches {
		n += len(s.Interfaces)
	}
	return n
}

func faults() int64 {
	var ru syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	return ru.Minflt
}

func main() {
	burst := os.Args[1] == "burst"
	data, err := os.ReadFile(os.Args[2])
	if err != nil {
		panic(err)
	}
	iters, _ := strconv.Atoi(os.Args[3])
	if iters < 1 {
		iters = 1
	}
	base := statusKb("VmRSS")
	var ms []float64
	var fl []int64
	n := 0
	for i := 0; i < iters; i++ {
		f0 := faults()
		t0 := time.Now()
		n = decode(burst, data)
		ms = append(ms, float64(time.Since(t0).Nanoseconds())/1e6)
		fl = append(fl, faults()-f0)
	}
	first, firstFaults := ms[0], fl[0]
	sort.Float64s(ms)
	later := fl
	if len(fl) > 1 {
		later = fl[1:]
	}
	sort.Slice(later, func(i, j int) bool { return later[i] < later[j] })
	fmt.Printf("go=%s entries=%d first_ms=%.3f best_ms=%.3f median_ms=%.3f peak_kb=%d faults=%d first_faults=%d\n",
		runtime.Version(), n, first, ms[0], ms[len(ms)/2], statusKb("VmHWM")-base, later[len(later)/2], firstFaults)
}
