// The Go service an operator might write instead, idle: five tickers for five
// scheduled jobs and an HTTP client, nothing firing during the measurement.
package main

import (
	"net/http"
	"time"
)

func main() {
	client := &http.Client{Timeout: 60 * time.Second}
	var tickers []*time.Ticker
	for i := 0; i < 5; i++ {
		tickers = append(tickers, time.NewTicker(time.Duration(5+i)*time.Minute))
	}
	for {
		select {
		case <-tickers[0].C:
		case <-tickers[1].C:
		case <-tickers[2].C:
		case <-tickers[3].C:
		case <-tickers[4].C:
		}
		if resp, err := client.Get("http://127.0.0.1:9/"); err == nil {
			resp.Body.Close()
		}
	}
}
