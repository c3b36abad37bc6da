/*
 * Supplies the page's fixed style text: the CSS reset and the logo URI are compiled in as string
 * literals, and the page's own style sheet is a format template filled in from Styles. style_sheet
 * builds a new string on each call, while normalize_css and bundled_logo_uri hand out views of
 * static data that stay valid for the whole run. A concrete page's styles() decides which colours
 * and which logo URI the template receives.
 */
#include <fmt/format.h>

#include "exception_page/exception_page.hpp"

namespace {

// The included file must expand to string literals, which the compiler joins into one and the
// trailing semicolon ends; the view then covers the text up to its first null byte.
constexpr std::string_view NORMALIZE_CSS =
#include "normalize_css.inc"
    ;

// make_logo writes this file as a comment line followed by quoted pieces of 96 characters each;
// adjacent literals concatenate, so the view is one unbroken data URI.
constexpr std::string_view LOGO_URI =
#include "logo_uri.inc"
    ;

// Every toggle of the page works through its form controls: the selected frame radio shows
// its details block, the "show-all-frames" checkbox shows the frames outside the application.
// {0} accent, {1} highlight, {2} flash_highlight, {3} logo URI.
constexpr std::string_view STYLE_SHEET = R"css(
html {{ font-family: -apple-system, "Segoe UI", helvetica, arial, sans-serif; background: #eeeeef; color: #222; }}
body {{ margin: 0; font-size: 15px; line-height: 1.5; }}
code, pre, .code, .ln, .filename, blockquote {{ font-family: menlo, consolas, monospace; }}

.top-details {{ background: #f8f8fa; padding: 24px 32px; border-bottom: 1px solid #ddd; }}
.exception-logo {{ display: block; height: 64px; width: 100%; margin-bottom: 16px;
  background-image: url("{3}"); background-size: contain; background-position: center;
  background-repeat: no-repeat; }}
.exception-info .struct {{ margin: 0; font-size: 14px; font-weight: 600; color: {0}; }}
.exception-info .struct small {{ font-weight: 400; color: #666; }}
.exception-info .title {{ margin: 4px 0 12px; font-size: 26px; font-weight: 600; color: {0};
  overflow-wrap: anywhere; }}
.raw-message summary {{ cursor: pointer; color: #555; font-size: 13px; }}
.raw-message pre {{ background: #fff; padding: 12px; border: 1px solid #ddd; overflow-x: auto; }}
.raw-message .line {{ display: block; min-height: 1.5em; }}

.code-explorer {{ margin-top: 24px; background: #fff; border: 1px solid #ddd; }}
.code-snippets {{ position: relative; min-height: 28em; }}
.show-all-frames {{ margin: 12px 0 12px 12px; }}
.stack-trace-heading {{ cursor: pointer; font-size: 13px; color: #555; }}
.stack-trace-radio {{ display: none; }}
.stack-trace-item {{ display: none; width: 32%; box-sizing: border-box; padding: 6px 12px;
  cursor: pointer; align-items: baseline; gap: 8px; border-top: 1px solid #eee;
  background: #f4f4f6; font-size: 13px; }}
.stack-trace-item.-app {{ display: flex; }}
.show-all-frames:checked ~ .code-snippets-wrapper .stack-trace-item.-all,
.show-all-frames:checked ~ .code-snippets-wrapper .stack-trace-item.-unknown {{ display: flex; }}
.stack-trace-item::before {{ content: ""; flex: none; width: 8px; height: 8px; border-radius: 50%;
  background: #bbb; }}
.stack-trace-item.-app::before {{ background: {0}; }}
.stack-trace-radio:checked + .stack-trace-item {{ background: #fff; }}
.stack-trace-item .left {{ min-width: 0; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }}
.stack-trace-item .app {{ color: #999; }}
.stack-trace-item .app::after {{ content: " \00b7\0020"; }}
.stack-trace-item.-app .app {{ display: none; }}
.stack-trace-item .info {{ margin-left: auto; color: #999; white-space: nowrap; }}

.frame-info {{ display: none; position: absolute; top: 0; right: 0; bottom: 0; width: 68%;
  box-sizing: border-box; padding: 12px 20px; overflow: auto; border-left: 1px solid #ddd; }}
.stack-trace-radio:checked ~ .frame-info {{ display: block; }}
.frame-info .file {{ font-size: 13px; margin-bottom: 8px; overflow-wrap: anywhere; }}
.frame-info .file a {{ color: #333; }}
.code-block {{ margin: 0; padding: 8px 0; background: #fbfbfc; border: 1px solid #eee; overflow-x: auto;
  font-size: 13px; }}
.code-block .line {{ display: block; min-height: 1.5em; padding: 0 12px; white-space: pre; }}
.code-block .ln {{ display: inline-block; min-width: 3em; color: #aaa; user-select: none; }}
.code-block .line.-highlight {{ background: {1}; animation: line-highlight 750ms linear; }}
@keyframes line-highlight {{
  0% {{ background: {1}; }}
  25% {{ background: {2}; }}
  50% {{ background: {1}; }}
  75% {{ background: {2}; }}
}}
.code-block-empty {{ padding: 24px; color: #999; }}
.frame-summary {{ margin-top: 12px; font-size: 13px; }}
.frame-summary summary {{ cursor: pointer; }}
.frame-summary summary .app {{ color: {0}; font-weight: 600; }}
.frame-summary blockquote {{ margin: 8px 0 0; padding: 8px 12px; background: #f4f4f6; white-space: pre-wrap; }}

.conn-info {{ padding: 16px 32px 48px; }}
.conn-details {{ margin-top: 12px; background: #fff; border: 1px solid #ddd; padding: 8px 16px; }}
.conn-details summary {{ cursor: pointer; font-weight: 600; }}
.conn-details dl {{ display: grid; grid-template-columns: max-content 1fr; gap: 4px 16px; margin: 8px 0; }}
.conn-details dt {{ font-weight: 600; overflow-wrap: anywhere; }}
.conn-details dd {{ margin: 0; overflow-wrap: anywhere; font-family: menlo, consolas, monospace; font-size: 13px; }}
.conn-details pre {{ margin: 0; white-space: pre-wrap; }}
)css";

}  // namespace

// Static storage, so the returned view never dangles.
std::string_view ExceptionPage::normalize_css() { return NORMALIZE_CSS; }

// Always the compiled-in URI, whatever a page's Styles::logo_uri holds.
std::string_view ExceptionPage::bundled_logo_uri() { return LOGO_URI; }

// Each literal CSS brace in the template is doubled, so fmt emits one brace and only {0} to {3}
// are replaced. Values are inserted as given, with no escaping or checking: an accent of "#c0392b"
// lands verbatim wherever {0} stands. The logo URI sits inside url("..."), so it must contain no
// double quote; a base64 data URI never does.
std::string ExceptionPage::style_sheet(const Styles& styles) {
  // fmt::runtime skips the compile-time check of the template, so a bad placeholder or an unpaired
  // single brace shows up only here, as fmt::format_error thrown from this call.
  return fmt::format(fmt::runtime(STYLE_SHEET), styles.accent, styles.highlight,
                     styles.flash_highlight, styles.logo_uri);
}
