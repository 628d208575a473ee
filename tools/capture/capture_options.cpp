#include "capture_options.h"

#include <cstdlib>

namespace capture {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParsePort(const std::string& text, uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

bool ParseUnsigned(const std::string& text, uint64_t high, uint64_t* out) {
  if (text.empty() || text.size() > 12) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > high) return false;
  *out = value;
  return true;
}

// "scheme://user:password@rest" becomes "scheme://rest".
std::string StripCredentials(const std::string& text, std::string* user, std::string* password) {
  size_t scheme = text.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t slash = text.find('/', start);
  size_t at = text.rfind('@', slash == std::string::npos ? std::string::npos : slash);
  if (at == std::string::npos || at < start) return text;
  std::string userInfo = text.substr(start, at - start);
  size_t colon = userInfo.find(':');
  if (!PercentDecode(userInfo.substr(0, colon), user)) *user = userInfo.substr(0, colon);
  if (colon != std::string::npos && !PercentDecode(userInfo.substr(colon + 1), password))
    *password = userInfo.substr(colon + 1);
  return text.substr(0, start) + text.substr(at + 1);
}

bool ParseSeconds(const std::string& text, double* out) {
  if (text.empty() || text.size() > 12) return false;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (end == nullptr || *end != '\0' || !(value >= 0) || value > 1e7) return false;
  *out = value;
  return true;
}

}  // namespace

bool PercentDecode(const std::string& text, std::string* out) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    int high = HexValue(text[i + 1]);
    int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  *out = decoded;
  return true;
}

std::string CameraUrl::Public() const {
  if (!unparsed.empty()) return unparsed;
  std::string text = rtpOnly ? "rtp://" : "rtsp://";
  text += host + ":" + std::to_string(port);
  text += path;
  return text;
}

bool ParseCameraUrl(const std::string& text, CameraUrl* url, std::string* error) {
  CameraUrl parsed;
  std::string rest;
  if (text.compare(0, 7, "rtsp://") == 0) {
    rest = text.substr(7);
  } else if (text.compare(0, 6, "rtp://") == 0) {
    parsed.rtpOnly = true;
    rest = text.substr(6);
  } else {
    *error = "URL '" + text + "' is neither rtsp:// nor rtp://";
    return false;
  }
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) parsed.path = rest.substr(slash);

  // The last '@' ends the credentials, so an unescaped '@' in a password works.
  size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    std::string userInfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    size_t colon = userInfo.find(':');
    std::string user = userInfo.substr(0, colon);
    std::string password = colon == std::string::npos ? std::string() : userInfo.substr(colon + 1);
    if (!PercentDecode(user, &parsed.user) || !PercentDecode(password, &parsed.password)) {
      *error = "URL credentials hold a malformed %-escape";
      return false;
    }
    parsed.hasCredentials = true;
  }
  if (!authority.empty() && authority[0] == '[') {
    *error = "URL host " + authority + ": IPv6 addresses are not supported";
    return false;
  }
  size_t colon = authority.find(':');
  parsed.host = authority.substr(0, colon);
  if (parsed.host.empty()) {
    *error = "URL '" + parsed.Public() + "' names no host";
    return false;
  }
  if (colon != std::string::npos) {
    if (!ParsePort(authority.substr(colon + 1), &parsed.port)) {
      *error = "URL port '" + authority.substr(colon + 1) + "' is not a port number (1-65535)";
      return false;
    }
  } else if (parsed.rtpOnly) {
    *error = "rtp:// URL of " + parsed.host + " needs a port";
    return false;
  } else {
    parsed.port = 554;
  }
  if (parsed.rtpOnly) {
    if (parsed.hasCredentials) {
      *error = "rtp:// URLs carry no credentials";
      return false;
    }
    if (parsed.path == "/") parsed.path.clear();
    if (!parsed.path.empty()) {
      *error = "rtp:// URL of " + parsed.host + " cannot have a path";
      return false;
    }
  }
  *url = parsed;
  return true;
}

const char* UsageText() {
  return "usage: orvalen-capture [options] URL [URL ...]\n"
         "  URL: rtsp://[user[:password]@]host[:port]/path   or   rtp://address:port\n"
         "       each URL is a device of its own; with several, files go to DIR/<n>/ (n = 1, 2, ...)\n"
         "  --out DIR            default ./capture\n"
         "  --duration SECONDS   default 10; 0 means until Ctrl-C or SIGTERM\n"
         "  --frames N           stop after N frames\n"
         "  --user U --password P   override the credentials of the URL\n"
         "  --transport udp|tcp  tcp = RTP interleaved in the RTSP connection (through an Orvalen.xml)\n"
         "  --channels N         open N video inputs of a video server; files go to DIR/ch<i>/\n"
         "  --model NAME         the device model given to the driver (default orvalen-capture)\n"
         "  --no-write           count and check frames, write no media\n"
         "  --quiet              no status line\n"
         "  --capabilities       run a capability query for URL, print its result as JSON, and exit\n"
         "Exit status: 0 frames recorded, 1 no frame (or fewer than --frames), 2 bad usage.\n";
}

bool ParseOptions(int argc, const char* const* argv, Options* options, std::string* error) {
  Options parsed;
  std::vector<std::string> urlTexts;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      parsed.help = true;
    } else if (name == "--no-write") {
      parsed.noWrite = true;
    } else if (name == "--quiet") {
      parsed.quiet = true;
    } else if (name == "--capabilities") {
      parsed.capabilities = true;
    } else if (name.compare(0, 2, "--") == 0 || (name.size() > 1 && name[0] == '-')) {
      static const char* const kWithValue[] = {"--out",      "--duration",  "--frames", "--user",
                                               "--password", "--transport", "--channels", "--model"};
      bool known = false;
      for (const char* option : kWithValue) known = known || name == option;
      if (!known) {
        *error = "unknown option " + name;
        return false;
      }
      if (i + 1 >= argc) {
        *error = name + " needs a value";
        return false;
      }
      std::string value = argv[++i];
      bool ok = true;
      uint64_t number = 0;
      if (name == "--out") {
        ok = !value.empty();
        parsed.outDir = value;
      } else if (name == "--duration") {
        ok = ParseSeconds(value, &parsed.durationS);
      } else if (name == "--frames") {
        ok = ParseUnsigned(value, 1000000000ull, &number) && number > 0;
        parsed.frames = number;
      } else if (name == "--user") {
        parsed.userGiven = true;
        parsed.user = value;
      } else if (name == "--password") {
        parsed.passwordGiven = true;
        parsed.password = value;
      } else if (name == "--transport") {
        if (value == "udp")
          parsed.transport = Transport::kUdp;
        else if (value == "tcp")
          parsed.transport = Transport::kTcp;
        else
          ok = false;
      } else if (name == "--channels") {
        ok = ParseUnsigned(value, 64, &number) && number > 0;
        parsed.channels = static_cast<uint32_t>(number);
      } else if (name == "--model") {
        ok = !value.empty();
        parsed.model = value;
      }
      if (!ok) {
        // The value of --password is never echoed.
        *error = "bad value for " + name + (name == "--password" ? std::string() : ": '" + value + "'");
        return false;
      }
    } else {
      urlTexts.push_back(name);
    }
  }
  if (parsed.help) {
    *options = parsed;
    return true;
  }
  if (urlTexts.empty()) {
    *error = "no URL given";
    return false;
  }
  if (parsed.capabilities && urlTexts.size() > 1) {
    *error = "--capabilities takes one URL";
    return false;
  }
  for (const std::string& text : urlTexts) {
    CameraUrl url;
    if (!ParseCameraUrl(text, &url, error)) {
      if (!parsed.capabilities) return false;
      // The driver validates the address of a capability query itself and
      // says what is wrong; it gets the text without any credentials.
      url = CameraUrl();
      url.unparsed = StripCredentials(text, &url.user, &url.password);
      error->clear();
    }
    if (parsed.userGiven) url.user = parsed.user;
    if (parsed.passwordGiven) url.password = parsed.password;
    parsed.urls.push_back(url);
  }
  *options = parsed;
  return true;
}

}  // namespace capture
