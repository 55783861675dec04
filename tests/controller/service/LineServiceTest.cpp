// The service over the lines, in-process, on a real plug-in, libmodbus and the simulator:
// observers on the line's thread, the views, and Submit's answers.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HostTest.h"
#include "ParseJson.h"
#include "SPModbus.h"
#include "app/PluginLibrary.h"
#include "service/DeviceRegistry.h"
#include "service/LineService.h"
#include "store/HistoryStore.h"

namespace {

// Runs a LineService over one plug-in meter on a simulated port, with a registry, a store and a
// recording observer around it. The fixture leaves the service unstarted, so a test can prepare
// the store or look at the view first. After Start the line's thread polls, runs submitted jobs
// and calls the observer, while the test's thread waits, reads views and submits. The last test
// has its own registry and a device that throws. The test thread's waits for rounds and jobs end
// after this limit, so a silent line fails the test and does not hang it.
const std::chrono::seconds kPatience(20);

// What the observers heard, and on which thread.
class Recorder : public DeviceObserver {
 public:
  // Called on the line's thread. It keeps a copy of the event and the caller's thread id, so the
  // test can check both later.
  void OnRound(const RoundEvent& round) override {
    std::lock_guard<std::mutex> lock(mutex_);
    rounds.push_back(round);
    threads.push_back(std::this_thread::get_id());
    changed_.notify_all();
  }
  // The thread id goes into the same list as those of the rounds, so threads can be longer than
  // rounds and the two do not match index by index.
  void OnState(uint32_t data_id, const std::string& state) override {
    std::lock_guard<std::mutex> lock(mutex_);
    states.push_back(std::to_string(data_id) + " " + state);
    threads.push_back(std::this_thread::get_id());
    changed_.notify_all();
  }
  // Rounds heard before the call count too, as the predicate looks at the whole list. The lock is
  // gone on return and the line may add more, so a test locks mutex_ again before it reads the
  // lists.
  bool WaitForRounds(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return rounds.size() >= n; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RoundEvent> rounds;
  std::vector<std::string> states;
  std::vector<std::thread::id> threads;
};

// One meter on a simulator, the controller and store over it, and the service not started.
class HostServiceTest : public HostTest {
 protected:
  HostServiceTest() : sim_({"--freeze"}), controller_(3) {
    std::string error;
    // GoogleTest's ASSERT macros cannot be used in a constructor, so a failed step throws and the
    // test body does not run on a half-built fixture.
    if (!library_.Load(QLT507D_PLUGIN, error)) throw std::runtime_error(error);
    SPModbus* device = library_.Create();
    DeviceRegistry::Entry& entry = controller_.Add(device, 12);
    Json::Value settings;
    settings["portSetting"]["device"] = sim_.path();
    // Unit 1 is the meter's address on the line; the 12 given to Add is the id that views, events
    // and Submit use.
    settings["portSetting"]["unit"] = 1;
    device->InitSetting(settings);
    if (!controller_.CheckLines(error)) throw std::runtime_error(error);
    if (!store_.Open(Path("store.db"), error)) throw std::runtime_error(error);
    controller_.SetStore(&store_);
    service_.reset(new LineService(controller_, LineWorker::Settings(), nullptr));
    service_->Add(entry, 20, 60000);
    service_->AddObserver(&recorder_);
  }
  // The order matters: the line's thread uses the device, the store and the recorder, so it is
  // stopped and joined first. The devices go before the library, since their destructors are the
  // plug-in's code.
  ~HostServiceTest() override {
    service_->Stop();
    service_->Join();
    service_.reset();
    controller_.DeleteDevices();
    library_.Release();
  }

  SimProcess sim_;
  PluginLibrary library_;
  DeviceRegistry controller_;
  HistoryStore store_;
  Recorder recorder_;
  std::unique_ptr<LineService> service_;
};

TEST_F(HostServiceTest, ObserversHearTheRoundsOnTheLineAndTheViewFollows) {
  DeviceService::DeviceView view;
  ASSERT_TRUE(service_->Device(12, view));
  EXPECT_EQ("unknown", view.state);
  EXPECT_FALSE(view.has_round);
  EXPECT_FALSE(service_->Device(13, view));

  service_->Start();
  ASSERT_TRUE(recorder_.WaitForRounds(3));
  // Taken after the third round was heard, while the line goes on polling, so the round count
  // below is a lower bound.
  ASSERT_TRUE(service_->Device(12, view));
  std::lock_guard<std::mutex> lock(recorder_.mutex_);
  for (const std::thread::id& id : recorder_.threads) {
    EXPECT_NE(std::this_thread::get_id(), id);
    EXPECT_EQ(recorder_.threads.front(), id);
  }
  // Three rounds or more, but one state line: the observer hears a change of state, not each poll.
  EXPECT_EQ(std::vector<std::string>{"12 online"}, recorder_.states);
  for (const RoundEvent& r : recorder_.rounds) {
    EXPECT_EQ(12u, r.data_id);
    EXPECT_FALSE(r.from_cache);
    // An observer asks for the snapshot even where the output does not.
    EXPECT_EQ(25u, ParseJson(r.snapshot).size()) << r.snapshot;
  }
  EXPECT_EQ(sim_.path(), view.line);
  EXPECT_EQ("online", view.state);
  EXPECT_TRUE(view.has_round);
  EXPECT_GE(view.counters["rounds"].asInt(), 3);
  // Both counts come from one view, so they can be compared while the line runs; equal means that
  // no poll went without a round.
  EXPECT_EQ(view.counters["polls"], view.counters["rounds"]);
  EXPECT_EQ(0, view.counters["skipped"].asInt());
  EXPECT_FALSE(view.snapshot.empty());
  EXPECT_EQ(23u, view.last_round_local.size());  // "YYYY-MM-DD HH:MM:SS.mmm"
  EXPECT_GT(view.last_round_utc_ms, 0);
  EXPECT_EQ(1u, service_->Devices().size());
}

TEST_F(HostServiceTest, TheCachedRecordIsTheLinesFirstRoundOnItsThread) {
  std::string record(107, '\0');
  record[0] = 12;    // data_id, little-endian
  record[4] = 0x34;  // the first register word: 0x1234
  record[5] = 0x12;
  std::string error;
  ASSERT_TRUE(store_.PutCache(12, 5156, record.data(), static_cast<int>(record.size()), error)) << error;
  // Restore is called on the test's thread, yet makes no round there. The record becomes the first
  // round once the line's thread runs, ahead of the first poll's.
  service_->Restore(*controller_.Entries()[0]);
  DeviceService::DeviceView view;
  ASSERT_TRUE(service_->Device(12, view));
  EXPECT_FALSE(view.has_round);  // not before the line runs

  service_->Start();
  ASSERT_TRUE(recorder_.WaitForRounds(2));
  std::lock_guard<std::mutex> lock(recorder_.mutex_);
  EXPECT_TRUE(recorder_.rounds[0].from_cache);
  EXPECT_FALSE(recorder_.rounds[1].from_cache);
  // The bytes 0x34, 0x12 give 0x1234, or 4660, as the raw word without scaling, so the round was
  // made from the stored record.
  EXPECT_EQ(0x1234, ParseJson(recorder_.rounds[0].snapshot)["Ua"].asInt());
  for (const std::thread::id& id : recorder_.threads) EXPECT_NE(std::this_thread::get_id(), id);
}

TEST_F(HostServiceTest, SubmitQueuesUpToTheLimitThenSaysWhyNot) {
  service_->Start();
  EXPECT_EQ(DeviceService::Submitted::UnknownDevice, service_->Submit(13, [](SPModbus&, DeviceStats&) {}));

  // The first job holds the line until the queue behind it is full.
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::thread::id line_thread;
  SPModbus* seen = nullptr;
  ASSERT_EQ(DeviceService::Submitted::Queued, service_->Submit(12, [&](SPModbus& device, DeviceStats&) {
    line_thread = std::this_thread::get_id();
    seen = &device;
    started.set_value();
    go.wait();
  }));
  // Once the first job runs it no longer takes a place in the queue, so exactly kQueueLimit more
  // fit behind it. Without this wait the last of them could be refused.
  ASSERT_EQ(std::future_status::ready, started.get_future().wait_for(kPatience));

  std::atomic<int> ran{0};
  // One slot for each job, sized beforehand, so the jobs write to the vector without moving its
  // elements.
  std::vector<std::thread::id> threads(LineWorker::kQueueLimit);
  std::promise<void> last;
  for (size_t i = 0; i < LineWorker::kQueueLimit; ++i)
    ASSERT_EQ(DeviceService::Submitted::Queued, service_->Submit(12, [&, i](SPModbus&, DeviceStats&) {
      threads[i] = std::this_thread::get_id();
      if (++ran == static_cast<int>(LineWorker::kQueueLimit)) last.set_value();
    })) << i;
  // A refused job must not run later either: it would raise ran above kQueueLimit, which is
  // checked again after Join.
  EXPECT_EQ(DeviceService::Submitted::QueueFull, service_->Submit(12, [&](SPModbus&, DeviceStats&) { ++ran; }));
  release.set_value();
  // The last job sets the promise after its own writes and those of the earlier jobs on the same
  // thread, so line_thread, seen and threads can be read here without a lock.
  ASSERT_EQ(std::future_status::ready, last.get_future().wait_for(kPatience));
  EXPECT_EQ(static_cast<int>(LineWorker::kQueueLimit), ran.load());
  EXPECT_EQ(controller_.Entries()[0]->device, seen);
  EXPECT_NE(std::this_thread::get_id(), line_thread);
  for (const std::thread::id& id : threads) EXPECT_EQ(line_thread, id);

  service_->Stop();
  EXPECT_EQ(DeviceService::Submitted::Stopping, service_->Submit(12, [&](SPModbus&, DeviceStats&) { ++ran; }));
  service_->Join();
  EXPECT_TRUE(service_->Ended());
  EXPECT_EQ(static_cast<int>(LineWorker::kQueueLimit), ran.load());
}

// A device whose every poll completes a round and whose snapshot request throws.
class ThrowingSnapshotDevice : public SPModbus {
 public:
  int process_payload(SPModbus::tab_type, unsigned int) override { return 0; }
  // Saving a record is what makes the round. Nothing is read from the port, so the device can
  // complete rounds on a line that does not exist.
  int RefreshStatus() override {
    const char record[107] = {};
    SaveDeviceHistory(record, sizeof record);
    return 1;
  }
  // Only the snapshot request, 801, throws; other codes keep the base class's behaviour.
  int DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen, int& outUsed) override {
    if (code == 801) throw std::runtime_error("no snapshot today");
    return QORVDevice::DeviceIoControl(code, in, inLen, out, outLen, outUsed);
  }
};

TEST_F(HostTest, ASnapshotRequestThatThrowsIsReportedAndTheLineGoesOn) {
  DeviceRegistry controller(3);
  DeviceRegistry::Entry& entry = controller.Add(new ThrowingSnapshotDevice, 21);
  Json::Value settings;
  settings["portSetting"]["device"] = Path("no-such-line");
  entry.device->InitSetting(settings);
  std::string error;
  ASSERT_TRUE(controller.CheckLines(error)) << error;
  Recorder recorder;
  {
    // The inner scope destroys the service, its thread already joined, before the recorder is read
    // and the devices are deleted.
    LineService service(controller, LineWorker::Settings(), nullptr);
    service.Add(entry, 10, 60000);
    service.AddObserver(&recorder);
    service.Start();
    ASSERT_TRUE(recorder.WaitForRounds(3));
    service.Stop();
    service.Join();
  }
  std::lock_guard<std::mutex> lock(recorder.mutex_);
  // The round is still delivered, with an empty snapshot in place of the one that threw.
  for (const RoundEvent& r : recorder.rounds) EXPECT_EQ("", r.snapshot);
  controller.DeleteDevices();
}

}  // namespace
