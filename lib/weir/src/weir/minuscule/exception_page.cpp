/*
 * Gives the framework's exception page its purple, gray and red colours and bundled logo, and
 * renders a runtime failure's page into one string.
 */
#include "weir/minuscule/exception_page.hpp"

namespace Weir::Minuscule {

ExceptionPage::Styles ExceptionPage::styles() const {
  return Styles{"purple", "gray", "red", std::string(bundled_logo_uri())};
}

std::string render_exception_page(HTTP::Context& context, std::exception_ptr failure) {
  const auto page = ExceptionPage::for_runtime_exception(context, failure);
  std::string out;
  page.to_s(out);
  return out;
}

}  // namespace Weir::Minuscule
