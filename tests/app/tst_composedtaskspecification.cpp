/*
 * Checks ComposedTaskSpecification through TestComposed, a list that runs its subtasks in order
 * with a limit on how many run at once. Most tests use ManualTask subtasks that the test ends by
 * hand; StartTracker records the order in which subtasks start and the highest number running at
 * once. TaskEventLog records the list's signals in order. ScriptedTask subtasks run real workers
 * on the global thread pool, where threads matter, and are held at m_Gate. The tests cover start
 * order and the limit, the rules that choose a run's outcome, how cancellation and sibling
 * failures spread, progress arithmetic, summing download figures, reset, destruction and
 * discarding subtasks. cleanup() opens the gate and drains the pool after every test.
 */
#include "composedtaskspecification.h"

#include "tasktesthelpers.h"

#include <QPointer>
#include <QSignalSpy>
#include <QThreadPool>
#include <QtTest>

#include <algorithm>

// Composed tasks with hand-driven subtasks (and real worker-thread subtasks where threads matter), started
// and ended through the real event loop.
class TestComposedTaskSpecification : public QObject {
    Q_OBJECT

private slots:
    void emptyListFinishesAtOnce();
    void parallelLimit_data();
    void parallelLimit();
    void subtaskEndingInsideItsExecute();
    void subtaskFailingInsideItsExecuteStopsTheList();
    void outcomeRules_data();
    void outcomeRules();
    void failureWhileSiblingsRun();
    void cancelWhileRunning_data();
    void cancelWhileRunning();
    void cancelOutsideARunTouchesNoSubtask();
    void otherTaskCancelledSpreadsDownNestedTasks();
    void repeatedCanceledChangesNothing();
    void earlyVerdictGivesOneEnd_data();
    void earlyVerdictGivesOneEnd();
    void progressArithmetic_data();
    void progressArithmetic();
    void messagesAndErrorsAreRelayed();
    void downloadStatusSums_data();
    void downloadStatusSums();
    void resetRunsTheListAgain();
    void startsQueuedBeforeResetAreDropped();
    void workerSubtasksThroughCancellation();
    void destructionReleasesSubtasks();
    void discardedSubtasksAreCutOff();
    void cleanup();

private:
    // Holds gated workers; cleanup() opens it, so that a failed test cannot leave the pool blocked.
    QSemaphore m_Gate;
};

namespace {
// Each subtask is a child of composed, which therefore owns it, and is added in list order, which
// is also its start order; tracker may be null.
QList<ManualTask *> addManualTasks(TestComposed &composed, int count, qreal weight, StartTracker *tracker)
{
    QList<ManualTask *> tasks;
    for (int i = 0; i < count; ++i) {
        auto *task = new ManualTask(&composed, weight, tracker);
        composed.addSubtask(task);
        tasks << task;
    }
    return tasks;
}

// Counts only subtasks in TASK_RUNNING; waiting and ended ones are not counted.
int countRunning(const QList<ManualTask *> &tasks)
{
    return int(
        std::count_if(tasks.begin(), tasks.end(), [](const ManualTask *t) { return t->m_TaskState == TASK_RUNNING; }));
}
} // namespace

void TestComposedTaskSpecification::emptyListFinishesAtOnce()
{
    // Arguments: a limit of 3, no parent, weight 0.7. With no subtasks the whole run ends
    // synchronously inside execute().
    TestComposed composed(3, nullptr, 0.7);
    TaskEventLog log(&composed);
    composed.execute();
    QCOMPARE(composed.m_TaskState, int(TASK_FINISHED));
    QCOMPARE(composed.m_Progress, qreal(0.7));
    // Full progress (the weight) is reported just before finished.
    QCOMPARE(log.events, (QStringList{TaskEventLog::progressEvent(0.7), QStringLiteral("finished")}));
    // Spinning the loop shows that nothing queued adds a second call or a second end.
    QCoreApplication::processEvents();
    QCOMPARE(composed.subtasksDoneCalls, 1);
    QCOMPARE(log.endCount(), 1);
}

void TestComposedTaskSpecification::parallelLimit_data()
{
    QTest::addColumn<int>("limit");
    QTest::newRow("one at a time") << 1;
    QTest::newRow("two at a time") << 2;
    QTest::newRow("six streams, seven downloads") << 6;
}

// Subtasks start in the order added, never more than the limit at once, never from inside another
// subtask's end signal, and each end frees exactly one place.
void TestComposedTaskSpecification::parallelLimit()
{
    QFETCH(int, limit);
    // Seven subtasks, so with a limit of 6 one of them has to wait for a free place.
    const int count = 7;
    StartTracker tracker;
    TestComposed composed(limit, nullptr, 1);
    // Each share is 1/7, so the shares add up to the list's weight of 1.
    const QList<ManualTask *> tasks = addManualTasks(composed, count, 1.0 / count, &tracker);
    TaskEventLog log(&composed);

    composed.execute();
    QCOMPARE(composed.m_TaskState, int(TASK_RUNNING));
    QCOMPARE(tracker.order.size(), 0); // starts come from the event loop
    QTRY_COMPARE(tracker.order.size(), qMin(limit, count));
    // A further pass of the loop must not start more than the limit.
    QCoreApplication::processEvents();
    QCOMPARE(tracker.order.size(), qMin(limit, count));

    // Example with a limit of 2: at ended = 0 two subtasks run, and after the oldest finishes, the
    // started count reaches min(7, 2 + 0 + 1) = 3.
    for (int ended = 0; ended < count; ++ended) {
        QCOMPARE(countRunning(tasks), qMin(limit, count - ended));
        // End the subtask that has run longest.
        ManualTask *oldest = nullptr;
        // tracker.order is in start order, so the first running entry is the oldest.
        for (TaskSpecification *t : qAsConst(tracker.order)) {
            if (t->m_TaskState == TASK_RUNNING) {
                oldest = static_cast<ManualTask *>(t);
                break;
            }
        }
        QVERIFY(oldest);
        const int startedBefore = tracker.order.size();
        // finish() emits the end synchronously; the start it frees is queued.
        oldest->finish();
        QCOMPARE(tracker.order.size(), startedBefore); // not inside the end signal
        QTRY_COMPARE(tracker.order.size(), qMin(count, limit + ended + 1));
    }
    QTRY_COMPARE(log.endCount(), 1);
    QCOMPARE(composed.m_TaskState, int(TASK_FINISHED));
    QCOMPARE(tracker.maxRunning, qMin(limit, count));
    QCOMPARE(tracker.order, composed.subtasks());
    for (ManualTask *t : tasks)
        QCOMPARE(t->executeCount, 1);
    QVERIFY(log.finishedFollowsFullProgress(1));
    // m_Ended records subtasks in the order they ended, which here equals the order added because
    // the oldest always ended first.
    QCOMPARE(composed.m_Ended, composed.subtasks());
}

void TestComposedTaskSpecification::subtaskEndingInsideItsExecute()
{
    // A limit of 1, so each subtask that ends inside its own execute() must still hand its place
    // to the next one.
    TestComposed composed(1, nullptr, 1);
    auto *instant = new ManualTask(&composed, 0.25);
    instant->onExecute = ManualTask::OnExecute::Finish;
    // A nested list with no subtasks, which finishes inside its execute() like the two instant
    // subtasks.
    auto *emptyList = new TestComposed(2, &composed, 0.25); // ends inside its execute()
    auto *instant2 = new ManualTask(&composed, 0.25);
    instant2->onExecute = ManualTask::OnExecute::Finish;
    auto *last = new ManualTask(&composed, 0.25);
    for (TaskSpecification *t : {static_cast<TaskSpecification *>(instant), static_cast<TaskSpecification *>(emptyList),
                                 static_cast<TaskSpecification *>(instant2), static_cast<TaskSpecification *>(last)})
        composed.addSubtask(t);
    QSignalSpy finished(&composed, &TaskSpecification::finished);

    composed.execute();
    QTRY_COMPARE(last->m_TaskState, int(TASK_RUNNING));
    QCOMPARE(instant->m_TaskState, int(TASK_FINISHED));
    QCOMPARE(emptyList->m_TaskState, int(TASK_FINISHED));
    QCOMPARE(instant2->m_TaskState, int(TASK_FINISHED));
    // Only last is still running; the three that ended at once have left m_Running.
    QCOMPARE(composed.m_Running, QList<TaskSpecification *>{last});
    QCOMPARE(finished.count(), 0);
    last->finish();
    QVERIFY(finished.wait());
    QCOMPARE(composed.m_TaskState, int(TASK_FINISHED));
    QCOMPARE(composed.subtasksDoneCalls, 1);
}

void TestComposedTaskSpecification::subtaskFailingInsideItsExecuteStopsTheList()
{
    StartTracker tracker;
    // A limit of 2, so execute() queues two starts before the first subtask fails.
    TestComposed composed(2, nullptr, 1);
    const QList<ManualTask *> tasks = addManualTasks(composed, 3, 0.3, &tracker);
    // The first subtask fails inside its own execute().
    tasks[0]->onExecute = ManualTask::OnExecute::Fail;
    QSignalSpy canceled(&composed, &TaskSpecification::canceled);

    composed.execute();
    QVERIFY(canceled.wait());
    QCOMPARE(composed.m_TaskState, int(TASK_FAILED));
    QCoreApplication::processEvents(); // the second queued start finds the run over
    QCOMPARE(tasks[1]->executeCount, 0);
    QCOMPARE(tasks[2]->executeCount, 0);
    QCOMPARE(canceled.count(), 1);
}

void TestComposedTaskSpecification::outcomeRules_data()
{
    // Each entry is the state that one subtask is given before computeOutcome() is asked.
    QTest::addColumn<QList<int>>("states");
    QTest::addColumn<bool>("cancelRequested");
    QTest::addColumn<bool>("subtaskCanceled");
    QTest::addColumn<int>("outcome");
    const int I = TASK_IDLE, F = TASK_FINISHED, X = TASK_FAILED, C = TASK_CANCELED;
    QTest::newRow("no subtasks") << QList<int>{} << false << false << F;
    QTest::newRow("all finished") << QList<int>{F, F, F} << false << false << F;
    QTest::newRow("all finished, cancel came too late") << QList<int>{F, F} << true << false << F;
    QTest::newRow("failure beats a later cancellation") << QList<int>{F, X, C} << false << true << X;
    QTest::newRow("failure beats an earlier cancellation") << QList<int>{C, F, X} << false << true << X;
    QTest::newRow("cancellation beats success") << QList<int>{F, C, F} << false << true << C;
    QTest::newRow("cancellation beats never started") << QList<int>{F, C, I} << false << true << C;
    QTest::newRow("failure beats a cancel request") << QList<int>{X, I} << true << true << X;
    QTest::newRow("never started after a cancel request") << QList<int>{F, I, I} << true << false << C;
    QTest::newRow("never started after a subtask ended badly") << QList<int>{F, I} << false << true << X;
    // With a subtask never started, no cancel request and no bad end, computeOutcome() returns
    // TASK_RUNNING.
    QTest::newRow("never started, no reason known") << QList<int>{F, I} << false << false << int(TASK_RUNNING);
}

void TestComposedTaskSpecification::outcomeRules()
{
    QFETCH(QList<int>, states);
    QFETCH(bool, cancelRequested);
    QFETCH(bool, subtaskCanceled);
    QFETCH(int, outcome);
    TestComposed composed(1, nullptr, 1);
    for (int state : states) {
        auto *task = new ManualTask(&composed, 1);
        composed.addSubtask(task);
        // The states are set directly; no subtask runs.
        task->m_TaskState = state;
    }
    composed.m_CancelRequested = cancelRequested;
    composed.m_SubtaskCanceled = subtaskCanceled;
    QCOMPARE(composed.computeOutcome(), outcome);

    // subtasksDone() turns the outcome into the matching end; an unexplained one counts as failure.
    composed.m_TaskState = TASK_RUNNING;
    QSignalSpy finished(&composed, &TaskSpecification::finished);
    QSignalSpy canceled(&composed, &TaskSpecification::canceled);
    composed.subtasksDone();
    QCOMPARE(composed.m_TaskState, outcome == int(TASK_RUNNING) ? int(TASK_FAILED) : outcome);
    QCOMPARE(finished.count(), outcome == int(TASK_FINISHED) ? 1 : 0);
    // Every outcome other than finished, TASK_FAILED included, is reported through canceled.
    QCOMPARE(canceled.count(), outcome == int(TASK_FINISHED) ? 0 : 1);
}

void TestComposedTaskSpecification::failureWhileSiblingsRun()
{
    // A limit of 3 with five subtasks, so two are waiting when one of them fails.
    TestComposed composed(3, nullptr, 1);
    const QList<ManualTask *> tasks = addManualTasks(composed, 5, 0.2, nullptr);
    TaskEventLog log(&composed);
    composed.execute();
    QTRY_COMPARE(countRunning(tasks), 3);

    // The failure is passed synchronously to the siblings still running; neither the failed
    // subtask nor the waiting ones hear of it.
    tasks[1]->fail();
    QCOMPARE(tasks[0]->othersSeen, QList<TaskSpecification *>{tasks[1]});
    QCOMPARE(tasks[2]->othersSeen, QList<TaskSpecification *>{tasks[1]});
    QVERIFY(tasks[1]->othersSeen.isEmpty());
    QVERIFY(tasks[3]->othersSeen.isEmpty()); // never started
    QCoreApplication::processEvents();
    // The list keeps running while siblings run.
    QCOMPARE(composed.m_TaskState, int(TASK_RUNNING));

    tasks[0]->finish();
    QCoreApplication::processEvents();
    // Finishing frees a place, but after a failure no waiting subtask starts.
    QCOMPARE(tasks[3]->executeCount, 0); // a failure stops the sequence
    QCOMPARE(composed.m_TaskState, int(TASK_RUNNING));
    QCOMPARE(log.endCount(), 0);

    tasks[2]->finish();
    // The run ends only when its last running subtask ends, as canceled with state TASK_FAILED.
    QTRY_COMPARE(log.endCount(), 1);
    QCOMPARE(log.events.last(), QStringLiteral("canceled"));
    QCOMPARE(composed.m_TaskState, int(TASK_FAILED));
    QCoreApplication::processEvents();
    QCOMPARE(tasks[3]->executeCount, 0);
    QCOMPARE(tasks[4]->executeCount, 0);
    QCOMPARE(composed.subtasksDoneCalls, 1);
}

void TestComposedTaskSpecification::cancelWhileRunning_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<bool>("endsOnCancel");    // like a download: ends as cancelled at once
    QTest::addColumn<bool>("failsForSibling"); // like a download: aborts as failed for a cancelled sibling
    QTest::addColumn<int>("outcome");
    // Cancelling makes the single running subtask end as canceled at once.
    QTest::newRow("one running subtask ends cancelled") << 1 << true << false << int(TASK_CANCELED);
    // The running sibling hears of the cancelled subtask and ends as failed, and failure beats
    // cancellation.
    QTest::newRow("siblings abort as failed") << 2 << true << true << int(TASK_FAILED);
    QTest::newRow("worker-like subtask finishes its work first") << 1 << false << false << int(TASK_CANCELED);
    QTest::newRow("two worker-like subtasks finish their work") << 2 << false << false << int(TASK_CANCELED);
}

void TestComposedTaskSpecification::cancelWhileRunning()
{
    QFETCH(int, limit);
    QFETCH(bool, endsOnCancel);
    QFETCH(bool, failsForSibling);
    QFETCH(int, outcome);
    TestComposed composed(limit, nullptr, 1);
    const QList<ManualTask *> tasks = addManualTasks(composed, 4, 0.25, nullptr);
    for (ManualTask *t : tasks) {
        // Record makes a subtask only note the call; the End behaviours end it at once.
        t->onCancel = endsOnCancel ? ManualTask::OnCancel::EndCanceled : ManualTask::OnCancel::Record;
        t->onOther = failsForSibling ? ManualTask::OnOther::EndFailed : ManualTask::OnOther::Record;
    }
    TaskEventLog log(&composed);
    composed.execute();
    QTRY_COMPARE(countRunning(tasks), limit);

    composed.cancel();
    for (ManualTask *t : tasks)
        QCOMPARE(t->cancelCalls, 1); // every subtask, also those that never started
    if (!endsOnCancel) {
        // Workers are never interrupted: the list waits for them.
        QCoreApplication::processEvents();
        QCOMPARE(log.endCount(), 0);
        // The test ends the running subtasks itself; the outcome is still TASK_CANCELED, because
        // subtasks were never started after the cancel request.
        for (int i = 0; i < limit; ++i)
            tasks[i]->finish();
    }
    QTRY_COMPARE(log.endCount(), 1);
    QCOMPARE(log.events.last(), QStringLiteral("canceled"));
    QCOMPARE(composed.m_TaskState, outcome);
    QCoreApplication::processEvents();
    // Subtasks beyond the limit never start after the cancel.
    for (int i = limit; i < tasks.size(); ++i)
        QCOMPARE(tasks[i]->executeCount, 0);
    QCOMPARE(log.endCount(), 1);
}

void TestComposedTaskSpecification::cancelOutsideARunTouchesNoSubtask()
{
    // The list was never started, so cancel() can only record the request.
    TestComposed composed(1, nullptr, 1);
    const QList<ManualTask *> tasks = addManualTasks(composed, 2, 0.5, nullptr);
    TaskEventLog log(&composed);
    composed.cancel();
    QVERIFY(composed.m_CancelRequested);
    QCOMPARE(tasks[0]->cancelCalls, 0);
    QCOMPARE(log.events, QStringList());

    // Started after the request: nothing starts and the run ends cancelled.
    composed.execute();
    QTRY_COMPARE(log.endCount(), 1);
    QCOMPARE(composed.m_TaskState, int(TASK_CANCELED));
    QCOMPARE(tasks[0]->executeCount, 0);
}

void TestComposedTaskSpecification::otherTaskCancelledSpreadsDownNestedTasks()
{
    // The outer list runs inner and z at once; inner runs x and y, and waiting sits in inner's
    // queue.
    TestComposed outer(2, nullptr, 1);
    auto *inner = new TestComposed(2, &outer, 0.5);
    auto *x = new ManualTask(inner, 0.3);
    auto *y = new ManualTask(inner, 0.3);
    auto *waiting = new ManualTask(inner, 0.4);
    inner->addSubtask(x);
    inner->addSubtask(y);
    inner->addSubtask(waiting);
    auto *z = new ManualTask(&outer, 0.5);
    outer.addSubtask(inner);
    outer.addSubtask(z);
    TaskEventLog log(&outer);

    outer.execute();
    QTRY_VERIFY(x->m_TaskState == TASK_RUNNING && y->m_TaskState == TASK_RUNNING && z->m_TaskState == TASK_RUNNING);
    // z's failure reaches x and y through the inner list; waiting has not started and hears
    // nothing.
    z->fail();
    QCOMPARE(x->othersSeen, QList<TaskSpecification *>{z});
    QCOMPARE(y->othersSeen, QList<TaskSpecification *>{z});
    QVERIFY(waiting->othersSeen.isEmpty());

    // The inner list itself is not stopped by news from outside; its running subtasks decide.
    x->finish();
    y->finish();
    // The inner list still starts its own waiting subtask after the outer failure.
    QTRY_COMPARE(waiting->m_TaskState, int(TASK_RUNNING));
    waiting->finish();
    QTRY_COMPARE(log.endCount(), 1);
    QCOMPARE(inner->m_TaskState, int(TASK_FINISHED));
    // The inner list finished, but z's failure decides the outer outcome.
    QCOMPARE(outer.m_TaskState, int(TASK_FAILED));
}

// Part of the contract with tasks that report a second time: the repeat is no longer running here.
void TestComposedTaskSpecification::repeatedCanceledChangesNothing()
{
    // A limit of 2 with three subtasks, so tasks[2] is still waiting when tasks[0] fails.
    TestComposed composed(2, nullptr, 1);
    const QList<ManualTask *> tasks = addManualTasks(composed, 3, 0.3, nullptr);
    TaskEventLog log(&composed);
    QSignalSpy spread(&composed, &TaskSpecification::otherTaskCancelled);
    composed.execute();
    QTRY_COMPARE(countRunning(tasks), 2);

    tasks[0]->fail();
    QCOMPARE(spread.count(), 1);
    // The failed subtask emits canceled a second time; the list does not spread it again or count
    // a second end.
    tasks[0]->repeatCanceled();
    QCOMPARE(spread.count(), 1);
    QCOMPARE(tasks[1]->othersSeen.size(), 1);
    // tasks[0] appears in m_Ended once, and tasks[1] stays in m_Running.
    QCOMPARE(composed.m_Ended, QList<TaskSpecification *>{tasks[0]});
    QCOMPARE(composed.m_Running, QList<TaskSpecification *>{tasks[1]});
    QCOMPARE(composed.subtasksDoneCalls, 0);

    tasks[1]->finish();
    QTRY_COMPARE(log.endCount(), 1);
    // Repeats arriving after the whole run ended change nothing either.
    tasks[0]->repeatCanceled();
    tasks[1]->repeatCanceled();
    QCoreApplication::processEvents();
    QCOMPARE(log.endCount(), 1);
    QCOMPARE(composed.subtasksDoneCalls, 1);
    QCOMPARE(composed.m_TaskState, int(TASK_FAILED));
    // The failure kept the third subtask from ever starting.
    QCOMPARE(tasks[2]->executeCount, 0);
}

void TestComposedTaskSpecification::earlyVerdictGivesOneEnd_data()
{
    QTest::addColumn<bool>("subtaskSucceeds");
    QTest::newRow("running subtask then finishes") << true;
    QTest::newRow("running subtask then fails") << false;
}

// A list that ended its run on a verdict of its own starts nothing more and reports nothing more.
void TestComposedTaskSpecification::earlyVerdictGivesOneEnd()
{
    QFETCH(bool, subtaskSucceeds);
    TestComposed composed(1, nullptr, 1);
    const QList<ManualTask *> tasks = addManualTasks(composed, 2, 0.5, nullptr);
    TaskEventLog log(&composed);
    composed.execute();
    QTRY_COMPARE(tasks[0]->m_TaskState, int(TASK_RUNNING));

    // failEarly() ends the run synchronously on the list's own verdict, so one end is logged at
    // once.
    composed.failEarly();
    QCOMPARE(log.endCount(), 1);
    if (subtaskSucceeds)
        tasks[0]->finish();
    else
        tasks[0]->fail();
    // Two passes of the loop let any queued start or end run before the checks below.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QCOMPARE(tasks[1]->executeCount, 0);
    QCOMPARE(log.endCount(), 1);
    QCOMPARE(composed.m_TaskState, int(TASK_FAILED));
    // subtasksDone() is never called, since the run had ended before its subtasks did.
    QCOMPARE(composed.subtasksDoneCalls, 0);
}

void TestComposedTaskSpecification::progressArithmetic_data()
{
    QTest::addColumn<qreal>("weight");
    QTest::addColumn<QList<qreal>>("weights");
    QTest::newRow("shares add up to one") << qreal(1) << QList<qreal>{0.5, 0.5};
    QTest::newRow("shares add up to less, parent weight two") << qreal(2) << QList<qreal>{0.3, 0.5};
    // Seven stage shares that add up to 1.2, above the list's weight of 1.
    QTest::newRow("the client update's stages (1.2)") << qreal(1) << QList<qreal>{0.1, 0.05, 0.4, 0.1, 0.4, 0.05, 0.1};
    // Shares that add up to 1.3333, scaled by a parent weight of 0.4.
    QTest::newRow("a third and a whole (0.3333 + 1)") << qreal(0.4) << QList<qreal>{0.3333, 1};
}

// The parent's progress is its weight times the sum of the subtasks' weighted progress, unnormalised, and
// exactly its weight at the end.
void TestComposedTaskSpecification::progressArithmetic()
{
    QFETCH(qreal, weight);
    QFETCH(QList<qreal>, weights);
    TestComposed composed(1, nullptr, weight);
    TaskEventLog log(&composed);
    QList<ManualTask *> tasks;
    for (qreal w : weights) {
        auto *task = new ManualTask(&composed, w);
        composed.addSubtask(task);
        tasks << task;
    }
    // Each addSubtask() reports the progress once, and with nothing started it is 0.
    QCOMPARE(log.events.size(), weights.size()); // one progress per addition
    QCOMPARE(log.events.last(), TaskEventLog::progressEvent(0));

    QSignalSpy progress(&composed, &TaskSpecification::updateProgress);
    composed.execute();
    qreal done = 0;
    for (int i = 0; i < tasks.size(); ++i) {
        QTRY_COMPARE(tasks[i]->m_TaskState, int(TASK_RUNNING));
        tasks[i]->progressTo(0.5);
        // Example: weight 2, shares 0.3 and 0.5. Half of the first gives 2 * (0 + 0.15) = 0.3; its
        // end gives 0.6. Half of the second gives 2 * (0.3 + 0.25) = 1.1, and its end gives 1.6.
        // Only the list's own finish sets exactly 2.
        QCOMPARE(progress.last().at(0).value<qreal>(), weight * (done + 0.5 * weights[i]));
        tasks[i]->progressTo(0.25); // a lower fraction is reported as it is
        // Progress can drop; the list does not keep the highest fraction seen.
        QCOMPARE(composed.m_Progress, weight * (done + 0.25 * weights[i]));
        tasks[i]->finish();
        done += weights[i];
        QCOMPARE(progress.last().at(0).value<qreal>(), weight * done);
    }
    QTRY_COMPARE(log.endCount(), 1);
    QCOMPARE(composed.m_TaskState, int(TASK_FINISHED));
    QCOMPARE(composed.m_Progress, weight);
    // The final progress equals the weight and comes just before finished.
    QVERIFY(log.finishedFollowsFullProgress(weight));
}

void TestComposedTaskSpecification::messagesAndErrorsAreRelayed()
{
    // Three levels, each with a limit of 1, so the leaf's signals must pass through two lists.
    TestComposed outer(1, nullptr, 1);
    auto *inner = new TestComposed(1, &outer, 1);
    auto *leaf = new ManualTask(inner, 1);
    inner->addSubtask(leaf);
    outer.addSubtask(inner);
    TaskEventLog log(&outer);
    outer.execute();
    QTRY_COMPARE(leaf->m_TaskState, int(TASK_RUNNING));
    // Drops the progress events logged while starting, leaving only what the leaf emits.
    log.events.clear();
    emit leaf->message(QStringLiteral("Downloading a.bin"));
    emit leaf->error(QStringLiteral("Unable to download a.bin"));
    QCOMPARE(log.events, (QStringList{QStringLiteral("message Downloading a.bin"),
                                      QStringLiteral("error Unable to download a.bin")}));
    QCOMPARE(outer.m_TaskState, int(TASK_RUNNING)); // an error alone ends nothing
}

namespace {
// Download figures as a transfer would report them.
class FiguresTask : public ManualTask {
public:
    // Weight 1; m_Figures holds done, total, speed and a downloading flag, in that order, and
    // needs all four entries.
    FiguresTask(QObject *parent, const QList<qulonglong> &figures) : ManualTask(parent, 1), m_Figures(figures) {}
    void getDownloadStatus(quint64 &done, quint64 &total, quint64 &speed, bool &downloading) override
    {
        done = m_Figures.at(0);
        total = m_Figures.at(1);
        speed = m_Figures.at(2);
        downloading = m_Figures.at(3) != 0;
    }

private:
    QList<qulonglong> m_Figures;
};
} // namespace

void TestComposedTaskSpecification::downloadStatusSums_data()
{
    // Per subtask: done, total, speed, downloading.
    QTest::addColumn<QList<QList<qulonglong>>>("figures");
    QTest::addColumn<bool>("nested");
    QTest::addColumn<QList<qulonglong>>("expected");
    using F = QList<QList<qulonglong>>;
    using E = QList<qulonglong>;
    QTest::newRow("no subtasks") << F{} << false << E{0, 0, 0, 0};
    QTest::newRow("known totals add up") << F{{10, 100, 5, 1}, {20, 200, 7, 1}} << false << E{30, 300, 12, 1};
    // Example: the second total is 0, so its done (50) is dropped but its speed counts, which
    // gives done 10, total 100 and speed 5 + 9 = 14.
    QTest::newRow("unknown total: only its speed counts")
        << F{{10, 100, 5, 1}, {50, 0, 9, 1}} << false << E{10, 100, 14, 1};
    QTest::newRow("ended transfers are not downloading")
        << F{{100, 100, 0, 0}, {0, 0, 0, 0}} << false << E{100, 100, 0, 0};
    QTest::newRow("one of several downloading") << F{{5, 10, 0, 0}, {1, 10, 3, 1}} << false << E{6, 20, 3, 1};
    // Example: speeds are summed whether or not a transfer is downloading, so 5 + 9 + 3 = 17; done
    // is 10 + 1 and total 100 + 2, and one downloading subtask sets the flag.
    QTest::newRow("nested lists add up the same way")
        << F{{10, 100, 5, 1}, {50, 0, 9, 0}, {1, 2, 3, 0}} << true << E{11, 102, 17, 1};
}

void TestComposedTaskSpecification::downloadStatusSums()
{
    QFETCH(QList<QList<qulonglong>>, figures);
    QFETCH(bool, nested);
    QFETCH(QList<qulonglong>, expected);
    // A limit of 6, which does not matter here because nothing is started.
    TestComposed outer(6, nullptr, 1);
    TestComposed *holder = &outer;
    // In the nested case the figures pass through an inner list before they reach the outer one.
    if (nested) {
        holder = new TestComposed(6, &outer, 1);
        outer.addSubtask(holder);
    }
    for (const QList<qulonglong> &f : figures)
        holder->addSubtask(new FiguresTask(holder, f));

    quint64 done = 0;
    quint64 total = 0;
    quint64 speed = 0;
    bool downloading = true; // the result does not depend on what the caller left here
    outer.getDownloadStatus(done, total, speed, downloading);
    QCOMPARE(done, quint64(expected.at(0)));
    QCOMPARE(total, quint64(expected.at(1)));
    QCOMPARE(speed, quint64(expected.at(2)));
    QCOMPARE(downloading, expected.at(3) != 0);
}

void TestComposedTaskSpecification::resetRunsTheListAgain()
{
    TestComposed composed(1, nullptr, 1);
    const QList<ManualTask *> tasks = addManualTasks(composed, 2, 0.5, nullptr);
    QSignalSpy canceled(&composed, &TaskSpecification::canceled);
    composed.execute();
    QTRY_COMPARE(tasks[0]->m_TaskState, int(TASK_RUNNING));
    tasks[0]->progressTo(0.5);
    tasks[0]->fail();
    // The end may already have come synchronously from fail(); otherwise the test waits for it.
    QVERIFY(canceled.count() == 1 || canceled.wait());

    TaskEventLog log(&composed);
    // reset() reports progress 0, puts every subtask back to idle with zero progress and into
    // m_Waiting in list order, and clears the cancellation flag.
    composed.reset();
    QCOMPARE(log.events.last(), TaskEventLog::progressEvent(0));
    QCOMPARE(composed.m_TaskState, int(TASK_IDLE));
    QCOMPARE(composed.m_Progress, qreal(0));
    QCOMPARE(tasks[0]->m_TaskState, int(TASK_IDLE));
    QCOMPARE(tasks[0]->m_Progress, qreal(0));
    QCOMPARE(composed.m_Waiting, composed.subtasks());
    QVERIFY(composed.m_Running.isEmpty());
    QVERIFY(composed.m_Ended.isEmpty());
    QVERIFY(!composed.m_SubtaskCanceled);

    log.events.clear();
    composed.execute();
    QTRY_COMPARE(tasks[0]->m_TaskState, int(TASK_RUNNING));
    tasks[0]->finish();
    QTRY_COMPARE(tasks[1]->m_TaskState, int(TASK_RUNNING));
    tasks[1]->finish();
    QTRY_COMPARE(log.endCount(), 1);
    QCOMPARE(composed.m_TaskState, int(TASK_FINISHED));
    // A reset list can run to a full finish.
    QVERIFY(log.finishedFollowsFullProgress(1));
}

// A start queued by a run that was reset must not start a subtask in the next run: the limit holds.
void TestComposedTaskSpecification::startsQueuedBeforeResetAreDropped()
{
    StartTracker tracker;
    // A limit of 1 with three subtasks, so a second start in the new run would exceed the limit.
    TestComposed composed(1, nullptr, 1);
    const QList<ManualTask *> tasks = addManualTasks(composed, 3, 0.3, &tracker);
    composed.execute(); // queues a start
    composed.reset();
    composed.execute(); // queues another
    // Both runs queued a start, but only the one queued by the current run starts a subtask.
    QTRY_COMPARE(tracker.order.size(), 1);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QCOMPARE(tracker.order.size(), 1);
    QCOMPARE(tracker.maxRunning, 1);

    // A reset list with starts still queued stays idle.
    composed.reset();
    tracker.running = 0;
    QCoreApplication::processEvents();
    // No further start appears, so the reset list stays idle.
    QCOMPARE(tracker.order.size(), 1);
    QCOMPARE(tasks[1]->executeCount, 0);
}

// Cancelling a list of real worker-thread tasks: the running ones finish their work, the rest never start.
void TestComposedTaskSpecification::workerSubtasksThroughCancellation()
{
    QSemaphore started;
    // A limit of 2 with five worker subtasks, each with its own value and held at m_Gate.
    TestComposed composed(2, nullptr, 1);
    QList<ScriptedTask *> tasks;
    for (int i = 0; i < 5; ++i) {
        auto *task = new ScriptedTask(&composed, 0.2);
        task->script.started = &started;
        task->script.gate = &m_Gate;
        task->script.value = i;
        composed.addSubtask(task);
        tasks << task;
    }
    TaskEventLog log(&composed);
    composed.execute();
    QTRY_VERIFY(tasks[0]->m_TaskState == TASK_RUNNING && tasks[1]->m_TaskState == TASK_RUNNING);
    // Both workers have reached the gate before the cancel, so neither can have ended yet.
    started.acquire(2);
    composed.cancel();
    // Cancelling does not end the list while its workers are held.
    QCOMPARE(log.endCount(), 0);
    m_Gate.release(2);
    QTRY_COMPARE(log.endCount(), 1);
    QCOMPARE(composed.m_TaskState, int(TASK_CANCELED));
    // The workers' own successes decide their states, even though the list ends cancelled.
    QCOMPARE(tasks[0]->m_TaskState, int(TASK_FINISHED));
    QCOMPARE(tasks[1]->m_TaskState, int(TASK_FINISHED));
    // The second worker's value is read in runDone.
    QCOMPARE(tasks[1]->valueSeenInRunDone, 1);
    for (int i = 2; i < tasks.size(); ++i)
        QCOMPARE(tasks[i]->createCount, 0);
}

// Destroying a list deletes its subtasks; a running worker subtask is reset first, so that its worker is
// done with the record the subtask owns before the subtask goes.
void TestComposedTaskSpecification::destructionReleasesSubtasks()
{
    QSemaphore started;
    auto *composed = new TestComposed(2, nullptr, 1);
    auto *worker = new ScriptedTask(composed, 0.5);
    worker->script.started = &started;
    // 2000 progress reports and no gate, so the worker is still reporting when the list is
    // deleted.
    worker->script.fractions = QVector<qreal>(2000, 0.5).toList(); // keeps the worker busy after it started
    worker->script.value = 7;
    auto *manual = new ManualTask(composed, 0.5);
    composed->addSubtask(worker);
    composed->addSubtask(manual);
    // The QPointers show when each subtask has been deleted.
    QPointer<TaskSpecification> workerGuard = worker;
    QPointer<TaskSpecification> manualGuard = manual;
    composed->execute();
    QTRY_COMPARE(manual->m_TaskState, int(TASK_RUNNING));
    started.acquire();

    delete composed;
    // Runs pending deferred deletions so that both guards can be checked right away.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(workerGuard.isNull());
    QVERIFY(manualGuard.isNull());
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents(); // queued reports of the worker find no receiver
    // Every worker object has been deleted once the pool is done.
    QCOMPARE(ScriptedFunc::alive.load(), 0);
}

void TestComposedTaskSpecification::discardedSubtasksAreCutOff()
{
    // A limit of 2, so two subtasks are running and one is waiting when the list is discarded.
    TestComposed composed(2, nullptr, 1);
    const QList<ManualTask *> tasks = addManualTasks(composed, 3, 0.3, nullptr);
    composed.execute();
    QTRY_COMPARE(countRunning(tasks), 2);
    QPointer<ManualTask> first = tasks[0];
    TaskEventLog log(&composed);

    composed.discardSubtasks();
    QVERIFY(composed.subtasks().isEmpty());
    QVERIFY(composed.m_Waiting.isEmpty() && composed.m_Running.isEmpty() && composed.m_Ended.isEmpty());
    QCOMPARE(tasks[0]->m_TaskState, int(TASK_IDLE)); // a running subtask is reset
    // After the discard, neither a message nor a repeated end reaches the list's log.
    emit tasks[0]->message(QStringLiteral("after discard"));
    tasks[2]->repeatCanceled();
    QCOMPARE(log.events, QStringList());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The discarded subtasks go through deferred deletion.
    QVERIFY(first.isNull());
}

void TestComposedTaskSpecification::cleanup()
{
    // Opens the gate wide enough for any held worker, then waits for the pool to finish.
    m_Gate.release(100);
    QThreadPool::globalInstance()->waitForDone();
    // Takes back the permits left over, so the next test starts with the gate closed.
    m_Gate.acquire(m_Gate.available());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Each worker object must have been deleted by its runnable.
    QCOMPARE(ScriptedFunc::alive.load(), 0);
}

QTEST_GUILESS_MAIN(TestComposedTaskSpecification)
#include "tst_composedtaskspecification.moc"
