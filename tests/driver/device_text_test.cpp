#include "driver/device_text.h"

#include <gtest/gtest.h>

namespace telvora {
namespace {

struct AddressCase {
  const char* text;
  bool ok;
  const char* host;
  bool hasPort;
  uint16_t port;
};

const AddressCase kAddresses[] = {
    {"rtsp://cam.local:8554/live/ch1", true, "cam.local", true, 8554},
    {"cam.local", true, "cam.local", false, 0},
    {"10.0.0.5:554", true, "10.0.0.5", true, 554},
    {"http://10.1.1.1\\video\\1", true, "10.1.1.1", false, 0},
    {"rtsp://10.1.1.1", true, "10.1.1.1", false, 0},
    {"cam:70000", true, "cam", true, 4464},  // modulo 65536
    {"cam:8554xyz", true, "cam", true, 8554},
    {"cam:65536", false, "cam", true, 0},
    {"cam:abc", false, "cam", true, 0},
    {"cam:", false, "cam", true, 0},
    {":554", false, "", false, 0},
    {"", false, "", false, 0},
    {"rtsp://", false, "", false, 0},
    {"rtsp:///path", false, "", false, 0},
    {"rtsp://:554/x", false, "", false, 0},
};

TEST(DeviceAddress, ParsesHostAndPort) {
  for (const AddressCase& c : kAddresses) {
    SCOPED_TRACE(c.text);
    DEVICE_ADDRESS parsed;
    EXPECT_EQ(ParseDeviceAddress(c.text, &parsed), c.ok);
    EXPECT_EQ(parsed.host, c.host);
    EXPECT_EQ(parsed.hasPort, c.hasPort);
    EXPECT_EQ(parsed.port, c.port);
  }
}

// User info in front of the host: taken off first, kept apart, decoded.
TEST(DeviceAddress, UserInfoIsTakenOffBeforeTheHost) {
  const struct {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
    const char* user;
    const char* password;
  } kCases[] = {
      {"admin:12345@cam", true, "cam", 0, "admin", "12345"},
      {"admin:12345@cam:8554", true, "cam", 8554, "admin", "12345"},
      {"rtsp://admin:p@ss/w@10.0.0.5:554/live", true, "10.0.0.5", 554, "admin", "p@ss/w"},
      {"rtsp://user%40site:pa%3Ass@cam/x", true, "cam", 0, "user@site", "pa:ss"},
      {"viewer@cam", true, "cam", 0, "viewer", ""},
      {"admin:12345@", false, "", 0, "admin", "12345"},
      {"admin:12345@cam:abc", false, "cam", 0, "admin", "12345"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    DEVICE_ADDRESS parsed;
    EXPECT_EQ(ParseDeviceAddress(c.text, &parsed), c.ok);
    EXPECT_EQ(parsed.host, c.host);
    EXPECT_EQ(parsed.port, c.port);
    EXPECT_TRUE(parsed.hasUserInfo);
    EXPECT_EQ(parsed.userName, c.user);
    EXPECT_EQ(parsed.password, c.password);
  }
}

TEST(DeviceAddress, LongDigitRunsWrapWithoutOverflow) {
  // 10^20 modulo 65536, accumulated digit by digit.
  uint32_t expected = 0;
  const std::string digits = "100000000000000000000";
  for (char d : digits) expected = (expected * 10 + static_cast<uint32_t>(d - '0')) & 0xFFFF;
  DEVICE_ADDRESS parsed;
  EXPECT_EQ(ParseDeviceAddress("cam:" + digits, &parsed), expected != 0);
  EXPECT_EQ(parsed.port, expected);
  EXPECT_FALSE(ParseDeviceAddress("cam", nullptr));
}

struct NumberCase {
  const char* text;
  int32_t value;
};

const NumberCase kNumbers[] = {
    {"42", 42},
    {"+42", 42},
    {"-17", -17},
    {"007", 7},
    {"2147483647", 2147483647},
    {"-2147483647", -2147483647},
    {"", kNoNumber},
    {"-", kNoNumber},
    {"+", kNoNumber},
    {"4a2", kNoNumber},
    {" 42", kNoNumber},
    {"42 ", kNoNumber},
    {"--1", kNoNumber},
    {"2147483648", kNoNumber},
    {"99999999999999999999", kNoNumber},
};

TEST(ParameterNumber, OnlySignedDecimalTextsAreNumbers) {
  for (const NumberCase& c : kNumbers) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseParameterNumber(c.text), c.value);
  }
}

}  // namespace
}  // namespace telvora
