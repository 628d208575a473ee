// The RTSP video channel against the fake camera: depacketizer choice,
// UDP and interleaved streaming, signal loss and recovery, port probing,
// recovery without waiting for the frame gap, host calls from inside the
// host's callbacks, and inputs that cannot work.
#include "channels/rtsp_video_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "channels/channel_test_kit.h"
#include "support/fake_rtsp_camera.h"
#include "driver/ip_video_capture.h"
#include "media/h264_rtp_media_parser.h"
#include "media/jpeg_rtp_media_parser.h"
#include "media/mpeg4_rtp_media_parser.h"
#include "support/scripted_rtsp_server.h"
#include "threading/time.h"

namespace telvora {
namespace {

using namespace std::chrono_literals;
using test::DeviceRig;
using test::FakeCameraOptions;
using test::FakeRtspCamera;
using test::FourCC;

enum class Kind { kH264, kMpeg4, kJpeg, kNone };

TEST(RtspVideoChannel, RtpmapChoosesTheDepacketizer) {
  struct Case {
    const char* rtpmap;
    Kind kind;
  };
  const Case kCases[] = {
      {"H264/90000", Kind::kH264},    {"h264/90000", Kind::kH264},          {"H264", Kind::kH264},
      {"MP4V-ES/90000", Kind::kMpeg4}, {"MPEG4-GENERIC/90000", Kind::kMpeg4}, {"mp4v-es/90000", Kind::kMpeg4},
      {"JPEG/90000", Kind::kJpeg},    {"", Kind::kJpeg},                    {"H265/90000", Kind::kNone},
      {"H26", Kind::kNone},           {"mpeg", Kind::kNone},                {" H264/90000", Kind::kNone},
  };
  test::FakeDriver driver;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rtpmap);
    std::unique_ptr<CRTPMediaParser> parser(CreateParserForRtpmap(c.rtpmap, &driver));
    switch (c.kind) {
      case Kind::kH264: EXPECT_NE(dynamic_cast<CH264RTPMediaParser*>(parser.get()), nullptr); break;
      case Kind::kMpeg4: EXPECT_NE(dynamic_cast<CMpeg4RTPMediaParser*>(parser.get()), nullptr); break;
      case Kind::kJpeg: EXPECT_NE(dynamic_cast<CJpegRTPMediaParser*>(parser.get()), nullptr); break;
      case Kind::kNone: EXPECT_EQ(parser, nullptr); break;
    }
  }
}

// Exposes the session parameters the channel hands to its RTSP client.
class ParameterProbe : public CRtspVideoChannel {
 public:
  using CRtspVideoChannel::CRtspVideoChannel;
  using CRtspVideoChannel::FillSessionParameters;
};

TEST(RtspVideoChannel, StreamPathDecidesTheServerPort) {
  struct Case {
    const char* path;  // device parameter 1
    uint16_t port;
    const char* expectedPath;
  };
  const Case kCases[] = {
      {"", 554, ""},
      {"(none)", 554, ""},
      {"/live/ch1", 8554, "/live/ch1"},
      // A whole URL: its path, and its port when it names one.
      {"rtsp://cam:8555/live/ch1?x=1", 8555, "/live/ch1?x=1"},
      {"rtsp://admin:secret@cam/live", 8554, "/live"},
      {"RTSP://cam", 8554, "/"},
      {"rtsp://cam:99999/live", 8554, "/live"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    DeviceRig rig(8554);
    rig.driver.SetParameter(1, c.path);
    ParameterProbe channel(0, &rig.driver, &rig.sink);
    RTSP_CONNECTION_INFO connection;
    channel.FillSessionParameters(connection);
    EXPECT_EQ(connection.serverPort, c.port);
    EXPECT_EQ(connection.path, c.expectedPath);
  }
}

FakeCameraOptions H264Camera() {
  FakeCameraOptions options;
  options.packets = test::H264Packets();
  return options;
}

std::string SetupRequest(const FakeRtspCamera& camera) {
  for (const FakeRtspCamera::Request& r : camera.Requests())
    if (r.method == "SETUP") return r.text;
  return std::string();
}

unsigned ClientPortOf(const std::string& setup) {
  const size_t at = setup.find("client_port=");
  return at == std::string::npos ? 0 : static_cast<unsigned>(std::atoi(setup.c_str() + at + 12));
}

class IntegrationRtspChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::H264Stream().empty()) GTEST_SKIP() << "ffmpeg with libx264 is needed for the H.264 clip";
    m_threads = test::CountOwnThreads();
  }
  void TearDown() override {
    if (!IsSkipped()) {
      EXPECT_TRUE(test::WaitForThreadCount(m_threads, 3000ms)) << "threads left: " << test::CountOwnThreads() - m_threads;
    }
  }
  // A channel on the rig, started. The rig's host folder is a fresh one,
  // with configuration as its Orvalen.xml when given.
  std::unique_ptr<CRtspVideoChannel> StartChannel(DeviceRig& rig, const std::string& configuration = "") {
    m_hosts.push_back(std::make_unique<test::TempFolder>());
    if (!configuration.empty()) {
      EXPECT_TRUE(m_hosts.back()->Write("Orvalen.xml", configuration));
    }
    rig.driver.SetHostDirectory(m_hosts.back()->Path());
    auto channel = std::make_unique<CRtspVideoChannel>(0, &rig.driver, &rig.sink);
    CHANNEL_SETTINGS settings{};
    EXPECT_TRUE(channel->Start(&settings));
    return channel;
  }
  size_t m_threads = 0;
  std::vector<std::unique_ptr<test::TempFolder>> m_hosts;
};

TEST_F(IntegrationRtspChannel, StreamsH264OverUdpAndStopsWithTeardown) {
  FakeRtspCamera camera(H264Camera());
  DeviceRig rig(camera.Port());
  auto channel = StartChannel(rig);
  ASSERT_TRUE(rig.sink.WaitForFrames(15, 15s)) << "frames: " << rig.sink.FrameCount();
  EXPECT_EQ(channel->GetState(), kStateStreaming);

  const unsigned port = ClientPortOf(SetupRequest(camera));
  EXPECT_GE(port, 3556u);
  EXPECT_LE(port, 4554u);
  EXPECT_EQ(port % 2, 0u);
  EXPECT_NE(SetupRequest(camera).find("client_port=" + std::to_string(port) + "-" + std::to_string(port + 1)),
            std::string::npos);
  EXPECT_EQ(test::CountOwnProbedPorts(), 2u) << "the RTP and RTCP ports of the pair";

  const auto frames = rig.sink.Frames();
  EXPECT_EQ(frames.front().format, FourCC("H264")) << "the first frame handed over is a key frame";
  bool delta = false;
  for (const auto& f : frames) {
    EXPECT_TRUE(f.format == FourCC("H264") || f.format == FourCC("I264"));
    delta = delta || f.format == FourCC("I264");
    EXPECT_EQ(f.width, 320u);
    EXPECT_EQ(f.height, 240u);
    ASSERT_GT(f.bytes.size(), 8u);
    EXPECT_EQ(f.bytes[0], 0);
    EXPECT_EQ(f.bytes[1], 0);
    EXPECT_EQ(f.bytes[2], 1);
  }
  EXPECT_TRUE(delta);
  for (int64_t offset : rig.sink.OffsetsMs()) EXPECT_LT(offset < 0 ? -offset : offset, 100) << "frame time vs wall clock";
  EXPECT_EQ(rig.driver.Logs().CountAtLevel(3, "Camera 127.0.0.1 is online (Rec)"), 1u);

  channel->Stop();
  EXPECT_EQ(channel->GetState(), kStateStopped);
  EXPECT_EQ(rig.driver.Logs().CountAtLevel(3, "Camera 127.0.0.1 is offline. Channel was stopped (Rec)"), 1u);
  EXPECT_TRUE(camera.WaitForCount("TEARDOWN", 1, 2000ms));
  EXPECT_EQ(test::CountOwnProbedPorts(), 0u);
  channel.reset();
  EXPECT_EQ(rig.allocator.Created(), rig.allocator.Released());
}

TEST_F(IntegrationRtspChannel, LosesTheSignalAndComesBackOnline) {
  FakeRtspCamera camera(H264Camera());
  DeviceRig rig(camera.Port());
  auto channel = StartChannel(rig);
  ASSERT_TRUE(rig.sink.WaitForFrames(5, 15s));
  ASSERT_TRUE(rig.driver.Logs().WaitFor("is online (Rec)", 1000ms));

  camera.SetSending(false);
  const auto stopped = std::chrono::steady_clock::now();
  // The stream counts as dead once the last frame is older than half the
  // no-data time-out (1 s here); the signal is lost after the full 2 s.
  EXPECT_TRUE(test::WaitUntil([&] { return channel->GetState() == kStateSignalLost; }, 3000ms));
  ASSERT_TRUE(rig.sink.WaitForSignalLost(1, 6000ms));
  const auto lastFrame = rig.sink.LastFrameAt();
  const auto lost = std::chrono::steady_clock::now();
  EXPECT_GE(lost - lastFrame, 1900ms) << "OnSignalLost only after the no-data time-out";
  EXPECT_LT(lost - stopped, 5000ms);
  EXPECT_TRUE(rig.driver.Logs().WaitFor("Signal was lost for camera 127.0.0.1 (Rec)", 1000ms));
  EXPECT_EQ(rig.driver.Logs().CountAtLevel(1, "telvora::CBaseCameraChannel::SetCameraState: Signal was lost for camera "
                                              "127.0.0.1 (Rec)"),
            1u);

  const size_t before = rig.sink.FrameCount();
  camera.SetSending(true);
  ASSERT_TRUE(rig.sink.WaitForFrames(before + 5, 15s)) << "frames flow again after the camera resumes";
  EXPECT_TRUE(test::WaitUntil([&] { return channel->GetState() == kStateStreaming; }, 2000ms));
  EXPECT_EQ(rig.driver.Logs().Count("is online (Rec)"), 2u) << "exactly one new online line";
  EXPECT_GE(camera.Connections(), 2u) << "the channel set the session up again";
  channel->Stop();
}

TEST_F(IntegrationRtspChannel, InterleavedFromTheConfigurationKeepsAStrictSessionAlive) {
  FakeCameraOptions options = H264Camera();
  options.sessionTimeoutS = 4;
  options.strictTimeout = true;
  FakeRtspCamera camera(options);
  DeviceRig rig(camera.Port());
  auto channel = StartChannel(rig, test::InterleavedConfiguration());
  ASSERT_TRUE(rig.sink.WaitForFrames(5, 15s));

  const std::string setup = SetupRequest(camera);
  EXPECT_NE(setup.find("Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"), std::string::npos) << setup;
  EXPECT_EQ(setup.find("client_port"), std::string::npos);
  EXPECT_EQ(test::CountOwnUdpSockets(), 0u) << "no UDP socket for interleaved transport";

  // Past twice the session time-out, frames still come over the one session.
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(9000ms);
  const size_t count = rig.sink.FrameCount();
  EXPECT_TRUE(rig.sink.WaitForFrames(count + 5, 2000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - rig.sink.LastFrameAt(), 500ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9000ms);
  std::string timeline;
  for (const auto& r : camera.Requests())
    timeline += r.method + " at " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(r.at - start).count()) + " ms\n";
  EXPECT_EQ(camera.ExpiredSessions(), 0u) << timeline;
  EXPECT_EQ(camera.Connections(), 1u);
  EXPECT_GE(camera.Count("OPTIONS"), 2u);
  EXPECT_EQ(test::CountOwnUdpSockets(), 0u);
  EXPECT_EQ(rig.driver.Logs().Count("is online (Rec)"), 1u);
  channel->Stop();
  EXPECT_TRUE(camera.WaitForCount("TEARDOWN", 1, 2000ms));
}

TEST_F(IntegrationRtspChannel, WithoutKeepAliveTheStrictCameraDropsTheSession) {
  // The counterpart of the test above: it shows that the camera is strict.
  FakeCameraOptions options = H264Camera();
  options.sessionTimeoutS = 4;
  options.strictTimeout = true;
  FakeRtspCamera camera(options);
  DeviceRig rig(camera.Port());
  auto channel = StartChannel(rig, "<Configuration><Default><VideoChannel><RTPMode>RTPoverRTSP</RTPMode>"
                                   "<KeepAlive>0</KeepAlive></VideoChannel></Default></Configuration>");
  ASSERT_TRUE(rig.sink.WaitForFrames(5, 15s));
  EXPECT_TRUE(test::WaitUntil([&] { return camera.ExpiredSessions() >= 1; }, 8000ms));
  EXPECT_EQ(camera.Count("OPTIONS"), 0u);
  // The channel notices the dropped session and sets up a new one.
  EXPECT_TRUE(test::WaitUntil([&] { return camera.Connections() >= 2; }, 8000ms));
  channel->Stop();
}

TEST_F(IntegrationRtspChannel, PortProbingSkipsAPortWithStrayTraffic) {
  std::atomic<bool> stray{true};
  std::thread noise([&] {
    const std::vector<uint8_t> datagram(64, 0x80);
    while (stray) {
      test::SendDatagram(datagram, "127.0.0.1", 3556);
      std::this_thread::sleep_for(20ms);
    }
  });
  FakeRtspCamera camera(H264Camera());
  DeviceRig rig(camera.Port());
  auto channel = StartChannel(rig);
  const bool setUp = camera.WaitForCount("SETUP", 1, 15s);
  stray = false;
  noise.join();
  ASSERT_TRUE(setUp);
  EXPECT_GE(ClientPortOf(SetupRequest(camera)), 3558u);
  EXPECT_TRUE(rig.sink.WaitForFrames(5, 15s));
  channel->Stop();
}

TEST_F(IntegrationRtspChannel, UnknownRtpmapEndsTheSessionAndRetries) {
  FakeCameraOptions options = H264Camera();
  options.rtpmap = "H265/90000";
  FakeRtspCamera camera(options);
  DeviceRig rig(camera.Port());
  auto channel = StartChannel(rig);
  EXPECT_TRUE(camera.WaitForCount("DESCRIBE", 2, 8000ms)) << "a clean retry";
  EXPECT_GE(camera.Count("TEARDOWN"), 1u);
  EXPECT_EQ(camera.Count("SETUP"), 0u);
  const std::string line = "telvora::CRtspVideoChannel::SdpInfoReceived: Unable to handle RTP video data from device "
                           "127.0.0.1:" + std::to_string(camera.Port()) + " - unexpected payload type \"H265/90000\"";
  EXPECT_GE(rig.driver.Logs().CountAtLevel(1, line), 1u);
  EXPECT_NE(channel->GetState(), kStateStreaming);
  channel->Stop();
  EXPECT_EQ(rig.sink.OnFrameCalls(), 0u);
  EXPECT_EQ(rig.allocator.Created(), 0);
}

TEST_F(IntegrationRtspChannel, CameraThatRefusesIsReportedOnceAndRecordedWhenItComesUp) {
  uint16_t port = 0;
  {
    FakeRtspCamera placeholder(FakeCameraOptions{});
    port = placeholder.Port();  // closed again: connections are refused
  }
  DeviceRig rig(port);
  auto channel = StartChannel(rig);
  const std::string line = "Device 127.0.0.1:" + std::to_string(port) + ": no RTSP connection to the device";
  EXPECT_TRUE(rig.driver.Logs().WaitFor(line, 3000ms));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(rig.driver.Logs().CountAtLevel(1, line), 1u) << "one line, however many retries";
  EXPECT_EQ(rig.sink.OnFrameCalls(), 0u);

  FakeCameraOptions options = H264Camera();
  options.port = port;
  FakeRtspCamera camera(options);
  ASSERT_EQ(camera.Port(), port);
  EXPECT_TRUE(rig.sink.WaitForFrames(5, 10s)) << "a later retry finds the camera";
  EXPECT_EQ(rig.driver.Logs().Count("Camera 127.0.0.1 is online (Rec)"), 1u);
  channel->Stop();
}

TEST_F(IntegrationRtspChannel, RefusalsAreReportedOnce) {
  struct Case {
    const char* answer;
    const char* line;  // after "Device 127.0.0.1:<port>"
    bool retryConnects;  // the second request comes on a new connection
    bool toSetup;        // DESCRIBE is answered, SETUP refused, TEARDOWN answered
  };
  const Case kCases[] = {
      {"RTSP/1.0 401 Unauthorized\r\nCSeq: {cseq}\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n\r\n",
       ": the device refused the user name and password (401)", false, false},
      // A stream path the camera does not know must not retry in silence.
      {"RTSP/1.0 404 Not Found\r\nCSeq: {cseq}\r\n\r\n", ": the device answered RTSP status 404, retrying", true,
       false},
      // A server that offers no interleaved transport (VLC's, for one).
      {"RTSP/1.0 461 Unsupported transport\r\nCSeq: {cseq}\r\n\r\n",
       ": the device answered RTSP status 461, retrying", true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    test::ScriptedRtspServer server;
    const std::string sdp = "v=0\r\ns=-\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    const std::string describe = test::DescribeAnswer(sdp);
    if (c.toSetup) server.ExpectAny().Send(describe);
    server.ExpectAny().Send(c.answer);
    if (c.toSetup) server.ExpectAny().Send(test::OkAnswer());
    if (c.retryConnects) server.Reaccept();
    if (c.toSetup) server.ExpectAny().Send(describe);
    server.ExpectAny().Send(c.answer);
    server.Start();
    DeviceRig rig(server.Port());
    rig.driver.Info().userName = "admin";
    rig.driver.Info().password = "wrong";
    auto channel = StartChannel(rig);
    const std::string line = "Device 127.0.0.1:" + std::to_string(server.Port()) + c.line;
    EXPECT_TRUE(rig.driver.Logs().WaitFor(line, 5000ms)) << "the retry after the refusal says why";
    EXPECT_TRUE(server.WaitDone(10000)) << "both attempts were refused";
    channel->Stop();
    EXPECT_EQ(rig.driver.Logs().CountAtLevel(1, line), 1u);
    EXPECT_EQ(rig.driver.Logs().Count("wrong"), 0u);
    EXPECT_EQ(server.Failures(), std::vector<std::string>{});
  }
}

TEST_F(IntegrationRtspChannel, AddressThatDoesNotResolveRetriesQuietly) {
  struct Case {
    const char* configuration;  // Orvalen.xml, or null for none
  };
  const Case kCases[] = {{nullptr}, {"interleaved"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.configuration != nullptr ? c.configuration : "udp");
    DeviceRig rig(554, "no-such-camera.invalid");
    auto channel = StartChannel(rig, c.configuration != nullptr ? test::InterleavedConfiguration() : "");
    std::this_thread::sleep_for(2500ms);  // two or three attempts
    EXPECT_NE(channel->GetState(), kStateStreaming);
    const auto before = std::chrono::steady_clock::now();
    channel->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3000ms) << "a failing start does not hold up the stop";
    EXPECT_EQ(rig.sink.OnFrameCalls(), 0u);
    EXPECT_EQ(test::CountOwnProbedPorts(), 0u);
    EXPECT_EQ(rig.driver.Logs().Count("is online"), 0u);
    EXPECT_EQ(rig.driver.Logs().CountAtLevel(1, "Device no-such-camera.invalid:554: the address cannot be resolved"),
              1u)
        << "one line, however many retries";
  }
}

TEST_F(IntegrationRtspChannel, StreamStaysUpThroughRefusedFramesAndClockSteps) {
  struct Case {
    const char* name;
    bool refuse;       // the host refuses every frame
    int64_t stepMs;    // the wall clock is set by this much
  };
  const Case kCases[] = {
      {"host refuses frames", true, 0},
      {"clock one hour ahead", false, 3600 * 1000},
      {"clock one hour back", false, -3600 * 1000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeRtspCamera camera(H264Camera());
    DeviceRig rig(camera.Port());
    auto channel = StartChannel(rig);
    ASSERT_TRUE(rig.sink.WaitForFrames(5, 15s));
    if (c.refuse) rig.sink.SetMode(test::FakeFrameSink::Mode::kRefuse);
    SetWallClockOffsetForTesting(c.stepMs * 10000);
    // Two and a half no-data time-outs of frames from the one session.
    const size_t sent = camera.FramesSent();
    EXPECT_TRUE(test::WaitUntil([&] { return camera.FramesSent() >= sent + 125; }, 20s));
    const size_t calls = rig.sink.OnFrameCalls();
    EXPECT_TRUE(rig.sink.WaitForCalls(calls + 5, 2000ms)) << "frames still reach the host";
    EXPECT_EQ(camera.Connections(), 1u) << "no restart";
    EXPECT_EQ(rig.sink.SignalLostCount(), 0u);
    EXPECT_EQ(channel->GetState(), kStateStreaming);
    if (!c.refuse) {
      // The sink compares with the system's clock, which the step left alone.
      const int64_t offset = rig.sink.OffsetsMs().back() - c.stepMs;
      EXPECT_LT(offset < 0 ? -offset : offset, 1000) << "frame times follow the stepped wall clock";
    }
    channel->Stop();
    SetWallClockOffsetForTesting(0);
  }
}

TEST_F(IntegrationRtspChannel, PacketsWithoutAFrameGetTheWholeTimeOut) {
  struct Case {
    const char* name;
    const char* rtpmap;
    bool streams;  // else every session ends without a frame
  };
  const Case kCases[] = {
      // Each session starts one frame past the key frame: nine delta frames,
      // 1.35 s, before the next one, past half the 2 s time-out.
      {"first key frame late", "H264/90000", true},
      // H.264 packets that the JPEG depacketizer never makes a frame of.
      {"no frame at all", "JPEG/90000", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeCameraOptions options = H264Camera();
    options.rtpmap = c.rtpmap;
    while (options.firstPacket < options.packets.size() && !options.packets[options.firstPacket].marker)
      ++options.firstPacket;
    ++options.firstPacket;
    options.frameIntervalMs = 150;
    FakeRtspCamera camera(options);
    DeviceRig rig(camera.Port());
    auto channel = StartChannel(rig);
    const std::string line = "packets arrive but no frame came within 2000 ms, restarting the stream";
    if (c.streams) {
      ASSERT_TRUE(rig.sink.WaitForFrames(3, 15s));
      EXPECT_EQ(camera.Connections(), 1u) << "the first session waited for its key frame";
      EXPECT_EQ(rig.sink.Frames().front().format, FourCC("H264"));
      EXPECT_EQ(rig.driver.Logs().Count(line), 0u);
    } else {
      EXPECT_TRUE(test::WaitUntil([&] { return camera.Connections() >= 3; }, 15s));
      EXPECT_EQ(rig.driver.Logs().CountAtLevel(2, line), 1u) << "one line, however many restarts";
    }
    channel->Stop();
  }
}

TEST_F(IntegrationRtspChannel, InterleavedGoodbyeRestartsOnceAndStreamsOn) {
  FakeRtspCamera camera(H264Camera());
  DeviceRig rig(camera.Port());
  auto channel = StartChannel(rig, test::InterleavedConfiguration());
  ASSERT_TRUE(rig.sink.WaitForFrames(5, 15s));
  camera.SendBye();
  ASSERT_TRUE(test::WaitUntil([&] { return camera.Connections() == 2; }, 5000ms));
  const size_t frames = rig.sink.FrameCount();
  ASSERT_TRUE(rig.sink.WaitForFrames(frames + 5, 5000ms));
  // The goodbye belonged to the first session only.
  const size_t sent = camera.FramesSent();
  EXPECT_TRUE(test::WaitUntil([&] { return camera.FramesSent() >= sent + 100; }, 20s));
  EXPECT_EQ(camera.Connections(), 2u);
  EXPECT_EQ(channel->GetState(), kStateStreaming);
  channel->Stop();
}

// Streams of a capture object made on the rig's driver.
class RigChannelCreator : public IVideoChannelCreator {
 public:
  explicit RigChannelCreator(IDriver* driver) : m_driver(driver) {}
  ICameraChannel* CreateVideoChannel(uint32_t channel, IHostFrameSink* sink, const CHANNEL_SETTINGS*) override {
    return new CRtspVideoChannel(channel, m_driver, sink);
  }
  ISecondaryChannel* CreateSecondaryChannel(uint32_t, IHostFrameSink*) override { return nullptr; }
  IEdgeMonitor* CreateEdgeMonitor() override { return nullptr; }

 private:
  IDriver* m_driver;
};

TEST_F(IntegrationRtspChannel, HostCallsFromInsideItsOwnCallbacksAreRefused) {
  struct Case {
    const char* name;
    bool inSignalLost;  // else in OnFrame
    bool change;        // ChangeChannelFormat, else CloseChannel
  };
  const Case kCases[] = {
      {"CloseChannel in OnFrame", false, false},
      {"ChangeChannelFormat in OnFrame", false, true},
      {"CloseChannel in OnSignalLost", true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeRtspCamera camera(H264Camera());
    DeviceRig rig(camera.Port());
    RigChannelCreator creator(&rig.driver);
    CIPVideoCapture capture(&creator, 1, &rig.driver);
    test::CallingSink sink;
    test::FakeHostFrameSize size;
    sink.call = [&] { return c.change ? capture.ChangeChannelFormat(0, &size, 0) : capture.CloseChannel(0); };
    test::FakeHostStreamSettings settings;
    ASSERT_TRUE(capture.OpenChannel(0, &sink, &settings));
    ASSERT_TRUE(sink.WaitForFrames(3, 15s));
    if (c.inSignalLost) {
      sink.onSignalLost = true;
      camera.SetSending(false);
    } else {
      sink.onFrame = true;
    }
    ASSERT_TRUE(test::WaitUntil([&] { return sink.results.load() != 0; }, 10s)) << "the call did not return";
    EXPECT_EQ(sink.results.load(), 1) << "refused";
    EXPECT_TRUE(rig.driver.Logs().WaitFor("cannot be changed from inside its own callback", 1000ms));
    camera.SetSending(true);
    const size_t frames = sink.FrameCount();
    EXPECT_TRUE(sink.WaitForFrames(frames + 3, 15s)) << "the stream goes on";
    EXPECT_TRUE(capture.CloseChannel(0)) << "and closes from the host's own thread";
  }
}

// A host that holds OnFrame past the stop limit: CloseChannel still returns
// within twice the 1 s time-out, and once the host lets go the stream's
// threads end without another call (ASan in CI checks that nothing leaks).
TEST_F(IntegrationRtspChannel, CloseChannelLeavesAThreadHeldInTheHostToEndByItself) {
  for (const bool interleaved : {false, true}) {
    SCOPED_TRACE(interleaved ? "interleaved" : "UDP");
    test::TempFolder folder;
    if (interleaved) {
      ASSERT_TRUE(folder.Write("Orvalen.xml", test::InterleavedConfiguration()));
    }
    FakeRtspCamera camera(H264Camera());
    const size_t threads = test::CountOwnThreads();
    DeviceRig rig(camera.Port());
    rig.driver.SetHostDirectory(folder.Path());
    RigChannelCreator creator(&rig.driver);
    auto capture = std::make_unique<CIPVideoCapture>(&creator, 1, &rig.driver);
    test::FakeHostStreamSettings settings;
    ASSERT_TRUE(capture->OpenChannel(0, &rig.sink, &settings));
    ASSERT_TRUE(rig.sink.WaitForFrames(3, 15s));
    rig.sink.SetMode(test::FakeFrameSink::Mode::kBlock);
    ASSERT_TRUE(test::WaitUntil([&] { return rig.sink.IsBlocked(); }, 10s));
    // A close that waits for the host fails here instead of hanging.
    std::promise<void> closed;
    std::thread guard([&, done = closed.get_future()] {
      if (done.wait_for(10s) == std::future_status::timeout) rig.sink.Unblock();
    });
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_TRUE(capture->CloseChannel(0));
    const auto closeMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count();
    closed.set_value();
    guard.join();
    EXPECT_LT(closeMs, 4000) << "the limit is 2000 ms";
    EXPECT_TRUE(rig.sink.IsBlocked());
    EXPECT_EQ(rig.driver.Logs().CountAtLevel(2, "cannot be stopped and will be terminated now"), 1u);
    EXPECT_EQ(rig.driver.Holds(), 1) << "the thread left running keeps the driver";
    capture.reset();
    const size_t calls = rig.sink.OnFrameCalls();
    const size_t lost = rig.sink.SignalLostCount();
    rig.sink.Unblock();
    // The release is the thread's last use of anything of the test's.
    EXPECT_TRUE(test::WaitUntil([&] { return rig.driver.Holds() == 0; }, 15s));
    EXPECT_TRUE(test::WaitForThreadCount(threads, 15s)) << test::CountOwnThreads() - threads << " threads left";
    EXPECT_EQ(rig.sink.OnFrameCalls(), calls) << "a frame reached the host after CloseChannel returned";
    EXPECT_EQ(rig.sink.SignalLostCount(), lost);
  }
}

}  // namespace
}  // namespace telvora
