#include <zorva/core/http_client.hpp>
#include <zorva/core/net_failure.hpp>

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace zorva::core {
namespace {

constexpr std::string_view kClientPrefix = "http client: ";
constexpr std::string_view kRequestPrefix = "http request: ";

Status global_init() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return fail(std::string(kClientPrefix) + curl_easy_strerror(rc));
  return {};
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string_view line(data, size * n);
  // Each response (interim ones and those of followed redirects) starts with
  // its status line; keep only the last response's headers.
  if (line.starts_with("HTTP/")) {
    headers->clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    headers->emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * n;
}

}  // namespace

HttpClientSettings auth_http_settings() {
  HttpClientSettings s;
  s.connect_timeout = std::chrono::seconds(10);
  s.follow_redirects = true;
  s.stall_timeout = seconds_setting("ZORVA_SIGNIN_STALL_SECS", std::chrono::seconds(30));
  return s;
}

HttpClientSettings storage_http_settings() {
  HttpClientSettings s;
  s.connect_timeout = std::chrono::seconds(30);
  s.follow_redirects = false;
  s.stall_timeout = std::chrono::seconds(60);
  return s;
}

std::optional<std::chrono::seconds> read_seconds_setting(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  if (t.empty() || t.size() > 5) return std::nullopt;
  long n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 86'400) return std::nullopt;
  return std::chrono::seconds(n);
}

std::chrono::seconds seconds_setting(std::string_view variable, std::chrono::seconds fallback) {
  const char* v = std::getenv(std::string(variable).c_str());
  if (v == nullptr) return fallback;
  return read_seconds_setting(v).value_or(fallback);
}

Status HttpClient::configure(void* curl_easy, bool has_body) const {
  CURL* c = static_cast<CURL*>(curl_easy);
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, opt, value);
  };
  // Time-outs without SIGALRM: the handles run on pool threads.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total_timeout.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  bool follow = settings_.follow_redirects && !has_body;
  set(CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, settings_.max_redirects);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (settings_.stall_timeout.count() > 0) {
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.stall_timeout.count()));
  } else {
    set(CURLOPT_LOW_SPEED_LIMIT, 0L);
    set(CURLOPT_LOW_SPEED_TIME, 0L);
  }
  if (rc != CURLE_OK) return fail(std::string(kClientPrefix) + curl_easy_strerror(rc));
  return {};
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  ZORVA_TRY(global_init());
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(std::string(kClientPrefix) + "cannot create a transfer handle");
  CURL* c = easy.get();
  bool has_body = !request.body.empty() || request.method == "POST" || request.method == "PUT";
  ZORVA_TRY(configure(c, has_body));

  HttpResponse response;
  char error[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return fail(std::string(kRequestPrefix) + "out of memory");
    headers.release();
    headers.reset(next);
  }
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, error);
  set(CURLOPT_URL, request.url.c_str());
  if (headers) set(CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &response.body);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &response.headers);
  if (rc != CURLE_OK) return fail(std::string(kClientPrefix) + curl_easy_strerror(rc));

  rc = curl_easy_perform(c);
  if (rc != CURLE_OK)
    return fail(std::string(kRequestPrefix) + (error[0] != 0 ? error : curl_easy_strerror(rc)),
                net_failure_code(net_failure_of_curl(rc)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  char* url = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr)
    response.effective_url = url;
  return response;
}

Result<HttpClient> build_auth_http_client(HttpClientSettings settings) {
  ZORVA_TRY(global_init());
  return HttpClient(settings);
}

Result<HttpClient> build_http_client(HttpClientSettings settings) {
  ZORVA_TRY(global_init());
  return HttpClient(settings);
}

}  // namespace zorva::core
