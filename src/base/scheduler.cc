#include "base/scheduler.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/thread_annotations.h"

namespace qos {

namespace {

using std::chrono::system_clock;

// The timing thread never sleeps longer than this, so a wall clock that was
// set forward is noticed soon.
constexpr auto kMaxSleep = std::chrono::seconds(30);

struct Entry {
  int id = 0;
  CronSchedule schedule;
  std::function<void()> job;
  std::optional<WallTime> next_wall;    // cron entries; nullopt: never again
  SteadyClock::time_point next_steady;  // @every entries
};

// The timing loop's promise, in steady-clock ticks: the moment it woke while
// it works, the moment it means to wake while it waits. Written by the timing
// thread, read lock-free by LoopsBehind.
struct LoopStamp {
  std::atomic<SteadyClock::rep> due{0};
  std::atomic<bool> retired{false};  // Stop has begun: no longer watched

  void Set(SteadyClock::time_point t) {
    due.store(t.time_since_epoch().count(), std::memory_order_relaxed);
  }
};

}  // namespace

struct Scheduler::State {
  std::shared_ptr<LoopStamp> stamp = std::make_shared<LoopStamp>();
  mutable Mutex mu;
  std::condition_variable_any wake;  // the timing thread sleeps on it
  std::condition_variable_any idle;  // signalled when a firing returns
  std::vector<Entry> entries GUARDED_BY(mu);
  bool started GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;
  int running GUARDED_BY(mu) = 0;
  int next_id GUARDED_BY(mu) = 1;
  std::thread timer GUARDED_BY(mu);
  WallTime last_wall GUARDED_BY(mu) = {};

  void Plan(Entry& e, WallTime wall_now, SteadyClock::time_point steady_now) {
    if (e.schedule.IsInterval())
      e.next_steady = steady_now + e.schedule.interval();
    else
      e.next_wall = e.schedule.Next(wall_now);
  }

  // Starts one firing on a new thread.
  void Launch(const std::shared_ptr<State>& self, const std::function<void()>& job) REQUIRES(mu) {
    ++running;
    try {
      std::thread([self, job] {
        pthread_setname_np(pthread_self(), "qos-firing");
        try {
          job();
        } catch (const std::exception& ex) {
          std::fprintf(stderr, "scheduled job failed: %s\n", ex.what());
        } catch (...) {
          std::fprintf(stderr, "scheduled job failed\n");
        }
        MutexLock lk(self->mu);
        --self->running;
        self->idle.notify_all();
      }).detach();
    } catch (const std::system_error& ex) {
      --running;
      std::fprintf(stderr, "scheduled job not started: %s\n", ex.what());
    }
  }

  void Run(const std::shared_ptr<State>& self) EXCLUDES(mu) {
    MutexLock lk(mu);
    while (!stopping) {
      WallTime wall_now = system_clock::now();
      SteadyClock::time_point steady_now = SteadyClock::now();
      stamp->Set(steady_now);
      // The wall clock was set back: plan the cron entries again from now,
      // or they would stay silent until the clock catches up.
      if (wall_now + std::chrono::seconds(1) < last_wall)
        for (Entry& e : entries)
          if (!e.schedule.IsInterval()) Plan(e, wall_now, steady_now);
      last_wall = wall_now;

      SteadyClock::time_point wake_at = steady_now + kMaxSleep;
      for (Entry& e : entries) {
        if (e.schedule.IsInterval()) {
          if (e.next_steady <= steady_now) {
            Launch(self, e.job);
            auto late = steady_now - e.next_steady;
            e.next_steady += e.schedule.interval() * (late / e.schedule.interval() + 1);
          }
          wake_at = std::min(wake_at, e.next_steady);
        } else if (e.next_wall) {
          if (*e.next_wall <= wall_now) {
            Launch(self, e.job);
            e.next_wall = e.schedule.Next(*e.next_wall);
            if (e.next_wall && *e.next_wall <= wall_now) e.next_wall = e.schedule.Next(wall_now);
          }
          if (e.next_wall)
            wake_at =
                std::min(wake_at, steady_now + std::chrono::duration_cast<SteadyClock::duration>(
                                                   *e.next_wall - wall_now));
        }
      }
      stamp->Set(wake_at);
      wake.wait_until(lk, wake_at);
    }
  }
};

namespace {

// Started schedulers, for LoopsBehind. Never destroyed: schedulers may stop
// while the process exits.
struct Watched {
  Mutex mu;
  std::vector<std::weak_ptr<LoopStamp>> states GUARDED_BY(mu);
};
Watched& WatchList() {
  static Watched* w = new Watched;
  return *w;
}

}  // namespace

int Scheduler::LoopsBehind(SteadyClock::time_point now, SteadyClock::duration slack) {
  const SteadyClock::rep limit = (now - slack).time_since_epoch().count();
  Watched& w = WatchList();
  MutexLock lk(w.mu);
  int behind = 0;
  std::erase_if(w.states, [&](const std::weak_ptr<LoopStamp>& weak) {
    auto s = weak.lock();
    if (!s || s->retired.load(std::memory_order_acquire)) return true;
    if (s->due.load(std::memory_order_relaxed) < limit) ++behind;
    return false;
  });
  return behind;
}

Scheduler::Scheduler() : s_(std::make_shared<State>()) {}

Scheduler::~Scheduler() { Stop(); }

Result<int> Scheduler::AddFunc(std::string_view spec, std::function<void()> job) {
  auto schedule = ParseCron(spec);
  if (!schedule) return Fail(schedule.error());
  MutexLock lk(s_->mu);
  Entry e;
  e.id = s_->next_id++;
  e.schedule = *schedule;
  e.job = std::move(job);
  if (s_->started) s_->Plan(e, system_clock::now(), SteadyClock::now());
  s_->entries.push_back(std::move(e));
  s_->wake.notify_all();
  return s_->entries.back().id;
}

void Scheduler::Start() {
  MutexLock lk(s_->mu);
  if (s_->started || s_->stopping) return;
  s_->started = true;
  WallTime wall_now = system_clock::now();
  SteadyClock::time_point steady_now = SteadyClock::now();
  s_->last_wall = wall_now;
  for (Entry& e : s_->entries) s_->Plan(e, wall_now, steady_now);
  s_->stamp->Set(steady_now);
  s_->timer = std::thread([s = s_] { s->Run(s); });
  pthread_setname_np(s_->timer.native_handle(), "qos-cron");
  Watched& w = WatchList();
  MutexLock wl(w.mu);
  std::erase_if(w.states, [](const std::weak_ptr<LoopStamp>& s) { return s.expired(); });
  w.states.push_back(s_->stamp);
}

void Scheduler::Stop() {
  s_->stamp->retired.store(true, std::memory_order_release);
  std::thread timer;
  {
    MutexLock lk(s_->mu);
    s_->stopping = true;
    timer = std::move(s_->timer);
    s_->wake.notify_all();
  }
  if (timer.joinable()) timer.join();
  MutexLock lk(s_->mu);
  while (s_->running != 0) s_->idle.wait(lk);
}

int Scheduler::Running() const {
  MutexLock lk(s_->mu);
  return s_->running;
}

}  // namespace qos
