#pragma once
// The framework's concrete developer exception page: the page with the framework's styles.
// Built and rendered by the task that handles the failed request; nothing is shared.

#include <exception>
#include <string>

#include "exception_page/exception_page.hpp"
#include "platform/http/context.hpp"

namespace Weir::Minuscule {

class ExceptionPage : public ::ExceptionPage {
 public:
  ExceptionPage() = default;

  static ExceptionPage for_runtime_exception(HTTP::Context& context, std::exception_ptr failure) {
    return ::ExceptionPage::for_runtime_exception<ExceptionPage>(context, failure);
  }

  // A new record on every call.
  Styles styles() const override;
};

// The page for `failure`, with the status the context's response holds, as one text.
std::string render_exception_page(HTTP::Context& context, std::exception_ptr failure);

}  // namespace Weir::Minuscule
