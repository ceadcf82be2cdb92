/*
 * Implements contexts as handles to one shared state, which ends once and keeps the first reason.
 * Cancelling, a deadline and an ending parent all go through one routine that records the reason,
 * wakes waiting threads, unlinks from the parent and then runs the callbacks. A child is a
 * callback registered with its parent, and a background thread ends contexts whose deadline
 * passes. No state's lock is held while a callback runs or another state's lock is taken.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace qos {

struct Context::State {
  Mutex mu;
  std::condition_variable_any cv;
  Reason reason GUARDED_BY(mu) = Reason::kNone;
  std::optional<SteadyClock::time_point> deadline GUARDED_BY(mu);
  uint64_t next_id GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  // Link to the parent, so an ended child can drop its registration there.
  std::weak_ptr<State> parent GUARDED_BY(mu);
  uint64_t parent_reg GUARDED_BY(mu) = 0;

  void end(Reason r);
};

namespace {

// One process-wide thread fires deadlines. It is never joined: contexts may be
// used until the process ends.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never deleted, so the detached thread can still use the lock and queue while the process
    // shuts down.
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }
  void Add(SteadyClock::time_point at, const std::shared_ptr<Context::State>& s) EXCLUDES(mu_) {
    MutexLock lk(mu_);
    queue_.emplace(at, s);
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    // The new entry may be due before the one the thread is sleeping for, so the thread must wake
    // and look again.
    cv_.notify_one();
  }

 private:
  void Run() EXCLUDES(mu_) {
    MutexLock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (SteadyClock::now() < it->first) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto s = it->second.lock();
      queue_.erase(it);
      if (s) {
        // Callbacks may create a context with a deadline, which takes this lock through Add. The
        // last reference may also go here, so it is dropped before locking again.
        lk.unlock();
        s->end(Context::Reason::kDeadlineExceeded);
        s.reset();
        lk.lock();
      }
    }
  }
  Mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<SteadyClock::time_point, std::weak_ptr<Context::State>> queue_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
};

}  // namespace

void Context::State::end(Reason r) {
  std::map<uint64_t, std::function<void()>> cbs;
  std::shared_ptr<State> p;
  uint64_t reg = 0;
  {
    MutexLock lk(mu);
    if (reason != Reason::kNone) return;
    reason = r;
    cbs.swap(callbacks);
    p = parent.lock();
    reg = parent_reg;
    parent.reset();
  }
  cv.notify_all();
  // When the parent is what ended this one, it has already taken its callbacks out and the erase
  // finds nothing.
  if (p && reg) {
    MutexLock lk(p->mu);
    p->callbacks.erase(reg);
  }
  for (auto& [id, f] : cbs) f();
}

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  std::weak_ptr<State> weak = s;
  std::weak_ptr<State> weak_parent = parent.s_;
  // The callback holds weak pointers, so the parent's list does not keep the child alive. The
  // parent records its reason before running callbacks, so the child reads the final one.
  uint64_t reg = parent.OnDone([weak, weak_parent] {
    auto child = weak.lock();
    auto par = weak_parent.lock();
    if (child) child->end(par ? Context(par).reason() : Reason::kCanceled);
  });
  std::optional<SteadyClock::time_point> parent_deadline;
  {
    MutexLock plk(parent.s_->mu);
    parent_deadline = parent.s_->deadline;
  }
  MutexLock lk(s->mu);
  s->deadline = parent_deadline;
  // If the parent's ending has already ended the child, there is no registration left to remove
  // and no link is kept.
  if (s->reason == Reason::kNone) {
    s->parent = parent.s_;
    s->parent_reg = reg;
  }
  return Context(s);
}

Context Context::WithDeadline(const Context& parent, SteadyClock::time_point deadline) {
  Context c = WithCancel(parent);
  {
    MutexLock lk(c.s_->mu);
    // The parent's is sooner.
    if (c.s_->deadline.value_or(SteadyClock::time_point::max()) <= deadline &&
        c.s_->deadline.has_value())
      return c;
    c.s_->deadline = deadline;
  }
  if (deadline <= SteadyClock::now()) {
    c.s_->end(Reason::kDeadlineExceeded);
  } else {
    DeadlineTimer::Get().Add(deadline, c.s_);
  }
  return c;
}

Context Context::WithTimeout(const Context& parent, SteadyClock::duration timeout) {
  return WithDeadline(parent, SteadyClock::now() + timeout);
}

void Context::Cancel() const { s_->end(Reason::kCanceled); }

Context::Reason Context::reason() const {
  MutexLock lk(s_->mu);
  return s_->reason;
}

bool Context::done() const { return reason() != Reason::kNone; }

std::optional<SteadyClock::time_point> Context::deadline() const {
  MutexLock lk(s_->mu);
  return s_->deadline;
}

bool Context::WaitUntil(SteadyClock::time_point until) const {
  MutexLock lk(s_->mu);
  while (s_->reason == Reason::kNone) {
    // The context may end just as the wait times out, so the reason decides, not the time-out.
    if (s_->cv.wait_until(lk, until) == std::cv_status::timeout) return s_->reason != Reason::kNone;
  }
  return true;
}

void Context::Wait() const {
  MutexLock lk(s_->mu);
  while (s_->reason == Reason::kNone) s_->cv.wait(lk);
}

uint64_t Context::OnDone(std::function<void()> f) const {
  {
    // Checking and adding under one lock means an ending context either finds the callback in the
    // map or has it run below.
    MutexLock lk(s_->mu);
    if (s_->reason == Reason::kNone) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(f));
      return id;
    }
  }
  f();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) const {
  if (id == 0) return;
  MutexLock lk(s_->mu);
  s_->callbacks.erase(id);
}

int WaitAny(std::initializer_list<const Context*> ctxs,
            std::optional<SteadyClock::time_point> until) {
  struct Waiter {
    Mutex mu;
    std::condition_variable_any cv;
    bool woken GUARDED_BY(mu) = false;
  };
  // Shared with the callbacks, since one already taken out by an ending context can still run
  // after this function has returned.
  auto w = std::make_shared<Waiter>();
  std::vector<uint64_t> regs;
  regs.reserve(ctxs.size());
  for (const Context* c : ctxs) {
    regs.push_back(c->OnDone([w] {
      MutexLock lk(w->mu);
      w->woken = true;
      w->cv.notify_all();
    }));
  }
  auto first_done = [&]() -> int {
    int i = 0;
    for (const Context* c : ctxs) {
      if (c->done()) return i;
      ++i;
    }
    return -1;
  };
  int result = -1;
  {
    MutexLock lk(w->mu);
    for (;;) {
      lk.unlock();
      // A callback that fires between this check and the wait leaves woken set, so the wait is
      // skipped and the contexts are checked again.
      result = first_done();
      lk.lock();
      if (result >= 0) break;
      bool timed_out = false;
      while (!w->woken && !timed_out) {
        if (!until) {
          w->cv.wait(lk);
        } else if (w->cv.wait_until(lk, *until) == std::cv_status::timeout) {
          timed_out = !w->woken;
        }
      }
      if (timed_out) break;
      w->woken = false;
    }
  }
  size_t i = 0;
  for (const Context* c : ctxs) c->RemoveOnDone(regs[i++]);
  return result;
}

}  // namespace qos
