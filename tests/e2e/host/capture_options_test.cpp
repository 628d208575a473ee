#include <gtest/gtest.h>

#include "capture_options.h"

namespace capture {
namespace {

TEST(CameraUrlTest, SplitsUrlsAsTheDriverNeedsThem) {
  struct Case {
    const char* text;
    bool rtpOnly;
    const char* user;
    const char* password;
    const char* host;
    uint16_t port;
    const char* path;
    const char* publicUrl;
  };
  const Case kCases[] = {
      {"rtsp://cam/live", false, "", "", "cam", 554, "/live", "rtsp://cam:554/live"},
      {"rtsp://10.0.0.5:8554/a/b?x=1", false, "", "", "10.0.0.5", 8554, "/a/b?x=1", "rtsp://10.0.0.5:8554/a/b?x=1"},
      // Escapes decode; the last '@' of the authority ends the credentials.
      {"rtsp://al%20ice:p%40ss@cam:554/s", false, "al ice", "p@ss", "cam", 554, "/s", "rtsp://cam:554/s"},
      {"rtsp://bob:a@b@cam/s", false, "bob", "a@b", "cam", 554, "/s", "rtsp://cam:554/s"},
      {"rtsp://bob@cam", false, "bob", "", "cam", 554, "", "rtsp://cam:554"},
      {"rtp://239.1.2.3:5000", true, "", "", "239.1.2.3", 5000, "", "rtp://239.1.2.3:5000"},
      {"rtp://127.0.0.1:6000/", true, "", "", "127.0.0.1", 6000, "", "rtp://127.0.0.1:6000"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    CameraUrl url;
    std::string error;
    ASSERT_TRUE(ParseCameraUrl(c.text, &url, &error)) << error;
    EXPECT_EQ(url.rtpOnly, c.rtpOnly);
    EXPECT_EQ(url.user, c.user);
    EXPECT_EQ(url.password, c.password);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.Public(), c.publicUrl);
  }
}

TEST(CameraUrlTest, RefusesUrlsItCannotRecord) {
  const char* const kBad[] = {
      "http://cam/live",       "rtsp://",         "rtsp://:554/x",        "rtsp://cam:0/x",
      "rtsp://cam:65536/x",    "rtsp://cam:abc/x", "rtsp://[::1]:554/x",   "rtp://239.1.2.3",
      "rtp://239.1.2.3:5000/x", "rtp://u:p@239.1.2.3:5000", "rtsp://u:%zz@cam/x", "rtsp://u:%4@cam/x",
  };
  for (const char* text : kBad) {
    CameraUrl url;
    std::string error;
    EXPECT_FALSE(ParseCameraUrl(text, &url, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(CameraUrlTest, ErrorsNeverShowThePassword) {
  CameraUrl url;
  std::string error;
  ASSERT_FALSE(ParseCameraUrl("rtsp://u:topsecret@:554/x", &url, &error));
  EXPECT_EQ(error.find("topsecret"), std::string::npos) << error;
}

Options Parse(std::vector<const char*> args, bool* ok, std::string* error) {
  args.insert(args.begin(), "orvalen-capture");
  Options options;
  *ok = ParseOptions(static_cast<int>(args.size()), args.data(), &options, error);
  return options;
}

TEST(CaptureOptionsTest, ReadsEveryOption) {
  bool ok = false;
  std::string error;
  Options o = Parse({"--out", "/tmp/x", "--duration", "2.5", "--frames", "40", "--transport", "tcp", "--channels",
                     "4", "--model", "M1", "--no-write", "--quiet", "rtsp://u:p@cam/a", "rtsp://cam2/b"},
                    &ok, &error);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(o.outDir, "/tmp/x");
  EXPECT_DOUBLE_EQ(o.durationS, 2.5);
  EXPECT_EQ(o.frames, 40u);
  EXPECT_EQ(o.transport, Transport::kTcp);
  EXPECT_EQ(o.channels, 4u);
  EXPECT_EQ(o.model, "M1");
  EXPECT_TRUE(o.noWrite);
  EXPECT_TRUE(o.quiet);
  ASSERT_EQ(o.urls.size(), 2u);
  EXPECT_EQ(o.urls[0].user, "u");
  EXPECT_EQ(o.urls[1].host, "cam2");
}

TEST(CaptureOptionsTest, UserAndPasswordReplaceThoseOfEveryUrl) {
  bool ok = false;
  std::string error;
  Options o = Parse({"--user", "admin", "--password", "x:y@z", "rtsp://u:p@cam/a", "rtsp://cam2/b"}, &ok, &error);
  ASSERT_TRUE(ok) << error;
  for (const CameraUrl& url : o.urls) {
    EXPECT_EQ(url.user, "admin");
    EXPECT_EQ(url.password, "x:y@z");
  }
}

TEST(CaptureOptionsTest, BadUsageNamesTheOption) {
  struct Case {
    std::vector<const char*> args;
    const char* named;
  };
  const Case kCases[] = {
      {{"--duration", "-1", "rtsp://cam/a"}, "--duration"},
      {{"--duration", "ten", "rtsp://cam/a"}, "--duration"},
      {{"--frames", "0", "rtsp://cam/a"}, "--frames"},
      {{"--channels", "0", "rtsp://cam/a"}, "--channels"},
      {{"--channels", "65", "rtsp://cam/a"}, "--channels"},
      {{"--transport", "sctp", "rtsp://cam/a"}, "--transport"},
      {{"--speed", "rtsp://cam/a"}, "--speed"},
      {{"rtsp://cam/a", "--out"}, "--out"},
      {{"--capabilities", "rtsp://cam/a", "rtsp://cam/b"}, "--capabilities"},
      {{"--quiet"}, "URL"},
  };
  for (const Case& c : kCases) {
    bool ok = true;
    std::string error;
    Parse(c.args, &ok, &error);
    EXPECT_FALSE(ok) << c.named;
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
  }
}

TEST(CaptureOptionsTest, CapabilityQueryPassesBadAddressesOnWithoutCredentials) {
  bool ok = false;
  std::string error;
  Options o = Parse({"--capabilities", "rtsp://u%21:p@ss@cam:abc/x"}, &ok, &error);
  ASSERT_TRUE(ok) << error;
  ASSERT_EQ(o.urls.size(), 1u);
  EXPECT_EQ(o.urls[0].Public(), "rtsp://cam:abc/x");
  EXPECT_EQ(o.urls[0].user, "u!");
  EXPECT_EQ(o.urls[0].password, "p@ss");
  o = Parse({"--capabilities", "cam:554"}, &ok, &error);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(o.urls[0].Public(), "cam:554");
  Parse({"rtsp://cam:abc/x"}, &ok, &error);
  EXPECT_FALSE(ok);
}

TEST(CaptureOptionsTest, DurationZeroMeansUntilStopped) {
  bool ok = false;
  std::string error;
  Options o = Parse({"--duration", "0", "rtp://127.0.0.1:5000"}, &ok, &error);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(o.durationS, 0);
}

}  // namespace
}  // namespace capture
