// RunInOrder: steps over many items (one per switch) on a bounded number of
// threads, their results taken in the items' order.
//
// produce(i) runs for i in [0, count) on at most `parallel` threads at once;
// consume(i, result) runs on the calling thread, for one index after another
// in order, as soon as that index's result is there. When consume returns
// false no further produce starts; the ones in flight finish and their
// results are dropped. Every thread has ended when RunInOrder returns.
//
// parallel <= 1 starts no thread: produce(0), consume(0), produce(1), ... on
// the calling thread, exactly a plain loop.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"

namespace qos {

template <class Produce, class Consume>
void RunInOrder(size_t count, int parallel, Produce produce, Consume consume) {
  if (parallel <= 1) {
    for (size_t i = 0; i < count; ++i)
      if (!consume(i, produce(i))) return;
    return;
  }

  using Result = std::invoke_result_t<Produce&, size_t>;
  struct Shared {
    Mutex mu;
    std::condition_variable_any ready;
    std::vector<std::optional<Result>> results GUARDED_BY(mu);
    size_t next GUARDED_BY(mu) = 0;
    bool stop GUARDED_BY(mu) = false;
  } s;
  {
    MutexLock lock(s.mu);
    s.results.resize(count);
  }

  auto work = [&] {
    for (;;) {
      size_t i;
      {
        MutexLock lock(s.mu);
        if (s.stop || s.next == count) return;
        i = s.next++;
      }
      Result r = produce(i);
      {
        MutexLock lock(s.mu);
        s.results[i].emplace(std::move(r));
      }
      s.ready.notify_all();
    }
  };
  std::vector<std::jthread> threads;  // joined on every way out
  const size_t n = std::min(count, static_cast<size_t>(parallel));
  threads.reserve(n);
  for (size_t k = 0; k < n; ++k) threads.emplace_back(work);

  for (size_t i = 0; i < count; ++i) {
    std::optional<Result> r;
    {
      MutexLock lock(s.mu);
      while (!s.results[i]) s.ready.wait(lock);
      r = std::move(s.results[i]);
      s.results[i].reset();
    }
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the wait above filled it
    if (!consume(i, std::move(*r))) {
      MutexLock lock(s.mu);
      s.stop = true;
      break;
    }
  }
}

}  // namespace qos
