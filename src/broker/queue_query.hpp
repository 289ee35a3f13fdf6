#pragma once
// The management API query: the query URL, and the fetch of the whole listing body.

#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"

namespace quenlor::broker {

// url + "/api/queues?page=1" + "&name=" + consumer, nothing escaped, added or removed.
std::string makeUri(std::string_view url, std::string_view consumer);

struct FetchedListing {
  long status = 0;     // the final answer's status code
  std::string reason;  // its reason phrase ("Unauthorized"); a standard one when the peer sent none
  std::string url;     // URL of the final request, password in user information masked as "***"
  std::string body;    // the whole body, gzip already decoded
};

// "Get \"URL\": unexpected status 401 Unauthorized" for an answer outside 200-299.
Error unexpectedStatusError(const FetchedListing& fetched);

// The process-wide transport shared by all fetches: constructed once in main before any other
// thread starts, safe for concurrent fetches.
class BrokerClient {
 public:
  BrokerClient();
  ~BrokerClient();
  BrokerClient(const BrokerClient&) = delete;
  BrokerClient& operator=(const BrokerClient&) = delete;

  // GET with basic authentication, redirects and proxies done here; any final status is a
  // success. Errors: "parse \"URL\": reason", "Get \"URL\": cause", or a body-read cause alone.
  Expected<FetchedListing> fetchQueueListing(const std::string& url, const std::string& username,
                                             const std::string& password);

 private:
  struct Transport;
  std::unique_ptr<Transport> transport_;
};

}  // namespace quenlor::broker
