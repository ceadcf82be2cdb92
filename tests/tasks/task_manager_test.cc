// The task manager with test bodies: wrapper outcomes and their texts,
// deadlines per task kind, scheduling and stopping.
#include "tasks/task_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "alert/dingtalk.h"
#include "central-sim/central_sim.h"
#include "log/logger.h"
#include "support/temp_root.h"

namespace qos {
namespace {

using namespace std::chrono_literals;
using testing::AgentRoot;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogMessages;
using testing::WaitUntil;

// Ties a task's name to the two names the tests expect in its log lines, so that one loop can
// check every wrapper.
struct Kind {
  const char* task;
  const char* prefix;  // the wrapper's name in its log texts
  const char* body;    // the operation the wrapper stands for in these tests
};
// The scan in BodiesFrom looks tasks up here by name. A kind left out would make its body return
// "no such kind", which the wrapper then logs like any other error of a body.
const Kind kKinds[] = {
    {"QosLimit", "executeQosLimit", "SetQosLimitTask"},
    {"QosQueue", "executeQosQueue", "SetQosDsQueue"},
    {"QosCollector", "executeGetIpMac", "GetIpMacInfo"},
    {"QosGlobalPolicy", "setGlobalPolicy", "SetGlobalPolicy"},
    {"QosAclIpGroup", "setIpAclGroup", "SetQosBurstIp"},
};

// One firing of the kind a cronTask name stands for, as its scheduler runs it.
void Fire(TaskManager& m, const char* kind, const Task& t) { m.RunFiring(*FindTaskKind(kind), t); }

// Every body runs `run`, told which operation it stands for; only the kinds
// whose deadline adds the delay are handed it (-1 for the others).
FiringBody BodiesFrom(
    std::function<Result<void>(const std::string& body, const Context&, int64_t delay)> run) {
  // The lambda holds its own copy of `run`, so the function passed in may go away. Locals that
  // `run` captured by reference must still outlive each body that uses them.
  return [run](const TaskKind& kind, const Firing& f) {
    for (const Kind& k : kKinds)
      if (std::string(k.task) == kind.name)
        return run(k.body, f.deadline, kind.deadline_adds_delay ? f.task_delay : -1);
    return Result<void>(Fail(Error("no such kind")));
  };
}

// Counts bodies that are running; each waits for its context to end (or for
// Release when told to ignore it) and then returns an error.
struct BodyGate {
  std::mutex mu;
  std::condition_variable cv;
  // `started` only grows, `running` falls again as bodies finish, and `max_running` keeps the
  // highest overlap seen. All the fields below mu are changed under it.
  int started = 0, running = 0, max_running = 0;
  // A flag and not just a notification, so a body that starts waiting after the release does not
  // block.
  bool released = false;
  // Why each body's context had ended when the body finished, in the order of finishing.
  std::vector<Context::Reason> endings;

  // Runs on the body's thread. The gate must outlive it, which is why the tests call
  // ReleaseAndWait before the gate leaves its scope.
  Result<void> Run(const Context& ctx, bool ignore_context) {
    {
      std::lock_guard lk(mu);
      ++started;
      max_running = std::max(max_running, ++running);
      cv.notify_all();
    }
    // Waits without holding mu, so that other bodies can enter and WaitStarted can see them
    // meanwhile.
    if (!ignore_context) ctx.Wait();
    std::unique_lock lk(mu);
    if (ignore_context) cv.wait(lk, [&] { return released; });
    // Read at the very end, so a body that ignored its context still records how that context had
    // ended by then.
    endings.push_back(ctx.reason());
    --running;
    // Notified while mu is held: ReleaseAndWait cannot return, and the gate cannot be destroyed,
    // before this thread is done with cv.
    cv.notify_all();
    // A text that no other part of these tests produces, so finding it in a log means a result was
    // logged after its wrapper had given up.
    return Fail(Error("late result"));
  }
  // Returns false if fewer than n bodies have started within 20 s, so a stuck scheduler fails the
  // test instead of hanging it.
  bool WaitStarted(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return started >= n; });
  }
  // Lets bodies that ignore their context finish and waits for all that have entered Run. The wait
  // gives up after 20 s without saying so; a body still stuck then shows as an entry missing from
  // `endings`.
  void ReleaseAndWait() {
    std::unique_lock lk(mu);
    released = true;
    cv.notify_all();
    cv.wait_for(lk, 20s, [&] { return running == 0; });
  }
};

class TaskManagerTest : public ::testing::Test {
 protected:
  // The log directory has to exist before the logger opens its file there. Each test builds its
  // own root and logger, so its log starts empty.
  TaskManagerTest() {
    std::filesystem::create_directories(root_.Logs());
    InstallStd(new Logger(Level::kInfo, root_.Logs(), "main"));
  }
  // Reads the file anew on each call. A test that compares two moments must keep the earlier
  // result in a variable.
  std::vector<std::string> Log() const { return LogMessages(root_.MainLog()); }

  AgentRoot root_;
  Config cfg_;  // outlives every manager and body of a test
};

// Runs the three endings for each kind in one log, so each check looks at the last lines only.
TEST_F(TaskManagerTest, EachWrapperRunsItsBodyAndLogsItsThreeOutcomes) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.task);
    // The time-out is 1 s. For QosLimit the delay is added, so its deadline falls after 2 s, yet
    // the log text still says "over 1".
    Task t{.enable = true,
           .task_name = k.task,
           .cron_expression = "@hourly",
           .task_delay = 1,
           .task_timeout = 1};

    // 1: the body's error, at INFO.
    {
      TaskManager m(
          Context::Background(), cfg_,
          BodiesFrom([](const std::string& body, const Context&, int64_t) -> Result<void> {
            return Fail(Error("failed in " + body));
          }));
      Fire(m, k.task, t);
      EXPECT_EQ(Log().back(),
                Strf("INFO %s execute finished with error: failed in %s", k.prefix, k.body));
    }
    // 2: the deadline: the alert (skipped here: no robot configured), then the ERROR line.
    {
      BodyGate gate;
      TaskManager m(Context::Background(), cfg_,
                    BodiesFrom([&](const std::string&, const Context& c, int64_t) {
                      return gate.Run(c, false);
                    }));
      Fire(m, k.task, t);
      std::vector<std::string> log = Log();
      // Makes sure that two lines exist before they are indexed from the end.
      ASSERT_GE(log.size(), 2u);
      EXPECT_EQ(log[log.size() - 2],
                "ERROR DingTalk access_token is not configured, skip notification");
      EXPECT_EQ(log.back(), Strf("ERROR %s execute timeout (over 1), force stop", k.prefix));
      // The wrapper returns at the deadline without waiting for its body, so the body has to be
      // waited for before `endings` is read.
      gate.ReleaseAndWait();
      EXPECT_THAT(gate.endings, ElementsAre(Context::Reason::kDeadlineExceeded));
    }
    // 3: the agent stops while the body runs: INFO, no alert.
    {
      BodyGate gate;
      Context root = Context::WithCancel(Context::Background());
      TaskManager m(root, cfg_, BodiesFrom([&](const std::string&, const Context& c, int64_t) {
                      return gate.Run(c, false);
                    }));
      // The firing blocks until its body or its context ends, so it needs a thread of its own
      // while this one cancels the root.
      std::thread firing([&] { Fire(m, k.task, t); });
      // Cancels only once the body has entered, so that the case really is a stop during a running
      // body.
      ASSERT_TRUE(gate.WaitStarted(1));
      root.Cancel();
      // After the join the wrapper has returned, so its cancel line is in the log.
      firing.join();
      gate.ReleaseAndWait();
      EXPECT_EQ(Log().back(), Strf("INFO %s task cancelled from app killed", k.prefix));
      EXPECT_THAT(gate.endings, ElementsAre(Context::Reason::kCanceled));
    }
  }
  // Looks through the lines of all kinds and endings together: a body's result that comes after
  // the deadline or the cancel must not be logged.
  for (const std::string& line : Log()) EXPECT_THAT(line, ::testing::Not(HasSubstr("late result")));
}

// The robot receives the alert before the ERROR line is written; the body's
// result, arriving after both, is dropped without a line.
TEST_F(TaskManagerTest, TimeOutAlertReachesTheRobotThenTheErrorLine) {
  // The simulated robot expects this token and secret, and the configuration below has to carry
  // the same pair for the alert to be accepted with errcode 0.
  centralsim::CentralSim robot(centralsim::Options{.robot_token = "tok", .robot_secret = "sec"});
  std::string err;
  ASSERT_TRUE(robot.Start(&err)) << err;
  cfg_.netconf_user_config.kg_group = "kg-7";
  cfg_.ding_talk = {
      .ding_talk_access_token = "tok", .ding_talk_sign = "sec", .webhook_url = robot.robot_url()};

  struct Case {
    Task task;
    const char* error_line;
  };
  const Case cases[] = {
      {Task{.enable = true,
            .task_name = "QosQueue",
            .cron_expression = "@hourly",
            .task_timeout = 1},
       "ERROR executeQosQueue execute timeout (over 1), force stop"},
      // The deadline is 3 s, the text names the time-out alone.
      {Task{.enable = true,
            .task_name = "QosLimit",
            .cron_expression = "@hourly",
            .task_delay = 2,
            .task_timeout = 1},
       "ERROR executeQosLimit execute timeout (over 1), force stop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task.task_name);
    // Both cases share one robot, so its records are cleared to let each case expect exactly one
    // alert.
    robot.ClearRecords();
    BodyGate gate;
    TaskManager m(Context::Background(), cfg_,
                  BodiesFrom([&](const std::string&, const Context& ctx, int64_t) {
                    // The body ignores its deadline, so its result cannot arrive before the
                    // release. That gives a moment in which the log holds the time-out alone.
                    return gate.Run(ctx, true);
                  }));
    Fire(m, c.task.task_name.c_str(), c.task);

    // Taken while the body is still held, for comparison with the log after its release.
    std::vector<std::string> log = Log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "INFO send dingtalk notification successfully");
    EXPECT_EQ(log.back(), c.error_line);
    std::vector<centralsim::Alert> alerts = robot.alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].errcode, 0) << alerts[0].errmsg;
    EXPECT_EQ(alerts[0].title, "Qos任务中心");
    // The text carries the group, the kind with its time-out notice, the host name, an empty
    // switch address, as a time-out concerns no single switch, and the time-out of 1 second, also
    // in the case whose deadline is 3 s.
    EXPECT_EQ(
        alerts[0].text,
        Strf(
            "### 【%s 服务通知】\n\n**告警模块**: \n%s\n\n**故障节点**: \n<font color=\"#FF0000\">%s</font>"
            "\n\n**交换机 IP**: \n%s\n\n**故障原因**: \n%s",
            "kg-7", c.task.task_name + " 任务超时", GetHostName(), "",
            "任务执行超过 1 秒，已被强制停止"));

    gate.ReleaseAndWait();
    EXPECT_EQ(Log(), log) << "the late result was logged";
    // The body did not wait on its context, but the deadline had passed by the time it was
    // released.
    EXPECT_THAT(gate.endings, ElementsAre(Context::Reason::kDeadlineExceeded));
  }
}

TEST_F(TaskManagerTest, DeadlineOfEachKindAndTheDelayHandedToTheBody) {
  struct Case {
    const char* task;
    int64_t timeout, delay;
    std::chrono::seconds deadline;
    int64_t body_delay;  // -1: the body takes none
  };
  // Values of zero or below are replaced by defaults: 30 s for the time-out and 180 s for the
  // delay. So QosLimit with 0 and 0 gets 180 + 30 = 210 s, and with 7 and 0 it gets 187 s. The
  // other kinds ignore the delay: QosQueue with a delay of 99 still ends after 30 s.
  const Case cases[] = {
      {"QosLimit", 1, 2, 3s, 2},           {"QosLimit", 0, 0, 210s, 180},
      {"QosLimit", -4, -1, 210s, 180},     {"QosLimit", 7, 0, 187s, 180},
      {"QosQueue", 0, 99, 30s, -1},        {"QosCollector", 12, 0, 12s, -1},
      {"QosGlobalPolicy", -1, 5, 30s, -1}, {"QosAclIpGroup", 45, 0, 45s, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Strf("%s timeout %d delay %d", c.task, c.timeout, c.delay));
    SteadyClock::time_point body_start;
    std::optional<SteadyClock::time_point> deadline;
    // Starts at -2, which no case expects, so a body that did not run cannot pass for one that was
    // handed no delay (-1).
    int64_t got_delay = -2;
    // The body writes into these locals by reference. It returns at once, so the firing ends with
    // its result and the values can be read afterwards.
    TaskManager m(
        Context::Background(), cfg_,
        BodiesFrom([&](const std::string&, const Context& ctx, int64_t d) -> Result<void> {
          body_start = SteadyClock::now();
          deadline = ctx.deadline();
          got_delay = d;
          return Ok();
        }));
    Task t{.enable = true,
           .task_name = c.task,
           .cron_expression = "@hourly",
           .task_delay = c.delay,
           .task_timeout = c.timeout};
    // The result is used without a check against the end, so each task named in the cases must
    // also be in kKinds.
    const Kind& k = *std::find_if(std::begin(kKinds), std::end(kKinds),
                                  [&](const Kind& x) { return std::string(x.task) == c.task; });
    SteadyClock::time_point before = SteadyClock::now();
    Fire(m, k.task, t);
    ASSERT_TRUE(deadline);
    // The wrapper set the deadline after `before` and before the body began.
    EXPECT_GE(*deadline - before, c.deadline);
    // Taken together the two bounds need no tolerance. If the wrapper set the deadline at time s,
    // then s lies between `before` and `body_start`, so the distance is at least the expected one
    // from the former and at most that from the latter.
    EXPECT_LE(*deadline - body_start, c.deadline);
    EXPECT_EQ(got_delay, c.body_delay);
  }
  EXPECT_THAT(Log(), ElementsAre()) << "a body without error logs nothing";
}

TEST_F(TaskManagerTest, FiringsOverlapAndStopEndsWaitingWrappersButNotBodies) {
  // The first entry fires every second and its time-out is far longer than the test, so only Stop
  // can end its wrappers. The second has an expression that would not parse, which must not matter
  // as the entry is disabled.
  cfg_.cron_task = {
      Task{.enable = true,
           .task_name = "QosAclIpGroup",
           .cron_expression = "* * * * * *",
           .task_timeout = 60},
      Task{.enable = false, .task_name = "QosQueue", .cron_expression = "not checked"},
  };
  BodyGate gate;  // bodies ignore their context until released
  {
    TaskManager m(Context::Background(), cfg_,
                  BodiesFrom([&](const std::string&, const Context& c, int64_t) {
                    return gate.Run(c, true);
                  }));
    ASSERT_TRUE(m.StartTasks());
    // The bodies are held until the release, so a second start means that a firing began while the
    // one before it was still running.
    ASSERT_TRUE(gate.WaitStarted(2));
    m.Stop();  // returns although the bodies still run
    // The bodies are still alive on other threads, so their counters are read under the lock.
    std::lock_guard lk(gate.mu);
    EXPECT_GE(gate.running, 2);
    EXPECT_GE(gate.max_running, 2);
  }
  // The manager is gone by now but the bodies are still held, so any line added after the release
  // could only come from a late result.
  std::vector<std::string> log = Log();
  gate.ReleaseAndWait();
  EXPECT_EQ(Log(), log) << "a late result was logged";

  // Three lines from the start, at least two cancelled wrappers, one stop line for the scheduler,
  // one for the log cleanup and one for the manager make 8.
  ASSERT_GE(log.size(), 8u);
  EXPECT_THAT(
      std::vector<std::string>(log.begin(), log.begin() + 3),
      ElementsAre("INFO QosAclIpGroup Task started successfully with cron expression: * * * * * *",
                  "INFO QosQueue task is not enabled, skip starting",
                  "INFO Clear Logs Task started successfully with cron expression: 0 0 0 * * *"));
  // Each scheduler's stop line follows the cancel lines of its own waiting
  // wrappers; the cleanup's runner may stop before or between them.
  std::vector<std::string> rest(log.begin() + 3, log.end() - 1);
  // Its place among the other stop lines is not fixed, so it is found and taken out before the
  // order of the rest is checked.
  auto cleanup = std::find(rest.begin(), rest.end(), "INFO Clear Logs Task stopped gracefully");
  ASSERT_NE(cleanup, rest.end());
  rest.erase(cleanup);
  // At least two cancel lines and the scheduler's stop line.
  ASSERT_GE(rest.size(), 3u);
  // Stops one short of the end, as the last line is the scheduler's own and is checked below.
  for (size_t i = 0; i + 1 < rest.size(); ++i)
    EXPECT_EQ(rest[i], "INFO setIpAclGroup task cancelled from app killed");
  EXPECT_EQ(rest.back(), "INFO QosAclIpGroup Task stopped gracefully");
  EXPECT_EQ(log.back(), "INFO TaskManager stopped");
}

// What `qos-agent run` turns into its exit status: how the firing ended.
TEST_F(TaskManagerTest, RunFiringTellsHowTheFiringEnded) {
  Task t{.enable = true,
         .task_name = "QosAclIpGroup",
         .cron_expression = "@hourly",
         .task_timeout = 1};
  const TaskKind& kind = *FindTaskKind("QosAclIpGroup");
  {
    TaskManager m(Context::Background(), cfg_,
                  BodiesFrom([](auto&&...) { return Result<void>(); }));
    EXPECT_EQ(m.RunFiring(kind, t).outcome, FiringOutcome::kOk);
  }
  {
    TaskManager m(Context::Background(), cfg_,
                  BodiesFrom([](auto&&...) { return Result<void>(Fail(Error("no"))); }));
    EXPECT_EQ(m.RunFiring(kind, t).outcome, FiringOutcome::kError);
  }
  // A body that reports failures through its effects and returns success:
  // the firing failed, the main log says nothing of it, and the count is told.
  for (int reported : {1, 2}) {
    // Given directly and not through BodiesFrom, because the body needs the firing itself to
    // report failures through its effects.
    TaskManager m(Context::Background(), cfg_, [reported](const TaskKind&, const Firing& f) {
      for (int i = 0; i < reported; ++i) f.tc.fx.Failed("127.0.0.1", Error("refused"));
      return Result<void>();
    });
    const FiringEnd end = m.RunFiring(kind, t);
    EXPECT_EQ(end.outcome, FiringOutcome::kError);
    // Sets this ending apart from the one above: the outcome is an error, but the body returned
    // none, and `troubles` carries the number of reported failures.
    EXPECT_FALSE(end.body_error);
    EXPECT_EQ(end.troubles, reported);
  }
  {
    BodyGate gate;
    TaskManager m(Context::Background(), cfg_,
                  BodiesFrom([&](const std::string&, const Context& c, int64_t) {
                    return gate.Run(c, false);
                  }));
    EXPECT_EQ(m.RunFiring(kind, t).outcome, FiringOutcome::kTimedOut);
    gate.ReleaseAndWait();
  }
  {
    BodyGate gate;
    Context root = Context::WithCancel(Context::Background());
    TaskManager m(root, cfg_, BodiesFrom([&](const std::string&, const Context& c, int64_t) {
                    return gate.Run(c, false);
                  }));
    // Written by the firing's thread and read only after the join, so it needs no lock.
    FiringOutcome outcome{};
    std::thread firing([&] { outcome = m.RunFiring(kind, t).outcome; });
    ASSERT_TRUE(gate.WaitStarted(1));
    root.Cancel();
    firing.join();
    gate.ReleaseAndWait();
    EXPECT_EQ(outcome, FiringOutcome::kCancelled);
  }
  // Success and the two firings with reported failures add no line. The returned error adds one,
  // the time-out two, with the skipped alert first, and the cancel one.
  EXPECT_THAT(Log(), ElementsAre("INFO setIpAclGroup execute finished with error: no",
                                 "ERROR DingTalk access_token is not configured, skip notification",
                                 "ERROR setIpAclGroup execute timeout (over 1), force stop",
                                 "INFO setIpAclGroup task cancelled from app killed"));
}

TEST_F(TaskManagerTest, StartStopsAtTheFirstBadEntryAndKeepsTheCause) {
  // The first entry is valid, the second has five fields where six are required, and the third is
  // not reached. The order matters: it leaves one running scheduler behind when the start fails.
  cfg_.cron_task = {Task{.enable = true, .task_name = "QosQueue", .cron_expression = "@every 1h"},
                    Task{.enable = true, .task_name = "QosLimit", .cron_expression = "0 */5 * * *"},
                    Task{.enable = true, .task_name = "qoscollector", .cron_expression = "@daily"}};
  TaskManager m(Context::Background(), cfg_, BodiesFrom([](auto&&...) { return Result<void>(); }));
  Result<void> started = m.StartTasks();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(),
            "failed to start task QosLimit: expected exactly 6 fields, found 5: [0 */5 * * *]");
  // The outer text adds the task's name to the parser's message, and the cause keeps that message
  // by itself.
  ASSERT_NE(started.error().cause(), nullptr);
  EXPECT_EQ(started.error().cause()->text(), "expected exactly 6 fields, found 5: [0 */5 * * *]");
  m.Stop();  // the scheduler that did start still stops in order
  // There is no line for the third task and none for the log cleanup: the start gave up before
  // either. The stop line of QosQueue shows that the scheduler already running was still ended.
  EXPECT_THAT(
      Log(),
      ElementsAre("INFO QosQueue Task started successfully with cron expression: @every 1h",
                  "ERROR QosLimit Task failed to add cron job: expected exactly 6 fields, found 5: "
                  "[0 */5 * * *]",
                  "INFO QosQueue Task stopped gracefully", "INFO TaskManager stopped"));
}

}  // namespace
}  // namespace qos
