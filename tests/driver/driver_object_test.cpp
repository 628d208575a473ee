#include "driver/orvalen_driver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "channels/rtp_video_channel.h"
#include "channels/rtsp_video_channel.h"
#include "driver/device_text.h"
#include "driver/fake_channels.h"
#include "platform/module.h"
#include "support/fake_frames.h"
#include "support/fake_host.h"

namespace telvora {
namespace {

// Sets BRENLOW_VERSION (or clears it for null) for the life of the guard;
// the driver reads it once, at construction.
class HostVersionGuard {
 public:
  explicit HostVersionGuard(const char* version) { platform::SetEnvironmentValue("BRENLOW_VERSION", version); }
  ~HostVersionGuard() { platform::SetEnvironmentValue("BRENLOW_VERSION", nullptr); }
};

class DriverObject : public ::testing::Test {
 protected:
  void SetUp() override {
    device.model.name = "X100";
    device.model.videoInputs = 2;
    device.model.valueA = 11;
    device.model.valueB = 22;
    device.connection.address = "rtsp://cam.local:8554/live/ch1";
    device.connection.port = 80;
    device.connection.connectionValue = 33;
    device.connection.userName = "admin";
    device.connection.password = "secret";
  }
  std::unique_ptr<COrvalenDriver> Make(const char* version = nullptr) {
    HostVersionGuard guard(version);
    return std::unique_ptr<COrvalenDriver>(new COrvalenDriver());
  }

  test::FakeHostDevice device;
  test::FakeLogSink log;
  test::FakeFrameAllocator allocator;
};

struct LevelCase {
  const char* version;  // null: not published
  int level;
  int expected;  // 0: never reaches the host
};

const LevelCase kLevels[] = {
    {"5.11.0.0", 1, 1},   {"5.11.0.0", 2, 2},   {"5.11.0.0", 3, 2},   {"5.11.0.0", 100, 2}, {"4.99", 3, 2},
    {"5.12.0.0", 3, 3},   {"5.12.0.0", 100, 3}, {nullptr, 100, 3},    {nullptr, 3, 3},      {"garbage", 100, 3},
    {"6.2.9.0", 100, 3},  {"6.3.0.0", 100, 100}, {"6.3.0.0", 3, 3},   {"7.0.0.0", 100, 100}, {"6.3.0.0", 4, 0},
    {"5.11.0.0", 4, 0},
};

TEST_F(DriverObject, LevelsAreAdaptedToTheHostCoreVersion) {
  for (const LevelCase& c : kLevels) {
    SCOPED_TRACE(testing::Message() << (c.version ? c.version : "(none)") << " level " << c.level);
    auto driver = Make(c.version);
    device.model.name = "";  // no start-up line in the way
    ASSERT_TRUE(driver->Open(&log, &allocator, &device));
    log.Logs().Clear();
    driver->Log(c.level, "%s: line %d", "telvora::Test", 1);
    const auto lines = log.Logs().Lines();
    if (c.expected == 0) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].first, c.expected);
      EXPECT_EQ(lines[0].second, "telvora::Test: line 1");
    }
  }
}

TEST_F(DriverObject, EmptyLinesAndLinesBeforeOpenAreDropped) {
  auto driver = Make();
  driver->Log(1, "%s", "before open");  // no sink yet
  device.model.name = "";
  ASSERT_TRUE(driver->Open(&log, &allocator, &device));
  driver->Log(1, "%s", "");
  EXPECT_TRUE(log.Logs().Lines().empty());
  EXPECT_EQ(log.NullTexts(), 0u);
}

TEST_F(DriverObject, StartUpLineNamesDriverModelAndParsedAddress) {
  struct {
    const char* version;
    int level;
  } kVersions[] = {{"5.11.0.0", 2}, {"6.2.0.0", 3}, {"6.3.0.0", 100}};
  for (const auto& v : kVersions) {
    SCOPED_TRACE(v.version);
    test::FakeLogSink sink;
    auto driver = Make(v.version);
    ASSERT_TRUE(driver->Open(&sink, &allocator, &device));
    const auto lines = sink.Logs().Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, v.level);
    EXPECT_EQ(lines[0].second, "DRIVER IS OPENED (name: Orvalen, device model: X100, address: cam.local:8554)");
  }
}

TEST_F(DriverObject, StartUpLineIsNotAFormatAndNeedsAModel) {
  device.model.name = "X%s%n100";
  device.connection.address = "10.0.0.5";
  auto driver = Make();
  ASSERT_TRUE(driver->Open(&log, &allocator, &device));
  EXPECT_EQ(log.Logs().Lines().at(0).second, "DRIVER IS OPENED (name: Orvalen, device model: X%s%n100, address: 10.0.0.5:80)");

  test::FakeLogSink quiet;
  device.model.name = "";
  ASSERT_TRUE(driver->Open(&quiet, &allocator, &device));
  EXPECT_TRUE(quiet.Logs().Lines().empty());
}

// "user:password@host" in the address field: the password never reaches
// the start-up line or the device text, and serves only when the host gave
// no credentials of its own.
TEST_F(DriverObject, UserInfoInTheAddressIsNeverShown) {
  const struct {
    const char* address;
    const char* hostUser;
    const char* hostPassword;
    bool ok;
    const char* user;
    const char* password;
  } kCases[] = {
      {"admin:12345@cam.local:8554", "", "", true, "admin", "12345"},
      {"rtsp://admin:12345@cam.local:8554/live", "", "", true, "admin", "12345"},
      {"admin:12345@cam.local:8554", "host-user", "host-pass", true, "host-user", "host-pass"},
      {"admin:12345@cam.local:bad", "", "", false, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    test::FakeLogSink sink;
    device.connection.address = c.address;
    device.connection.userName = c.hostUser;
    device.connection.password = c.hostPassword;
    auto driver = Make("6.3.0.0");
    EXPECT_EQ(driver->Open(&sink, &allocator, &device), c.ok);
    EXPECT_EQ(sink.Logs().Count("12345"), 0u);
    if (!c.ok) continue;
    EXPECT_EQ(sink.Logs().Lines().at(0).second, "DRIVER IS OPENED (name: Orvalen, device model: X100, address: cam.local:8554)");
    EXPECT_EQ(driver->GetDeviceText(), "cam.local:8554");
    EXPECT_EQ(driver->GetDeviceInfo()->userName, c.user);
    EXPECT_EQ(driver->GetDeviceInfo()->password, c.password);
  }
}

TEST_F(DriverObject, OpenCopiesTheDeviceDescription) {
  device.parameters = {{1, "/live/ch1"}, {2, "(none)"}, {4, "ignored"}};
  auto driver = Make();
  ASSERT_TRUE(driver->Open(&log, &allocator, &device));
  EXPECT_EQ(device.AskedParameters(), (std::vector<uint32_t>{1, 2, 3})) << "the first null ends the list";
  EXPECT_EQ(driver->GetParameter(1), "/live/ch1");
  EXPECT_EQ(driver->GetParameter(2), "");
  EXPECT_EQ(driver->GetParameter(4), "");
  EXPECT_EQ(driver->GetParameterNumber(2), kNoNumber);
  EXPECT_EQ(driver->GetParameterNumber(9), kNoNumber);

  DEVICE_INFO* info = driver->GetDeviceInfo();
  EXPECT_EQ(info->address, "cam.local");
  EXPECT_EQ(info->port, 8554);
  EXPECT_EQ(info->userName, "admin");
  EXPECT_EQ(info->password, "secret");
  EXPECT_EQ(info->deviceModel, "X100");
  EXPECT_EQ(info->timeoutMs, 5000u);
  EXPECT_EQ(info->noDataTimeoutMs, 15000u);
  EXPECT_EQ(driver->GetDeviceText(), "cam.local:8554");
  EXPECT_EQ(driver->GetChannelCount(), 2u);
  EXPECT_EQ(driver->GetModelValues(), std::make_pair(11u, 22u));
  EXPECT_EQ(driver->GetConnectionValue(), 33u);
  EXPECT_EQ(driver->GetReservedValue(), 0u);
  EXPECT_EQ(driver->GetFrameAllocator(), &allocator);
  EXPECT_EQ(driver->GetDriverName(), "Orvalen");

  EXPECT_EQ(log.Logs().Count("secret"), 0u);

  // A later open reads the list again; higher indexes of the earlier one stay.
  device.parameters = {{1, "+42"}};
  device.parameters[3] = "3";  // not reached: 2 is missing
  ASSERT_TRUE(driver->Open(&log, &allocator, &device));
  EXPECT_EQ(driver->GetParameterNumber(1), 42);
  EXPECT_EQ(driver->GetParameter(2), "") << "index 2 is still the earlier \"(none)\"";
}

TEST_F(DriverObject, EveryCaptureGetterGivesTheOneObject) {
  auto driver = Make();
  EXPECT_EQ(driver->GetVideoCapture(), nullptr);
  ASSERT_TRUE(driver->Open(&log, &allocator, &device));
  ipcapture::IIPVideoCaptureEx2* capture = driver->GetVideoCaptureEx2();
  ASSERT_NE(capture, nullptr);
  EXPECT_EQ(driver->GetVideoCapture(), static_cast<ipcapture::IIPVideoCapture*>(capture));
  EXPECT_EQ(driver->GetVideoCaptureEx(), static_cast<ipcapture::IIPVideoCaptureEx*>(capture));
  EXPECT_EQ(capture->GetChannelCount(), 2u);
  for (void* p : {driver->GetAuxCapture1(), driver->GetAuxCapture2(), driver->GetAuxCapture2Ex(),
                  driver->GetReserved1(), driver->GetReserved2(), driver->GetReserved3(), driver->GetReserved4()})
    EXPECT_EQ(p, nullptr);
  EXPECT_EQ(driver->CreateSecondaryChannel(0, nullptr), nullptr);
  EXPECT_EQ(driver->CreateEdgeMonitor(), nullptr);
  driver->Close();
  EXPECT_EQ(driver->GetVideoCapture(), nullptr);
}

struct FailingAddress {
  const char* address;
  const char* addressAfter;
};

TEST_F(DriverObject, AddressesThatDoNotParseFailTheOpen) {
  // The host text stays as copied unless a host part was found.
  const FailingAddress kCases[] = {{":554", ":554"}, {"", ""}, {"cam:abc", "cam"}, {"rtsp:///x", "rtsp:///x"}};
  for (const FailingAddress& c : kCases) {
    SCOPED_TRACE(c.address);
    auto driver = Make();
    device.connection.address = c.address;
    EXPECT_FALSE(driver->Open(&log, &allocator, &device));
    EXPECT_EQ(driver->GetVideoCapture(), nullptr) << "a failed open leaves the driver closed";
    EXPECT_EQ(driver->GetDeviceInfo()->address, c.addressAfter);
  }
  EXPECT_EQ(log.Logs().Count("DRIVER IS OPENED"), 0u);
}

TEST_F(DriverObject, NullHostObjectsAreRefused) {
  auto driver = Make();
  EXPECT_FALSE(driver->Open(&log, &allocator, nullptr));
  device.nullModel = true;
  EXPECT_FALSE(driver->Open(&log, &allocator, &device));
  device.nullModel = false;
  device.nullConnection = true;
  EXPECT_FALSE(driver->Open(&log, &allocator, &device));
  device.nullConnection = false;
  EXPECT_EQ(driver->GetVideoCapture(), nullptr);
  EXPECT_TRUE(driver->Open(nullptr, nullptr, &device)) << "no sink means no log lines, not a failure";
  EXPECT_EQ(driver->GetFrameAllocator(), nullptr);
}

TEST_F(DriverObject, ParameterTwoSelectsTheRtpOnlyStream) {
  const struct {
    const char* value;  // null: missing
    bool rtpOnly;
  } kCases[] = {{"1", true}, {"01", false}, {"1 ", false}, {"0", false}, {nullptr, false}};
  test::FakeFrameSink sink;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(missing)");
    test::FakeHostDevice d;
    d.parameters[1] = "/stream";
    if (c.value != nullptr) d.parameters[2] = c.value;
    auto driver = Make();
    ASSERT_TRUE(driver->Open(&log, &allocator, &d));
    EXPECT_EQ(driver->IsRtpOnlyDevice(), c.rtpOnly);

    EXPECT_EQ(driver->CreateVideoChannel(0, nullptr, nullptr), nullptr) << "no stream without a frame sink";
    std::unique_ptr<ICameraChannel> stream(driver->CreateVideoChannel(1, &sink, nullptr));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->GetChannelIndex(), 1u);
    EXPECT_EQ(stream->GetFrameSink(), &sink);
    EXPECT_EQ(dynamic_cast<CRtpVideoChannel*>(stream.get()) != nullptr, c.rtpOnly);
    EXPECT_EQ(dynamic_cast<CRtspVideoChannel*>(stream.get()) != nullptr, !c.rtpOnly);
  }
}

// A host whose parameter list never ends must not exhaust memory.
class EndlessDevice : public test::FakeHostDevice {
 public:
  const char* GetDeviceParameter(uint32_t) override { return "x"; }
};

TEST_F(DriverObject, AnEndlessParameterListIsCutWithAWarning) {
  EndlessDevice endless;
  endless.connection.address = "cam";
  auto driver = Make();
  ASSERT_TRUE(driver->Open(&log, &allocator, &endless));
  EXPECT_EQ(log.Logs().CountAtLevel(2, "parameters; the rest are ignored"), 1u);
  EXPECT_EQ(driver->GetParameter(CIPCaptureDriver::kMaxParameters), "x");
  EXPECT_EQ(driver->GetParameter(CIPCaptureDriver::kMaxParameters + 1), "");
}

// Streams made by the test, so that a re-open can be seen closing them.
class DriverWithFakeStreams : public COrvalenDriver {
 public:
  ~DriverWithFakeStreams() override { Close(); }
  ICameraChannel* CreateVideoChannel(uint32_t channel, IHostFrameSink* sink, const CHANNEL_SETTINGS* s) override {
    return creator.CreateVideoChannel(channel, sink, s);
  }
  test::FakeChannelCreator creator;
};

TEST_F(DriverObject, OpenOnAnOpenDriverClosesItFirst) {
  DriverWithFakeStreams driver;
  test::FakeFrameSink sink;
  test::FakeHostStreamSettings settings;
  ASSERT_TRUE(driver.Open(&log, &allocator, &device));
  ASSERT_TRUE(driver.GetVideoCapture()->OpenChannel(1, &sink, &settings));
  ASSERT_TRUE(driver.Open(&log, &allocator, &device));
  EXPECT_EQ(driver.creator.journal.Count("stop 1/0"), 1u);
  EXPECT_EQ(driver.creator.journal.Count("delete 1/0"), 1u);
  EXPECT_FALSE(driver.GetVideoCapture()->CloseChannel(1)) << "the new capture object starts empty";
}

class ThrowingSink : public IHostLogSink {
 public:
  void Write(CDebugInfoIf*) override { throw 1; }
};

TEST_F(DriverObject, AThrowingLogSinkDoesNotEscapeOpen) {
  ThrowingSink sink;
  auto driver = Make();
  bool result = true;
  EXPECT_NO_THROW(result = driver->Open(&sink, &allocator, &device));
  EXPECT_FALSE(result);
  EXPECT_EQ(driver->GetVideoCapture(), nullptr);
}

TEST_F(DriverObject, LogIsSafeFromManyThreads) {
  auto driver = Make("6.3.0.0");
  ASSERT_TRUE(driver->Open(&log, &allocator, &device));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&driver, t] {
      for (int i = 0; i < 200; ++i) driver->Log(3, "%s: thread %d line %d", "telvora::Test", t, i);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(log.Logs().CountAtLevel(3, "telvora::Test: thread"), 800u);
}

}  // namespace
}  // namespace telvora
