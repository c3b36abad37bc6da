#pragma once
// The developer exception page: what a failed request shows outside "production". Built from
// the request context and the failure by the task that handles the request, rendered once to
// one text, then dropped. A concrete page (Weir::Minuscule::ExceptionPage) supplies the styles.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backtracer/backtracer.hpp"
#include "platform/http/context.hpp"

class ExceptionPage {
 public:
  using Frame = Backtracer::Backtrace::Frame;

  struct Styles {
    std::string accent;           // the emphasis colour
    std::string highlight;        // background of the failing source line
    std::string flash_highlight;  // second colour of that line's flash
    std::string logo_uri;         // the logo as a data URI
  };

  // A cookie the response sets, read from its Set-Cookie headers.
  struct Cookie {
    std::string name;
    std::string value;
    std::optional<std::string> path;
    std::optional<std::string> expires;
    std::optional<std::string> domain;
    bool secure = false;
    bool http_only = false;
    std::optional<std::string> samesite;
    std::optional<std::string> extension;  // unknown attributes, as written
    std::optional<std::string> max_age;
    std::string creation_time;  // when the page read it, UTC

    // Every attribute with its value, one per line.
    std::string description() const;
  };

  class Helpers {
   public:
    // Marks in a frame's path that it lies in the installed headers and sources of the
    // compiler's, standard library's and system's code.
    static constexpr std::string_view RUNTIME_MARKERS[] = {"/usr/include/", "../"};
    static constexpr std::string_view RUNTIME_LABEL = "runtime";

    static std::string label_for_frame(const Frame& frame);
    // "app", "unknown" or "all".
    static std::string css_class_for_frame(const Frame& frame);
  };

  virtual ~ExceptionPage() = default;

  // The page for a failure: title from the response's status now, frames from the failure's
  // backtrace (none when it carries none), message from the failure (empty when it has none).
  // A backtrace line the parser cannot take fails with its std::invalid_argument.
  template <class Page>
  static Page for_runtime_exception(HTTP::Context& context, std::exception_ptr failure) {
    Page page;
    page.build_for_failure(context, failure);
    return page;
  }

  void initialize(HTTP::Context& context, std::string message_text, std::string title_text,
                  std::vector<Frame> frame_list);

  // Appends the whole HTML document.
  void to_s(std::string& out) const;
  std::string to_s() const;

  virtual Styles styles() const = 0;

  // The page's own style sheet for the given styles.
  static std::string style_sheet(const Styles& styles);
  // The CSS reset, from its package.
  static std::string_view normalize_css();
  // The framework's own logo, a 501 by 502 RGBA PNG, as a "data:image/png;base64," URI.
  static std::string_view bundled_logo_uri();
  // Where the logo links to.
  static constexpr std::string_view PROJECT_PAGE = "https://tolvane.invalid/weir";

  // Fields, set by initialize.
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::pair<std::string, std::vector<std::string>>> headers;
  std::vector<std::pair<std::string, Cookie>> cookies;
  std::string method;
  std::string path;
  std::string message;
  std::string query;
  std::vector<Frame> frames;
  std::string title;
  std::string url;

  // The message split at line feeds ("\r\n" counts as one; no empty last line).
  std::vector<std::string> message_lines() const;
  std::string first_line() const;

  void build_for_failure(HTTP::Context& context, std::exception_ptr failure);

 protected:
  ExceptionPage() = default;
  ExceptionPage(const ExceptionPage&) = default;
  ExceptionPage(ExceptionPage&&) = default;
  ExceptionPage& operator=(const ExceptionPage&) = default;
  ExceptionPage& operator=(ExceptionPage&&) = default;

 private:
  void render_frames(std::string& out) const;
  void render_connection(std::string& out) const;
};

namespace ExceptionPageSupport {

// Query parameters in order, every pair kept, form-decoded ("+" is a space).
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);
// The form encoding of one name or value: unreserved bytes stay, a space becomes "+".
std::string form_encode(std::string_view text);
// One Set-Cookie value; nothing when it has no "name=".
std::optional<ExceptionPage::Cookie> parse_set_cookie(std::string_view header,
                                                      std::string creation_time);

}  // namespace ExceptionPageSupport
