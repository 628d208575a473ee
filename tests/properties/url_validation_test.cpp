#include "properties/url_validation.h"

#include <gtest/gtest.h>

#include "properties/rtsp_camera_properties.h"

namespace telvora {
namespace {

const char kEmptyAddress[] = "The device address which is specified in URL is empty";

std::string NotUrl(const std::string& url) {
  return "The \"" + url + "\" string is not correct RTP or RTSP URL address";
}
std::string BadFormat(const std::string& text) {
  return "The \"" + text + "\" string has incorrect format. It should be in format <address>:<port>";
}

struct Outcome {
  std::string address = "before";
  uint16_t port = 80;
  std::string path = "old-path";
  bool rtpOnly = false;
  std::string error = "old-error";
  STREAM_URL_FIELDS Fields() { return STREAM_URL_FIELDS{address, port, path, rtpOnly, error}; }
};

struct UrlCase {
  const char* url;
  bool ok;
  const char* address;  // address afterwards
  uint16_t port;        // port afterwards (80 when left alone)
  const char* path;     // path afterwards
  bool rtpOnly;
  std::string error;    // last error afterwards
};

// Each failure quotes exactly the piece it could not read.
const UrlCase kUrlCases[] = {
    {"RTSP://cam:554/live", true, "cam", 554, "/live", false, "old-error"},
    {"rtp://239.1.1.1:5000", true, "239.1.1.1", 5000, "", true, "old-error"},
    {"RtP://239.1.1.1:5000/x", true, "239.1.1.1", 5000, "/x", true, "old-error"},
    {"rtsp://cam/live", true, "cam", 80, "/live", false, "old-error"},
    {"rtsp://cam\\live", true, "cam", 80, "\\live", false, "old-error"},
    {"rtsp://cam", true, "cam", 80, "", false, "old-error"},
    // The first slash or backslash ends the host part, whichever comes first.
    {"rtsp://cam:8554/a\\b/c?x=1", true, "cam", 8554, "/a\\b/c?x=1", false, "old-error"},
    {"rtsp://cam:65537", true, "cam", 1, "", false, "old-error"},
    {"rtsp://cam:65535/", true, "cam", 65535, "/", false, "old-error"},
    {"rtsp://:554/x", false, "before", 80, "/x", false, BadFormat(":554")},
    // The address is replaced before the port is found wanting.
    {"rtsp://cam:abc/x", false, "cam", 80, "/x", false, BadFormat("cam:abc")},
    {"rtsp://cam:65536", false, "cam", 80, "", false, BadFormat("cam:65536")},
    {"rtsp://cam:/x", false, "cam", 80, "/x", false, BadFormat("cam:")},
    {"rtsp://cam:0", false, "cam", 80, "", false, BadFormat("cam:0")},
    {"rtsp://cam:554x", false, "cam", 80, "", false, BadFormat("cam:554x")},
    {"rtsp://cam:-1", false, "cam", 80, "", false, BadFormat("cam:-1")},
    {"rtp://cam:1:2", false, "cam", 80, "", true, BadFormat("cam:1:2")},
    {"rtsp://", false, "before", 80, "", false, kEmptyAddress},
    {"rtsp:///live", false, "before", 80, "/live", false, kEmptyAddress},
    {"http://cam:80/x", false, "before", 80, "old-path", false, NotUrl("http://cam:80/x")},
    {"cam:554", false, "before", 80, "old-path", false, NotUrl("cam:554")},
    {"", false, "before", 80, "old-path", false, NotUrl("")},
    {"://cam", false, "before", 80, "old-path", false, NotUrl("://cam")},
    {"rtsps://cam", false, "before", 80, "old-path", false, NotUrl("rtsps://cam")},
    {"rtsp:/cam", false, "before", 80, "old-path", false, NotUrl("rtsp:/cam")},
    // User info is dropped before the address is read, and from messages.
    {"rtsp://admin:12345@cam:8554/live", true, "cam", 8554, "/live", false, "old-error"},
    {"rtsp://admin:p@ss/w@cam/live", true, "cam", 80, "/live", false, "old-error"},
    {"rtsp://admin:12345@cam:abc/x", false, "cam", 80, "/x", false, BadFormat("cam:abc")},
    {"http://admin:12345@cam/x", false, "before", 80, "old-path", false, NotUrl("http://cam/x")},
};

TEST(ValidateUrl, SplitsOrRejectsEachCase) {
  for (const UrlCase& c : kUrlCases) {
    SCOPED_TRACE(c.url);
    Outcome out;
    EXPECT_EQ(c.ok, ValidateUrl(c.url, out.Fields()));
    EXPECT_EQ(c.address, out.address);
    EXPECT_EQ(c.port, out.port);
    EXPECT_EQ(c.path, out.path);
    EXPECT_EQ(c.rtpOnly, out.rtpOnly);
    EXPECT_EQ(c.error, out.error);
  }
}

TEST(ValidateUrl, KeepsBytesAfterAnEmbeddedZero) {
  const std::string url("rtsp://cam:554/a\0b", 18);
  Outcome out;
  ASSERT_TRUE(ValidateUrl(url, out.Fields()));
  EXPECT_EQ(std::string("/a\0b", 4), out.path);
  const std::string bad("rt\0sp://cam", 11);
  EXPECT_FALSE(ValidateUrl(bad, out.Fields()));
  EXPECT_EQ(NotUrl(bad), out.error);
}

TEST(ParseAddressPort, ReadsHostAndOptionalPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* address;
    uint16_t port;
  } const kCases[] = {
      {"cam", true, "cam", 80},
      {"10.0.0.5:8554", true, "10.0.0.5", 8554},
      {"cam:000554", true, "cam", 554},
      {"cam:131073", true, "cam", 1},  // 131073 mod 65536
      {"cam: 554", false, "cam", 80},
      {":", false, "before", 80},
      {"", false, "before", 80},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Outcome out;
    EXPECT_EQ(c.ok, ParseAddressPort(c.text, out.Fields()));
    EXPECT_EQ(c.address, out.address);
    EXPECT_EQ(c.port, out.port);
    EXPECT_EQ(c.ok ? "old-error" : (c.text[0] ? BadFormat(c.text) : std::string(kEmptyAddress)), out.error);
  }
}

// The properties object writes into its own device record and fields.
TEST(RTSPCameraPropertiesUrl, WritesItsDeviceRecordAndFields) {
  DEVICE_INFO device("rtp://239.1.1.1:5000", 80, "u", "p");
  const int videoStandard = 1;
  CRTSPCameraProperties properties(device, videoStandard);
  int code = 0;
  ASSERT_TRUE(properties.Query(&code));
  EXPECT_EQ("239.1.1.1", properties.GetDevice().address);
  EXPECT_EQ(5000, properties.GetDevice().port);
  EXPECT_TRUE(properties.IsRtpOnly());
  EXPECT_EQ("", properties.GetStreamPath());
  EXPECT_EQ("", properties.GetLastErrorText());

  EXPECT_FALSE(properties.ParseAddressPort("x:y"));
  EXPECT_EQ(BadFormat("x:y"), properties.GetLastErrorText());
  EXPECT_EQ("x", properties.GetDevice().address);
}

}  // namespace
}  // namespace telvora
