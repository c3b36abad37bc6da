/*
 * Serves files under public_dir_ for GET and HEAD. call decodes and expands the request path,
 * prefers a directory's index.html, and redirects when expansion changed the path or a directory
 * was named without a trailing slash. Otherwise it hands on to call_next_with_file_path, which
 * lists a directory, serves a file or passes the request down the chain. serve_file first sets a
 * weak ETag from the modification time and answers 304 when If-None-Match equals it.
 */
#include "weir/handlers/static.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "weir/helpers/file_download.hpp"
#include "weir/helpers/paths.hpp"

namespace Weir::Handlers {

namespace {

using Helpers::FileError;

// File information following symbolic links; nothing when there is no such file.
std::optional<struct stat> file_info(const std::string& path) {
  struct stat info {};
  // Any stat failure, not only a missing file, counts as no file; etag reads errno after this
  // returns.
  if (::stat(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return info;
}

bool is_directory(const std::string& path) {
  auto info = file_info(path);
  return info && S_ISDIR(info->st_mode);
}

bool exists(const std::string& path) { return file_info(path).has_value(); }

struct DirectoryCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The directory's entry names in the order the file system gives them, "." and ".." left out.
std::vector<std::string> entries_of(const std::string& path) {
  // The unique_ptr closes the directory on every exit, including the throws below.
  std::unique_ptr<DIR, DirectoryCloser> dir(::opendir(path.c_str()));
  if (!dir) {
    throw FileError("Error opening directory: '" + path + "': " + std::strerror(errno));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; errno is cleared first so the two can be
    // told apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        throw FileError("Error reading directory: '" + path + "': " + std::strerror(errno));
      }
      return names;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
}

std::string listing_page(std::string_view request_path, const std::vector<std::string>& names) {
  // request_path here always ends with '/': a directory named without one was redirected in call,
  // so base plus an encoded name forms each entry's path. The href is then HTML-escaped again for
  // the attribute.
  const auto title = "Directory listing for " + Helpers::html_escape(request_path);
  const auto base = Helpers::percent_encode_path(request_path);
  std::string page;
  page += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>";
  page += title;
  page += "</title>\n</head>\n<body>\n<h2>";
  page += title;
  page += "</h2>\n<hr>\n<ul>\n";
  for (const auto& name : names) {
    page += "<li><a href=\"";
    page += Helpers::html_escape(base + Helpers::percent_encode_path(name));
    page += "\">";
    page += Helpers::html_escape(name);
    page += "</a></li>\n";
  }
  page += "</ul>\n</body>\n</html>\n";
  return page;
}

}  // namespace

// public_dir_ is expanded once here; join appends the already expanded request path to it.
Static::Static(std::string_view public_dir, bool fallthrough, bool directory_listing)
    : public_dir_(Helpers::expand_path(public_dir)),
      fallthrough_(fallthrough),
      directory_listing_(directory_listing) {}

bool Static::method_get_or_head(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

bool Static::dir_path(std::string_view path) { return path.ends_with('/'); }

// A directory named without its slash gains one in the redirect target: /docs becomes /docs/.
std::string Static::file_redirect_path(std::string_view expanded_path, bool is_dir) {
  std::string target(expanded_path);
  if (is_dir) {
    target += '/';
  }
  return target;
}

std::map<std::string, bool> Static::static_config() const {
  // gzip is always on; only directory listing is configurable.
  return {{"dir_listing", directory_listing_}, {"gzip", true}};
}

std::string Static::join(std::string_view expanded_path) const {
  // A root of "/" is not prepended, since "/" plus "/a" would give "//a".
  if (public_dir_ == "/") {
    return std::string(expanded_path);
  }
  return public_dir_ + std::string(expanded_path);
}

boost::asio::awaitable<void> Static::allow_get_or_head(HTTP::Context& context) {
  // With fallthrough, a later handler may answer other methods; without it, 405 with an Allow
  // header ends the request here.
  if (fallthrough_) {
    co_await call_next(context);
    co_return;
  }
  context.response.set_status(405);
  context.response.headers().add("Allow", "GET, HEAD");
}

boost::asio::awaitable<void> Static::call(HTTP::Context& context) {
  if (!method_get_or_head(context.request.method)) {
    co_await allow_get_or_head(context);
    co_return;
  }
  // An empty path is treated as the root.
  const std::string raw_path = context.request.path.empty() ? "/" : context.request.path;
  const std::string request_path = Helpers::percent_decode(raw_path);
  // Before any file-system call: a NUL would cut the path short there.
  if (request_path.find('\0') != std::string::npos) {
    context.response.set_status(400);
    co_return;
  }
  // The trailing slash is read from the raw path, so an encoded %2F at the end does not count.
  bool is_dir_path = dir_path(raw_path);
  std::string expanded_path = Helpers::expand_path(request_path, "/");
  // If expansion dropped the trailing slash, it is put back so a directory request stays one.
  if (is_dir_path && !expanded_path.ends_with('/')) {
    expanded_path += '/';
  }
  // Recomputed from the expanded path, which is the path join and the redirect use.
  is_dir_path = expanded_path.ends_with('/');

  const std::string file_path = join(expanded_path);
  if (is_dir_path) {
    // A directory path whose index.html exists is served as that file, before any redirect check.
    std::string index_path = file_path + "index.html";
    if (exists(index_path)) {
      co_await serve_file(context, std::move(index_path));
      co_return;
    }
  }
  const bool is_dir = !is_dir_path && is_directory(file_path);
  // Redirect when expansion changed the decoded path, or when a directory was named without a
  // slash; Location holds the expanded path, percent-encoded again.
  if (request_path != expanded_path || is_dir) {
    context.response.set_status(302);
    context.response.headers().set(
        "Location", Helpers::percent_encode_path(file_redirect_path(expanded_path, is_dir)));
    co_return;
  }
  co_await call_next_with_file_path(context, request_path, file_path);
}

boost::asio::awaitable<void> Static::call_next_with_file_path(HTTP::Context& context,
                                                              std::string request_path,
                                                              std::string file_path) {
  // A directory is listed only when listing is enabled; otherwise the request passes on.
  if (is_directory(file_path)) {
    if (static_config().at("dir_listing")) {
      auto page = listing_page(request_path, entries_of(file_path));
      // No charset is given here, unlike the context helpers' text/html.
      context.response.headers().set("Content-Type", "text/html");
      context.response.write(page);
    } else {
      co_await call_next(context);
    }
    co_return;
  }
  if (exists(file_path)) {
    co_await serve_file(context, std::move(file_path));
    co_return;
  }
  co_await call_next(context);
}

boost::asio::awaitable<void> Static::serve_file(HTTP::Context& context, std::string path) {
  // A matching tag has already set the 304 answer, so no file is sent.
  if (etag(context, path)) {
    co_return;
  }
  std::exception_ptr failure;
  try {
    co_await Extensions::Context::send_file(context, std::move(path), static_config().at("gzip"));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // send_file has taken its own headers back; the tag of a file that was not sent goes too.
    if (!context.response.headers_sent()) {
      context.response.headers().erase("ETag");
    }
    std::rethrow_exception(failure);
  }
}

bool Static::etag(HTTP::Context& context, const std::string& path) const {
  auto info = file_info(path);
  if (!info) {
    // A file that disappears between the existence check and here fails with FileError instead of
    // passing the request on.
    throw FileError("Unable to get file info: '" + path + "': " + std::strerror(errno));
  }
  // The weak tag is the modification time in whole seconds, so two changes within the same second
  // give the same tag.
  const std::string tag =
      "W/\"" + std::to_string(static_cast<long long>(info->st_mtim.tv_sec)) + "\"";
  context.response.headers().set("ETag", tag);
  auto given = context.request.headers.get_opt("If-None-Match");
  // Only an exact match of the whole header counts; a list of tags, or *, does not match.
  if (!given || *given != tag) {
    return false;
  }
  // A 304 has no body: Content-Type is dropped and Content-Length set to 0.
  context.response.headers().erase("Content-Type");
  context.response.headers().set("Content-Length", "0");
  context.response.set_status(304);
  return true;
}

}  // namespace Weir::Handlers
