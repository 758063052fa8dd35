// The test's browser on oidc-provider's development pages (the sign-in form
// takes any login name and password, the consent form one button, the device
// pages a code and a confirmation; each form carries its own action URL).
#include <zorva/test/services.hpp>

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <regex>
#include <stdexcept>

namespace zorva::test {

namespace {

// Appends one piece of the body; curl calls this as often as data arrives. It must return the full
// count, since curl takes any other number as a failed write and ends the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Returns the first capture group, not the whole match, so each pattern passed in needs one.
std::optional<std::string> first_match(const std::string& text, const std::regex& re) {
  std::smatch m;
  if (!std::regex_search(text, m, re)) return std::nullopt;
  return m[1].str();
}

// Percent-encodes a form field byte by byte: "a@b" becomes "a%40b", and a UTF-8 letter of two
// bytes becomes two escapes. The loop variable is unsigned because isalnum must not be given a
// negative value.
std::string form_value(const std::string& v) {
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace

OidcBrowser::OidcBrowser() {
  curl_ = curl_easy_init();
  if (!curl_) throw std::runtime_error("curl_easy_init failed");
  curl_easy_setopt(static_cast<CURL*>(curl_), CURLOPT_COOKIEFILE, "");  // cookies kept in memory
}

OidcBrowser::~OidcBrowser() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

// Makes one exchange on the shared handle, which carries the cookies from page to page. A redirect
// is not followed: the page comes back with its 3xx status and the target as its url, for walk to
// continue from. Only a failed transfer throws; a 404 is returned as a page.
OidcBrowser::Page OidcBrowser::request(const std::string& url, const std::string* form) {
  CURL* c = static_cast<CURL*>(curl_);
  Page page;
  page.url = url;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &page.body);
  if (form) {
    // curl keeps this pointer without copying the text, so the form must live until the transfer
    // is done.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form->c_str());
  } else {
    // The handle may still be set to POST from the request before.
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) throw std::runtime_error("browser: " + url + ": " + curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &page.status);
  char* next = nullptr;
  if (page.status >= 300 && page.status < 400 && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) == CURLE_OK &&
      next != nullptr) {
    // The location, resolved against this page, for the next step.
    page.url = next;
    page.body.clear();
  }
  return page;
}

// Steps through redirects and forms until a page has no form it knows, and returns that page.
// Redirects count as steps too, so the limit of 30 also ends a redirect loop. The sign-in form is
// told from the others by its hidden prompt field, the device forms by their ids.
OidcBrowser::Page OidcBrowser::walk(Page page, const std::string& sub, bool refuse, const std::string& user_code) {
  static const std::regex action_re("action=\"([^\"]+)\"");
  static const std::regex abort_re("href=\"([^\"]*/abort)\"");
  static const std::regex xsrf_re("name=\"xsrf\" value=\"([^\"]+)\"");
  bool refused = false;
  for (int step = 0; step < 30; ++step) {
    if (page.status >= 300 && page.status < 400) {
      page = request(page.url, nullptr);
      continue;
    }
    // The page after a refused code (the code form again, with the reason).
    if (refused) return page;
    const auto action = first_match(page.body, action_re);
    std::string form;
    if (page.body.find("name=\"prompt\" value=\"login\"") != std::string::npos && action) {
      if (refuse) {
        auto abort = first_match(page.body, abort_re);
        if (!abort) throw std::runtime_error("browser: no abort link on " + page.url);
        page = request(*abort, nullptr);
        continue;
      }
      form = "prompt=login&login=" + form_value(sub) + "&password=test";
    } else if (page.body.find("name=\"prompt\" value=\"consent\"") != std::string::npos && action) {
      form = "prompt=consent";
    } else if (page.body.find("op.deviceInputForm") != std::string::npos && action) {
      // The xsrf value must come from this very page, as the provider ties it to the session in
      // the cookies.
      form = "xsrf=" + first_match(page.body, xsrf_re).value_or("") + "&user_code=" + form_value(user_code);
    } else if (page.body.find("op.deviceConfirmForm") != std::string::npos && action) {
      form = "xsrf=" + first_match(page.body, xsrf_re).value_or("") + "&user_code=" + form_value(user_code) +
             (refuse ? "&abort=yes" : "&confirm=yes");
      // Makes the next page that is no redirect the last one. Without it the code form shown after
      // a refusal would be filled in again.
      refused = refuse;
    } else {
      return page;
    }
    page = request(*action, &form);
  }
  throw std::runtime_error("browser: no end after 30 pages, at " + page.url);
}

// The final redirect to the client's own address is followed as well, so something must answer
// there or request throws.
OidcBrowser::Page OidcBrowser::approve(const std::string& authorization_url, const std::string& sub) {
  return walk(request(authorization_url, nullptr), sub, false, "");
}

// No login name is needed, because walk takes the abort link in place of filling in the sign-in
// form.
OidcBrowser::Page OidcBrowser::refuse(const std::string& authorization_url) {
  return walk(request(authorization_url, nullptr), "", true, "");
}

OidcBrowser::Page OidcBrowser::approve_device(const std::string& verification_uri, const std::string& user_code,
                                              const std::string& sub) {
  return walk(request(verification_uri, nullptr), sub, false, user_code);
}

OidcBrowser::Page OidcBrowser::refuse_device(const std::string& verification_uri, const std::string& user_code) {
  return walk(request(verification_uri, nullptr), "", true, user_code);
}

OidcBrowser::Page OidcBrowser::get(const std::string& url) { return request(url, nullptr); }

}  // namespace zorva::test
