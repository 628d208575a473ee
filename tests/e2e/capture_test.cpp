// orvalen-capture with the driver against real peers: the test camera for
// every codec and transport and both authentication methods, FFmpeg as a
// bare RTP sender, VLC as another RTSP server, and stop signals. Every
// recorded file must decode.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "e2e_peers.h"
#include "e2e_summary.h"

namespace e2e {
namespace {

struct Recording {
  int status = -1;
  std::string output;
  std::string summary;
};

Recording Record(const std::string& url, std::vector<std::string> options, const std::string& out,
                 int timeoutMs = 60000) {
  std::vector<std::string> argv = {CapturePath(), "--out", out, "--quiet"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(url);
  Recording r;
  r.status = RunCommand(argv, timeoutMs, &r.output);
  r.summary = ReadFile(out + "/summary.json");
  return r;
}

// The file the driver's frames went to decodes cleanly, has the served
// size, and its frame count is within 15% of fps x seconds streamed.
void ExpectPlayable(const std::string& file, const std::string& summary, int width, int height, int fps) {
  SCOPED_TRACE(file);
  EXPECT_EQ(DecodeErrors(file), "");
  ProbeResult probe = ProbeVideo(file);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(probe.width, width);
  EXPECT_EQ(probe.height, height);
  double streamed = JsonNumber(summary, "streamed_s");
  double expected = fps * streamed;
  EXPECT_GE(probe.frames, 0.85 * expected) << summary;
  EXPECT_LE(probe.frames, 1.15 * expected + 1) << summary;
  EXPECT_EQ(JsonNumber(summary, "width"), width);
  EXPECT_EQ(JsonNumber(summary, "height"), height);
  EXPECT_EQ(JsonNumber(summary, "bad_frames"), 0);
}

struct CodecCase {
  const char* codec;
  const char* file;
};
const CodecCase kCodecs[] = {{"h264", "stream.h264"}, {"jpeg", "stream.mjpeg"}, {"mpeg4", "stream.m4v"}};

class CaptureCodecTransport : public testing::TestWithParam<std::tuple<CodecCase, const char*>> {};

TEST_P(CaptureCodecTransport, RecordsPlayableFiles) {
  const CodecCase& codec = std::get<0>(GetParam());
  const char* transport = std::get<1>(GetParam());
  TempDir dir;
  ChildProcess camera;
  std::string error;
  // The camera offers only the transport under test, so a driver that
  // ignored Orvalen.xml would record nothing.
  std::string url = StartTestcam(
      &camera, {"--codec", codec.codec, "--size", "320x240", "--fps", "25", "--protocols", transport}, dir.Path(),
      &error);
  ASSERT_FALSE(url.empty()) << error;
  Recording r = Record(url, {"--duration", "6", "--transport", transport}, dir.Path() + "/out");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_GE(JsonNumber(r.summary, "key_frames"), 1) << r.summary;
  EXPECT_LT(JsonNumber(r.summary, "first_frame_ms"), 5000) << r.summary;
  EXPECT_EQ(JsonNumber(r.summary, "online_events"), 1) << r.output;
  EXPECT_EQ(JsonNumber(r.summary, "signal_lost"), 0) << r.summary;
  EXPECT_EQ(JsonNumber(r.summary, "frames_not_released"), 0) << r.summary;
  ExpectPlayable(dir.Path() + "/out/" + codec.file, r.summary, 320, 240, 25);
  camera.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    All, CaptureCodecTransport, testing::Combine(testing::ValuesIn(kCodecs), testing::Values("udp", "tcp")),
    [](const testing::TestParamInfo<std::tuple<CodecCase, const char*>>& info) {
      return std::string(std::get<0>(info.param).codec) + "_" + std::get<1>(info.param);
    });

// An MPEG-4 camera that sends its configuration only in the SDP, with a
// GOV header before each I-VOP: the frames still start at the I-VOP.
TEST(CaptureMpeg4, ConfigurationOnlyInTheSdp) {
  TempDir dir;
  ChildProcess camera;
  std::string error;
  std::string url = StartTestcam(&camera, {"--codec", "mpeg4", "--size", "320x240"}, dir.Path(), &error,
                                 {{"ORVALEN_TESTCAM_MPEG4_CONFIG", "sdp"}});
  ASSERT_FALSE(url.empty()) << error;
  Recording r = Record(url, {"--duration", "6"}, dir.Path() + "/out");
  ASSERT_EQ(r.status, 0) << r.output;
  ExpectPlayable(dir.Path() + "/out/stream.m4v", r.summary, 320, 240, 25);
  camera.Stop();
}

class CaptureAuth : public testing::TestWithParam<const char*> {};

TEST_P(CaptureAuth, RightPasswordRecordsWrongOneEndsWithStatusOne) {
  TempDir dir;
  ChildProcess camera;
  std::string error;
  std::string url = StartTestcam(
      &camera, {"--codec", "h264", "--size", "320x240", "--auth", GetParam(), "--user", "alice", "--password", "s3 cr@t"},
      dir.Path(), &error);
  ASSERT_FALSE(url.empty()) << error;
  Recording good = Record(WithCredentials(url, "alice", "s3%20cr%40t"), {"--duration", "4"}, dir.Path() + "/good");
  EXPECT_EQ(good.status, 0) << good.output;
  EXPECT_GT(JsonNumber(good.summary, "frames"), 0) << good.summary;

  auto start = std::chrono::steady_clock::now();
  Recording bad = Record(url, {"--duration", "4", "--user", "alice", "--password", "wrong"}, dir.Path() + "/bad");
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(bad.status, 1) << bad.output;
  EXPECT_EQ(JsonNumber(bad.summary, "frames"), 0) << bad.summary;
  EXPECT_LT(took, 30) << "closing after a refused login hung";
  EXPECT_EQ(bad.output.find("wrong"), std::string::npos) << "the password reached the console";
  EXPECT_EQ(bad.summary.find("alice"), std::string::npos) << "credentials reached the summary";
  camera.Stop();
}

INSTANTIATE_TEST_SUITE_P(Methods, CaptureAuth, testing::Values("basic", "digest"));

struct RtpCase {
  const char* name;
  std::vector<std::string> encoder;
  const char* file;
};

class CaptureRtpOnly : public testing::TestWithParam<RtpCase> {};

TEST_P(CaptureRtpOnly, RecordsAnFfmpegRtpStream) {
  TempDir dir;
  int port = FreeUdpPortPair();
  ASSERT_GT(port, 0);
  ChildProcess sender;
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi",
                                   "-i", "testsrc2=size=320x240:rate=25", "-t", "30"};
  argv.insert(argv.end(), GetParam().encoder.begin(), GetParam().encoder.end());
  argv.insert(argv.end(), {"-f", "rtp", "rtp://127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(sender.Start(argv, dir.Path() + "/sender"));
  Recording r = Record("rtp://127.0.0.1:" + std::to_string(port), {"--duration", "6"}, dir.Path() + "/out");
  sender.Stop();
  ASSERT_EQ(r.status, 0) << r.output << sender.Stderr();
  ExpectPlayable(dir.Path() + "/out/" + GetParam().file, r.summary, 320, 240, 25);
}

const RtpCase kRtpCases[] = {
    {"h264", {"-c:v", "libx264", "-tune", "zerolatency", "-g", "25", "-bf", "0", "-pix_fmt", "yuv420p"}, "stream.h264"},
    {"mjpeg", {"-c:v", "mjpeg", "-huffman", "default", "-pix_fmt", "yuvj420p", "-q:v", "5"}, "stream.mjpeg"},
    {"mpeg4", {"-c:v", "mpeg4", "-bf", "0", "-g", "25", "-q:v", "5"}, "stream.m4v"},
};

// The same encodings from another RTSP server than the test camera's:
// VLC's, which names its tracks with absolute URLs and offers UDP only.
TEST_P(CaptureRtpOnly, RecordsTheClipFromVlcsRtspServer) {
  TempDir dir;
  const int port = FreeTcpPort();
  ASSERT_GT(port, 0);
  const std::string clip = dir.Path() + "/clip.mkv";
  std::vector<std::string> encode = {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                     "testsrc2=size=320x240:rate=25", "-t", "20"};
  encode.insert(encode.end(), GetParam().encoder.begin(), GetParam().encoder.end());
  encode.push_back(clip);
  std::string output;
  ASSERT_EQ(RunCommand(encode, 60000, &output), 0) << output;
  // VLC refuses to run as root; the CI machine runs the tests as root.
  std::vector<std::string> argv;
  if (geteuid() == 0) {
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/stream";
  argv.insert(argv.end(), {"cvlc", "-I", "dummy", "--no-audio", "--loop", clip, "--sout",
                           "#rtp{sdp=" + url + "}", "--sout-keep"});
  ChildProcess server;
  ASSERT_TRUE(server.Start(argv, dir.Path() + "/vlc", {{"HOME", dir.Path()}}));
  // Started before VLC listens, the driver retries each second.
  Recording r = Record(url, {"--duration", "8"}, dir.Path() + "/out");
  server.Stop();
  ASSERT_EQ(r.status, 0) << r.output << server.Stderr();
  ExpectPlayable(dir.Path() + "/out/" + GetParam().file, r.summary, 320, 240, 25);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CaptureRtpOnly, testing::ValuesIn(kRtpCases),
                         [](const testing::TestParamInfo<RtpCase>& info) { return info.param.name; });

TEST(CaptureSignals, SigtermClosesCleanlyAndWritesTheSummary) {
  TempDir dir;
  ChildProcess camera;
  std::string error;
  std::string url = StartTestcam(&camera, {"--codec", "jpeg", "--size", "320x240"}, dir.Path(), &error);
  ASSERT_FALSE(url.empty()) << error;
  ChildProcess capture;
  ASSERT_TRUE(capture.Start({CapturePath(), "--out", dir.Path() + "/out", "--duration", "0", url},
                            dir.Path() + "/capture"));
  std::this_thread::sleep_for(std::chrono::seconds(4));
  capture.Signal(SIGTERM);
  EXPECT_EQ(capture.Wait(25000), 0) << capture.Stdout();
  std::string summary = ReadFile(dir.Path() + "/out/summary.json");
  EXPECT_GT(JsonNumber(summary, "frames"), 0) << summary;
  // Status lines into a pipe are plain lines.
  EXPECT_NE(capture.Stdout().find("fps"), std::string::npos);
  EXPECT_EQ(capture.Stdout().find("\r"), std::string::npos);
  camera.Stop();
}

TEST(CaptureFailures, NoCameraEndsWithStatusOneInBoundedTime) {
  TempDir dir;
  int port = FreeTcpPort();
  auto start = std::chrono::steady_clock::now();
  Recording r = Record("rtsp://127.0.0.1:" + std::to_string(port) + "/stream", {"--duration", "3"},
                       dir.Path() + "/out");
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_LT(took, 30) << r.output;
  EXPECT_EQ(JsonNumber(r.summary, "frames"), 0) << r.summary;
  EXPECT_NE(r.output.find("no frame recorded"), std::string::npos) << r.output;
}

TEST(CaptureFailures, BadUsageEndsWithStatusTwoNamingTheOption) {
  struct Case {
    std::vector<std::string> args;
    const char* named;
  };
  const Case kCases[] = {
      {{"--duration", "soon", "rtsp://127.0.0.1/x"}, "--duration"},
      {{"--transport", "quic", "rtsp://127.0.0.1/x"}, "--transport"},
      {{"--loud", "rtsp://127.0.0.1/x"}, "--loud"},
      {{"ftp://127.0.0.1/x"}, "ftp://"},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> argv = {CapturePath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string output;
    EXPECT_EQ(RunCommand(argv, 10000, &output), 2) << c.named;
    EXPECT_NE(output.find(c.named), std::string::npos) << output;
  }
}

TEST(CaptureFailures, MissingDriverIsNamed) {
  std::string output;
  EXPECT_EQ(RunCommand({CapturePath(), "rtsp://127.0.0.1/x"}, 10000, &output,
                       {{"ORVALEN_DRIVER", "/nonexistent/Orvalen.so"}}),
            1);
  EXPECT_NE(output.find("/nonexistent/Orvalen.so"), std::string::npos) << output;
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST(CaptureCapabilities, ReportsTheDescriptionOrTheDriversMessage) {
  std::string output;
  EXPECT_EQ(RunCommand({CapturePath(), "--capabilities", "rtsp://alice:s3cret@cam:554/live"}, 30000, &output), 0)
      << output;
  EXPECT_NE(output.find("\"outcome\": \"completed\""), std::string::npos) << output;
  EXPECT_NE(output.find("\"value\": \"/live\""), std::string::npos) << output;
  EXPECT_EQ(output.find("s3cret"), std::string::npos) << "the password was printed";

  EXPECT_EQ(RunCommand({CapturePath(), "--capabilities", "cam:554"}, 30000, &output), 1) << output;
  EXPECT_NE(output.find("Failed to get camera properties: The \\\"cam:554\\\" string is not correct RTP or RTSP URL"),
            std::string::npos)
      << output;
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST(CaptureLimits, FrameLimitEndsEarlyAndNoWriteWritesNoMedia) {
  TempDir dir;
  ChildProcess camera;
  std::string error;
  std::string url = StartTestcam(&camera, {"--codec", "jpeg", "--size", "320x240"}, dir.Path(), &error);
  ASSERT_FALSE(url.empty()) << error;
  auto start = std::chrono::steady_clock::now();
  Recording limited = Record(url, {"--frames", "30", "--duration", "30"}, dir.Path() + "/limited");
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(limited.status, 0) << limited.output;
  EXPECT_LT(took, 15);
  EXPECT_EQ(JsonNumber(limited.summary, "frames"), 30) << limited.summary;
  EXPECT_EQ(ProbeVideo(dir.Path() + "/limited/stream.mjpeg").frames, 30);

  Recording counted = Record(url, {"--no-write", "--duration", "3"}, dir.Path() + "/counted");
  ASSERT_EQ(counted.status, 0) << counted.output;
  EXPECT_GT(JsonNumber(counted.summary, "frames"), 0) << counted.summary;
  EXPECT_FALSE(FileExists(dir.Path() + "/counted/stream.mjpeg"));
  camera.Stop();
}

}  // namespace
}  // namespace e2e
