#pragma once
// The reference the broker client is measured against: the same GET (URL, basic authentication,
// gzip) on one reused libcurl easy handle, with nothing around it.

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>

namespace quenlor::bench {

class BareCurlFetch {
 public:
  // The Authorization header holds user:trumel, the benchmarks' fixed credentials.
  explicit BareCurlFetch(const std::string& uri)
      : curl_(curl_easy_init(), &curl_easy_cleanup),
        headers_(curl_slist_append(nullptr, "Authorization: Basic dXNlcjp0cnVtZWw="), &curl_slist_free_all),
        uri_(uri) {
    curl_easy_setopt(curl_.get(), CURLOPT_URL, uri_.c_str());
    curl_easy_setopt(curl_.get(), CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(curl_.get(), CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(curl_.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_.get(), CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl_.get(), CURLOPT_WRITEDATA, &body_);
  }

  // One whole fetch into body(); false unless it ended with status 200.
  bool fetch() {
    body_.clear();
    long status = 0;
    if (curl_easy_perform(curl_.get()) != CURLE_OK) return false;
    curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &status);
    return status == 200;
  }

  const std::string& body() const { return body_; }

 private:
  static std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl_;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers_;
  std::string uri_;
  std::string body_;
};

}  // namespace quenlor::bench
