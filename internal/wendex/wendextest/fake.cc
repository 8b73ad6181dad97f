/*
 * Runs small HTTP servers inside a test process and checks the signed token of a request they
 * recorded. Each server answers from a thread of its own: under mu_ it looks up the request-target
 * in answers_ and appends the request to received_, while the test calls Set() and received() from
 * its side under the same lock. A request copied out by received() can then go to VerifyToken,
 * which relies on the header names having been stored in lower case. The destructors make the
 * accept loop end before they join its thread.
 */
#include "internal/wendex/wendextest/fake.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "internal/base/base64.h"

namespace ostrel::wendextest {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 429: return "Too Many Requests";
    // A 404 goes out as "404 Status"; HTTP clients act on the number, not on the phrase.
    default: return "Status";
  }
}

// Unpadded base64url, as JWTs write their parts.
std::optional<std::string> DecodeSegment(std::string_view segment) {
  std::string text(segment);
  for (char& c : text) {
    // Characters of the standard alphabet and padding are refused before the translation below,
    // which would otherwise make '+' and '-' indistinguishable.
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text += '=';
  // The text is now a multiple of four long: a segment of ten characters has gained two '='.
  auto decoded = base64::Decode(text);
  if (!decoded) return std::nullopt;
  return *decoded;
}

std::string TrimSpace(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Answer NotFound() { return {404, "application/json", R"({"message":"not found"})", ""}; }

FakeAPI::FakeAPI() : server_(std::make_unique<httplib::Server>()) { Start(); }

FakeAPI::FakeAPI(const std::string& cert_file, const std::string& key_file, const std::string& client_ca)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str(),
                                                   client_ca.empty() ? nullptr : client_ca.c_str())),
      tls_(true) {
  // Checked before Start(), so that a throw leaves no running thread behind.
  if (!server_->is_valid()) throw std::runtime_error("the TLS server cannot use its certificate");
  Start();
}

void FakeAPI::Start() {
  auto handle = [this](const httplib::Request& req, httplib::Response& resp) {
    std::string target = req.target.empty() ? req.path : req.target;
    Received r{req.method, req.path, target, {}, req.body};
    // Of a header sent more than once, a single value survives, as each assignment overwrites the
    // one before.
    for (const auto& [name, value] : req.headers) r.headers[Lower(name)] = value;
    Answer answer = NotFound();
    {
      std::lock_guard lock(mu_);
      // r holds its own copy of target, so the lookup on the next line still works after the move.
      received_.push_back(std::move(r));
      if (auto it = answers_.find(target); it != answers_.end()) answer = it->second;
    }
    resp.status = answer.status;
    if (!answer.location.empty()) resp.set_header("Location", answer.location);
    resp.set_content(answer.body, answer.content_type.c_str());
  };
  // Methods such as PUT and DELETE have no handler here, so they are neither recorded nor answered
  // from answers_.
  server_->Get(R"(/.*)", handle);
  server_->Post(R"(/.*)", handle);
  // Binding before the thread starts means port_ is set before anything is served, and URL() is
  // usable once the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Stopping a server that has not started listening yet would not stop it.
  while (!server_->is_running()) std::this_thread::yield();
}

FakeAPI::~FakeAPI() {
  server_->stop();
  thread_.join();
}

std::string FakeAPI::URL() const {
  // The TLS form uses a host name, so a client that verifies it needs a certificate valid for
  // localhost.
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

void FakeAPI::Set(const std::string& path, Answer answer) {
  std::lock_guard lock(mu_);
  // Replaces an earlier answer for the same key. "/a" and "/a?x=1" are separate keys.
  answers_[path] = std::move(answer);
}

std::vector<Received> FakeAPI::received() {
  std::lock_guard lock(mu_);
  // The copy is made under the lock, so the caller can walk it while more requests arrive.
  return received_;
}

// Serves connections one after another on a single thread. That thread starts in the body, when
// all members are initialised, although thread_ is declared ahead of mu_ and answers_.
UnixSocketAPI::UnixSocketAPI(std::string path, Answer fallback) : path_(std::move(path)), fallback_(std::move(fallback)) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed addr and the byte held back keep sun_path terminated.
  std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
  // bind refuses a path that already exists, so each instance needs a fresh one.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
    throw std::runtime_error("listening on " + path_ + " failed");
  }
  thread_ = std::thread([this] {
    for (int conn; (conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      // Reads the head and a body of Content-Length bytes, then answers and
      // closes: enough for one request per connection.
      std::string data;
      char buf[4096];
      size_t head_end = std::string::npos;
      size_t want = 0;
      for (;;) {
        // The whole buffer is searched after each read until the blank line is found, because its
        // four bytes may be split between two reads.
        if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
          const std::string lower = Lower(data.substr(0, head_end));
          if (size_t cl = lower.find("content-length:"); cl != std::string::npos) {
            // 15 is the length of "content-length:"; stoul skips the blank after it and stops at
            // the line's end.
            want = std::stoul(lower.substr(cl + 15));
          }
        }
        // For "POST /a HTTP/1.1" with the one header "Content-Length: 5", head_end is 35, so
        // reading stops at 35 + 4 + 5 = 44 bytes.
        if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
        const ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      Received r;
      // If the peer closes before the head is complete, r stays empty but is still recorded and
      // answered.
      if (head_end != std::string::npos) {
        std::string head = data.substr(0, head_end);
        size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        r.method = request_line.substr(0, request_line.find(' '));
        // In "GET /a?x=1 HTTP/1.1" the target starts at 4 and the last space is at 10, giving 10 -
        // 3 - 1 = 6 characters.
        r.target = request_line.substr(r.method.size() + 1, request_line.rfind(' ') - r.method.size() - 1);
        r.path = r.target.substr(0, r.target.find('?'));
        // pos rests on the line break before each header, hence the + 2. The last header has no
        // break after it, so next becomes npos and ends the loop.
        for (size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
          const size_t next = head.find("\r\n", pos + 2);
          const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
          if (size_t colon = line.find(':'); colon != std::string::npos) {
            r.headers[Lower(line.substr(0, colon))] = line.substr(line.find_first_not_of(' ', colon + 1));
          }
          pos = next;
        }
        r.body = data.substr(head_end + 4);
      }
      Answer answer;
      {
        std::lock_guard lock(mu_);
        // The lookup must precede the move of r, which takes r.target with it.
        auto it = answers_.find(r.target);
        answer = it == answers_.end() ? fallback_ : it->second;
        received_.push_back(std::move(r));
      }
      std::string resp = "HTTP/1.1 " + std::to_string(answer.status) + " " + StatusText(answer.status) + "\r\n";
      if (!answer.content_type.empty()) resp += "Content-Type: " + answer.content_type + "\r\n";
      if (!answer.location.empty()) resp += "Location: " + answer.location + "\r\n";
      resp += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" + answer.body;
      (void)!::write(conn, resp.data(), resp.size());
      ::close(conn);
    }
  });
}

// The shutdown wakes a thread blocked in accept4, whose negative result ends the loop; without
// that the join could wait forever.
UnixSocketAPI::~UnixSocketAPI() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
}

void UnixSocketAPI::Set(const std::string& target, Answer answer) {
  std::lock_guard lock(mu_);
  answers_[target] = std::move(answer);
}

std::vector<Received> UnixSocketAPI::received() {
  std::lock_guard lock(mu_);
  return received_;
}

// Checks the signature before parsing any JSON, so claims are read only from a payload signed with
// the secret. The times iat and exp are returned as found, not compared with the clock.
std::optional<TokenClaims> VerifyToken(const Received& req, std::string_view secret, std::string* why) {
  const auto fail = [&](std::string reason) -> std::optional<TokenClaims> {
    if (why != nullptr) *why = std::move(reason);
    return std::nullopt;
  };
  auto header = req.headers.find("tarnlink-api-request");
  if (header == req.headers.end()) return fail("no token");
  const std::string& token = header->second;
  const size_t dot1 = token.find('.');
  // Without a first dot, npos is passed on, since npos + 1 would wrap to 0 and restart the search.
  const size_t dot2 = dot1 == std::string::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string::npos || token.find('.', dot2 + 1) != std::string::npos) return fail("not three segments");

  const std::string key = TrimSpace(secret);
  const std::string signed_part = token.substr(0, dot2);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // The MAC covers the encoded text up to the second dot, not the decoded parts; SHA-256 fills 32
  // bytes of the larger buffer.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(signed_part.data()),
       signed_part.size(), mac, &mac_len);
  auto signature = DecodeSegment(std::string_view(token).substr(dot2 + 1));
  if (!signature || *signature != std::string(reinterpret_cast<const char*>(mac), mac_len)) {
    return fail("signature does not match the secret");
  }

  auto head = DecodeSegment(std::string_view(token).substr(0, dot1));
  auto payload = DecodeSegment(std::string_view(token).substr(dot1 + 1, dot2 - dot1 - 1));
  if (!head || !payload) return fail("segments are not base64url");
  // With exceptions turned off, bad JSON yields a discarded value, which fails is_object().
  const auto head_json = nlohmann::ordered_json::parse(*head, nullptr, false);
  if (!head_json.is_object() || head_json.value("alg", "") != "HS256" || head_json.value("typ", "") != "JWT") {
    return fail("header " + *head);
  }
  const auto claims = nlohmann::ordered_json::parse(*payload, nullptr, false);
  if (!claims.is_object()) return fail("claims " + *payload);
  TokenClaims out;
  // ordered_json keeps the order of the payload. A claim of an unexpected type is still listed by
  // name, but its field keeps the default.
  for (const auto& [name, value] : claims.items()) {
    out.claims.push_back(name);
    if (name == "iss" && value.is_string()) out.iss = value.get<std::string>();
    if (name == "iat" && value.is_number_integer()) out.iat = value.get<long long>();
    if (name == "exp" && value.is_number_integer()) out.exp = value.get<long long>();
  }
  return out;
}

}  // namespace ostrel::wendextest
