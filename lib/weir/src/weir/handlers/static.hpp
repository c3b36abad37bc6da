#pragma once
// Serves one public directory to GET and HEAD requests: redirects paths that are not in normal
// form and directories asked for without their final "/", sends a directory's "index.html" or
// lists the directory, answers a matching "If-None-Match" with 304, and sends files through
// send_file with compression allowed. Built at start-up and shared by every connection task;
// it keeps no state between requests.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <string>
#include <string_view>

#include "platform/http/handler.hpp"

namespace Weir::Handlers {

class Static : public HTTP::Handler {
 public:
  // `public_dir` is made absolute against the working directory now, so a later change of
  // directory does not move what is served. Listing directories is opt-in: it shows every
  // name in them.
  explicit Static(std::string_view public_dir, bool fallthrough = true,
                  bool directory_listing = false);

  boost::asio::awaitable<void> call(HTTP::Context& context) override;

  // Sets the response's weak "ETag" from the file's modification second; answers 304 and
  // returns true when the request's "If-None-Match" is exactly that tag.
  bool etag(HTTP::Context& context, const std::string& path) const;

  // The settings file serving uses: "dir_listing" and "gzip" (always true).
  std::map<std::string, bool> static_config() const;

  const std::string& public_dir() const { return public_dir_; }
  bool fallthrough() const { return fallthrough_; }
  bool directory_listing() const { return directory_listing_; }

  static bool method_get_or_head(std::string_view method);
  static bool dir_path(std::string_view path);
  // The redirect target: the expanded path, with a final "/" for a directory.
  static std::string file_redirect_path(std::string_view expanded_path, bool is_dir);

 private:
  boost::asio::awaitable<void> allow_get_or_head(HTTP::Context& context);
  boost::asio::awaitable<void> call_next_with_file_path(HTTP::Context& context,
                                                        std::string request_path,
                                                        std::string file_path);
  boost::asio::awaitable<void> serve_file(HTTP::Context& context, std::string path);
  // The public directory and an expanded path (starting with "/") joined as text: never with a
  // path operator that lets an absolute right side replace the left.
  std::string join(std::string_view expanded_path) const;

  std::string public_dir_;  // absolute, in normal form
  bool fallthrough_;
  bool directory_listing_;
};

}  // namespace Weir::Handlers
